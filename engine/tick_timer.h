// The 0.2 s tick that drives the exchange.
#pragma once

namespace quodlet {

constexpr long first_tick_usec = 100000;
constexpr long tick_usec = 200000;

void start_tick_timer();
// Between the attempts of a retried run nothing is due.
void stop_tick_timer();
void on_tick_signal(int signal);
void timer_tick();

} // namespace quodlet
