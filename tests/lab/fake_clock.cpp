/*
 * Serves a fake system clock through the sysclock seam, with the real time plus one offset as its
 * reading, so that fake time keeps running at real speed. Calls that would change the clock or its
 * kernel status are recorded first, and then fail with a configured errno or carry on. Installing
 * resets the shared file-level state, fills the seam and writes a description into the
 * environment. A child process reads that description to rebuild the same fake, and its record
 * goes to the inherited descriptor.
 */
#include "tests/lab/fake_clock.h"
#include "support/sysclock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lab {
namespace {

FakeClockOptions options;
int log_fd = -1;
long long offset_usec = 0; // fake time minus real time
// Emptied at install but not at removal, so a test can still read the record after the real clock
// is back.
std::vector<std::string> calls;
int kernel_status = 0;

long long real_usec() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

long long as_usec(const struct timeval &tv) {
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

// Callers record before they look at their configured errno, so failed attempts appear too. They
// set errno afterwards, because the write here may change it.
void record(const char *line) {
    calls.emplace_back(line);
    if (log_fd >= 0) {
        std::string text = std::string(line) + "\n";
        // Goes straight to the descriptor, with no stdio buffer that a child could lose when it
        // exits abruptly.
        ssize_t n = write(log_fd, text.data(), text.size());
        (void)n;
    }
    if (options.forbid_changes)
        ADD_FAILURE() << "unexpected clock change: " << line;
}

int fake_get_time(struct timeval *now) {
    long long t = real_usec() + offset_usec;
    now->tv_sec = t / 1000000;
    now->tv_usec = t % 1000000;
    // Division truncates toward zero, so a time before 1970 leaves negative microseconds: t = -1
    // gives 0 s and -1 us, turned here into -1 s and 999999 us.
    if (now->tv_usec < 0) {
        now->tv_usec += 1000000;
        now->tv_sec -= 1;
    }
    return 0;
}

int fake_set_time(const struct timeval *time, const struct timezone *) {
    char line[80];
    snprintf(line, sizeof line, "settimeofday %lld %ld", static_cast<long long>(time->tv_sec),
             static_cast<long>(time->tv_usec));
    record(line);
    if (options.set_time_errno != 0) {
        errno = options.set_time_errno;
        return -1;
    }
    // Setting 1600 s when the real time is 1000 s stores 600000000, and a read one real second
    // later gives 1601 s.
    offset_usec = as_usec(*time) - real_usec();
    return 0;
}

int fake_adjust(const struct timeval *delta, struct timeval *old_delta) {
    char line[80];
    snprintf(line, sizeof line, "adjtime %lld %ld", static_cast<long long>(delta->tv_sec),
             static_cast<long>(delta->tv_usec));
    record(line);
    if (old_delta != nullptr)
        *old_delta = {};
    if (options.adjust_errno != 0) {
        errno = options.adjust_errno;
        return -1;
    }
    return 0;
}

int fake_set_seconds(time_t seconds) {
    char line[80];
    snprintf(line, sizeof line, "set_seconds %lld", static_cast<long long>(seconds));
    record(line);
    if (options.set_seconds_errno != 0) {
        errno = options.set_seconds_errno;
        return -1;
    }
    offset_usec = static_cast<long long>(seconds) * 1000000LL - real_usec();
    return 0;
}

// The modes are recorded as written, so that a test sees an offset or a
// frequency that should never have been sent.
int fake_kernel_status(struct timex *state) {
    char line[120];
    if (state->modes == 0)
        snprintf(line, sizeof line, "ntp_adjtime read");
    else
        snprintf(line, sizeof line, "ntp_adjtime 0x%x status 0x%x maxerror %ld esterror %ld", state->modes,
                 static_cast<unsigned>(state->status), static_cast<long>(state->maxerror),
                 static_cast<long>(state->esterror));
    record(line);
    if (options.kernel_status_errno != 0) {
        errno = options.kernel_status_errno;
        return -1;
    }
    // Without ADJ_STATUS the caller's status bits are ignored; either way the kept status is what
    // the caller gets back.
    if ((state->modes & ADJ_STATUS) != 0)
        kernel_status = state->status;
    state->status = kernel_status;
    return TIME_OK;
}

} // namespace

constexpr const char *clock_variable = "ZORVEL_LAB_CLOCK";

void install_fake_clock(const FakeClockOptions &chosen, int fd) {
    options = chosen;
    log_fd = fd;
    calls.clear();
    kernel_status = chosen.kernel_status;
    offset_usec = static_cast<long long>(chosen.shift * 1e6);
    // A fixed start replaces the shift rather than adding to it.
    if (chosen.fixed_start)
        offset_usec = chosen.start_sec * 1000000LL + chosen.start_usec - real_usec();
    // The kernel stamps datagrams with its own clock, whatever time the fake serves.
    quodlet::sysclock = {fake_get_time,
                         fake_set_time,
                         fake_adjust,
                         fake_set_seconds,
                         [](struct timespec *now) { return clock_gettime(CLOCK_REALTIME, now); },
                         fake_kernel_status};
    // With descriptor 5, a shift of 1.5 s and the other defaults this reads "5 1500000 0 0 0 64
    // 0". The offset is passed instead of the start time, so both processes share one timeline.
    char description[160];
    snprintf(description, sizeof description, "%d %lld %d %d %d %d %d", fd, offset_usec,
             chosen.set_time_errno, chosen.adjust_errno, chosen.set_seconds_errno, chosen.kernel_status,
             chosen.kernel_status_errno);
    setenv(clock_variable, description, 1);
}

void remove_fake_clock() {
    quodlet::sysclock_use_system();
    log_fd = -1;
    unsetenv(clock_variable);
}

void install_fake_clock_from_environment() {
    const char *description = getenv(clock_variable);
    if (description == nullptr)
        return;
    FakeClockOptions chosen;
    int fd = -1;
    long long offset = 0;
    // The kernel's status and its errno may be left out: the fake's defaults.
    int fields = sscanf(description, "%d %lld %d %d %d %d %d", &fd, &offset, &chosen.set_time_errno,
                        &chosen.adjust_errno, &chosen.set_seconds_errno, &chosen.kernel_status,
                        &chosen.kernel_status_errno);
    // Six fields would mean a status without its errno, and is refused like any other partial
    // description.
    if (fields != 5 && fields != 7)
        return;
    install_fake_clock(chosen, fd);
    // Must follow the install, which computes an offset of its own from the default options, here
    // 0.
    offset_usec = offset;
}

const std::vector<std::string> &fake_clock_calls() {
    return calls;
}

struct timeval fake_clock_now() {
    struct timeval now {};
    fake_get_time(&now);
    return now;
}

long long local_time_seconds(int year, int month, int day, int hour, int minute, int second) {
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime decide from the zone's rules whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    return static_cast<long long>(mktime(&local));
}

} // namespace lab
