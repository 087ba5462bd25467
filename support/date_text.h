// Calendar text of NTP timestamps.
#pragma once
#include "support/fixed_point.h"
#include <cstdint>
#include <ctime>

namespace quodlet {

constexpr uint32_t unix_epoch_in_ntp = 2208988800u; // seconds from 1900-01-01 to 1970-01-01

extern const char *const month_names[12]; // "Jan" .. "Dec"
extern const char *const day_names[7];    // "Sun" .. "Sat"

// Broken-down time of NTP seconds (wrapping in 2036), or false when the
// breakdown fails. local: localtime, else gmtime.
bool ntp_seconds_to_tm(uint32_t seconds, int local, struct tm *result);
const char *timestamp_to_text(fixed64 timestamp);

} // namespace quodlet
