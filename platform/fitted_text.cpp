#include "platform/fitted_text.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QStringList>

namespace {

const QString ellipsis = QStringLiteral("\u2026");
const char *const whole_text = "fittedWhole"; // the label's text before fitting
const char *const fitted_width = "fittedWidth";

void breakParagraph(const QString &paragraph, const QFontMetrics &metrics, int width, QStringList &lines) {
    QString line;
    for (QString word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (metrics.horizontalAdvance(word) > width)
            word = metrics.elidedText(word, Qt::ElideMiddle, width);
        const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (metrics.horizontalAdvance(longer) <= width) {
            line = longer;
            continue;
        }
        lines << line;
        line = word;
    }
    lines << line;
}

} // namespace

QString fittedText(const QString &text, const QFontMetrics &metrics, int width, int max_lines) {
    QStringList lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n')))
        breakParagraph(paragraph, metrics, width, lines);
    if (lines.size() > max_lines && max_lines > 0) {
        lines = lines.mid(0, max_lines);
        lines.last() = metrics.elidedText(lines.last() + QLatin1Char(' ') + ellipsis, Qt::ElideRight, width);
    }
    return lines.join(QLatin1Char('\n'));
}

QLabel *fittedLabel(const QString &text, int width, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setProperty(whole_text, text);
    label->setProperty(fitted_width, width);
    label->setText(fittedText(text, label->fontMetrics(), width));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// A label's new lines reach the size of every box around it, up to box.
void askSizeAgain(QLabel *label, QWidget *box) {
    for (QWidget *around = label->parentWidget(); around; around = around->parentWidget()) {
        if (around->layout())
            around->layout()->invalidate();
        around->updateGeometry();
        if (around == box)
            break;
    }
}

int fittedHeight(QWidget *box, int max_height) {
    QLabel *longest = nullptr;
    for (QLabel *label : box->findChildren<QLabel *>())
        if (label->property(whole_text).isValid() &&
            (!longest || label->text().count(QLatin1Char('\n')) > longest->text().count(QLatin1Char('\n'))))
            longest = label;
    if (longest) {
        const int width = longest->property(fitted_width).toInt();
        const QString whole = longest->property(whole_text).toString();
        for (auto lines = longest->text().count(QLatin1Char('\n'));
             lines > 0 && box->sizeHint().height() > max_height; --lines) {
            longest->setText(fittedText(whole, longest->fontMetrics(), width, static_cast<int>(lines)));
            askSizeAgain(longest, box);
        }
    }
    return qMin(box->sizeHint().height(), max_height);
}
