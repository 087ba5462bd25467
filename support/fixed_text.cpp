// Decimal text of 16.16 and 32.32 fixed-point values, and the parser of the
// decimal numbers on the command line. Both directions work in integers
// only: the printed digits and the parsed fraction are exact for every input
// and do not depend on how the platform rounds doubles.
#include "support/fixed_text.h"
#include "support/text_ring.h"

namespace quodlet {
namespace {

constexpr int fixed32_fraction_bits = 16;
constexpr int fixed32_max_decimals = 6;
constexpr int fixed64_fraction_bits = 32;
constexpr int fixed64_max_decimals = 12;
constexpr int max_integer_digits = 10; // 4294967295

// The digits of one number as values 0..9. Place 0 stays free for a carry
// out of the top integer digit ("9.99" rounding to "10.0").
struct digit_area {
    uint8_t digit[1 + max_integer_digits + fixed64_max_decimals] = {};
    int integer_end = 1; // one past the last integer digit
    int end = 1;         // one past the last decimal
};

int clamp_decimals(int16_t digits, int maximum) {
    if (digits < 0)
        return 0;
    return digits > maximum ? maximum : digits;
}

void put_integer(digit_area &area, uint32_t integer) {
    uint8_t reversed[max_integer_digits];
    int count = 0;
    do {
        reversed[count++] = static_cast<uint8_t>(integer % 10);
        integer /= 10;
    } while (integer != 0);
    while (count > 0)
        area.digit[area.end++] = reversed[--count];
    area.integer_end = area.end;
}

// Appends count decimals of a fraction that is bits wide, one multiplication
// by ten per digit. Returns whether what is left is one half or more.
bool put_decimals(digit_area &area, uint64_t fraction, int bits, int count) {
    const uint64_t fraction_mask = (uint64_t{1} << bits) - 1;
    for (int i = 0; i < count; ++i) {
        fraction *= 10;
        area.digit[area.end++] = static_cast<uint8_t>(fraction >> bits);
        fraction &= fraction_mask;
    }
    return (fraction >> (bits - 1)) != 0;
}

// Adds one to the last digit, carrying through every 9. Place 0 starts at
// 0, so the carry always stops there at the latest.
void round_up(digit_area &area) {
    int place = area.end - 1;
    while (area.digit[place] == 9)
        area.digit[place--] = 0;
    ++area.digit[place];
}

const char *write_digits(const digit_area &area, bool negative) {
    char *text = get_text_buffer();
    char *out = text;
    if (negative)
        *out++ = '-';
    int first = 0;
    while (first < area.integer_end - 1 && area.digit[first] == 0)
        ++first;
    for (int place = first; place < area.integer_end; ++place)
        *out++ = static_cast<char>('0' + area.digit[place]);
    if (area.end > area.integer_end) {
        *out++ = '.';
        for (int place = area.integer_end; place < area.end; ++place)
            *out++ = static_cast<char>('0' + area.digit[place]);
    }
    return text;
}

const char *fixed_to_text(uint32_t integer, uint64_t fraction, int bits, int max_decimals, int negative,
                          int16_t digits) {
    digit_area area;
    put_integer(area, integer);
    if (put_decimals(area, fraction, bits, clamp_decimals(digits, max_decimals)))
        round_up(area);
    return write_digits(area, negative != 0);
}

// Indexed by the number of fraction digits read.
constexpr uint32_t powers_of_ten[] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};
constexpr int max_fraction_digits = 9; // more would not fit the table, nor add precision to 2^-32

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// The parser looks no further than the first blank after the number.
bool ends_number(char c) {
    return c == '\0' || is_blank(c);
}

// numerator * 2^32 / divisor (numerator < divisor), by shift-and-subtract
// long division, rounded to nearest. The quotient stays at least four units
// below 2^32, so the rounding never carries into the seconds.
uint32_t decimal_fraction(uint32_t numerator, uint32_t divisor) {
    uint64_t remainder = numerator;
    uint32_t quotient = 0;
    for (int bit = 0; bit < fixed64_fraction_bits; ++bit) {
        remainder <<= 1;
        quotient <<= 1;
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1;
        }
    }
    if (2 * remainder > divisor)
        ++quotient;
    return quotient;
}

} // namespace

const char *fixed32_to_text(uint32_t magnitude, int negative, int16_t digits) {
    constexpr uint32_t fraction_mask = 0xFFFF;
    return fixed_to_text(magnitude >> fixed32_fraction_bits, magnitude & fraction_mask, fixed32_fraction_bits,
                         fixed32_max_decimals, negative, digits);
}

const char *signed_fixed32_to_text(fixed32 value, int16_t digits) {
    if (value < 0)
        return fixed32_to_text(0u - static_cast<uint32_t>(value), 1, digits);
    return fixed32_to_text(static_cast<uint32_t>(value), 0, digits);
}

const char *fixed64_to_text(uint32_t seconds, uint32_t fraction, int negative, int16_t digits) {
    return fixed_to_text(seconds, fraction, fixed64_fraction_bits, fixed64_max_decimals, negative, digits);
}

const char *signed_fixed64_to_text(fixed64 value, int16_t digits) {
    if (fixed64_is_negative(value)) {
        fixed64 magnitude = fixed64_neg(value);
        return fixed64_to_text(magnitude.seconds, magnitude.fraction, 1, digits);
    }
    return fixed64_to_text(value.seconds, value.fraction, 0, digits);
}

int decimal_to_fixed64(const char *text, fixed64 *result) {
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (is_blank(*p))
        ++p;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p == '+')
        ++p;
    if (!is_digit(*p) && *p != '.')
        return 0;

    uint32_t integer = 0; // wraps modulo 2^32: the option values read here are small
    for (; is_digit(*p); ++p)
        integer = integer * 10 + static_cast<uint32_t>(*p - '0');

    uint32_t decimals = 0;
    int decimal_count = 0;
    if (*p == '.') {
        for (++p; is_digit(*p); ++p) {
            if (decimal_count < max_fraction_digits) {
                decimals = decimals * 10 + static_cast<uint32_t>(*p - '0');
                ++decimal_count;
            }
        }
    }
    if (!ends_number(*p))
        return 0;

    fixed64 value{integer, decimal_count > 0 ? decimal_fraction(decimals, powers_of_ten[decimal_count]) : 0};
    *result = negative ? fixed64_neg(value) : value;
    return 1;
}

} // namespace quodlet
