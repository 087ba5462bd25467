// The recording fake behind the sysclock seam.
#pragma once
#include <string>
#include <sys/time.h>
#include <vector>

namespace lab {

struct FakeClockOptions {
    double shift = 0;         // seconds added to the real time on every read
    bool fixed_start = false; // serve start_sec.start_usec at install, advancing in real time
    long long start_sec = 0;  // a long holds 32 bits on 32-bit processors, too few after 2038
    long start_usec = 0;
    int set_time_errno = 0;      // non-zero: settimeofday fails with it
    int adjust_errno = 0;        // non-zero: adjtime fails with it
    int set_seconds_errno = 0;   // non-zero: the whole-seconds fallback fails with it
    bool forbid_changes = false; // any change is a test failure
    int kernel_status = 0x0040;  // the kernel's status bits at install (STA_UNSYNC)
    int kernel_status_errno = 0; // non-zero: ntp_adjtime fails with it
};

// Installs the fake into the seam. Every change is recorded as one line:
// "settimeofday SEC USEC", "adjtime SEC USEC", "set_seconds SEC"; a
// successful change moves the fake's time. The kernel status calls are
// recorded too: "ntp_adjtime read" and "ntp_adjtime MODES status STATUS
// maxerror USEC esterror USEC" (modes and status in hex), the status kept. With log_fd >= 0 each line is
// also written there at once (so a child's calls survive its exit).
// The fake also describes itself in ZORVEL_LAB_CLOCK, so that the lab's
// build of the synchronisation program, started from here, takes it up.
void install_fake_clock(const FakeClockOptions &options = {}, int log_fd = -1);
void remove_fake_clock(); // back to the system calls
// In a program started by a test process with a fake: the same fake, its
// time and its record. Nothing happens without ZORVEL_LAB_CLOCK.
void install_fake_clock_from_environment();

const std::vector<std::string> &fake_clock_calls();
// The fake's current time.
struct timeval fake_clock_now();

// Seconds since 1970 of a local calendar time in the process's zone, for a
// fixed start such as 2006-09-04 10:42:08.
long long local_time_seconds(int year, int month, int day, int hour, int minute, int second);

} // namespace lab
