// The end of a run: selection, report, and the change of the system clock.
#pragma once
#include "support/fixed_point.h"
#include <sys/time.h>

namespace quodlet {

int correct_clock();
int slew_clock(const fixed64 &offset);
int step_clock(const fixed64 &offset);
int step_systime(double step);
int ntp_set_tod(struct timeval *time, struct timezone *zone);

} // namespace quodlet
