/*
 * Keeps one interval in shared state and, when asked, shifts both ends by the monotonic time
 * elapsed since its measurement, so its width never grows.
 */
#include "support/known_time.h"

#include <ctime>

namespace quodlet {
namespace {

bool held = false;
double held_earliest = 0, held_latest = 0, held_at = 0;

double monotonic_now() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

} // namespace

// measured_at must come from CLOCK_MONOTONIC, in seconds; a second call replaces the interval
// whole.
void hold_known_time(double earliest, double latest, double measured_at) {
    held = true;
    held_earliest = earliest;
    held_latest = latest;
    held_at = measured_at;
}

void forget_known_time() {
    held = false;
}

bool known_time_held() {
    return held;
}

bool known_time_now(double *earliest, double *latest) {
    // Here the outputs stay unwritten.
    if (!held)
        return false;
    // Held 100 to 102 at 50, asked at 53: gives 103 to 105.
    double elapsed = monotonic_now() - held_at;
    *earliest = held_earliest + elapsed;
    *latest = held_latest + elapsed;
    return true;
}

} // namespace quodlet
