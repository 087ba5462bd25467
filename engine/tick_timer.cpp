// The 0.2 s tick: the signal handler only counts, and the main loop does the
// work, so nothing but one increment ever runs in signal context.
#include "engine/tick_timer.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/engine_flags.h"
#include "support/signals.h"

#include <csignal>
#include <sys/time.h>

namespace quodlet {

void start_tick_timer() {
    tick_pending = 0;
    signal_no_reset(SIGALRM, on_tick_signal);
    struct itimerval timer {};
    timer.it_value.tv_usec = first_tick_usec;
    timer.it_interval.tv_usec = tick_usec;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_tick_timer() {
    struct itimerval stopped {};
    setitimer(ITIMER_REAL, &stopped, nullptr);
}

void on_tick_signal(int) {
    tick_pending = tick_pending + 1;
}

// Records due on the same tick are served in list order.
void timer_tick() {
    ++current_tick;
    for (server_rec *record = server_list; record != nullptr; record = record->next)
        if (record->due_tick != 0 && record->due_tick <= current_tick)
            transmit(record);
}

} // namespace quodlet
