// The engine's clock reader, and the tables that turn a fraction word into
// microseconds for adjtime without a division.
#include "engine/ntp_time.h"
#include "support/sysclock.h"
#include <array>
#include <cmath>
#include <sys/time.h>

namespace quodlet {

double sys_residual = 0;

namespace {

constexpr double fraction_scale = 4294967296.0;  // 2^32 fraction units per second
constexpr double seconds_per_era = 4294967296.0; // the seconds word wraps after 2^32 s
constexpr double usec_per_second = 1e6;
constexpr uint32_t largest_fraction = 0xFFFFFFFFu;

// Every table entry holds eight times the microseconds of its bit field, so
// that the three roundings add up to less than one microsecond at the end.
constexpr int64_t usec8_per_second = 8000000;

constexpr std::array<int32_t, 256> make_high_table() {
    std::array<int32_t, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = static_cast<int32_t>(i * usec8_per_second / 256); // exact: 31250 per step
    return table;
}

// Rounded to nearest, halves up. The few entries that the slew amounts have
// always been computed with, and that differ from this rule, are set by hand
// below so that adjtime gets the same microseconds as ever.
constexpr int32_t rounded_ratio(int64_t numerator, int64_t denominator) {
    return static_cast<int32_t>((numerator + denominator / 2) / denominator);
}

constexpr std::array<int32_t, 256> make_middle_table() {
    constexpr int64_t units_per_second = 65536; // bits 23..16 of the fraction
    std::array<int32_t, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = rounded_ratio(i * usec8_per_second, units_per_second);
    // The two exact halves of this table are rounded down.
    table[64] = 7812;
    table[192] = 23437;
    return table;
}

constexpr std::array<int32_t, 128> make_low_table() {
    constexpr int64_t units_per_second = 8388608; // bits 15..9 of the fraction: 2^32 / 512
    std::array<int32_t, 128> table{};
    for (int i = 0; i < 128; ++i)
        table[i] = rounded_ratio(i * usec8_per_second, units_per_second);
    table[97] = 92; // the rule gives 93
    return table;
}

constexpr auto high_usec8 = make_high_table();
constexpr auto middle_usec8 = make_middle_table();
constexpr auto low_usec8 = make_low_table();

static_assert(high_usec8[1] == 31250 && high_usec8[255] == 7968750);
static_assert(middle_usec8[1] == 122 && middle_usec8[255] == 31128);
static_assert(low_usec8[10] == 10 && low_usec8[11] == 10 && low_usec8[127] == 121);

// The fraction word of d seconds, 0 <= d < 1. A sum that rounds up to a
// whole second in double precision saturates instead of wrapping to 0.
uint32_t seconds_to_fraction(double d) {
    double scaled = d * fraction_scale;
    if (!(scaled > 0))
        return 0;
    if (scaled >= fraction_scale)
        return largest_fraction;
    return static_cast<uint32_t>(scaled);
}

// std::fmod(whole, seconds_per_era) for an integral whole, without the maths
// library, which would map about 0.4 MB more into every run for this one
// call. Exact: below 2^84 the quotient's integral part fits 64 bits, and
// from there on every double is a multiple of 2^32.
double era_remainder(double whole) {
    double magnitude = whole < 0 ? -whole : whole;
    if (magnitude >= 0x1p84)
        return 0;
    double eras = static_cast<double>(static_cast<uint64_t>(magnitude / seconds_per_era));
    double rest = magnitude - eras * seconds_per_era;
    return whole < 0 ? -rest : rest;
}

} // namespace

fixed64 timeval_to_fixed64(long tv_sec, long tv_usec, double residual) {
    uint32_t seconds = static_cast<uint32_t>(tv_sec) + unix_epoch_in_ntp; // wraps in 2036, as NTP does
    double d = static_cast<double>(tv_usec) / usec_per_second + residual;
    // Move whole seconds of the sum into the seconds word. For a valid
    // tv_usec and a residual below one second this is a single carry or
    // borrow; anything larger still lands in range instead of overflowing
    // the fraction.
    if (!std::isfinite(d))
        d = 0;
    double whole = std::floor(d);
    d -= whole;
    seconds += static_cast<uint32_t>(static_cast<int64_t>(era_remainder(whole)));
    return {seconds, seconds_to_fraction(d)};
}

fixed64 read_clock() {
    // gettimeofday cannot fail with a valid pointer; should a replaced clock
    // fail anyway, the zeroed time still gives a well-formed timestamp.
    struct timeval now {};
    sysclock.get_time(&now);
    return timeval_to_fixed64(now.tv_sec, now.tv_usec, sys_residual);
}

long frac_to_usec(uint32_t fraction) {
    int32_t usec8 = high_usec8[fraction >> 24] + middle_usec8[(fraction >> 16) & 0xFF] +
                    low_usec8[(fraction >> 9) & 0x7F];
    return (usec8 + 4) >> 3;
}

} // namespace quodlet
