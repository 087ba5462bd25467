// The clock reader and its conversion, and the fraction-to-microseconds
// tables with their historical roundings.
#include "engine/ntp_time.h"
#include "support/sysclock.h"
#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace {

using quodlet::fixed64;

// The residual is in seconds and is added to the clock time. The expected value counts seconds
// from 1900 in its first word and units of 2^-32 second in its second.
struct TimevalRow {
    std::string name;
    long tv_sec;
    long tv_usec;
    double residual;
    fixed64 expected;
};

class TimevalToFixed64 : public testing::TestWithParam<TimevalRow> {};

TEST_P(TimevalToFixed64, ShiftsTheEpochAndScalesTheMicroseconds) {
    const TimevalRow &row = GetParam();
    EXPECT_EQ(row.expected, quodlet::timeval_to_fixed64(row.tv_sec, row.tv_usec, row.residual));
}

// 2208988800 is the number of seconds from 1900 to 1970. The carry row adds 0.75 + 0.5 = 1.25, so
// second 10 becomes 11 with a quarter left over. The era rows work modulo 2^32 seconds:
// 1099511627781.5 is 2^40 + 5.5, of which 5.5 remains. From 2^84 on, a double is a multiple of
// 2^32, so 1e30 adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Rows, TimevalToFixed64,
    testing::Values(
        TimevalRow{"unix_epoch", 0, 0, 0, {2208988800u, 0}},
        TimevalRow{"half_a_second", 0, 500000, 0, {2208988800u, 0x80000000u}},
        TimevalRow{"quarter_second", 1000000000, 250000, 0, {3208988800u, 0x40000000u}},
        TimevalRow{"last_microsecond", 0, 999999, 0, {2208988800u, 0xFFFFEF39u}},
        TimevalRow{"residual_carries_a_second", 10, 750000, 0.5, {2208988811u, 0x40000000u}},
        TimevalRow{"residual_borrows_a_second", 10, 250000, -0.5, {2208988809u, 0xC0000000u}},
        TimevalRow{"era_wrap_in_2036", 2085978496, 0, 0, {0, 0}},
        TimevalRow{"just_before_the_wrap", 2085978495, 500000, 0, {0xFFFFFFFFu, 0x80000000u}},
        TimevalRow{"before_1970", -1, 0, 0, {2208988799u, 0}},
        // Out of the normal range: whole seconds still move into the seconds word.
        TimevalRow{"residual_of_several_seconds", 0, 0, 3.25, {2208988803u, 0x40000000u}},
        TimevalRow{"tiny_negative_sum_saturates", 0, 0, -1e-20, {2208988799u, 0xFFFFFFFFu}},
        // Whole eras of a huge residual drop out, as the seconds word wraps.
        TimevalRow{"residual_past_an_era", 0, 0, 1099511627781.5, {2208988805u, 0x80000000u}},
        TimevalRow{"negative_residual_past_two_eras", 0, 0, -8589934595.25, {2208988796u, 0xC0000000u}},
        TimevalRow{
            "residual_of_2_to_70_and_2_to_20", 0, 0, 1180591620717412352000.0, {2208988800u + 1048576u, 0}},
        TimevalRow{"residual_beyond_2_to_84", 0, 0, 1e30, {2208988800u, 0}}),
    [](const auto &info) { return info.param.name; });

// A clock frozen at a chosen instant, installed at the seam.
struct timeval frozen_time;
// Takes its instant from frozen_time, so a test must set that variable before it reads the clock.
int frozen_get_time(struct timeval *now) {
    *now = frozen_time;
    return 0;
}

class ReadClock : public testing::Test {
protected:
    void SetUp() override { quodlet::sysclock.get_time = frozen_get_time; }
    // Runs after a failed assertion too. The clock hook and sys_residual are global, so leaving
    // either set would shift the time seen by later tests in the same process.
    void TearDown() override {
        quodlet::sysclock_use_system();
        quodlet::sys_residual = 0;
    }
};

TEST_F(ReadClock, ReadsTheTimeThroughTheSeam) {
    frozen_time = {1157330528, 500000}; // 2006-09-04 00:42:08.5 UTC
    // 1157330528 + 2208988800 = 3366319328, and half a second is 2^31 units of the fraction.
    EXPECT_EQ((fixed64{3366319328u, 0x80000000u}), quodlet::read_clock());
}

TEST_F(ReadClock, AddsTheResidual) {
    // Checked before the test sets its own value, so a residual left by an earlier test is noticed
    // here.
    EXPECT_EQ(0.0, quodlet::sys_residual) << "nothing but a step may leave a residual";
    frozen_time = {100, 750000};
    quodlet::sys_residual = 0.5;
    // 100.75 + 0.5 = 101.25, so the seconds word is 2208988800 + 101 and a quarter second remains.
    EXPECT_EQ((fixed64{2208988901u, 0x40000000u}), quodlet::read_clock());
}

struct MicrosecondRow {
    std::string name;
    uint32_t fraction;
    long usec;
};

class FracToUsec : public testing::TestWithParam<MicrosecondRow> {};

TEST_P(FracToUsec, SumsTheThreeTables) {
    EXPECT_EQ(GetParam().usec, quodlet::frac_to_usec(GetParam().fraction));
}

// The result can reach 1000000, so a caller must be ready for a full second and not only for
// 999999. Bits 16 to 23 of 0x03400200 hold 0x40, the 64 of M[64], and bits 9 to 15 of 0x0209C200
// hold the 97 of L[97].
INSTANTIATE_TEST_SUITE_P(
    Rows, FracToUsec,
    testing::Values(MicrosecondRow{"zero", 0, 0}, MicrosecondRow{"half", 0x80000000u, 500000},
                    MicrosecondRow{"quarter", 0x40000000u, 250000},
                    MicrosecondRow{"largest_is_a_whole_second", 0xFFFFFFFFu, 1000000},
                    MicrosecondRow{"nine_low_bits_ignored", 0x000001FFu, 0},
                    MicrosecondRow{"one_microsecond", 0x000010C7u, 1},
                    // Rows that only come out this way with the rounded-down entries M[64],
                    // M[192] and L[97]; the plain rounding rule gives one microsecond more.
                    MicrosecondRow{"middle_64_rounded_down", 0x03400200u, 12695},
                    MicrosecondRow{"middle_192_rounded_down", 0x03C00000u, 14648},
                    MicrosecondRow{"low_97_rounded_down", 0x0209C200u, 7961}),
    [](const auto &info) { return info.param.name; });

// Covers every distinct input, 2^23 = 8388608 of them, because fractions that differ only in the
// low nine bits give the same result.
TEST(FracToUsecSweep, StaysWithinOneMicrosecondOfTheExactValue) {
    constexpr uint32_t ignored_bits = 9;
    long previous = 0;
    for (uint32_t step = 0; step < (1u << (32 - ignored_bits)); ++step) {
        uint32_t fraction = step << ignored_bits;
        long usec = quodlet::frac_to_usec(fraction);
        // The product stays below 2^53 and the divisor is a power of two, so this reference value
        // carries no rounding error of its own.
        double exact = fraction * 1e6 / 4294967296.0;
        // A fatal assertion ends the sweep at the first bad fraction, where a non-fatal one could
        // print millions of lines.
        ASSERT_LE(std::fabs(usec - exact), 1.0) << "fraction " << fraction;
        // Separately rounded tables could step back where a higher table moves to its next entry,
        // so the order is checked as well as the distance.
        ASSERT_GE(usec, previous) << "fraction " << fraction;
        previous = usec;
    }
}

} // namespace
