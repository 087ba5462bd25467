#include "app/strict_inputs.h"

#include <QLineEdit>
#include <memory>

QValidator::State TensSpinBox::validate(QString &input, int &pos) const {
    // A number past the top is still being typed: fixup brings it down to
    // the top, rather than the box dropping the last digit.
    bool number = false;
    const int typed = locale().toInt(input.trimmed(), &number);
    if (number && typed > maximum())
        return QValidator::Intermediate;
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
    // The length before the edit being handled: Qt tells of an edit before it
    // tells of the change, so this still holds the length before it. A text
    // set by the program may be longer than the limit; an edit that does not
    // lengthen it is left alone.
    auto settled = std::make_shared<qsizetype>(field->text().size());
    QObject::connect(field, &QLineEdit::textChanged, field,
                     [field, settled](const QString &) { *settled = field->text().size(); });
    QObject::connect(
        field, &QLineEdit::textEdited, field, [field, max_characters, settled](const QString &text) {
            const qsizetype excess = text.size() - qMax<qsizetype>(max_characters, *settled);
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
