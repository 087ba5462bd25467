/*
 * Wraps the system's clock calls in a table of function pointers that can be replaced;
 * sysclock_now reads through it, so a replaced get_time changes its answer too.
 */
#include "support/sysclock.h"

namespace quodlet {
namespace {

int system_get_time(struct timeval *now) {
    return gettimeofday(now, nullptr);
}
int system_set_time(const struct timeval *time, const struct timezone *zone) {
    return settimeofday(time, zone);
}
int system_adjust(const struct timeval *delta, struct timeval *old_delta) {
    return adjtime(delta, old_delta);
}

int system_set_seconds(time_t seconds) {
    struct timespec ts = {seconds, 0};
    return clock_settime(CLOCK_REALTIME, &ts);
}

int system_kernel_time(struct timespec *now) {
    return clock_gettime(CLOCK_REALTIME, now);
}

constexpr sysclock_table system_table = {system_get_time, system_set_time, system_adjust, system_set_seconds,
                                         system_kernel_time};

} // namespace

// Copied from a constant, so it is already filled when static constructors elsewhere run.
sysclock_table sysclock = system_table;

void sysclock_use_system() {
    sysclock = system_table;
}

time_t sysclock_now() {
    struct timeval now {};
    // A failed read becomes -1, which log_time_text turns into its placeholder time.
    if (sysclock.get_time(&now) != 0)
        return static_cast<time_t>(-1);
    return now.tv_sec;
}

} // namespace quodlet
