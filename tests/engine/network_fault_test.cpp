// The network failing under the engine: no IPv6 at all, the NTP port held,
// servers that never answer or answer every other request, and a flood of
// bogus replies at the engine's socket. Each run ends with the status the
// fault deserves, in bounded time, and never with a crash.
#include "engine/engine.h"
#include "support/recvbuf.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/flood_sender.h"
#include "tests/lab/launcher.h"
#include "tests/lab/ntp_responder.h"
#include "tests/lab/nts_lab.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double hang_limit = 60; // s; only to catch a hang

std::string describe(const lab::ChildResult &result) {
    return "status " + std::to_string(result.status) + "\nout:\n" + result.out + "err:\n" + result.err;
}

// A UDP socket on address:123 that takes requests and never answers.
class SilentServer {
public:
    explicit SilentServer(const char *address) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        struct sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_port = htons(123);
        inet_pton(AF_INET, address, &local.sin_addr);
        // Shared as chronyd shares its port, so that the engine can still bind the wildcard.
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == 0;
    }
    ~SilentServer() {
        if (fd_ >= 0)
            close(fd_);
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    bool bound() const { return bound_; }
    // The requests that arrived so far.
    size_t requests() {
        char datagram[128];
        while (recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT) >= 0)
            ++received_;
        return received_;
    }

private:
    int fd_;
    bool bound_ = false;
    size_t received_ = 0;
};

// The system calls the filter judges are those of the processor we are built for.
#if defined(__x86_64__)
constexpr uint32_t own_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t own_audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t own_audit_arch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr uint32_t own_audit_arch = AUDIT_ARCH_S390X;
#elif defined(__i386__)
constexpr uint32_t own_audit_arch = AUDIT_ARCH_I386;
#else
#error "the audit architecture of this processor is not named here"
#endif

// This process, from here on, on a system without IPv6: every IPv6 socket
// is refused as by a kernel built without it.
bool remove_ipv6() {
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, own_audit_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

constexpr int no_seccomp = 90; // child status: the filter could not be installed

lab::ChildResult run_engine_without_ipv6(const std::vector<std::string> &args) {
    lab::ChildOptions options;
    options.hang_limit = hang_limit;
    return lab::run_in_child(
        [&args] {
            if (!remove_ipv6())
                return no_seccomp;
            std::vector<char *> argv;
            for (const auto &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            return quodlet::engine_main(static_cast<int>(args.size()), argv.data());
        },
        options);
}

// ---- The endpoint: no IPv6, the NTP port taken ----

struct EndpointRow {
    const char *name;
    std::vector<std::string> args; // after the program name; 127.0.0.2 answers
    bool without_ipv6;
    bool hold_wildcard_port; // another socket holds 0.0.0.0:123 without SO_REUSEADDR
    int status;
    const char *message; // in the standard error, without the log heads
};
void PrintTo(const EndpointRow &row, std::ostream *out) {
    *out << row.name;
}

const EndpointRow endpoint_rows[] = {
    {"ipv6_server_without_ipv6", {"-6", "-q", "::1"}, true, false, 1, "no servers can be used, exiting\n"},
    {"ipv6_name_without_ipv6",
     {"-6", "-q", "localhost"},
     true,
     false,
     1,
     "no servers can be used, exiting\n"},
    {"ipv4_server_without_ipv6", {"-q", "127.0.0.2"}, true, false, 0, ""},
    {"ipv4_server_without_ipv6_on_port_123", {"-b", "127.0.0.2"}, true, false, 0, ""},
    {"port_123_held_on_the_wildcard", {"127.0.0.2"}, false, true, 1, "the NTP socket is in use, exiting\n"},
};

class EndpointFault : public testing::TestWithParam<EndpointRow> {};

TEST_P(EndpointFault, EndsWithItsStatusAndReason) {
    const EndpointRow &row = GetParam();
    // A server on port 123 would keep the holder from the wildcard; the run
    // ends before it would ask one.
    std::optional<lab::NtpResponder> server;
    if (!row.hold_wildcard_port) {
        server.emplace();
        ASSERT_TRUE(server->ready());
    }
    int holder = -1;
    if (row.hold_wildcard_port) {
        holder = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in wildcard {};
        wildcard.sin_family = AF_INET;
        wildcard.sin_port = htons(123);
        ASSERT_EQ(0, bind(holder, reinterpret_cast<struct sockaddr *>(&wildcard), sizeof wildcard));
    }
    std::vector<std::string> args = {"quodlet"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    lab::ChildResult result;
    if (row.without_ipv6) {
        result = run_engine_without_ipv6(args);
    } else {
        lab::ChildOptions options;
        options.hang_limit = hang_limit;
        result = lab::run_engine(args, options);
    }
    if (holder >= 0)
        close(holder);

    ASSERT_TRUE(result.exited) << describe(result);
    // qemu-user refuses every seccomp filter, as it would judge qemu's own calls.
    if (row.without_ipv6 && result.status == no_seccomp && lab::launched())
        GTEST_SKIP() << "no seccomp filter under the emulator (" << getenv("ZORVEL_LAUNCHER") << ")";
    EXPECT_EQ(row.status, result.status) << describe(result);
    EXPECT_NE(std::string::npos, lab::strip_log_heads(result.err).find(row.message)) << describe(result);
    if (row.status != 0) {
        EXPECT_TRUE(result.clock_calls.empty()) << describe(result);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EndpointFault, testing::ValuesIn(endpoint_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Servers that do not answer ----

TEST(ServerFault, EverySilentServerEndsTheRunAfterItsTimeOuts) {
    SilentServer first("127.0.0.2");
    SilentServer second("127.0.0.3");
    ASSERT_TRUE(first.bound() && second.bound());
    lab::ChildOptions options;
    options.hang_limit = hang_limit;
    auto start = std::chrono::steady_clock::now();
    lab::ChildResult result =
        lab::run_engine({"quodlet", "-q", "-p", "3", "-t", "0.2", "127.0.0.2", "127.0.0.3"}, options);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(1, result.status) << describe(result);
    EXPECT_NE(std::string::npos,
              lab::strip_log_heads(result.err).find("no server suitable for synchronization found\n"))
        << describe(result);
    // Three requests each, one time-out apart: the run ends after the
    // third time-out, not at the hang limit.
    EXPECT_EQ(3u, first.requests());
    EXPECT_EQ(3u, second.requests());
    EXPECT_LT(took.count(), 10.0);
    EXPECT_TRUE(result.clock_calls.empty());
}

TEST(ServerFault, AServerAnsweringEveryOtherRequestStillSetsTheClock) {
    lab::NtpResponder server({{lab::Reply::normal},
                              {lab::Reply::silence},
                              {lab::Reply::normal},
                              {lab::Reply::silence},
                              {lab::Reply::normal},
                              {lab::Reply::silence}});
    ASSERT_TRUE(server.ready());
    lab::ChildOptions options;
    options.hang_limit = hang_limit;
    lab::ChildResult result =
        lab::run_engine({"quodlet", "-q", "-p", "6", "-t", "0.2", "127.0.0.2"}, options);

    ASSERT_TRUE(result.exited) << describe(result);
    EXPECT_EQ(0, result.status) << describe(result);
    EXPECT_EQ(6u, server.request_count());
    EXPECT_NE(std::string::npos, result.out.find("server 127.0.0.2, stratum 2, offset ")) << describe(result);
}

// ---- A flood of bogus replies during a run against chronyd ----

constexpr size_t flood_count = 100000; // datagrams
// Receive buffers: the pool grows by 5 while it holds 39 or fewer, so it
// ends somewhere from 40 to 44 and grows no further.
constexpr unsigned long pool_cap = 44;
constexpr double offset_tolerance = 0.005; // s between the plain and the flooded run on one machine

// chronyd answers on 127.0.0.2; 127.0.0.3 never does, so that the run lasts
// its four time-outs and the flood lands inside it.
const std::vector<std::string> flood_run_args = {"-p", "4", "-t", "1", "127.0.0.2", "127.0.0.3"};

struct FloodedRun {
    lab::ChildResult result;
    std::optional<double> offset;
    unsigned long buffers = 0;
};

// The engine in a child on the fake clock, binding the NTP port as a plain
// run does; it reports the receive pool's size when it is done.
FloodedRun run_against_chronyd() {
    lab::ChildOptions options;
    options.hang_limit = hang_limit;
    FloodedRun run;
    run.result = lab::run_in_child(
        [] {
            std::vector<std::string> args = {"quodlet"};
            args.insert(args.end(), flood_run_args.begin(), flood_run_args.end());
            std::vector<char *> argv;
            for (const auto &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            int status = quodlet::engine_main(static_cast<int>(args.size()), argv.data());
            printf("receive buffers %lu\n", quodlet::total_recvbuf_count());
            return status;
        },
        options);
    std::smatch match;
    static const std::regex offset_line("time server 127\\.0\\.0\\.2 offset (-?[0-9.]+) sec");
    if (std::regex_search(run.result.out, match, offset_line))
        run.offset = std::stod(match[1]);
    static const std::regex buffers_line("receive buffers ([0-9]+)");
    if (std::regex_search(run.result.out, match, buffers_line))
        run.buffers = std::stoul(match[1]);
    return run;
}

// GNU time's peak resident memory of the real program, in kB; the lab's
// clock refuses the correction, which does not matter here.
long peak_memory_kb(bool flooded, lab::FloodResult *flood) {
    std::optional<lab::FloodSender> sender;
    if (flooded)
        sender.emplace(flood_count);
    std::vector<std::string> quodlet = {"quodlet"};
    quodlet.insert(quodlet.end(), flood_run_args.begin(), flood_run_args.end());
    std::vector<std::string> args = {"time", "-f", "peak %M"};
    for (const auto &word : lab::launch_command(QUODLET_BINARY, quodlet))
        args.push_back(word);
    lab::ChildResult result = lab::run_program("/usr/bin/time", args, {}, hang_limit);
    if (sender)
        *flood = sender->finish();
    std::smatch match;
    static const std::regex peak_line("peak ([0-9]+)");
    return std::regex_search(result.err, match, peak_line) ? std::stol(match[1]) : -1;
}

class ReplyFlood : public testing::Test {
protected:
    void SetUp() override {
        LAB_REQUIRE_CHRONYD();
        peer_ = std::make_unique<lab::ChronyPeer>();
        ASSERT_TRUE(peer_->wait_ready());
        ASSERT_TRUE(silent_.bound());
    }
    std::unique_ptr<lab::ChronyPeer> peer_;
    SilentServer silent_{"127.0.0.3"};
};

TEST_F(ReplyFlood, LeavesTheOffsetAsItWasAndThePoolAtItsCap) {
    FloodedRun plain = run_against_chronyd();
    ASSERT_EQ(0, plain.result.status) << describe(plain.result);
    ASSERT_TRUE(plain.offset.has_value()) << describe(plain.result);
    EXPECT_EQ(std::string::npos, plain.result.out.find("dropped by the kernel")) << describe(plain.result);

    lab::FloodSender sender(flood_count);
    FloodedRun flooded = run_against_chronyd();
    lab::FloodResult flood = sender.finish();

    ASSERT_TRUE(flood.started);
    EXPECT_EQ(flood_count, flood.sent);
    EXPECT_TRUE(flood.bound_throughout) << "the run ended before the flood did";
    ASSERT_TRUE(flooded.result.exited) << describe(flooded.result);
    EXPECT_EQ(0, flooded.result.status) << describe(flooded.result);
    ASSERT_TRUE(flooded.offset.has_value()) << describe(flooded.result);
    EXPECT_NEAR(*plain.offset, *flooded.offset, offset_tolerance * lab::time_scale());
    EXPECT_LE(flooded.buffers, pool_cap);
    RecordProperty("offset_plain_s", std::to_string(*plain.offset));
    RecordProperty("offset_flooded_s", std::to_string(*flooded.offset));
    RecordProperty("receive_buffers_plain", std::to_string(plain.buffers));
    RecordProperty("receive_buffers_flooded", std::to_string(flooded.buffers));
}

// The peak of a plain run alone varies by some 300 kB from run to run (the
// pages of the shared libraries a run happens to touch), more than the pool
// can hold; so the highest of three flooded runs is held to the highest of
// three plain ones, with room for the pool and for that noise. Memory that
// grew with the flood would not fit: 48 bytes kept per datagram is 4.8 MB.
TEST_F(ReplyFlood, PeakMemoryGrowsByNoMoreThanThePoolsCap) {
    constexpr int runs = 3;
    long plain_low = LONG_MAX, plain_high = 0, flooded_low = LONG_MAX, flooded_high = 0;
    double flood_seconds = 0;
    for (int i = 0; i < runs; ++i) {
        lab::FloodResult flood;
        long plain_kb = peak_memory_kb(false, &flood);
        long flooded_kb = peak_memory_kb(true, &flood);
        ASSERT_GT(plain_kb, 0);
        ASSERT_GT(flooded_kb, 0);
        EXPECT_EQ(flood_count, flood.sent);
        EXPECT_TRUE(flood.bound_throughout) << "the run ended before the flood did";
        plain_low = std::min(plain_low, plain_kb);
        plain_high = std::max(plain_high, plain_kb);
        flooded_low = std::min(flooded_low, flooded_kb);
        flooded_high = std::max(flooded_high, flooded_kb);
        flood_seconds = std::max(flood_seconds, flood.seconds);
    }
    // The whole pool, a page for each of its blocks (one of four buffers,
    // eight of five), and what the highest of three runs still varies by.
    constexpr long page_kb = 4;
    constexpr long blocks = 9;
    constexpr long noise_kb = 256;
    constexpr long pool_kb =
        static_cast<long>(pool_cap * sizeof(quodlet::recvbuf) / 1024) + blocks * page_kb + noise_kb;
    EXPECT_LE(flooded_high, plain_high + pool_kb);
    printf("peak memory: %ld to %ld kB plain, %ld to %ld kB under a flood of %zu datagrams sent in %.2f s\n",
           plain_low, plain_high, flooded_low, flooded_high, flood_count, flood_seconds);
    RecordProperty("peak_kb_plain", std::to_string(plain_low) + " to " + std::to_string(plain_high));
    RecordProperty("peak_kb_flooded", std::to_string(flooded_low) + " to " + std::to_string(flooded_high));
    RecordProperty("flood_seconds", std::to_string(flood_seconds));
}

// Six senders at once outrun the engine's socket buffer: the kernel drops
// what does not fit, genuine replies perhaps among them, and the run says
// how many in one line before its notice, on the plain path and on the NTS
// one alike. The count is the socket's own, so no more than the
// namespace's counter of such drops grew by.
struct DropRow {
    const char *name;
    std::string server; // chronyd, plain or NTS; 127.0.0.3 stays silent beside it
};
void PrintTo(const DropRow &row, std::ostream *out) {
    *out << row.name;
}

class KernelDrops : public lab::NtsLabTest, public testing::WithParamInterface<DropRow> {};

TEST_P(KernelDrops, WhatTheKernelDroppedIsToldBeforeTheNotice) {
    LAB_REQUIRE_CHRONYD();
    const DropRow &row = GetParam();
    auto peer = start_chronyd(certificates->genuine);
    SilentServer silent("127.0.0.3");
    ASSERT_TRUE(silent.bound());
    constexpr int senders = 6;
    constexpr size_t each = 50000; // datagrams
    long before = lab::receive_buffer_errors();
    // The engine is held stopped while the flood comes, so that its buffer
    // overflows however many processors share the work: on two, one reader
    // can keep up with six senders.
    bool flooded = false;
    lab::LabThread flood_while_stopped([&] {
        pid_t engine = -1;
        {
            lab::IdleWait waiting;
            for (int tries = 0; tries < 2000 && engine < 0; ++tries) {
                if (lab::ntp_port_bound())
                    engine = lab::ntp_port_owner();
                if (engine < 0)
                    usleep(10000);
            }
        }
        if (engine < 0 || kill(engine, SIGSTOP) != 0)
            return;
        std::vector<std::unique_ptr<lab::FloodSender>> flood;
        for (int i = 0; i < senders; ++i)
            flood.push_back(std::make_unique<lab::FloodSender>(each));
        bool started = true;
        for (auto &sender : flood)
            started = sender->finish().started && started;
        kill(engine, SIGCONT);
        flooded = started;
    });
    lab::ChildOptions options;
    options.hang_limit = hang_limit;
    lab::ChildResult result =
        lab::run_engine({"quodlet", "-p", "4", "-t", "1", row.server, "127.0.0.3"}, options);
    flood_while_stopped.join();
    EXPECT_TRUE(flooded) << "the flood never reached a stopped engine";
    long grown = lab::receive_buffer_errors() - before;

    ASSERT_TRUE(result.exited) << describe(result);
    std::smatch match;
    static const std::regex drop_line("([0-9]+) datagrams dropped by the kernel: receive buffer full\\n");
    ASSERT_TRUE(std::regex_search(result.out, match, drop_line)) << describe(result);
    long told = std::stol(match[1]);
    EXPECT_GT(told, 0);
    EXPECT_LE(told, grown);
    size_t drop_at = result.out.find("datagrams dropped by the kernel");
    if (result.status == 0) {
        EXPECT_LT(drop_at, result.out.find("time server 127.0.0.2 offset")) << describe(result);
    } else {
        EXPECT_NE(std::string::npos, result.err.find("no server suitable")) << describe(result);
    }
    RecordProperty("dropped_told", std::to_string(told));
    RecordProperty("rcvbuf_errors_grown", std::to_string(grown));
    printf("%s: %d senders of %zu datagrams: %ld told dropped, the namespace's counter grew by %ld\n",
           row.name, senders, each, told, grown);
}

const DropRow drop_rows[] = {{"plain", "127.0.0.2"}, {"nts", "nts://127.0.0.2"}};

INSTANTIATE_TEST_SUITE_P(Rows, KernelDrops, testing::ValuesIn(drop_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
