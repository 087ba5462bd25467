// Arithmetic on NTP fixed-point values. A fixed64 is kept as two 32-bit words,
// so every operation passes its carry or borrow between the words by hand; all
// of it is modulo 2^64, exactly like the 64-bit two's-complement number it is.
#include "support/fixed_point.h"

namespace quodlet {
namespace {

constexpr int32_t fixed32_limit_seconds = 32768;     // first whole second a fixed32 cannot hold
constexpr double fraction_unit = 1.0 / 4294967296.0; // 2^-32 s

} // namespace

fixed64 fixed64_add(fixed64 a, fixed64 b) {
    fixed64 sum;
    sum.fraction = a.fraction + b.fraction;
    uint32_t carry = sum.fraction < a.fraction ? 1 : 0;
    sum.seconds = a.seconds + b.seconds + carry;
    return sum;
}

fixed64 fixed64_sub(fixed64 a, fixed64 b) {
    fixed64 difference;
    difference.fraction = a.fraction - b.fraction;
    uint32_t borrow = a.fraction < b.fraction ? 1 : 0;
    difference.seconds = a.seconds - b.seconds - borrow;
    return difference;
}

fixed64 fixed64_neg(fixed64 a) {
    // Two's complement across both words: only a zero fraction lets the +1
    // carry into the seconds.
    if (a.fraction == 0)
        return {0u - a.seconds, 0};
    return {~a.seconds, 0u - a.fraction};
}

fixed64 fixed64_half(fixed64 a) {
    fixed64 half;
    half.fraction = (a.fraction >> 1) | (a.seconds << 31);
    // Keep the sign bit: an offset of -1 s halves to -0.5 s, not to +2^31 s.
    half.seconds = (a.seconds >> 1) | (a.seconds & 0x80000000u);
    return half;
}

bool fixed64_earlier(fixed64 a, fixed64 b) {
    if (a.seconds != b.seconds)
        return a.seconds < b.seconds;
    return a.fraction < b.fraction;
}

bool fixed64_precedes(fixed64 a, fixed64 b) {
    return fixed64_is_negative(fixed64_sub(a, b));
}

bool fixed64_is_negative(fixed64 a) {
    return (a.seconds & 0x80000000u) != 0;
}

fixed32 fixed64_to_fixed32(fixed64 a) {
    auto seconds = static_cast<int32_t>(a.seconds);
    if (seconds >= fixed32_limit_seconds)
        return fixed32_max;
    if (seconds < -fixed32_limit_seconds)
        return fixed32_min;
    // The top 16 seconds bits are copies of the sign here, so the shift
    // drops nothing that matters.
    return static_cast<fixed32>((a.seconds << 16) | (a.fraction >> 16));
}

double fixed64_to_double(fixed64 a) {
    if (fixed64_is_negative(a)) {
        fixed64 magnitude = fixed64_neg(a);
        return -(magnitude.seconds + magnitude.fraction * fraction_unit);
    }
    return a.seconds + a.fraction * fraction_unit;
}

fixed32 precision_to_fixed32(int exponent) {
    constexpr int finest = -16; // one unit of fixed32
    if (exponent < finest || exponent > 0)
        return 0;
    return fixed32{0x10000} >> -exponent;
}

} // namespace quodlet
