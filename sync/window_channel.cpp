#include "sync/window_channel.h"
#include "handoff/handoff.h"
#include "support/sysclock.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

quodlet::sysclock_table wrapped_clock;
std::atomic<bool> modem_pausing{false};

void report(char what) {
    // send works on sockets only; on a pipe or a terminal it fails with ENOTSOCK and a plain write
    // takes over.
    ssize_t n = send(STDIN_FILENO, &what, 1, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = write(STDIN_FILENO, &what, 1);
    (void)n; // the window only loses a word of its cancel note
}

int reported(int result) {
    if (result == 0)
        report(report_clock_done);
    return result;
}

int reportedSetTime(const struct timeval *time, const struct timezone *zone) {
    report(report_clock_attempted);
    return reported(wrapped_clock.set_time(time, zone));
}

// A zero delta only cancels a slew in progress: the clock is not moved.
int reportedAdjust(const struct timeval *delta, struct timeval *old_delta) {
    const bool moves = delta != nullptr && (delta->tv_sec != 0 || delta->tv_usec != 0);
    if (!moves)
        return wrapped_clock.adjust(delta, old_delta);
    report(report_clock_attempted);
    return reported(wrapped_clock.adjust(delta, old_delta));
}

int reportedSetSeconds(time_t seconds) {
    report(report_clock_attempted);
    return reported(wrapped_clock.set_seconds(seconds));
}

void modemProgress(bool pause_begins) {
    // Set before the report, so that if the window closes on reading it, the watching thread finds
    // the flag already up.
    modem_pausing = pause_begins;
    report(pause_begins ? report_modem_pause : report_modem_written);
}

void say(const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

void *waitForTheEnd(void *) {
    char byte;
    for (;;) {
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue; // the window sends nothing but its end
        break;
    }
    if (modem_pausing)
        say("stopped: the modem clock was not set\n");
    // _exit flushes no stdio buffers, which is why say writes straight to the descriptor.
    _exit(stopped_status);
}

} // namespace

// Only to a window's socket: on a terminal it would be a stray letter.
void report_program_started() {
    const char word = report_started;
    (void)send(STDIN_FILENO, &word, 1, MSG_NOSIGNAL);
}

void report_clock_changes() {
    wrapped_clock = quodlet::sysclock;
    quodlet::sysclock.set_time = reportedSetTime;
    quodlet::sysclock.adjust = reportedAdjust;
    quodlet::sysclock.set_seconds = reportedSetSeconds;
}

void report_modem_progress() {
    modem_clock_progress = modemProgress;
}

void stop_when_the_window_goes() {
    // The engine's alarm and ticks belong to the main thread.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so everything is blocked across
    // pthread_create and the old mask is put back afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, waitForTheEnd, nullptr) == 0)
        pthread_detach(watcher);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
