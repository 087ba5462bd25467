/*
 * Breaks text into lines by measured width and shortens a box's longest text until the box fits a
 * height. fittedLabel stores the whole text and the width as properties on the label; fittedHeight
 * later finds its labels by those properties and fits them again from the whole text. The caller
 * therefore needs to have all labels in the box's layout before asking for the height.
 */
#include "platform/fitted_text.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QStringList>

namespace {

const QString ellipsis = QStringLiteral("\u2026");
const char *const whole_text = "fittedWhole"; // the label's text before fitting
const char *const fitted_width = "fittedWidth";

// Fills each line greedily, word by word. A paragraph without words still adds one empty line, so
// blank lines in the text survive.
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
    // A limit of zero or less counts as no limit.
    if (lines.size() > max_lines && max_lines > 0) {
        lines = lines.mid(0, max_lines);
        // The ellipsis is added even when the last kept line has room, so that the cut shows;
        // elidedText trims the line if it is now too wide.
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

namespace {

// The height label takes for text, as the label itself measures plain text.
int labelHeight(const QLabel *label, const QString &text) {
    const QMargins margins = label->contentsMargins();
    const int width = label->property(fitted_width).toInt();
    return label->fontMetrics().boundingRect(QRect(0, 0, width, INT_MAX), Qt::AlignCenter, text).height() +
           2 * label->margin() + margins.top() + margins.bottom();
}

} // namespace

int fittedHeight(QWidget *box, int max_height) {
    QLabel *longest = nullptr;
    // Labels without the property, such as plain headings, are passed over; between equally long
    // labels the first one found is kept.
    for (QLabel *label : box->findChildren<QLabel *>())
        if (label->property(whole_text).isValid() &&
            (!longest || label->text().count(QLatin1Char('\n')) > longest->text().count(QLatin1Char('\n'))))
            longest = label;
    if (!longest)
        return qMin(box->sizeHint().height(), max_height);
    // Measured once, before anything is cut: what the rest of the box takes.
    const int rest = box->sizeHint().height() - longest->sizeHint().height();
    const int width = longest->property(fitted_width).toInt();
    const QString whole = longest->property(whole_text).toString();
    QString text = longest->text();
    // The count of line breaks is one less than the count of lines, so the first pass already
    // drops a line: a text of 5 lines is refitted to 4, then 3, and never to fewer than 1.
    for (auto lines = text.count(QLatin1Char('\n'));
         lines > 0 && rest + labelHeight(longest, text) > max_height; --lines)
        text = fittedText(whole, longest->fontMetrics(), width, static_cast<int>(lines));
    longest->setText(text);
    return qMin(rest + labelHeight(longest, text), max_height);
}
