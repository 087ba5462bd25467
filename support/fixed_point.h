// NTP fixed-point values: 32.32 timestamps and offsets, 16.16 short values.
#pragma once
#include <cstdint>

namespace quodlet {

// 32 integer and 32 fraction bits. A timestamp counts unsigned seconds since
// 1900; an offset is the two's-complement 64-bit number seconds * 2^32 + fraction.
struct fixed64 {
    uint32_t seconds = 0;
    uint32_t fraction = 0;
    friend bool operator==(const fixed64 &, const fixed64 &) = default;
};

// Signed 16.16 seconds: delays, dispersions and short offsets.
using fixed32 = int32_t;

constexpr fixed32 fixed32_max = 0x7FFFFFFF;
constexpr fixed32 fixed32_min = static_cast<fixed32>(0x80000000u);

fixed64 fixed64_add(fixed64 a, fixed64 b);
fixed64 fixed64_sub(fixed64 a, fixed64 b);
fixed64 fixed64_neg(fixed64 a);
// Arithmetic shift right by one; the lowest fraction bit is lost.
fixed64 fixed64_half(fixed64 a);
// Unsigned timestamp order: seconds first, then fraction.
bool fixed64_earlier(fixed64 a, fixed64 b);
// Whether timestamp a comes before timestamp b on NTP's wheel of eras: the
// difference a - b read as signed, so that a time just after the seconds
// word wraps (2036-02-07 06:28:16 UTC, seconds 0) follows one just before it
// (seconds 0xFFFFFFFF). Holds for timestamps less than 68 years apart.
bool fixed64_precedes(fixed64 a, fixed64 b);
bool fixed64_is_negative(fixed64 a);

// 2^exponent seconds as fixed32, for a clock precision given as a power of
// two: 1 s down to 2^-16 s; anything finer or coarser counts as 0.
fixed32 precision_to_fixed32(int exponent);

// Saturates at the fixed32 limits; the fraction is cut, not rounded.
fixed32 fixed64_to_fixed32(fixed64 a);
double fixed64_to_double(fixed64 a);

} // namespace quodlet
