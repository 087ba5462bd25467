// The engine's clock reader and the fraction-to-microseconds tables.
#pragma once
#include "support/date_text.h"
#include "support/fixed_point.h"
#include <cstdint>

namespace quodlet {

// Seconds still owed to the clock after a step; only step_systime changes it.
extern double sys_residual;

fixed64 timeval_to_fixed64(long tv_sec, long tv_usec, double residual);
// The current time as an NTP timestamp, through the sysclock seam.
fixed64 read_clock();
// Microseconds 0..1000000 of a fraction word; the nine lowest bits are ignored.
long frac_to_usec(uint32_t fraction);

} // namespace quodlet
