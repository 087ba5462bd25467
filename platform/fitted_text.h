// Texts laid out to fit a note or box of a fixed width: broken into lines
// by hand, so that the box knows its height exactly and no line is clipped.
#pragma once
#include <QString>
#include <climits>

class QFontMetrics;
class QLabel;
class QWidget;

// text in lines of at most width pixels, broken at blanks; a word too wide
// for a line of its own (a long host name) keeps its start and end and
// loses its middle. The text's own line breaks stay. With more than
// max_lines lines, the last line kept ends with an ellipsis.
QString fittedText(const QString &text, const QFontMetrics &metrics, int width, int max_lines = INT_MAX);

// A label of a note: text fitted to width in the label's font, centred.
QLabel *fittedLabel(const QString &text, int width, QWidget *parent);

// The height box (a note or box with a layout, at the width its labels were
// fitted to) takes for its lines; where that is more than max_height, the
// longest of its fitted labels first loses lines until the box is no taller.
int fittedHeight(QWidget *box, int max_height);
