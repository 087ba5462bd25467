/*
 * Checks a seven-segment style clock widget: the text it makes from a time of day, its display
 * settings and slots, and the pictures it paints. The text cases are table rows run through one
 * parameterised test. The display cases share a fixture that pins the time zone and starts a fake
 * clock at a known second before the widget is built, then undoes both. Pictures are judged by
 * grabbing the clock and plain displays of the same look and size, then comparing the images.
 */
#include "app/digital_clock.h"
#include "tests/lab/fake_clock.h"

#include <QCoreApplication>
#include <QImage>
#include <QTest>
#include <QTimerEvent>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <ostream>

namespace {

struct TextRow {
    const char *name;
    int hour, minute, second;
    const char *text;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the raw bytes.
void PrintTo(const TextRow &row, std::ostream *out) {
    *out << row.name;
}

const TextRow text_rows[] = {
    {"leading_zero_hour_blanked", 9, 5, 7, " 9:05:07"},
    {"midnight_hour_keeps_second_zero", 0, 30, 15, " 0:30:15"},
    {"two_digit_hour_unchanged", 10, 0, 0, "10:00:00"},
    {"last_second_of_day", 23, 59, 59, "23:59:59"},
};

class ClockText : public testing::TestWithParam<TextRow> {};

TEST_P(ClockText, FormatsTimeOfDay) {
    const TextRow &row = GetParam();
    EXPECT_EQ(DigitalClock::timeText(QTime(row.hour, row.minute, row.second)).toStdString(), row.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClockText, testing::ValuesIn(text_rows),
                         [](const testing::TestParamInfo<TextRow> &row) {
                             return std::string(row.param.name);
                         });

// A plain display set up as the clock is, to compare pictures with.
void lookAlike(QLCDNumber &lcd, const DigitalClock &clock) {
    lcd.setPalette(clock.palette());
    lcd.setDigitCount(clock.digitCount());
    lcd.setSegmentStyle(clock.segmentStyle());
    lcd.setFrameStyle(clock.frameStyle());
    lcd.resize(clock.size());
}

QImage picture(QWidget &widget) {
    return widget.grab().toImage();
}

class ClockDisplay : public testing::Test {
protected:
    void SetUp() override {
        const char *zone = getenv("TZ");
        // Copied because the setenv below may invalidate the pointer getenv returned. The flag
        // beside it tells an unset TZ from an empty one, so TearDown can restore either.
        saved_zone_ = zone ? zone : "";
        had_zone_ = zone != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
        lab::FakeClockOptions options;
        options.fixed_start = true;
        options.start_sec = 1157360707; // 2006-09-04 09:05:07 UTC
        lab::install_fake_clock(options);
    }
    void TearDown() override {
        lab::remove_fake_clock();
        if (had_zone_)
            setenv("TZ", saved_zone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_zone_;
    bool had_zone_ = false;
};

TEST_F(ClockDisplay, EightOutlineDigitsWithoutFrame) {
    QWidget screen;
    DigitalClock clock(&screen);
    EXPECT_EQ(clock.digitCount(), 8);
    EXPECT_EQ(clock.segmentStyle(), QLCDNumber::Outline);
    EXPECT_EQ(clock.frameStyle(), 16);
    const QMetaObject *meta = clock.metaObject();
    EXPECT_STREQ(meta->className(), "DigitalClock");
    EXPECT_STREQ(meta->superClass()->className(), "QLCDNumber");
    // methodCount includes inherited methods; subtracting the offset leaves those the class itself
    // declares, here just one.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 1);
    const QMetaMethod slot = meta->method(meta->methodOffset());
    EXPECT_EQ(slot.methodSignature().toStdString(), "updateTime()");
    EXPECT_EQ(slot.methodType(), QMetaMethod::Slot);
    EXPECT_EQ(slot.access(), QMetaMethod::Private);
    EXPECT_EQ(meta->propertyCount(), meta->propertyOffset());
}

TEST_F(ClockDisplay, ShowsTheSeamTimeFromTheFirstTickOn) {
    QWidget screen;
    DigitalClock clock(&screen);
    screen.show();
    QLCDNumber blank(&screen);
    lookAlike(blank, clock);
    // Nothing is shown before the first tick.
    EXPECT_EQ(picture(clock), picture(blank));
    // The fake clock runs on from 09:05:07.0; a slow machine may see the next second.
    QLCDNumber first(&screen), next(&screen);
    lookAlike(first, clock);
    lookAlike(next, clock);
    first.display(QStringLiteral(" 9:05:07"));
    next.display(QStringLiteral(" 9:05:08"));
    // Starting at 09:05:07.0, 700 ms ends at 07.7, still inside the same second, so the first tick
    // must come within that time for the text to show.
    QTest::qWait(700);
    const QImage shown = picture(clock);
    EXPECT_TRUE(shown == picture(first) || shown == picture(next));
    EXPECT_NE(shown, picture(blank));
}

TEST_F(ClockDisplay, ForeignTimerEventChangesNothing) {
    QWidget screen;
    DigitalClock clock(&screen);
    screen.show();
    const QImage before = picture(clock);
    const int other = clock.startTimer(60000);
    clock.killTimer(other);
    QTimerEvent foreign(other);
    // sendEvent calls the handler directly and the event loop does not run between the two
    // pictures, so the clock's own timer cannot alter the result.
    QCoreApplication::sendEvent(&clock, &foreign);
    EXPECT_EQ(picture(clock), before);
}

} // namespace
