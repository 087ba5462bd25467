#include "app/digital_clock.h"
#include "support/sysclock.h"

#include <QPalette>
#include <QTimerEvent>
#include <cstdio>
#include <ctime>

namespace {

constexpr int digit_count = 8;      // "hh:mm:ss"
constexpr int refresh_period = 500; // ms: a new second shows at most half a second late
constexpr int plain_no_frame = 16;  // QFrame::Plain | QFrame::NoFrame

// The clock reads the time the engine sets, through the one clock seam.
QTime localTimeNow() {
    const time_t now = quodlet::sysclock_now();
    struct tm local {};
    localtime_r(&now, &local);
    return QTime(local.tm_hour, local.tm_min, local.tm_sec);
}

} // namespace

DigitalClock::DigitalClock(QWidget *parent) : QLCDNumber(parent) {
    setDigitCount(digit_count);
    setSegmentStyle(QLCDNumber::Outline);
    setFrameStyle(plain_no_frame);
    // Outline segments are drawn in the palette's light and dark shades;
    // deep ones read well on the light screen.
    QPalette shades = palette();
    shades.setColor(QPalette::Light, QColor(0x1d, 0x3f, 0x72));
    shades.setColor(QPalette::Dark, QColor(0x1d, 0x3f, 0x72));
    shades.setColor(QPalette::WindowText, QColor(0x1d, 0x3f, 0x72));
    setPalette(shades);
    timer_id_ = startTimer(refresh_period);
}

DigitalClock::~DigitalClock() {
    fputs("Exit...\n", stderr);
}

QString DigitalClock::timeText(const QTime &time) {
    QString text = time.toString(Qt::TextDate).left(digit_count);
    if (text.startsWith(QLatin1Char('0')))
        text[0] = QLatin1Char(' ');
    return text;
}

void DigitalClock::timerEvent(QTimerEvent *event) {
    if (event->timerId() == timer_id_)
        updateTime();
}

void DigitalClock::updateTime() {
    display(timeText(localTimeNow()));
}
