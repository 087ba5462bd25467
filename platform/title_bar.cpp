/*
 * Paints the strip in layers: a vertical gradient, then the bold title, then the signal bars. An
 * empty title stops after the gradient, so the bars are missing as well.
 */
#include "platform/title_bar.h"

#include <QLinearGradient>
#include <QPainter>

namespace {
constexpr int bar_count = 4;
constexpr int bar_width = 3; // pixels
constexpr int bar_gap = 2;   // pixels
constexpr int margin = 8;    // pixels, left and right of the strip
} // namespace

TitleBar::TitleBar(const QString &title, QWidget *parent) : QWidget(parent), title_(title) {}

void TitleBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    QLinearGradient fill(0, 0, 0, height());
    fill.setColorAt(0, QColor(0x2f, 0x5d, 0x9e));
    fill.setColorAt(1, QColor(0x17, 0x33, 0x5e));
    painter.fillRect(rect(), fill);
    if (title_.isEmpty())
        return;
    QFont font = painter.font();
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(margin, 0, -margin, 0), Qt::AlignVCenter | Qt::AlignLeft, title_);
    paintSignalBars(painter);
}

// Bars of rising height at the right, as phones show their field strength.
void TitleBar::paintSignalBars(QPainter &painter) const {
    const int bottom = height() - 7;
    // Each bar takes 5 pixels with its gap: at a width of 240 the four start at 212, 217, 222 and
    // 227.
    const int left = width() - margin - bar_count * (bar_width + bar_gap);
    for (int i = 0; i < bar_count; ++i) {
        // The heights are 4, 7, 10 and 13 pixels, all standing on the same bottom line.
        const int bar_height = 4 + 3 * i;
        painter.fillRect(left + i * (bar_width + bar_gap), bottom - bar_height, bar_width, bar_height,
                         QColor(0xdd, 0xe8, 0xf6));
    }
}
