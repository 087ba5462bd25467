// The end of a run: choose a server, report, then step or slew the clock.
// This is the only file that changes the system time, and it does so only
// through the sysclock seam.
#include "engine/correction.h"
#include "engine/authenticated_agreement.h"
#include "engine/kernel_status.h"
#include "engine/ntp_time.h"
#include "engine/report.h"
#include "engine/run_state.h"
#include "engine/selection.h"
#include "engine/server.h"
#include "support/address_text.h"
#include "support/engine_flags.h"
#include "support/fixed_text.h"
#include "support/floor.h"
#include "support/log.h"
#include "support/sysclock.h"

#include <cstdint>
#include <cstdio>

namespace quodlet {
namespace {

constexpr uint32_t step_threshold = 0x8000;    // 0.5 s as fixed32
constexpr uint32_t max_overshoot = 0x10000000; // 1/16 s as a fixed64 fraction
constexpr long usec_per_second = 1000000;
constexpr int level_error = 3;
constexpr int level_notice = 5;

bool wants_step(const server_rec *chosen) {
    if (always_step)
        return true;
    if (always_slew)
        return false;
    // As unsigned, so that a saturated negative offset counts as large too.
    uint32_t magnitude = static_cast<uint32_t>(chosen->offset32);
    if (chosen->offset32 < 0)
        magnitude = 0u - magnitude;
    return magnitude >= step_threshold;
}

void log_notice(const char *method, const server_rec *chosen) {
    log_msg(level_notice, "%s time server %s offset %s sec", method, address_to_text(&chosen->address),
            signed_fixed64_to_text(chosen->offset, 6));
}

// The refusal's own line names only the system's error; this one says what
// was refused, for a journal read long after the boot that failed.
void log_refusal(bool step, const server_rec *chosen) {
    double offset = fixed64_to_double(chosen->offset);
    const char *server = address_to_text(&chosen->address);
    if (step)
        log_msg(level_notice, "clock not changed: step of %+.6f s from server %s refused", offset, server);
    else
        log_msg(level_notice, "clock not changed: slew of %+.6f s from server %s refused", offset, server);
}

// The slew goes a little past the measured offset, to make up for the drift
// that built the offset up and goes on while the slew runs: half the offset
// more, but never more than 1/16 s, so that a wrong guess costs little.
fixed64 overshoot(fixed64 magnitude) {
    fixed64 half = {magnitude.seconds >> 1, (magnitude.fraction >> 1) | (magnitude.seconds << 31)};
    if (half.seconds != 0 || half.fraction > max_overshoot)
        half = {0, max_overshoot};
    return half;
}

// now moved by seconds and microseconds (0..1000000) in the given direction.
void move_timeval(struct timeval *now, long long seconds, long usec, bool backwards) {
    if (backwards) {
        now->tv_usec -= usec;
        now->tv_sec -= seconds;
        if (now->tv_usec < 0) {
            now->tv_usec += usec_per_second;
            now->tv_sec -= 1;
        }
    } else {
        now->tv_usec += usec;
        now->tv_sec += seconds;
        if (now->tv_usec >= usec_per_second) {
            now->tv_usec -= usec_per_second;
            now->tv_sec += 1;
        }
    }
}

} // namespace

int correct_clock() {
    for (server_rec *record = server_list; record != nullptr; record = record->next)
        filter_samples(record);
    server_rec *chosen = select_server();
    if (debug_level > 0 || query_only)
        for (server_rec *record = server_list; record != nullptr; record = record->next)
            print_server(record, stdout);
    if (chosen == nullptr) {
        if (authenticated_disagree)
            log_msg(level_error, "authenticated servers disagree: no majority");
        else if (floor_dropped_count > 0)
            log_msg(level_error, "no server answers after this program's floor %s", day_text(run_floor()));
        log_msg(level_error, "no server suitable for synchronization found");
        return 1;
    }
    bool step = wants_step(chosen);
    // A refused change has logged its reason; reporting success after it would
    // tell the caller the clock is right when it is not.
    if (!query_only && !(step ? step_clock(chosen->offset) : slew_clock(chosen->offset))) {
        log_refusal(step, chosen);
        return 1;
    }
    // Only once the change is made; a debug run changes nothing either.
    if (!query_only && debug_level <= 0) {
        tell_kernel_synchronised(chosen);
        keep_agreed_floor();
    }
    log_notice(step ? "step" : "adjust", chosen);
    return 0;
}

int slew_clock(const fixed64 &offset) {
    bool negative = fixed64_is_negative(offset);
    fixed64 magnitude = negative ? fixed64_neg(offset) : offset;
    fixed64 amount = fixed64_add(magnitude, overshoot(magnitude));
    long long seconds = amount.seconds;
    long usec = frac_to_usec(amount.fraction);
    if (usec == usec_per_second) {
        usec = 0;
        seconds += 1;
    }
    if (negative) {
        seconds = -seconds;
        usec = -usec;
    }
    if (seconds == 0 && usec == 0)
        return 1;
    if (debug_level > 0)
        return 1;
    struct timeval delta = {static_cast<time_t>(seconds), static_cast<suseconds_t>(usec)};
    struct timeval outstanding {};
    if (sysclock.adjust(&delta, &outstanding) != 0) {
        log_msg(level_error, "Can't adjust the time of day: %m");
        return 0;
    }
    return 1;
}

int step_clock(const fixed64 &offset) {
    if (debug_level > 0)
        return 1;
    return step_systime(fixed64_to_double(offset));
}

int step_systime(double step) {
    double amount = sys_residual + step;
    bool backwards = amount < 0;
    if (backwards)
        amount = -amount;
    long long seconds = static_cast<long long>(amount);
    // NOLINTNEXTLINE(bugprone-incorrect-roundings): amount is never negative here, so adding 0.5 rounds
    long usec = static_cast<long>((amount - static_cast<double>(seconds)) * usec_per_second + 0.5);
    struct timeval now {};
    // Without the current time there is nothing sound to step from.
    if (sysclock.get_time(&now) != 0) {
        log_msg(level_error, "step-systime: %m");
        return 0;
    }
    move_timeval(&now, seconds, usec, backwards);
    if (ntp_set_tod(&now, nullptr) != 0) {
        log_msg(level_error, "step-systime: %m");
        return 0;
    }
    sys_residual = 0;
    return 1;
}

int ntp_set_tod(struct timeval *time, struct timezone *zone) {
    // A slew still running would carry on from the new time and move it again.
    struct timeval no_adjustment {};
    sysclock.adjust(&no_adjustment, nullptr);
    if (sysclock.set_time(time, zone) == 0)
        return 0;
    // Some systems refuse settimeofday but still let the seconds be set.
    return sysclock.set_seconds(time->tv_sec);
}

} // namespace quodlet
