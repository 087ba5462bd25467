// Decimal text of fixed-point values (rounding, carry, sign, clamping) and
// the decimal parser's accept and reject rules.
#include "support/fixed_text.h"
#include <gtest/gtest.h>
#include <string>

namespace {

using quodlet::fixed64;

// digits is the number of decimals asked for. It is signed, and a row checks that a negative count
// gives none.
struct Fixed32Row {
    std::string name;
    uint32_t bits; // the fixed32 as it is stored
    int16_t digits;
    std::string text;
};

class SignedFixed32Text : public testing::TestWithParam<Fixed32Row> {};

TEST_P(SignedFixed32Text, RoundsAndCarries) {
    const Fixed32Row &row = GetParam();
    // The cast gives the stored bits their sign: 0xFFFEC000 is -81920, and divided by 65536 that
    // is -1.25.
    EXPECT_EQ(row.text, quodlet::signed_fixed32_to_text(static_cast<quodlet::fixed32>(row.bits), row.digits));
}

// Rounding works on the magnitude and the sign is put in front, so -1/65536, about -0.0000153,
// gives -0.00002. A carry can lengthen the text: 0x0009FFFC is about 9.99994 and becomes 10.00 at
// two decimals.
INSTANTIATE_TEST_SUITE_P(Rows, SignedFixed32Text,
                         testing::Values(Fixed32Row{"half_rounds_up_to_whole", 0x00018000, 0, "2"},
                                         Fixed32Row{"half", 0x00008000, 5, "0.50000"},
                                         Fixed32Row{"negative", 0xFFFEC000, 5, "-1.25000"}, // -1.25
                                         Fixed32Row{"zero_with_decimals", 0, 5, "0.00000"},
                                         Fixed32Row{"zero", 0, 0, "0"},
                                         Fixed32Row{"carry_adds_a_digit", 0x0009FFFC, 2, "10.00"},
                                         Fixed32Row{"carry_through_two_nines", 0x0063FFF3, 2, "100.00"},
                                         Fixed32Row{"smallest_negative_step", 0xFFFFFFFF, 5, "-0.00002"},
                                         Fixed32Row{"below_half_stays", 0x00014000, 0, "1"}, // 1.25
                                         Fixed32Row{"negative_digits_count_as_none", 0x00018000, -3, "2"},
                                         Fixed32Row{"most_negative", 0x80000000, 1, "-32768.0"},
                                         Fixed32Row{"largest_positive", 0x7FFFFFFF, 6, "32767.999985"}),
                         [](const auto &info) { return info.param.name; });

// This form takes a magnitude and a separate sign flag, so it reaches twice as far as the signed
// one. 0xFFFFFFFF is about 65535.9999847.
TEST(Fixed32Text, LargestMagnitudeAndClampedDecimals) {
    EXPECT_STREQ("65535.99998", quodlet::fixed32_to_text(0xFFFFFFFFu, 0, 5));
    EXPECT_STREQ("65535.999985", quodlet::fixed32_to_text(0xFFFFFFFFu, 0, 7)) << "at most 6 decimals";
    EXPECT_STREQ("65536", quodlet::fixed32_to_text(0xFFFFFFFFu, 0, 0)) << "carry out of five digits";
    EXPECT_STREQ("-0.000", quodlet::fixed32_to_text(0, 1, 3)) << "the flag alone makes the sign";
}

struct Fixed64Row {
    std::string name;
    fixed64 value;
    int16_t digits;
    std::string text;
};

class SignedFixed64Text : public testing::TestWithParam<Fixed64Row> {};

TEST_P(SignedFixed64Text, RoundsAndCarries) {
    const Fixed64Row &row = GetParam();
    EXPECT_EQ(row.text, quodlet::signed_fixed64_to_text(row.value, row.digits));
}

// The sign is decided before rounding, so a tiny negative value prints as -0.000000. The largest
// positive value rounds at nine decimals to 2147483648, a number the signed type itself cannot
// hold; the text must still come out whole.
INSTANTIATE_TEST_SUITE_P(
    Rows, SignedFixed64Text,
    testing::Values(Fixed64Row{"one_and_a_half", {1, 0x80000000}, 6, "1.500000"},
                    Fixed64Row{"minus_half", {0xFFFFFFFF, 0x80000000}, 6, "-0.500000"},
                    Fixed64Row{"half_rounds_to_one", {0, 0x80000000}, 0, "1"},
                    Fixed64Row{"full_fraction_carries_into_seconds", {2, 0xFFFFFFFF}, 6, "3.000000"},
                    Fixed64Row{"decimals_clamped_to_twelve", {1, 0xC0000000}, 13, "1.750000000000"},
                    Fixed64Row{"sign_survives_a_zero_text", {0xFFFFFFFF, 0xFFFFFFFF}, 6, "-0.000000"},
                    Fixed64Row{"smallest_step_twelve_decimals", {0, 1}, 12, "0.000000000233"},
                    Fixed64Row{"whole_negative", {0xFFFFFFFD, 0}, 3, "-3.000"},
                    Fixed64Row{"most_negative", {0x80000000, 0}, 2, "-2147483648.00"},
                    Fixed64Row{"largest_positive", {0x7FFFFFFF, 0xFFFFFFFF}, 9, "2147483648.000000000"},
                    Fixed64Row{"one_tenth", {0, 429496730}, 12, "0.100000000093"}),
    [](const auto &info) { return info.param.name; });

// The last instant is about 2.3e-10 below 4294967296. Three decimals round it up to that number,
// while twelve are enough to show the gap.
TEST(Fixed64Text, UnsignedFormReachesTheFullRange) {
    EXPECT_STREQ("4294967296.000", quodlet::fixed64_to_text(0xFFFFFFFFu, 0xFFFFFFFFu, 0, 3))
        << "the carry adds an eleventh digit";
    EXPECT_STREQ("4294967295.999999999767", quodlet::fixed64_to_text(0xFFFFFFFFu, 0xFFFFFFFFu, 0, 12));
    EXPECT_STREQ("-0", quodlet::fixed64_to_text(0, 0, 1, 0));
}

// value matters to the accepted rows; the rejected ones leave it empty and do not read it.
struct ParseRow {
    std::string name;
    std::string text;
    fixed64 value;
};

class DecimalAccepted : public testing::TestWithParam<ParseRow> {};

TEST_P(DecimalAccepted, GivesTheFixedPointValue) {
    const ParseRow &row = GetParam();
    // Starts from a value that no row expects, so a parser that reports success without storing
    // anything is caught, even in the rows that expect zero.
    fixed64 result{0xDEAD, 0xBEEF};
    ASSERT_EQ(1, quodlet::decimal_to_fixed64(row.text.c_str(), &result));
    EXPECT_EQ(row.value, result);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecimalAccepted,
    testing::Values(
        ParseRow{"one_and_a_half", "1.5", {1, 0x80000000}},
        ParseRow{"minus_one_and_a_half", "-1.5", {0xFFFFFFFE, 0x80000000}},
        ParseRow{"one_tenth_rounds_up", "0.1", {0, 429496730}}, ParseRow{"point_alone", ".", {0, 0}},
        ParseRow{"minus_point_five", "-.5", {0xFFFFFFFF, 0x80000000}},
        ParseRow{"blank_ends_the_number", "  0.25 junk", {0, 0x40000000}},
        ParseRow{"blank_after_integer", "12 abc", {12, 0}},
        ParseRow{"tenth_digit_ignored", "1.0000000005", {1, 0}},
        ParseRow{"integer_wraps", "4294967296", {0, 0}}, ParseRow{"plus_sign", "+3", {3, 0}},
        ParseRow{"minus_sign", "-3", {0xFFFFFFFD, 0}}, ParseRow{"minus_then_plus", "-+3", {0xFFFFFFFD, 0}},
        ParseRow{"leading_white_space", "\t\n\v\f\r 7", {7, 0}}, ParseRow{"trailing_point", "5.", {5, 0}},
        ParseRow{"trailing_newline", "0.2\n", {0, 858993459}},
        ParseRow{"nine_nines_stays_below_one", "0.999999999", {0, 4294967292u}},
        ParseRow{"smallest_decimal", "0.000000001", {0, 4}}, ParseRow{"minus_zero", "-0", {0, 0}}),
    [](const auto &info) { return info.param.name; });

class DecimalRejected : public testing::TestWithParam<ParseRow> {};

// Callers may rely on their old value surviving a failed parse, so the result is checked as well
// as the return code.
TEST_P(DecimalRejected, LeavesTheResultUntouched) {
    fixed64 result{0xDEAD, 0xBEEF};
    EXPECT_EQ(0, quodlet::decimal_to_fixed64(GetParam().text.c_str(), &result));
    EXPECT_EQ((fixed64{0xDEAD, 0xBEEF}), result);
}

// These rows mark the edges of the accepted grammar. A minus may be followed by a plus but not the
// other way round, white space may come before the sign but not after it, and a letter straight
// after the digits rejects the text where a blank would have ended it.
INSTANTIATE_TEST_SUITE_P(
    Rows, DecimalRejected,
    testing::Values(ParseRow{"empty", "", {}}, ParseRow{"letters", "abc", {}},
                    ParseRow{"exponent", "1e3", {}}, ParseRow{"junk_after_fraction", "1.5x", {}},
                    ParseRow{"two_points", "1.2.3", {}}, ParseRow{"blanks_only", "   ", {}},
                    ParseRow{"sign_alone", "-", {}}, ParseRow{"plus_then_minus", "+-3", {}},
                    ParseRow{"two_minus_signs", "--3", {}}, ParseRow{"comma", "1,5", {}},
                    ParseRow{"point_then_letter", ".x", {}}, ParseRow{"blank_after_sign", "- 3", {}}),
    [](const auto &info) { return info.param.name; });

// A null pointer is handled like text that does not parse: 0 is returned and the result is left
// alone.
TEST(DecimalParser, NullTextIsRejected) {
    fixed64 result{1, 2};
    EXPECT_EQ(0, quodlet::decimal_to_fixed64(nullptr, &result));
    EXPECT_EQ((fixed64{1, 2}), result);
}

// Works for up to nine decimals: storing the value is off by at most half a step, about 1.2e-10,
// which is less than half a unit of the ninth decimal.
TEST(DecimalParser, PrintsBackTheDigitsItRead) {
    for (const char *text :
         {"0.5", "1.25", "3.141592653", "0.000000001", "4294967295.999999999", "123.456789"}) {
        fixed64 value;
        ASSERT_EQ(1, quodlet::decimal_to_fixed64(text, &value)) << text;
        // Counts the digits behind the point so that the same number is asked for when printing.
        // Every text in the list therefore needs a point.
        std::string decimals = std::string(text).substr(std::string(text).find('.') + 1);
        EXPECT_STREQ(text, quodlet::fixed64_to_text(value.seconds, value.fraction, 0,
                                                    static_cast<int16_t>(decimals.size())));
    }
}

} // namespace
