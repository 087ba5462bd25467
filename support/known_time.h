// The time this run knows from Roughtime: the interval that servers of
// distinct keys signed for and agreed on, carried forward by the monotonic
// clock, which a lost wall clock doesn't touch. Certificates are judged
// across it and answers outside it are dropped; none is held unless the
// clock read before the floor and Roughtime servers agreed.
#pragma once

namespace quodlet {

// earliest and latest in seconds since 1970 at monotonic time measured_at.
void hold_known_time(double earliest, double latest, double measured_at);
void forget_known_time();
bool known_time_held();

// The interval now; false when none is held.
bool known_time_now(double *earliest, double *latest);

} // namespace quodlet
