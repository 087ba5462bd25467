#include "app/strict_inputs.h"

#include <QLineEdit>

QValidator::State TensSpinBox::validate(QString &input, int &pos) const {
    const QValidator::State state = QSpinBox::validate(input, pos);
    if (state != QValidator::Acceptable)
        return state;
    const int step = singleStep();
    return step > 1 && valueFromText(input) % step != 0 ? QValidator::Intermediate : state;
}

void TensSpinBox::fixup(QString &input) const {
    bool number = false;
    const int value = locale().toInt(input.trimmed(), &number);
    const int step = singleStep();
    if (!number || step <= 1)
        return QSpinBox::fixup(input);
    const int lower_ten = value - value % step; // toward zero: 25 -> 20
    input = textFromValue(qBound(minimum(), lower_ten, maximum()));
}

void limitTypedLength(QLineEdit *field, int max_characters) {
    QObject::connect(field, &QLineEdit::textEdited, field, [field, max_characters](const QString &text) {
        const qsizetype excess = text.size() - max_characters;
        if (excess <= 0)
            return;
        // The cursor stands after what was just typed or pasted.
        QString kept = text;
        const qsizetype end = qBound<qsizetype>(excess, field->cursorPosition(), text.size());
        kept.remove(end - excess, excess);
        field->setText(kept);
        field->setCursorPosition(static_cast<int>(end - excess));
    });
}
