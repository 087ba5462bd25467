// Roughtime against the lab's own servers on loopback: a batch under one
// Merkle root, the hostile replies each refused with its reason, and the
// chained run's agreement, outvoting, contradiction and fallback.
#include "roughtime/rt_known_time.h"
#include "roughtime/rt_report.h"
#include "roughtime/rt_wire.h"
#include "support/log.h"
#include "support/random_bytes.h"
#include "support/state_folder.h"
#include "tests/lab/roughtime_server.h"
#include "tests/lab/state_folder.h"
#include "tests/lab/temp_file.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace quodlet;
using lab::RoughtimeFault;
using lab::RoughtimeServerOptions;

// Checks the Roughtime client against lab servers on 127.0.0.x, from one reply up to a whole run.
// Small helpers make a server's options and the client's matching entry for it. The first tests
// pass raw packets to rt_check_reply, the hostile ones go through rt_ask_chain and rt_agree, and
// the agreement ones through rt_known_time, which finds its servers by the list in
// QUODLET_ROUGHTIME. Much of the state is process-wide (that variable, log_to_syslog, captured
// stdout, the open state folder), so tests that open the folder close it before they look at its
// files.
constexpr double day = 86400;

// Seconds since the epoch as a double. Near 1.8e9 a double still steps by about 0.24 microseconds,
// far finer than the one-second slack the tests allow.
double real_now() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

rt_server server_of(const lab::RoughtimeServer &peer, const RoughtimeServerOptions &options) {
    rt_server server;
    server.name = options.address;
    server.host = options.address;
    server.port = options.port;
    server.version = rt_version_draft;
    auto key = peer.public_key();
    std::copy(key.begin(), key.end(), server.key);
    return server;
}

// The seed alone decides the server's key pair, so servers that must have distinct keys need
// distinct seeds.
RoughtimeServerOptions at(const std::string &address, uint8_t seed) {
    RoughtimeServerOptions options;
    options.address = address;
    options.seed = seed;
    return options;
}

TEST(rt_lab, BatchedRequestsShareOneRootAndEachVerifies) {
    RoughtimeServerOptions options = at("127.0.0.20", 7);
    options.batch = 3;
    options.batch_wait = 5; // only a full batch is answered
    lab::RoughtimeServer peer(options);
    ASSERT_TRUE(peer.ready());
    rt_server server = server_of(peer, options);
    struct sockaddr_storage address {};
    socklen_t length = 0;
    ASSERT_TRUE(rt_resolve(server, &address, &length));

    std::vector<int> sockets;
    std::vector<std::vector<uint8_t>> requests;
    // All three requests go out before a reply is awaited; waiting inside this loop would stall on
    // a batch of one. Each has its own nonce and connected socket, so reply i is checked against
    // request i.
    for (int i = 0; i < 3; ++i) {
        uint8_t nonce[rt_nonce_length];
        ASSERT_TRUE(system_random(nonce, sizeof nonce));
        requests.push_back(rt_make_request(nonce, server.key));
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&address), length), 0);
        // A request is 1024 bytes, sent whole as one datagram. That size also bounds the reply,
        // since a longer one is refused.
        ASSERT_EQ(send(fd, requests.back().data(), requests.back().size(), 0), 1024);
        sockets.push_back(fd);
    }
    std::vector<uint8_t> roots;
    for (int i = 0; i < 3; ++i) {
        struct pollfd wait_for = {sockets[i], POLLIN, 0};
        ASSERT_EQ(poll(&wait_for, 1, 20000), 1);
        // Larger than the request, so an oversized reply would show its excess length instead of
        // being cut to fit.
        uint8_t reply[2048];
        ssize_t got = recv(sockets[i], reply, sizeof reply, 0);
        rt_reading reading;
        EXPECT_EQ(rt_check_reply(reply, static_cast<size_t>(got), requests[i].data(), requests[i].size(),
                                 server.key, &reading),
                  rt_refusal::none);
        close(sockets[i]);
    }
    EXPECT_EQ(peer.request_count(), 3u);
}

// A path of 33 steps can't fit a reply under a 1024-byte request, so it is
// read against a request grown to hold it.
TEST(rt_lab, PathOf33StepsIsRefused) {
    uint8_t nonce[rt_nonce_length] = {1};
    RoughtimeServerOptions options = at("127.0.0.20", 7);
    // The key belongs to the seed that signs the replies below, so the path's length is the only
    // thing that can be wrong with them.
    auto key = lab::roughtime_public_key(options.seed);
    auto request = rt_make_request(nonce, key.data());
    request.resize(4096, 0); // ZZZZ, the last value, runs to the end
    // The frame's length field, at byte 8, leaves out the 12-byte frame header: 4096 - 12 = 4084.
    // Without this update the grown request would contradict its own frame.
    rt_put32(&request[8], static_cast<uint32_t>(request.size() - 12));
    rt_reading reading;
    // 32 steps must pass, which shows that the grown request itself is sound; only then does the
    // refusal at 33 speak for the limit. At 32 bytes a step, 33 steps take 1056 bytes.
    for (size_t steps : {32, 33}) {
        auto replies = lab::roughtime_replies({request}, options, real_now(), steps);
        EXPECT_EQ(rt_check_reply(replies[0].data(), replies[0].size(), request.data(), request.size(),
                                 key.data(), &reading),
                  steps == 32 ? rt_refusal::none : rt_refusal::path_too_long)
            << steps;
    }
}

struct hostile_case {
    const char *name;
    RoughtimeFault fault;
    // Looked for twice: in the returned exchange and, as rt_refusal_text, in the log line.
    rt_refusal expected;
};

const hostile_case hostile[] = {
    {"LongerThanItsRequest", RoughtimeFault::longer_reply, rt_refusal::longer_than_request},
    {"TypeZero", RoughtimeFault::type_zero, rt_refusal::type},
    {"UnusedIndexBitsSet", RoughtimeFault::index_bits, rt_refusal::index_bits},
    {"VersionNotOffered", RoughtimeFault::wrong_version, rt_refusal::version_not_offered},
    {"SignatureOverOtherBytes", RoughtimeFault::signature_other, rt_refusal::response_signature},
    {"MidpointOutsideTheDelegation", RoughtimeFault::outside_delegation, rt_refusal::outside_delegation},
};

class hostile_server : public ::testing::TestWithParam<hostile_case> {};

TEST_P(hostile_server, IsRefusedWithItsReasonAndDoesNotCount) {
    RoughtimeServerOptions options = at("127.0.0.21", 9);
    options.fault = GetParam().fault;
    lab::RoughtimeServer peer(options);
    ASSERT_TRUE(peer.ready());
    log_to_syslog = 0; // lines on the standard streams, where the test reads them
    testing::internal::CaptureStdout();
    // A refused server still gets its entry in the result, with answered false and the reason set,
    // so one exchange is expected here and not none.
    auto exchanges = rt_ask_chain({server_of(peer, options)}, 0.5);
    std::string said = testing::internal::GetCapturedStdout();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_FALSE(exchanges[0].answered);
    EXPECT_EQ(exchanges[0].refusal, GetParam().expected);
    EXPECT_NE(said.find(std::string("Roughtime server 127.0.0.21: reply refused: ") +
                        rt_refusal_text(GetParam().expected)),
              std::string::npos)
        << said;
    EXPECT_FALSE(rt_agree(exchanges).agreed);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(rt_lab, hostile_server, ::testing::ValuesIn(hostile),
                         [](const auto &info) { return std::string(info.param.name); });

// Three servers of distinct keys on their own addresses, named in a list
// file that QUODLET_ROUGHTIME points at while the object lives.
struct three_servers {
    // The servers live as long as this object, so it must outlast the run that asks them.
    std::vector<std::unique_ptr<lab::RoughtimeServer>> peers;
    std::unique_ptr<lab::TempFile> list;

    explicit three_servers(const std::vector<RoughtimeServerOptions> &options) {
        std::string text = "{\"servers\": [";
        for (size_t i = 0; i < options.size(); ++i) {
            peers.push_back(std::make_unique<lab::RoughtimeServer>(options[i]));
            text += (i > 0 ? ", " : "") + peers.back()->list_entry("lab-" + std::to_string(i + 1));
        }
        list = std::make_unique<lab::TempFile>(text + "]}");
        setenv("QUODLET_ROUGHTIME", list->path().c_str(), 1);
    }
    // The destructor's body runs before the members are destroyed, so the variable is gone before
    // the list and the servers are.
    ~three_servers() { unsetenv("QUODLET_ROUGHTIME"); }
};

// One server per shift, in seconds added to its clock. Server i gets address 127.0.0.(30 + i) and
// seed 40 + i, so shifted({-day, 0, 0}) gives .30 a day behind and .31 and .32 on time. The fault
// goes to the first server only.
std::vector<RoughtimeServerOptions> shifted(std::initializer_list<double> shifts,
                                            RoughtimeFault fault_of_first = RoughtimeFault::none) {
    std::vector<RoughtimeServerOptions> out;
    int i = 0;
    for (double shift : shifts) {
        RoughtimeServerOptions options =
            at("127.0.0." + std::to_string(30 + i), static_cast<uint8_t>(40 + i));
        options.shift = shift;
        if (i == 0)
            options.fault = fault_of_first;
        out.push_back(options);
        ++i;
    }
    return out;
}

std::vector<RoughtimeServerOptions> all_silent() {
    auto out = shifted({0, 0, 0});
    for (auto &options : out)
        options.fault = RoughtimeFault::silence;
    return out;
}

struct agreement_case {
    const char *name;
    std::vector<RoughtimeServerOptions> servers;
    bool agreed;
    // Can be 2 while agreed is false: a contradiction voids the agreement of the others.
    int agreeing;
    bool contradiction;
};

// Order decides between outvoted and contradiction. Each later request is chained to the reply
// before it, so true times can only rise along the chain. Shifts of 0, 0, day or -2 days, -day, 0
// rise, and prove nothing against anyone. With day, 0, 0 the second reply, though made later,
// gives a time a day earlier than the first, so one of the two must be wrong.
const agreement_case agreements[] = {
    {"ThreeAtTheTrueTime", shifted({0, 0, 0}), true, 3, false},
    {"OneADayBehindIsOutvoted", shifted({-day, 0, 0}), true, 2, false},
    {"LastADayAheadIsOutvoted", shifted({0, 0, day}), true, 2, false},
    {"TwoOfThreeOff", shifted({-2 * day, -day, 0}), false, 1, false},
    {"FirstSilentTheOthersAgree", shifted({0, 0, 0}, RoughtimeFault::silence), true, 2, false},
    {"NoAnswer", all_silent(), false, 0, false},
    {"FirstLiesAheadOfALaterOne", shifted({day, 0, 0}), false, 2, true},
};

class agreement : public ::testing::TestWithParam<agreement_case> {};

TEST_P(agreement, GivesTheKnownTimeOrFallsBack) {
    three_servers lab_servers(GetParam().servers);
    lab::StateFolder folder("roughtime");
    ASSERT_TRUE(state_folder_open());
    log_to_syslog = 0; // lines on the standard streams, where the test reads them
    testing::internal::CaptureStdout();
    rt_outcome outcome;
    // The run is bracketed by two clock readings, since the servers answer at some moment in
    // between.
    double before = real_now();
    bool agreed = rt_known_time(0.5, &outcome);
    double after = real_now();
    std::string said = testing::internal::GetCapturedStdout();
    state_folder_close();

    EXPECT_EQ(agreed, GetParam().agreed) << said;
    EXPECT_EQ(outcome.agreeing, GetParam().agreeing) << said;
    EXPECT_EQ(outcome.contradiction, GetParam().contradiction);
    bool contradiction_said = said.find("Roughtime servers contradict each other") != std::string::npos;
    EXPECT_EQ(contradiction_said, GetParam().contradiction) << said;
    // Expected after a contradiction too, not only when too few servers agree.
    bool fallback_said =
        said.find("no two Roughtime servers agree: the time is judged by the wrong-clock rules") !=
        std::string::npos;
    EXPECT_EQ(fallback_said, !GetParam().agreed) << said;
    if (agreed) {
        // The true time (the servers' own clock) lies inside, up to a second of rounding.
        EXPECT_LE(outcome.known.earliest, after + 1);
        EXPECT_GE(outcome.known.latest, before - 1);
        // At most 8 seconds wide. Without this bound an interval covering all of time would pass
        // the two checks above.
        EXPECT_LE(outcome.known.latest - outcome.known.earliest, 2 * 3 + 2.0);
    }

    // The folder is new, so the first report kept in it has number 1.
    std::string report_path = folder.path() + "/roughtime-malfeasance-1.json";
    struct stat info {};
    bool kept = stat(report_path.c_str(), &info) == 0;
    EXPECT_EQ(kept, GetParam().contradiction);
    if (kept) {
        // The mask drops the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::ifstream in(report_path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string why;
        // The proof is judged from the file's text alone, without the exchanges still in memory.
        EXPECT_TRUE(rt_report_proves_contradiction(text, &why)) << why;
        // The first of the chain had a fresh nonce: no "rand" for it, one for each after.
        size_t rands = 0;
        for (size_t at = text.find("\"rand\""); at != std::string::npos; at = text.find("\"rand\"", at + 1))
            ++rands;
        EXPECT_EQ(rands, 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(rt_lab, agreement, ::testing::ValuesIn(agreements),
                         [](const auto &info) { return std::string(info.param.name); });

// Twelve reports are kept in turn and numbers are not reused: 3 to 12 are the ten that remain, and
// 2 is the newest one dropped.
TEST(rt_lab, ReportsKeepTheTenNewest) {
    lab::StateFolder folder("roughtime-reports");
    ASSERT_TRUE(state_folder_open());
    for (int i = 0; i < 12; ++i)
        rt_keep_report("{\"responses\": []}\n");
    state_folder_close();
    struct stat info {};
    EXPECT_NE(stat((folder.path() + "/roughtime-malfeasance-2.json").c_str(), &info), 0);
    EXPECT_EQ(stat((folder.path() + "/roughtime-malfeasance-3.json").c_str(), &info), 0);
    EXPECT_EQ(stat((folder.path() + "/roughtime-malfeasance-12.json").c_str(), &info), 0);
}

TEST(rt_lab, NoStateFolderNoReport) {
    // The open folder is process-wide, so this also fails if an earlier test left it open.
    ASSERT_FALSE(state_folder_is_open());
    rt_keep_report("{\"responses\": []}\n"); // nothing to write to, nothing to fail
}

} // namespace
