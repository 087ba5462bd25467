/*
 * Runs the engine's exchange over real sockets, with the steady clock deciding when a tick is due,
 * and supplies the helpers tests need around it. State lives in the engine's globals, so order
 * matters: fresh_run clears them, the test sets its options, start makes the records and opens the
 * endpoint, and run_exchange or receive_for moves the datagrams. Both loops go through
 * wait_and_receive, which polls, reads input into the buffer queue and has receive_queued pass it
 * to the engine.
 */
#include "tests/engine/exchange_drive.h"
#include "engine/endpoint.h"
#include "engine/run_state.h"
#include "engine/tick_timer.h"
#include "support/engine_flags.h"
#include "support/sysclock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <nettle/md5.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

namespace exchange_drive {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto first_tick = std::chrono::microseconds(quodlet::first_tick_usec);
constexpr auto tick = std::chrono::microseconds(quodlet::tick_usec);

// The cast drops the fraction of a millisecond, so one is added: with 0.4 ms left poll gets 1, not
// 0, and the loops do not spin. A negative value would make poll wait without limit, hence the 0.
int ms_until(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

// One wait in poll, at most until when, then whatever arrived is received,
// each datagram before the next is read, as the engine's loop does.
void wait_and_receive(Clock::time_point when) {
    if (poll(quodlet::endpoint_poll, static_cast<nfds_t>(quodlet::endpoint_count), ms_until(when)) > 0)
        while (quodlet::read_input() != 0)
            receive_queued();
    receive_queued();
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    bool ok = fputs(text.c_str(), file) >= 0;
    // fclose stands first so that the file is closed even after a failed fputs, and its own result
    // counts because buffered text may be written only then.
    return fclose(file) == 0 && ok;
}

bool bind_over(const std::string &source, const char *target) {
    return mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

// unshare comes before the mounts, and the whole tree is made private, or the bind mounts could
// spread to the parent's namespace. Without the privilege to do this the result is false.
bool use_hosts_file(const std::string &hosts_text) {
    char folder[] = "/tmp/zorvel-hosts-XXXXXX";
    if (mkdtemp(folder) == nullptr || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::string dir = folder;
    bool ok =
        write_file(dir + "/hosts", hosts_text) && write_file(dir + "/nsswitch.conf", "hosts: files\n") &&
        bind_over(dir + "/hosts", "/etc/hosts") && bind_over(dir + "/nsswitch.conf", "/etc/nsswitch.conf");
    // The mounts hold the files open; the folder itself can go at once.
    unlink((dir + "/hosts").c_str());
    unlink((dir + "/nsswitch.conf").c_str());
    rmdir(folder);
    return ok;
}

int count_lines(const std::string &text, const std::string &line) {
    std::istringstream stream(text);
    std::string each;
    int count = 0;
    while (std::getline(stream, each))
        count += each == line ? 1 : 0;
    return count;
}

void close_endpoint() {
    for (int i = 0; i < quodlet::endpoint_count; ++i)
        close(quodlet::endpoint_poll[i].fd);
    // With the count at 0 a second call closes nothing, so descriptor numbers that are in use
    // again are left alone.
    quodlet::endpoint_count = 0;
}

void fresh_run() {
    close_endpoint();
    quodlet::sysclock_use_system();
    quodlet::engine_reset();
    // Set after engine_reset so that they hold whatever the reset leaves there.
    quodlet::sample_count = 4;
    quodlet::reply_timeout = 5;
    quodlet::lookup_family = 0;
}

void start(const std::vector<std::string> &addresses) {
    quodlet::unprivileged_port = 1;
    for (const auto &address : addresses)
        quodlet::resolve_server(address.c_str());
    quodlet::open_endpoint();
}

std::string printed(const std::function<void()> &body) {
    testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::vector<uint8_t> md5_of(const std::string &key, const uint8_t *data, size_t length) {
    std::vector<uint8_t> digest(MD5_DIGEST_SIZE);
    struct md5_ctx context;
    md5_init(&context);
    md5_update(&context, key.size(), reinterpret_cast<const uint8_t *>(key.data()));
    md5_update(&context, length, data);
    md5_digest(&context, digest.size(), digest.data());
    return digest;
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
        // The link is read first because the buffer is given back before the loop moves on.
        quodlet::recvbuf *next = buffer->link;
        quodlet::receive(buffer);
        quodlet::free_recvbuf(buffer);
        buffer = next;
    }
}

bool run_exchange(double seconds) {
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next_tick = Clock::now() + first_tick;
    while (quodlet::completed_count < quodlet::server_count) {
        if (Clock::now() >= deadline)
            return false;
        wait_and_receive(next_tick);
        if (Clock::now() >= next_tick) {
            quodlet::timer_tick();
            // Added to the planned time, not to now, so a late wake-up does not shift later ticks;
            // overdue ticks follow one per pass, with input read between them.
            next_tick += tick;
        }
    }
    return true;
}

// No timer_tick happens here, so a request that stays unanswered does not time out meanwhile.
void receive_for(double seconds, int until_completed) {
    auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end && (until_completed < 0 || quodlet::completed_count < until_completed))
        wait_and_receive(end);
}

} // namespace exchange_drive
