// Bursts of forged datagrams at the client's port, from the server's own
// address and port, before every genuine reply: random bytes, well-formed
// plain replies, and NTS-shaped replies that echo the request's identifier.
// A relay of the lab sits where the server is and sends them; chronyd
// answers behind it, on the plain path and, with NTS, behind the relay that
// its key exchange names. Every genuine reply must still be taken, and the
// offset must be the one a run without the bursts finds.
#include "engine/endpoint.h"
#include "engine/engine.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/fixed_point.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/flood_sender.h"
#include "tests/lab/launcher.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/udp_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string server = "127.0.0.2";
const std::string relay_address = "127.0.0.3";
constexpr double client_shift = 0.25;       // s ahead of the server: the lab's certificates start now
constexpr double offset_tolerance = 0.0005; // s between a run with the bursts and one without
// Under qemu-user the kernel's arrival stamps do not reach the emulated
// program, so a datagram's time is when it was read, after the burst before
// it: the samples and the socket's room are judged there, the offset only
// loosely.
constexpr double emulated_offset_tolerance = 0.02; // s
constexpr size_t samples = 4;
constexpr double hang_limit = 60; // s; only to catch a hang

enum class Path { plain, nts };

struct BurstRow {
    const char *name;
    Path path;
    lab::Forged forged;
    size_t count; // before each genuine reply
};
void PrintTo(const BurstRow &row, std::ostream *out) {
    *out << row.name;
}

struct BurstRun {
    lab::ChildResult result;
    std::vector<double> offsets, delays; // of the samples taken, in the order of the replies
    std::vector<double> held;            // how long the relay held each genuine reply
    // A reply held h seconds on its way back makes its sample's delay h
    // longer and its offset h/2 lower; with that taken off, the offset of
    // the sample of least delay, as the engine's own filter chooses: the one
    // that the machine's other work disturbed least.
    std::optional<double> offset() const {
        if (offsets.size() != held.size() || delays.size() != held.size() || offsets.empty())
            return std::nullopt;
        size_t best = 0;
        for (size_t i = 1; i < offsets.size(); ++i)
            if (delays[i] - held[i] < delays[best] - held[best])
                best = i;
        return offsets[best] + held[best] / 2;
    }
};

// The engine in a child, on a clock a quarter second ahead, through a relay
// with this script; the child prints the samples its record's filter holds
// (a missing sample has no delay and is left out).
BurstRun run_through_relay(Path path, const std::vector<lab::RelayStep> &script) {
    lab::UdpRelay relay(relay_address, server, script);
    EXPECT_TRUE(relay.ready());
    lab::ChildOptions options;
    options.clock.shift = client_shift;
    options.hang_limit = hang_limit;
    std::vector<std::string> args = {"quodlet", "-q", path == Path::nts ? "nts://" + server : relay_address};
    BurstRun run;
    run.result = lab::run_in_child(
        [&args] {
            dup2(STDOUT_FILENO, STDERR_FILENO); // one stream, so that the order of the lines shows
            std::vector<char *> argv;
            for (const auto &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            int status = quodlet::engine_main(static_cast<int>(args.size()), argv.data());
            for (const quodlet::server_rec *record = quodlet::server_list; record != nullptr;
                 record = record->next)
                for (int i = 0; i < record->filter_count; ++i)
                    if (record->filter_delay[i] != 0)
                        printf("sample offset %.9f delay %.9f\n",
                               quodlet::fixed64_to_double(record->filter_offset[i]),
                               record->filter_delay[i] / 65536.0);
            return status;
        },
        options);
    static const std::regex sample_line("sample offset (-?[0-9.]+) delay ([0-9.]+)\n");
    for (std::sregex_iterator it(run.result.out.begin(), run.result.out.end(), sample_line), end; it != end;
         ++it) {
        run.offsets.push_back(std::stod((*it)[1]));
        run.delays.push_back(std::stod((*it)[2]));
    }
    run.held = relay.held_seconds();
    return run;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::string describe(const BurstRun &run) {
    return "status " + std::to_string(run.result.status) + "\nout:\n" + run.result.out + "err:\n" +
           run.result.err;
}

class ForgedBurst : public lab::NtsLabTest, public testing::WithParamInterface<BurstRow> {};

TEST_P(ForgedBurst, EveryGenuineReplyIsTakenAndTheOffsetStays) {
    LAB_REQUIRE_CHRONYD();
    const BurstRow &row = GetParam();
    auto peer = start_chronyd(certificates->genuine, server, relay_address);

    BurstRun quiet = run_through_relay(row.path, {});
    ASSERT_EQ(0, quiet.result.status) << describe(quiet);
    ASSERT_EQ(samples, quiet.offsets.size()) << describe(quiet);

    lab::RelayStep burst;
    burst.relay = lab::Relay::burst;
    burst.count = row.count;
    burst.forged = row.forged;
    long drops_before = lab::receive_buffer_errors();
    BurstRun attacked = run_through_relay(row.path, std::vector<lab::RelayStep>(samples, burst));
    long drops = lab::receive_buffer_errors() - drops_before;

    EXPECT_EQ(0, drops) << "the burst did not fit the socket's buffer";
    ASSERT_EQ(0, attacked.result.status) << describe(attacked);
    ASSERT_EQ(samples, attacked.offsets.size()) << "every genuine reply taken\n" << describe(attacked);
    ASSERT_EQ(samples, attacked.held.size());
    ASSERT_TRUE(quiet.offset().has_value() && attacked.offset().has_value());
    const double tolerance = lab::launched() ? emulated_offset_tolerance : offset_tolerance;
    double difference = std::fabs(*quiet.offset() - *attacked.offset());
    if (difference > tolerance) {
        // Other tests on a busy machine can hold up either run by as much as
        // the bound: the pair is measured once more, and that pair is judged.
        BurstRun quiet_again = run_through_relay(row.path, {});
        BurstRun attacked_again = run_through_relay(row.path, std::vector<lab::RelayStep>(samples, burst));
        ASSERT_TRUE(quiet_again.offset().has_value() && attacked_again.offset().has_value())
            << describe(attacked_again);
        difference = std::fabs(*quiet_again.offset() - *attacked_again.offset());
    }
    EXPECT_LE(difference, tolerance) << describe(attacked);
    // The log says so three times, then once how many more, before the
    // correction's notice; only the NTS path judges an authenticator.
    std::string log = lab::strip_log_heads(attacked.result.out);
    size_t dropped = count_of(log, "127.0.0.3: reply dropped: NTS authenticator fails\n");
    bool judged = row.path == Path::nts && row.forged == lab::Forged::nts_reply;
    EXPECT_EQ(judged ? 3u : 0u, dropped) << log;
    std::string more =
        "127.0.0.3: " + std::to_string(samples * row.count - 3) + " more such replies ignored\n";
    if (judged) {
        EXPECT_EQ(1u, count_of(log, more)) << log;
        EXPECT_LT(log.find(more), log.find("adjust time server 127.0.0.3")) << log;
    } else {
        EXPECT_EQ(std::string::npos, log.find("more such replies ignored")) << log;
    }

    double longest = *std::max_element(attacked.held.begin(), attacked.held.end());
    RecordProperty("offset_quiet_s", std::to_string(*quiet.offset()));
    RecordProperty("offset_attacked_s", std::to_string(*attacked.offset()));
    RecordProperty("longest_burst_ms", std::to_string(longest * 1000));
    printf("%s: offset %.6f s without the bursts, %.6f s with them; bursts sent in up to %.2f ms\n", row.name,
           *quiet.offset(), *attacked.offset(), longest * 1000);
}

const BurstRow burst_rows[] = {
    {"plain_45_random_bytes", Path::plain, lab::Forged::random_bytes, 45},
    {"plain_100_random_bytes", Path::plain, lab::Forged::random_bytes, 100},
    {"plain_1000_random_bytes", Path::plain, lab::Forged::random_bytes, 1000},
    {"plain_45_plain_replies", Path::plain, lab::Forged::plain_reply, 45},
    {"plain_100_plain_replies", Path::plain, lab::Forged::plain_reply, 100},
    {"plain_1000_plain_replies", Path::plain, lab::Forged::plain_reply, 1000},
    {"plain_45_nts_shaped_replies", Path::plain, lab::Forged::nts_reply, 45},
    {"plain_100_nts_shaped_replies", Path::plain, lab::Forged::nts_reply, 100},
    {"plain_1000_nts_shaped_replies", Path::plain, lab::Forged::nts_reply, 1000},
    {"nts_45_random_bytes", Path::nts, lab::Forged::random_bytes, 45},
    {"nts_100_random_bytes", Path::nts, lab::Forged::random_bytes, 100},
    {"nts_1000_random_bytes", Path::nts, lab::Forged::random_bytes, 1000},
    {"nts_45_plain_replies", Path::nts, lab::Forged::plain_reply, 45},
    {"nts_100_plain_replies", Path::nts, lab::Forged::plain_reply, 100},
    {"nts_1000_plain_replies", Path::nts, lab::Forged::plain_reply, 1000},
    {"nts_45_nts_shaped_replies", Path::nts, lab::Forged::nts_reply, 45},
    {"nts_100_nts_shaped_replies", Path::nts, lab::Forged::nts_reply, 100},
    {"nts_1000_nts_shaped_replies", Path::nts, lab::Forged::nts_reply, 1000},
};

INSTANTIATE_TEST_SUITE_P(Rows, ForgedBurst, testing::ValuesIn(burst_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// How many datagrams of each shape the engine's socket holds while nobody
// reads it: the largest burst that cannot push a genuine reply out. The
// kernel counts each datagram's whole buffer, not its bytes, so the count
// depends on the size of the datagram more than on the room asked for.
TEST(ForgedBurstRoom, TheEngineSocketHoldsAThousandOfEveryShape) {
    lab::ChildResult result = lab::run_in_child([] {
        quodlet::open_endpoint(); // binds the wildcard address on port 123, as a plain run does
        int engine_fd = quodlet::endpoint_poll[0].fd;
        int room = 0;
        socklen_t length = sizeof room;
        getsockopt(engine_fd, SOL_SOCKET, SO_RCVBUF, &room, &length);
        printf("room %d bytes\n", room);
        int sender = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(123);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (lab::Forged kind :
             {lab::Forged::plain_reply, lab::Forged::nts_reply, lab::Forged::random_bytes}) {
            std::vector<uint8_t> request(48 + 36, 0); // with an identifier field, as an NTS request has
            request[48] = 0x01, request[49] = 0x04, request[51] = 36;
            std::vector<uint8_t> datagram = lab::forged_datagram(kind, 1, request);
            if (kind == lab::Forged::random_bytes)
                datagram.resize(1000); // the largest a forger would bother with
            for (int i = 0; i < 20000; ++i)
                sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof to);
            int held = 0;
            uint8_t scratch[2000];
            while (recv(engine_fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0)
                ++held;
            printf("%s of %zu bytes: %d held\n", lab::forged_name(kind), datagram.size(), held);
        }
        return 0;
    });
    ASSERT_EQ(0, result.status) << result.err;
    printf("%s", result.out.c_str());
    static const std::regex held_line("([0-9]+) held");
    size_t shapes = 0;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), held_line), end; it != end; ++it) {
        ++shapes;
        EXPECT_GE(std::stoi((*it)[1]), 1000) << result.out;
    }
    EXPECT_EQ(3u, shapes) << result.out;
}

} // namespace
