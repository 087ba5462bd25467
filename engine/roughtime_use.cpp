/*
 * Two entry points share one asking helper and the asked flag, so a run asks at most once. The
 * first clears what an earlier run left and asks if the clock is lost. The second, which relies on
 * that reset, asks later if the first did not.
 */
#include "engine/roughtime_use.h"
#include "engine/kept_floor.h"
#include "engine/nts_server.h"
#include "engine/run_state.h"
#include "roughtime/rt_known_time.h"
#include "support/floor.h"
#include "support/known_time.h"
#include "support/name_lookup.h"
#include "support/sysclock.h"

#include <cmath>
#include <cstdlib>

namespace quodlet {
namespace {

constexpr char list_variable[] = "QUODLET_ROUGHTIME";
// The default reply_timeout of 5 ticks gives 5 * 0.2 = 1 second.
constexpr double seconds_per_tick = 0.2;

// The one place a Roughtime agreement moves the floor: what independent
// servers signed for has passed.
void raise_floor_on_evidence(double earliest) {
    // Rounded down, since 1000.7 taken as 1001 would put the floor past the agreed start.
    raise_kept_floor(static_cast<int64_t>(std::floor(earliest)));
}

bool clock_lost() {
    struct timeval now {};
    // An unreadable clock counts as lost; one exactly at the floor does not.
    return sysclock.get_time(&now) != 0 || now.tv_sec < run_floor();
}

bool asked = false; // in this run

bool ask() {
    // Set before the outcome is known, so a failed attempt is not repeated.
    asked = true;
    rt_outcome outcome;
    if (!rt_known_time(reply_timeout * seconds_per_tick, &outcome))
        return false;
    hold_known_time(outcome.known.earliest, outcome.known.latest, outcome.measured_at);
    raise_floor_on_evidence(outcome.known.earliest);
    return true;
}

} // namespace

void ask_roughtime_when_clock_lost(int argc, char **argv, int first) {
    forget_known_time();
    asked = false;
    if (!clock_lost() || secure_getenv(list_variable) == nullptr)
        return;
    name_lookup_start(server_names_to_look_up(argc, argv, first), lookup_family);
    ask();
}

bool ask_roughtime_after_date_refusal() {
    if (asked || known_time_held() || secure_getenv(list_variable) == nullptr)
        return false;
    return ask();
}

} // namespace quodlet
