// Calendar breakdown of NTP seconds across the 2036 wrap, and the timestamp
// text of the report.
#include "support/date_text.h"
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

namespace {

using quodlet::fixed64;

// The zone is part of what is tested: every test here runs in UTC unless it
// says otherwise, and the zone the binary started with comes back after.
class DateText : public testing::Test {
protected:
    // Runs once before the first test of each suite that uses this fixture, ahead of any SetUp, so
    // it sees the zone from outside. The value is copied into a string because a later setenv may
    // invalidate what getenv returned.
    static void SetUpTestSuite() {
        const char *zone = std::getenv("TZ");
        // An unset TZ and an empty one mean different zones to the C library, so whether it was
        // set is kept apart from its text.
        had_zone = zone != nullptr;
        if (had_zone)
            saved_zone = zone;
    }
    static void TearDownTestSuite() {
        if (had_zone)
            setenv("TZ", saved_zone.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it last read; without this call the restored variable might
        // not take effect at once.
        tzset();
    }
    // Runs before each test, so a zone chosen inside one test does not leak into the next.
    void SetUp() override { use_zone("UTC"); }
    static void use_zone(const char *zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Static because the suite-level functions have no fixture object. The derived fixtures share
    // both fields, which works since suites run one after another and each restores what it saved.
    static inline bool had_zone = false;
    static inline std::string saved_zone;
};

struct CalendarRow {
    std::string name;
    uint32_t ntp_seconds;
    std::string date; // YYYY-MM-DD HH:MM:SS weekday
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from DateText.
class NtpSecondsToTm : public DateText, public testing::WithParamInterface<CalendarRow> {};

// Undoes the offsets of struct tm: years count from 1900 and months from 0, so tm_year 106 and
// tm_mon 8 print as 2006-09. The weekday indexes day_names directly, with Sunday at 0.
std::string calendar_text(const struct tm &when) {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s", when.tm_year + 1900, when.tm_mon + 1,
                  when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec, quodlet::day_names[when.tm_wday]);
    return text;
}

// NTP counts from 1900, 2208988800 seconds before the Unix epoch. The difference is taken modulo
// 2^32 and read as signed: 0 becomes 2085978496, which is in 2036, and not a date in 1900.
TEST_P(NtpSecondsToTm, ReadsTheSecondsAsSigned32BitSystemTime) {
    struct tm when {};
    ASSERT_TRUE(quodlet::ntp_seconds_to_tm(GetParam().ntp_seconds, 0, &when));
    EXPECT_EQ(GetParam().date, calendar_text(when));
}

// The two rows around 61505151 mark the edge of the signed range. That value maps to 2147483647,
// the last second in 2038; one more maps to -2147483648 and lands in 1901.
INSTANTIATE_TEST_SUITE_P(
    Rows, NtpSecondsToTm,
    testing::Values(CalendarRow{"unix_epoch", 2208988800u, "1970-01-01 00:00:00 Thu"},
                    CalendarRow{"last_second_of_the_era", 4294967295u, "2036-02-07 06:28:15 Thu"},
                    CalendarRow{"wrap_to_zero", 0, "2036-02-07 06:28:16 Thu"},
                    CalendarRow{"last_after_wrap", 61505151u, "2038-01-19 03:14:07 Tue"},
                    CalendarRow{"first_before_1970", 61505152u, "1901-12-13 20:45:52 Fri"},
                    CalendarRow{"just_before_1970", 2208988799u, "1969-12-31 23:59:59 Wed"},
                    CalendarRow{"report_example", 3366319328u, "2006-09-04 00:42:08 Mon"}),
    [](const auto &info) { return info.param.name; });

// The same seconds are read with the flag at 1 and then at 0. The second call must still give UTC
// although the local zone has not been changed back.
TEST_F(DateText, LocalFlagChoosesTheZone) {
    // In a POSIX zone string the number is what is added to local time to reach UTC, hence the
    // minus sign for a zone to the east.
    use_zone("XYZ-2"); // two hours east of UTC
    struct tm when {};
    ASSERT_TRUE(quodlet::ntp_seconds_to_tm(2208988800u, 1, &when));
    EXPECT_EQ("1970-01-01 02:00:00 Thu", calendar_text(when));
    ASSERT_TRUE(quodlet::ntp_seconds_to_tm(2208988800u, 0, &when));
    EXPECT_EQ("1970-01-01 00:00:00 Thu", calendar_text(when));
}

struct TimestampRow {
    std::string name;
    fixed64 timestamp;
    std::string text;
};

class TimestampText : public DateText, public testing::WithParamInterface<TimestampRow> {};

// The text uses local time, which equals UTC here because SetUp has selected that zone.
TEST_P(TimestampText, ShowsWordsAndLocalTime) {
    EXPECT_EQ(GetParam().text, quodlet::timestamp_to_text(GetParam().timestamp));
}

// The day and the hour are padded with a blank, the other time fields with zeros. The fraction
// 0x00418937 is a hair under one millisecond and still reads .001, while 4294966999 reads .999. A
// full fraction reads .1000 and does not carry into the seconds, so the time stays 0:00:00.
INSTANTIATE_TEST_SUITE_P(
    Rows, TimestampText,
    testing::Values(TimestampRow{"report_example",
                                 {3366319328u, 0x80000000u},
                                 "c8a5f4e0.80000000  Mon, Sep  4 2006  0:42:08.500"},
                    TimestampRow{"era_wrap", {0, 0}, "00000000.00000000  Thu, Feb  7 2036  6:28:16.000"},
                    TimestampRow{"full_fraction_reads_1000_ms",
                                 {2208988800u, 0xFFFFFFFFu},
                                 "83aa7e80.ffffffff  Thu, Jan  1 1970  0:00:00.1000"},
                    TimestampRow{"last_fraction_below_1000_ms",
                                 {2208988800u, 4294966999u},
                                 "83aa7e80.fffffed7  Thu, Jan  1 1970  0:00:00.999"},
                    TimestampRow{"two_digit_day_and_hour",
                                 {3909906309u, 0x00418937u},
                                 "e90c6f85.00418937  Sat, Nov 25 2023 13:05:09.001"}),
    [](const auto &info) { return info.param.name; });

// Only the calendar part moves, from 0:42 to 2:42; the hexadecimal words show the timestamp itself
// and stay the same.
TEST_F(DateText, TimestampFollowsTheLocalZone) {
    use_zone("XYZ-2");
    EXPECT_STREQ("c8a5f4e0.80000000  Mon, Sep  4 2006  2:42:08.500",
                 quodlet::timestamp_to_text({3366319328u, 0x80000000u}));
}

// Nobody calls tzset between the two texts: the second still has to see the new zone.
TEST_F(DateText, TimestampFollowsAZoneChangedSinceTheLastText) {
    // This first text makes the library work with UTC, so that there is an older zone for the
    // second text to get wrong.
    EXPECT_STREQ("c8a5f4e0.80000000  Mon, Sep  4 2006  0:42:08.500",
                 quodlet::timestamp_to_text({3366319328u, 0x80000000u}));
    // Set directly and not through use_zone, whose tzset call would hide the very thing tested
    // here.
    setenv("TZ", "XYZ-2", 1);
    EXPECT_STREQ("c8a5f4e0.80000000  Mon, Sep  4 2006  2:42:08.500",
                 quodlet::timestamp_to_text({3366319328u, 0x80000000u}));
}

// The tables are indexed by tm_mon and tm_wday, both from 0. No zone is involved, so the fixture
// is not needed.
TEST(DateNames, AbbreviationsInCalendarOrder) {
    EXPECT_STREQ("Jan", quodlet::month_names[0]);
    EXPECT_STREQ("Sep", quodlet::month_names[8]);
    EXPECT_STREQ("Dec", quodlet::month_names[11]);
    EXPECT_STREQ("Sun", quodlet::day_names[0]);
    EXPECT_STREQ("Sat", quodlet::day_names[6]);
}

} // namespace
