// 32.32 arithmetic with its carries, borrows and truncations, and the
// conversions to 16.16 and double.
#include "support/fixed_point.h"
#include <gtest/gtest.h>
#include <string>

namespace {

using quodlet::fixed32;
using quodlet::fixed64;

constexpr uint32_t half_second = 0x80000000u; // as a fraction word
// As a fraction word this is one step below a whole second; as a seconds word it reads as -1.
constexpr uint32_t all_ones = 0xFFFFFFFFu;

// Values are written as {seconds, fraction}. The fraction always counts upwards, so -1.5 is
// {0xFFFFFFFE, 0x80000000}, that is -2 + 0.5.
struct UnaryRow {
    std::string name;
    fixed64 in;
    fixed64 out;
};

class Negate : public testing::TestWithParam<UnaryRow> {};

// Negation inverts both words and adds one smallest step, which carries into the seconds when the
// fraction is 0: {2, 0} inverts to {0xFFFFFFFD, 0xFFFFFFFF}, and the step turns that into
// {0xFFFFFFFE, 0}.
TEST_P(Negate, IsTheTwosComplementAcrossBothWords) {
    EXPECT_EQ(GetParam().out, quodlet::fixed64_neg(GetParam().in));
    EXPECT_EQ(GetParam().in, quodlet::fixed64_neg(GetParam().out)) << "negation is its own inverse";
}

// The most negative value has no positive counterpart in 64 bits, so it has to come back
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Rows, Negate,
    testing::Values(UnaryRow{"one_and_a_half", {1, half_second}, {0xFFFFFFFE, half_second}},
                    UnaryRow{"two", {2, 0}, {0xFFFFFFFE, 0}}, UnaryRow{"zero", {0, 0}, {0, 0}},
                    UnaryRow{"smallest_step", {0, 1}, {all_ones, all_ones}},
                    UnaryRow{"most_negative_stays", {0x80000000, 0}, {0x80000000, 0}}),
    [](const auto &info) { return info.param.name; });

class Halve : public testing::TestWithParam<UnaryRow> {};

// The lowest bit of the seconds moves into the top of the fraction: 3 becomes {1, 0x80000000},
// which is 1.5.
TEST_P(Halve, ShiftsRightKeepingTheSign) {
    EXPECT_EQ(GetParam().out, quodlet::fixed64_half(GetParam().in));
}

// The lost bit rounds towards minus infinity, not towards zero. The smallest negative value, all
// ones in both words, therefore stays as it is and never reaches 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, Halve,
    testing::Values(UnaryRow{"minus_one", {all_ones, 0}, {all_ones, half_second}},
                    UnaryRow{"three", {3, 0}, {1, half_second}},
                    UnaryRow{"lowest_bit_is_lost", {0, 3}, {0, 1}},
                    UnaryRow{"negative_rounds_down", {all_ones, all_ones}, {all_ones, all_ones}},
                    UnaryRow{"large_timestamp_difference", {0x80000001, 0}, {0xC0000000, half_second}}),
    [](const auto &info) { return info.param.name; });

struct BinaryRow {
    std::string name;
    fixed64 a;
    fixed64 b;
    fixed64 sum;
};

class AddSubtract : public testing::TestWithParam<BinaryRow> {};

// Each row serves four checks: the sum in both orders, then each operand recovered by subtraction.
// A row whose sum carries thus tests the matching borrow as well.
TEST_P(AddSubtract, PassCarriesAndBorrowsBetweenTheWords) {
    const BinaryRow &row = GetParam();
    EXPECT_EQ(row.sum, quodlet::fixed64_add(row.a, row.b));
    EXPECT_EQ(row.sum, quodlet::fixed64_add(row.b, row.a));
    EXPECT_EQ(row.a, quodlet::fixed64_sub(row.sum, row.b));
    EXPECT_EQ(row.b, quodlet::fixed64_sub(row.sum, row.a));
}

// Overflow out of the seconds is dropped, and the era row relies on it: two seconds after the last
// second of an era is second 1 of the next, with the fraction 0x10 kept.
INSTANTIATE_TEST_SUITE_P(
    Rows, AddSubtract,
    testing::Values(
        BinaryRow{"no_carry", {1, 0x40000000}, {2, 0x20000000}, {3, 0x60000000}},
        BinaryRow{"fraction_carries", {1, half_second}, {1, half_second}, {3, 0}},
        BinaryRow{"carry_at_the_smallest_step", {0, all_ones}, {0, 1}, {1, 0}},
        BinaryRow{"wraps_modulo_2_64", {all_ones, all_ones}, {0, 1}, {0, 0}},
        BinaryRow{"negative_plus_positive", {all_ones, half_second}, {0, 0x40000000}, {all_ones, 0xC0000000}},
        BinaryRow{"timestamps_across_the_era", {all_ones, 0x10}, {2, 0}, {1, 0x10}}),
    [](const auto &info) { return info.param.name; });

// The same top bit has two readings: fixed64_earlier takes the seconds as unsigned, so 0x80000000
// follows 0x7FFFFFFF, while fixed64_is_negative takes it as the sign.
TEST(FixedCompare, TimestampsCompareUnsignedSecondsFirst) {
    EXPECT_TRUE(quodlet::fixed64_earlier({1, all_ones}, {2, 0}));
    EXPECT_FALSE(quodlet::fixed64_earlier({2, 0}, {1, all_ones}));
    EXPECT_TRUE(quodlet::fixed64_earlier({5, 1}, {5, 2}));
    EXPECT_FALSE(quodlet::fixed64_earlier({5, 2}, {5, 2}));
    EXPECT_TRUE(quodlet::fixed64_earlier({0x7FFFFFFF, 0}, {0x80000000, 0})) << "seconds are unsigned";
    EXPECT_TRUE(quodlet::fixed64_is_negative({0x80000000, 0}));
    EXPECT_FALSE(quodlet::fixed64_is_negative({0x7FFFFFFF, all_ones}));
    EXPECT_NE((fixed64{1, 2}), (fixed64{1, 3})) << "equality compares both words";
}

// On the era wheel, seconds 0 of the next era follow the last second of this one.
TEST(FixedCompare, TimestampsPrecedeAcrossTheEraWrap) {
    // From the last instant to {0, 0} is a single smallest step forward once the subtraction
    // wraps. Plain unsigned order, as in fixed64_earlier, would put {0, 0} first.
    EXPECT_TRUE(quodlet::fixed64_precedes({0xFFFFFFFF, all_ones}, {0, 0})) << "the last instant before 2036";
    EXPECT_FALSE(quodlet::fixed64_precedes({0, 0}, {0xFFFFFFFF, all_ones}));
    EXPECT_TRUE(quodlet::fixed64_precedes({5, 1}, {5, 2}));
    EXPECT_FALSE(quodlet::fixed64_precedes({5, 2}, {5, 2})) << "equal is not before";
    EXPECT_TRUE(quodlet::fixed64_precedes({0x7FFFFFFF, 0}, {0x80000000, 0}));
}

// The expected value is kept as unsigned bits so that negative results can be written in
// hexadecimal; the test casts it to fixed32.
struct ShortRow {
    std::string name;
    fixed64 in;
    uint32_t out;
};

class ToFixed32 : public testing::TestWithParam<ShortRow> {};

// The result joins the low 16 bits of the seconds to the high 16 bits of the fraction, so {1,
// 0x80000000} becomes 0x00018000.
TEST_P(ToFixed32, CutsTheFractionAndSaturates) {
    EXPECT_EQ(static_cast<fixed32>(GetParam().out), quodlet::fixed64_to_fixed32(GetParam().in));
}

// The range runs from -32768 to just under 32768, and values beyond it stop at the nearer end.
// Cutting the fraction moves negative values down: -2^-32 becomes 0xFFFFFFFF, which is -1/65536,
// and not 0. The row for -32768.5 is written as -32769 plus a half.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToFixed32,
    testing::Values(ShortRow{"one_and_a_half", {1, half_second}, 0x00018000},
                    ShortRow{"minus_half", {all_ones, half_second}, 0xFFFF8000},
                    ShortRow{"fraction_is_cut_not_rounded", {0, 0x0000FFFF}, 0},
                    ShortRow{"below_one_unit_negative", {all_ones, all_ones}, 0xFFFFFFFF},
                    ShortRow{"largest_that_fits", {32767, all_ones}, 0x7FFFFFFF},
                    ShortRow{"limit_saturates", {32768, 0}, 0x7FFFFFFF},
                    ShortRow{"forty_thousand", {40000, 0}, 0x7FFFFFFF},
                    ShortRow{"minus_forty_thousand", {0u - 40000u, 0}, 0x80000000},
                    ShortRow{"minus_32768_exactly", {0u - 32768u, 0}, 0x80000000},
                    ShortRow{"minus_32768_and_a_half", {0u - 32769u, half_second}, 0x80000000},
                    ShortRow{"huge_timestamp_difference", {0x80000000, 0}, 0x80000000}),
    [](const auto &info) { return info.param.name; });

// Only the seconds carry the sign and the fraction is added to them: {0xFFFFFFFC, 0xC0000000} is
// -4 + 0.75 = -3.25. The expected values are exact in a double.
TEST(FixedToDouble, ReadsTheSignedValue) {
    EXPECT_DOUBLE_EQ(-0.5, quodlet::fixed64_to_double({all_ones, half_second}));
    EXPECT_DOUBLE_EQ(1.5, quodlet::fixed64_to_double({1, half_second}));
    EXPECT_DOUBLE_EQ(-3.25, quodlet::fixed64_to_double({0xFFFFFFFC, 0xC0000000}));
    EXPECT_DOUBLE_EQ(-2147483648.0, quodlet::fixed64_to_double({0x80000000, 0}));
    EXPECT_DOUBLE_EQ(0x1p-32, quodlet::fixed64_to_double({0, 1}));
    EXPECT_DOUBLE_EQ(-0x1p-32, quodlet::fixed64_to_double({all_ones, all_ones}));
}

} // namespace
