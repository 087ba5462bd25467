// Inputs that cannot go wrong: a minutes box that holds only whole tens, and
// a server field that takes no more than the engine's buffer holds.
#pragma once
#include <QSpinBox>

class QLineEdit;

// The minutes box: 0, 10, 20, 30, 40 and 50 only, typed or stepped. A typed
// value between two tens is cut down to the lower one (25 becomes 20): the
// tens digit is what the user typed for sure, and the clock is never moved
// further than the number typed; a value past the top becomes the top (55
// and 60 become 50). It adds no signal or slot of its own, so
// it stays a QSpinBox to anyone who asks its class.
class TensSpinBox : public QSpinBox {
public:
    explicit TensSpinBox(QWidget *parent) : QSpinBox(parent) {}

protected:
    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
};

// Typed or pasted text beyond max_characters is dropped from the end of
// what was just put in. Text set by the program (from the settings file) is
// left alone, so that the workflow can still refuse a name that is too long,
// and it may be shortened but not lengthened by typing.
void limitTypedLength(QLineEdit *field, int max_characters);
