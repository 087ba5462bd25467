/*
 * Holds one floor for the whole process, in seconds since 1970, starting at the build date and
 * never going below it. Raises only move it up, and lowering stops at the build date. The origin
 * text travels with the value: a raise without an origin clears it, as does any return to the
 * build date.
 */
#include "support/floor.h"
#include "support/text_ring.h"

#include <ctime>
#include <string>

#ifndef QUODLET_BUILD_EPOCH
#define QUODLET_BUILD_EPOCH 0
#endif

namespace quodlet {

const int64_t build_floor_seconds = QUODLET_BUILD_EPOCH;

namespace {

int64_t floor_seconds = build_floor_seconds;
// Where a raised floor was kept; null or empty: the build date. Made only
// when a kept floor raises it, so that a plain run allocates nothing here.
std::string *floor_origin_text = nullptr;

} // namespace

int64_t run_floor() {
    return floor_seconds;
}

void raise_run_floor(int64_t seconds) {
    if (seconds > floor_seconds) {
        floor_seconds = seconds;
        if (floor_origin_text != nullptr)
            floor_origin_text->clear();
    }
}

void lower_run_floor(int64_t seconds) {
    if (seconds >= floor_seconds)
        return;
    // With a build date of 100 and a floor of 500, lowering to 300 keeps the origin, while
    // lowering to 50 gives 100 and clears it.
    floor_seconds = seconds > build_floor_seconds ? seconds : build_floor_seconds;
    if (floor_seconds == build_floor_seconds && floor_origin_text != nullptr)
        floor_origin_text->clear();
}

void raise_run_floor(int64_t seconds, const char *origin) {
    if (seconds <= floor_seconds)
        return;
    floor_seconds = seconds;
    if (floor_origin_text == nullptr)
        floor_origin_text = new std::string;
    *floor_origin_text = origin != nullptr ? origin : "";
}

const char *run_floor_origin() {
    // Points into the kept string, so a later raise, lowering or reset can invalidate it.
    return floor_origin_text == nullptr || floor_origin_text->empty() ? nullptr : floor_origin_text->c_str();
}

void reset_run_floor() {
    floor_seconds = build_floor_seconds;
    if (floor_origin_text != nullptr)
        floor_origin_text->clear();
}

const char *day_text(int64_t seconds) {
    char *text = get_text_buffer();
    auto when = static_cast<time_t>(seconds);
    struct tm day {};
    // The cast back catches seconds that a narrower time_t would cut.
    if (static_cast<int64_t>(when) != seconds || gmtime_r(&when, &day) == nullptr ||
        strftime(text, text_buffer_length, "%Y-%m-%d", &day) == 0)
        return "unknown";
    return text;
}

} // namespace quodlet
