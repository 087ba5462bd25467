// The one seam to the system clock. Every read and change of the system time
// goes through this table, so that tests can serve a chosen time and record
// (or forbid) every change.
#pragma once
#include <ctime>
#include <sys/time.h>

namespace quodlet {

struct sysclock_table {
    int (*get_time)(struct timeval *now);                                     // gettimeofday
    int (*set_time)(const struct timeval *time, const struct timezone *zone); // settimeofday
    int (*adjust)(const struct timeval *delta, struct timeval *old_delta);    // adjtime
    int (*set_seconds)(time_t seconds); // whole-seconds fallback: clock_settime(CLOCK_REALTIME)
    // clock_gettime(CLOCK_REALTIME): the clock the kernel stamps arriving
    // datagrams with, read only to learn how long one has waited. A fake
    // that serves another time still answers this with the kernel's clock.
    int (*kernel_time)(struct timespec *now);
};

extern sysclock_table sysclock;

// Fills the table with the real system calls (its state at program start).
void sysclock_use_system();

// time(nullptr) through the seam.
time_t sysclock_now();

} // namespace quodlet
