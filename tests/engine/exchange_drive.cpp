#include "tests/engine/exchange_drive.h"
#include "engine/endpoint.h"
#include "engine/run_state.h"
#include "engine/tick_timer.h"
#include "support/engine_flags.h"
#include "support/sysclock.h"

#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace exchange_drive {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto first_tick = std::chrono::microseconds(quodlet::first_tick_usec);
constexpr auto tick = std::chrono::microseconds(quodlet::tick_usec);

int ms_until(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

// One wait in poll, at most until when, then whatever arrived is received.
void wait_and_receive(Clock::time_point when) {
    if (poll(quodlet::endpoint_poll, static_cast<nfds_t>(quodlet::endpoint_count), ms_until(when)) > 0)
        quodlet::read_input();
    receive_queued();
}

} // namespace

void close_endpoint() {
    for (int i = 0; i < quodlet::endpoint_count; ++i)
        close(quodlet::endpoint_poll[i].fd);
    quodlet::endpoint_count = 0;
}

void fresh_run() {
    close_endpoint();
    quodlet::sysclock_use_system();
    quodlet::engine_reset();
    quodlet::sample_count = 4;
    quodlet::reply_timeout = 5;
    quodlet::lookup_family = 0;
}

std::vector<quodlet::server_rec *> records() {
    std::vector<quodlet::server_rec *> list;
    for (auto *record = quodlet::server_list; record != nullptr; record = record->next)
        list.push_back(record);
    return list;
}

void receive_queued() {
    quodlet::recvbuf *buffer = quodlet::getrecvbufs();
    while (buffer != nullptr) {
        quodlet::recvbuf *next = buffer->link;
        quodlet::receive(buffer);
        quodlet::free_recvbuf(buffer);
        buffer = next;
    }
}

bool run_exchange(double seconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next_tick = Clock::now() + first_tick;
    while (quodlet::completed_count < quodlet::server_count) {
        if (Clock::now() >= deadline)
            return false;
        wait_and_receive(next_tick);
        if (Clock::now() >= next_tick) {
            quodlet::timer_tick();
            next_tick += tick;
        }
    }
    return true;
}

void receive_for(double seconds, int until_completed) {
    auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end && (until_completed < 0 || quodlet::completed_count < until_completed))
        wait_and_receive(end);
}

} // namespace exchange_drive
