/*
 * Holds one floor for the whole process, which only rises between resets, and formats days as UTC
 * text.
 */
#include "support/floor.h"
#include "support/text_ring.h"

#include <ctime>

#ifndef QUODLET_BUILD_EPOCH
// Without a value from the build, the floor starts at 1970-01-01.
#define QUODLET_BUILD_EPOCH 0
#endif

namespace quodlet {

const int64_t build_floor_seconds = QUODLET_BUILD_EPOCH;

namespace {

int64_t floor_seconds = build_floor_seconds;

} // namespace

int64_t run_floor() {
    return floor_seconds;
}

void raise_run_floor(int64_t seconds) {
    if (seconds > floor_seconds)
        floor_seconds = seconds;
}

void reset_run_floor() {
    floor_seconds = build_floor_seconds;
}

const char *day_text(int64_t seconds) {
    char *text = get_text_buffer();
    auto when = static_cast<time_t>(seconds);
    struct tm day {};
    // The comparison catches seconds that a narrower time_t would cut. 86400 gives "1970-01-02".
    if (static_cast<int64_t>(when) != seconds || gmtime_r(&when, &day) == nullptr ||
        strftime(text, text_buffer_length, "%Y-%m-%d", &day) == 0)
        return "unknown";
    return text;
}

} // namespace quodlet
