// Names into records, the endpoint's sockets, datagram input and output, and
// the tick: real sockets on loopback, real signals, and fatal paths in a child.
#include "engine/endpoint.h"
#include "engine/engine.h"
#include "engine/ntp_time.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "engine/tick_timer.h"
#include "support/address_text.h"
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/recvbuf.h"
#include "tests/engine/exchange_drive.h"
#include "tests/engine/record_builder.h"
#include "tests/lab/child_run.h"
#include "tests/lab/launcher.h"
#include "tests/lab/ntp_responder.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <set>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace quodlet;
using exchange_drive::records;
using record_builder::address_of;

namespace {

// One name with an address in each family, the IPv4 line first. The order of the records shows
// that they follow the resolver and not the file.
constexpr const char *dual_hosts = "127.0.0.5 dual.lab\n::1 dual.lab\n";

// Also used for IPv6: the port lies at the same place in sockaddr_in and sockaddr_in6. The result
// is in host byte order.
uint16_t port_of(const sockaddr_storage &address) {
    return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
}

std::string describe(const lab::ChildResult &result) {
    return "stdout:\n" + result.out + "stderr:\n" + result.err;
}

// The engine keeps its servers, sockets and flags in globals, so each test begins and ends with a
// fresh run.
class Endpoint : public testing::Test {
protected:
    void SetUp() override { exchange_drive::fresh_run(); }
    void TearDown() override { exchange_drive::fresh_run(); }
};

// ---- Names ----

struct NameRow {
    const char *name;
    const char *server;
    int family; // -4, -6 or neither
    // In the order in which the records are expected, since the position decides the due tick.
    std::vector<std::string> addresses;
};

class ResolveServer : public Endpoint, public testing::WithParamInterface<NameRow> {};

// Names are looked up in a hosts file of the test's own, in a child.
TEST_P(ResolveServer, AddsOneRecordPerUsableAddressDueAtItsPosition) {
    const NameRow &row = GetParam();
    lab::ChildResult result = lab::run_in_child([&] {
        // 99 tells a failed setup apart from the engine's own statuses 0 and 1.
        if (!exchange_drive::use_hosts_file(dual_hosts))
            return 99;
        resolve_server("127.0.0.9"); // one record before, so positions continue from it
        // Set only after the first server, so the restriction touches nothing but the lookup under
        // test.
        lookup_family = row.family;
        resolve_server(row.server);
        for (server_rec *record : records())
            printf("%s port %u due %u\n", address_to_text(&record->address), port_of(record->address),
                   record->due_tick);
        return 0;
    });
    ASSERT_EQ(0, result.status) << describe(result);
    std::string expected = "127.0.0.9 port 123 due 1\n";
    // The record added beforehand holds tick 1, so the first address of the row is due at 2 and
    // the second at 3.
    for (size_t i = 0; i < row.addresses.size(); ++i)
        expected += row.addresses[i] + " port 123 due " + std::to_string(i + 2) + "\n";
    EXPECT_EQ(expected, result.out);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResolveServer,
    testing::Values(NameRow{"NumericIPv4", "127.0.0.2", 0, {"127.0.0.2"}},
                    NameRow{"NumericIPv6", "::1", 0, {"::1"}},
                    NameRow{"NameWithBothFamilies", "dual.lab", 0, {"::1", "127.0.0.5"}},
                    // The C library's hosts file reader turns ::1 into 127.0.0.1 when
                    // only IPv4 is asked for.
                    NameRow{"OnlyIPv4AskedFor", "dual.lab", AF_INET, {"127.0.0.1", "127.0.0.5"}},
                    NameRow{"OnlyIPv6AskedFor", "dual.lab", AF_INET6, {"::1"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Endpoint, NameThatDoesNotResolveIsReportedAndAddsNothing) {
    lab::ChildResult result = lab::run_in_child([] {
        if (!exchange_drive::use_hosts_file(dual_hosts))
            return 99;
        log_progname = "quodlet";
        log_to_syslog = 0;
        resolve_server("nowhere.lab");
        // The exit status carries the number of records, so 0 means that the failed name added
        // none.
        return server_count;
    });
    EXPECT_EQ(0, result.status) << describe(result);
    // The message for the name ends with an empty line of its own, hence the two newlines.
    EXPECT_EQ("Error : Name or service not known\ncan't find host nowhere.lab\n\n",
              lab::strip_log_heads(result.err));
}

TEST_F(Endpoint, DebugRunTellsWhatItLooksForAndWhatItFound) {
    lab::ChildResult result = lab::run_in_child([] {
        if (!exchange_drive::use_hosts_file(dual_hosts))
            return 99;
        debug_level = 1;
        resolve_server("dual.lab");
        return 0;
    });
    // The search is told on stdout and the find on stderr, both without a log head, so they are
    // compared as they are.
    EXPECT_EQ("Looking for host dual.lab and service ntp\n", result.out);
    EXPECT_EQ("host found : dual.lab\n", result.err);
}

struct UsableRow {
    const char *name;
    sockaddr_storage address;
    int usable;
};

class AddressUsable : public Endpoint, public testing::WithParamInterface<UsableRow> {};

TEST_P(AddressUsable, IsWhetherAUdpSocketConnects) {
    EXPECT_EQ(GetParam().usable, address_usable(&GetParam().address));
}

// Everything but the family stays zero, which is enough for a family that no socket can be opened
// for.
sockaddr_storage of_family(int family) {
    sockaddr_storage storage{};
    storage.ss_family = static_cast<sa_family_t>(family);
    return storage;
}

INSTANTIATE_TEST_SUITE_P(Rows, AddressUsable,
                         testing::Values(UsableRow{"IPv4Loopback", address_of("127.0.0.2"), 1},
                                         UsableRow{"IPv6Loopback", address_of("::1"), 1},
                                         UsableRow{"IPv6WithoutRoute", address_of("2001:db8::1"), 0},
                                         UsableRow{"FamilyNotOffered", of_family(AF_UNSPEC), 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The engine run over a name with both families: two records, both served.
TEST_F(Endpoint, BothAddressesOfANameAreServedTheSecondOneTickLater) {
    // Both responders run outside the two children and serve them one after the other, so their
    // counts add up over the whole test.
    lab::NtpResponder v4({}, {.address = "127.0.0.5"});
    lab::NtpResponder v6({}, {.address = "::1"});
    lab::ChildResult ticks = lab::run_in_child([] {
        if (!exchange_drive::use_hosts_file(dual_hosts))
            return 99;
        unprivileged_port = 1;
        resolve_server("dual.lab");
        open_endpoint();
        std::vector<server_rec *> list = records();
        for (int tick = 1; tick <= 2; ++tick) {
            // Called directly, with no timer and no reading of replies. Each record is therefore
            // sent to just once: the first at tick 1, the second at tick 2.
            timer_tick();
            printf("tick %u: %s %d, %s %d\n", current_tick, address_to_text(&list[0]->address),
                   list[0]->sent_count, address_to_text(&list[1]->address), list[1]->sent_count);
        }
        return 0;
    });
    EXPECT_EQ("tick 1: ::1 1, 127.0.0.5 0\ntick 2: ::1 1, 127.0.0.5 1\n", ticks.out) << describe(ticks);
    // The first child's requests must be counted before the second child starts, or the sums at
    // the end could not be relied on.
    ASSERT_TRUE(v4.wait_for_requests(1) && v6.wait_for_requests(1));

    lab::ChildResult run = lab::run_in_child([] {
        if (!exchange_drive::use_hosts_file(dual_hosts))
            return 99;
        const char *args[] = {"quodlet", "-d", "dual.lab", nullptr};
        // The count of 3 leaves out the closing null pointer.
        return engine_main(3, const_cast<char **>(args));
    });
    EXPECT_EQ(0, run.status) << describe(run);
    // Four samples and the final call that completes the server make five transmit lines for each
    // address.
    EXPECT_EQ(5, exchange_drive::count_lines(run.out, "transmit(::1)")) << run.out;
    EXPECT_EQ(5, exchange_drive::count_lines(run.out, "transmit(127.0.0.5)")) << run.out;
    // One request from the ticks driven by hand and four from the engine's run. The fifth transmit
    // call sends none.
    EXPECT_EQ(1u + 4u, v4.request_count());
    EXPECT_EQ(1u + 4u, v6.request_count());
}

// ---- The endpoint ----

struct EndpointRow {
    const char *name;
    int debug, query, unprivileged;
    // Only a plain run binds; debug, query and the unprivileged port each prevent it on their own.
    bool binds;     // to port 123
    int family = 0; // -4 or -6 for the names
};

class OpenEndpoint : public Endpoint, public testing::WithParamInterface<EndpointRow> {};

TEST_P(OpenEndpoint, OpensOneNonBlockingSocketPerFamily) {
    const EndpointRow &row = GetParam();
    // Two IPv4 servers and one IPv6 server, so sockets are shown to go by family and not by
    // server.
    for (const char *server : {"127.0.0.2", "127.0.0.3", "::1"})
        resolve_server(server);
    // Set after the servers are resolved, so it cannot affect the records; the row with a family
    // shows that open_endpoint ignores it.
    lookup_family = row.family;
    debug_level = row.debug;
    query_only = row.query;
    unprivileged_port = row.unprivileged;
    // Keeps the debug row's output out of the test log; the text itself is not judged.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    open_endpoint();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(2, endpoint_count);
    EXPECT_EQ((std::set<int>{AF_INET, AF_INET6}), (std::set<int>{endpoint_family[0], endpoint_family[1]}));
    // Three servers and two spare ones give 5.
    EXPECT_EQ(5u, free_recvbuf_count()) << "one receive buffer per server and two spare";
    for (int i = 0; i < endpoint_count; ++i) {
        EXPECT_EQ(POLLIN, endpoint_poll[i].events);
        // Non-blocking sockets let a read with nothing waiting return at once instead of stopping
        // the loop.
        EXPECT_NE(0, fcntl(endpoint_poll[i].fd, F_GETFL) & O_NONBLOCK);
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ASSERT_EQ(0, getsockname(endpoint_poll[i].fd, reinterpret_cast<sockaddr *>(&local), &length));
        // Checked both ways: a binding run must have port 123, and the others must not have it.
        EXPECT_EQ(row.binds, port_of(local) == ntp_port);
        EXPECT_EQ(endpoint_family[i], local.ss_family);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OpenEndpoint,
                         testing::Values(EndpointRow{"Plain", 0, 0, 0, true},
                                         EndpointRow{"Debug", 1, 0, 0, false},
                                         EndpointRow{"QueryOnly", 0, 1, 0, false},
                                         EndpointRow{"UnprivilegedPort", 0, 0, 1, false},
                                         EndpointRow{"IPv4NamesStillBothFamilies", 1, 0, 0, false, AF_INET}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another process holding port 123 ends a run that binds it, and only such a run.
struct PortInUseRow {
    const char *name;
    std::vector<std::string> options;
    int status;
};

class PortInUse : public Endpoint, public testing::WithParamInterface<PortInUseRow> {};

TEST_P(PortInUse, MattersOnlyToARunThatBindsPort123) {
    lab::NtpResponder server;
    // This socket is never read. It only has to hold the port, so it stays open until the run has
    // ended.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage taken = address_of("127.0.0.1");
    // The length is that of an IPv4 address, not of the larger storage around it.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&taken), sizeof(sockaddr_in)));
    std::vector<std::string> args = {"quodlet"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    args.push_back("127.0.0.2");
    lab::ChildResult result = lab::run_engine(args);
    close(holder);

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(GetParam().status, result.status) << describe(result);
    std::string message = "the NTP socket is in use, exiting\n";
    // The message has to appear exactly when the status is 1, so a run that does not bind must not
    // print it either.
    EXPECT_EQ(GetParam().status == 1, lab::strip_log_heads(result.err).find(message) != std::string::npos)
        << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Rows, PortInUse,
                         testing::Values(PortInUseRow{"Debug", {"-d"}, 0},
                                         PortInUseRow{"QueryOnly", {"-q"}, 0},
                                         PortInUseRow{"UnprivilegedPort", {"-u"}, 0},
                                         PortInUseRow{"Plain", {}, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Endpoint, RunThatBindsSendsFromPort123AndGetsItsReplies) {
    lab::NtpResponder server;
    lab::ChildResult result = lab::run_engine({"quodlet", "127.0.0.2"});
    // Without a single reply no server would be suitable, and the status 1.
    EXPECT_EQ(0, result.status) << describe(result);
    // Stops here on a wrong count; with an empty list the loop below would pass without checking a
    // port.
    ASSERT_EQ(4u, server.request_count());
    for (const lab::Request &request : server.requests())
        EXPECT_EQ(ntp_port, port_of(request.source));
}

TEST_F(Endpoint, SendingToAFamilyWithoutASocketEndsTheProcess) {
    lab::ChildResult result = lab::run_in_child([] {
        log_progname = "quodlet";
        log_to_syslog = 0;
        sockaddr_storage to = address_of("127.0.0.2");
        const uint8_t data[48] = {};
        send_packet(&to, data, sizeof data); // no endpoint was opened
        return 0;
    });
    // The status 1 comes from inside send_packet: had it returned, the child would have ended with
    // 0.
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("cannot find family compatible socket to send ntp packet\n", lab::strip_log_heads(result.err));
}

// Loopback's broadcast address refuses a datagram from a socket without
// SO_BROADCAST: the send fails with EACCES. The message names the server as
// the resolver knows it and shows the send's own error, not one the name
// lookup left behind; the run goes on.
struct FailedSendRow {
    const char *name;
    // The hosts file for the lookup from address to name. When it is empty no name is found, and
    // the message shows the address instead.
    const char *hosts;
    const char *message;
};

class FailedSend : public Endpoint, public testing::WithParamInterface<FailedSendRow> {};

TEST_P(FailedSend, IsLoggedWithTheServersNameAndTheSendsError) {
    const FailedSendRow &row = GetParam();
    lab::ChildResult result = lab::run_in_child([&] {
        if (!exchange_drive::use_hosts_file(row.hosts))
            return 99;
        log_progname = "quodlet";
        log_to_syslog = 0;
        // Avoids binding port 123, which this test does not need.
        unprivileged_port = 1;
        open_endpoint();
        sockaddr_storage to = address_of("127.255.255.255");
        const uint8_t data[48] = {};
        send_packet(&to, data, sizeof data);
        // Printed only if send_packet returned, which shows that a failed send is not fatal,
        // unlike a missing socket.
        printf("went on\n");
        return 0;
    });
    EXPECT_EQ(0, result.status) << describe(result);
    EXPECT_EQ("went on\n", result.out);
    // "Permission denied" is the text of EACCES. The lookup for the name may change errno, so the
    // send's error has to be kept before it.
    EXPECT_EQ(row.message, lab::strip_log_heads(result.err));
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedSend,
                         testing::Values(FailedSendRow{"NamedServer", "127.255.255.255 everyone.lab\n",
                                                       "sendto(everyone.lab): Permission denied\n"},
                                         FailedSendRow{"UnnamedServer", "",
                                                       "sendto(127.255.255.255): Permission denied\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Input ----

class Input : public Endpoint {
protected:
    void SetUp() override {
        // The reset comes first: the endpoint opened next must belong to the fresh run.
        Endpoint::SetUp();
        open_endpoint(); // bound to port 123, so that the test knows where to send
        sender_ = socket(AF_INET, SOCK_DGRAM, 0);
        // Port 0 lets the kernel choose a free one; getsockname then tells which, for the
        // comparison with the source of each buffer.
        sockaddr_storage local = address_of("127.0.0.4", 0);
        ASSERT_EQ(0, bind(sender_, reinterpret_cast<sockaddr *>(&local), sizeof(sockaddr_in)));
        socklen_t length = sizeof sender_address_;
        getsockname(sender_, reinterpret_cast<sockaddr *>(&sender_address_), &length);
    }
    void TearDown() override {
        // The test's own socket is closed here, since fresh_run knows only the engine's.
        close(sender_);
        Endpoint::TearDown();
    }

    // Filling a datagram with one value tells the datagrams apart and shows where the copying
    // stopped.
    void send_bytes(size_t length, uint8_t fill) {
        std::vector<uint8_t> bytes(length, fill);
        sockaddr_storage to = address_of("127.0.0.1");
        sendto(sender_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof(sockaddr_in));
    }

    // Waits for a datagram to be readable (it crosses loopback at once).
    void wait_readable() { poll(endpoint_poll, static_cast<nfds_t>(endpoint_count), 2000); }

    int sender_ = -1;
    sockaddr_storage sender_address_{};
};

// One datagram per call, so that the loop judges each before the next.
TEST_F(Input, QueuesOneWaitingDatagramPerCallCutTo72BytesWithSourceAndArrival) {
    // The kernel's stamp gives each its time of arrival, not of reading.
    fixed64 sent = read_clock();
    // The first is longer than the 72 bytes that are kept, the second is a bare NTP header of 48
    // bytes.
    send_bytes(100, 0x11);
    send_bytes(48, 0x22);
    wait_readable();
    fixed64 arrived = read_clock();
    // Separates arrival from reading. A time taken at the reading would lie at least 50 ms after
    // "arrived" and fail the comparison below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, read_input());
    // Takes what is queued so far, so each buffer is collected before the next read. The empty
    // links checked below show that a call queued no more than one.
    recvbuf *first = getrecvbufs();
    EXPECT_EQ(1, read_input());
    recvbuf *second = getrecvbufs();
    EXPECT_EQ(0, read_input()) << "nothing more was waiting";

    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(nullptr, first->link);
    EXPECT_EQ(nullptr, second->link);
    EXPECT_EQ(72, first->received_length);
    EXPECT_EQ(0x11, first->packet[71]);
    // Byte 72 was sent as 0x11, so a zero here proves that it was not copied.
    EXPECT_EQ(0, first->packet[72]) << "nothing is read past 72 bytes";
    EXPECT_EQ(48, second->received_length);
    EXPECT_EQ(0x22, second->packet[0]);
    for (recvbuf *buffer : {first, second}) {
        EXPECT_EQ(0, memcmp(&sender_address_, &buffer->source, sizeof(sockaddr_in)))
            << "any source port is queued";
        // With the comparison below this encloses the stamp: not before the sending and not after
        // the datagram was seen to be readable.
        EXPECT_FALSE(fixed64_earlier(buffer->receive_time, sent));
        // qemu-user does not hand the kernel's stamps on: there the time is
        // the reading's, after the pause.
        if (!lab::launched()) {
            EXPECT_FALSE(fixed64_earlier(arrived, buffer->receive_time));
        }
    }
    // Taken buffers belong to the caller and have to go back to the free list.
    free_recvbuf(first);
    free_recvbuf(second);
}

TEST_F(Input, WithoutAFreeBufferTheDatagramIsDropped) {
    // Takes every free buffer, so that the read below finds none.
    std::vector<recvbuf *> taken;
    while (recvbuf *buffer = get_free_recvbuf())
        taken.push_back(buffer);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    send_bytes(48, 0x33);
    wait_readable();
    // Still 1, although nothing gets queued: the result tells that a datagram was read, not that
    // it was kept.
    EXPECT_EQ(1, read_input());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(nullptr, getrecvbufs());
    // poll writes its results into the entries, so a copy is used and the engine's own table stays
    // as it is.
    pollfd entries[endpoint_max];
    memcpy(entries, endpoint_poll, sizeof entries);
    // A time limit of 0 only looks. If the datagram had been left in the socket, it would show
    // here as readable.
    EXPECT_EQ(0, poll(entries, static_cast<nfds_t>(endpoint_count), 0))
        << "the datagram was read and dropped";
    // Returns the buffers taken above, so that the reset finds the free list complete.
    for (recvbuf *buffer : taken)
        free_recvbuf(buffer);
}

// ---- The tick ----

TEST_F(Endpoint, TickTimerCountsTicksEveryTwoTenthsOfASecond) {
    // The interval timer and the SIGALRM handler belong to the whole process, so they are tried in
    // a child and not in the test program.
    lab::ChildResult result = lab::run_in_child([] {
        start_tick_timer();
        itimerval timer{};
        getitimer(ITIMER_REAL, &timer);
        // getitimer gives the time still left, which may already have shrunk, so the first tick is
        // compared with an upper limit and not with an exact value.
        printf("interval %ld us, first within %s\n", static_cast<long>(timer.it_interval.tv_usec),
               timer.it_value.tv_sec == 0 && timer.it_value.tv_usec <= first_tick_usec ? "0.1 s" : "?");
        // Several ticks prove that the handler stays installed after each one.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The handler only counts; pause returns after each signal and the count is looked at
        // again. A signal that falls between the look and the pause costs one more tick, because
        // the timer repeats.
        while (tick_pending < 3 && std::chrono::steady_clock::now() < limit)
            pause();
        struct sigaction action {};
        // With a null second argument sigaction only reports the installed handler and changes
        // nothing.
        sigaction(SIGALRM, nullptr, &action);
        printf("ticks %s, handler %s\n", tick_pending >= 3 ? "counted" : "missing",
               action.sa_handler == on_tick_signal ? "kept" : "lost");
        return 0;
    });
    EXPECT_EQ("interval 200000 us, first within 0.1 s\nticks counted, handler kept\n", result.out)
        << describe(result);
}

TEST_F(Endpoint, TimerTickServesDueRecordsInListOrder) {
    unprivileged_port = 1;
    open_endpoint();
    const char *servers[] = {"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    // One record for a later tick, one with 0, and two for the first tick with the others between
    // them, so that the order of service can be seen.
    uint32_t due[] = {1, 0, 2, 1};
    for (int i = 0; i < 4; ++i) {
        resolve_server(servers[i]);
        // Replaces the tick that resolve_server assigned by position.
        records().back()->due_tick = due[i];
    }
    // Brings out the "transmit(...)" lines compared below. It is set after open_endpoint, which
    // also looks at the debug level.
    debug_level = 1;
    testing::internal::CaptureStdout();
    timer_tick();
    std::string first = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    timer_tick();
    std::string second = testing::internal::GetCapturedStdout();

    // Due 1 belongs to the first and the fourth record. The record with 0 is served in neither
    // tick.
    EXPECT_EQ("transmit(127.0.0.6)\ntransmit(127.0.0.9)\n", first);
    // The two records of the first tick are not served again, so a transmit moves their due tick
    // on.
    EXPECT_EQ("transmit(127.0.0.8)\n", second);
    // Each call moves the tick on by one, from 0 in a fresh run to 2 here.
    EXPECT_EQ(2u, current_tick);
}

} // namespace
