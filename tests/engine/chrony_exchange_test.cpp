// The exchange against a real server: chronyd in the lab, over IPv4 and IPv6,
// plain and signed.
#include "engine/endpoint.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/fixed_point.h"
#include "tests/engine/exchange_drive.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/temp_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace quodlet;

namespace {

// Key number 5 with the same secret in two notations, one for chronyd and one for the engine's key
// file. Number, type and text must stay equal on both sides, or the digests no longer match.
constexpr const char *key_line = "5 MD5 ASCII:thekey";
constexpr const char *our_key_line = "5 M thekey\n";
// A run that waited for a time-out between requests would outlast the hang
// limit, so finishing at all shows that each reply brought the next request.
constexpr const char *long_timeout = "120";
// Has to stay below long_timeout: a single wait of 120 s already passes 90 s, so one missed
// trigger is enough to fail the run.
constexpr double hang_limit = 90; // seconds

lab::ChronyOptions peer_options(const char *address) {
    lab::ChronyOptions options;
    options.address = address;
    return options;
}

lab::ChildOptions patient() {
    lab::ChildOptions options;
    options.hang_limit = hang_limit;
    return options;
}

std::string describe(const lab::ChildResult &result) {
    return "stdout:\n" + result.out + "stderr:\n" + result.err;
}

// Splits at newlines. A final newline adds no empty line at the end, and empty text gives an empty
// list.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// Every receive line is followed at once by the transmit that it triggered.
bool each_reply_brings_the_next_transmit(const std::string &out, const std::string &address) {
    // Without a receive line this holds trivially, so callers must also count the receive lines. A
    // receive line at the very end fails, and the length test keeps the look at line i + 1 inside
    // the list.
    std::vector<std::string> lines = lines_of(out);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "receive(" + address + ")" &&
            (i + 1 == lines.size() || lines[i + 1] != "transmit(" + address + ")"))
            return false;
    return true;
}

class ChronyTest : public testing::Test {
protected:
    void SetUp() override {
        LAB_REQUIRE_CHRONYD();
        exchange_drive::fresh_run();
    }
    // Some tests drive the engine in this process and leave its globals changed, so they are reset
    // after each test as well as before it.
    void TearDown() override { exchange_drive::fresh_run(); }
};

struct RunRow {
    const char *name;
    const char *address;
    std::vector<std::string> options;
    // Without -p the engine takes four samples, hence 4 in the rows that do not give a number.
    int requests;
    // At -d the "transmit to" lines are missing, so such a row expects none of them however many
    // requests go out.
    bool each_send_shown; // -dd
};

class ChronyRun : public ChronyTest, public testing::WithParamInterface<RunRow> {};

TEST_P(ChronyRun, SendsOneRequestPerSampleEachAsSoonAsTheReplyArrives) {
    const RunRow &row = GetParam();
    lab::ChronyPeer peer(peer_options(row.address));
    ASSERT_TRUE(peer.wait_ready());
    std::vector<std::string> args = {"quodlet", "-t", long_timeout};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.push_back(row.address);
    lab::ChildResult result = lab::run_engine(args, patient());

    ASSERT_EQ(0, result.status) << describe(result);
    std::string address = row.address;
    // The other two counts hold at both debug levels; this one depends on the row's flag.
    EXPECT_EQ(row.each_send_shown ? row.requests : 0,
              exchange_drive::count_lines(result.out, "transmit to " + address))
        << result.out;
    EXPECT_EQ(row.requests, exchange_drive::count_lines(result.out, "receive(" + address + ")"))
        << result.out;
    // For four samples that makes 4 receive lines and 5 transmit lines. The last transmit call
    // sends nothing: it finds the samples complete.
    EXPECT_EQ(row.requests + 1, exchange_drive::count_lines(result.out, "transmit(" + address + ")"))
        << "one more for the completion" << result.out;
    EXPECT_TRUE(each_reply_brings_the_next_transmit(result.out, address)) << result.out;
    // The colon tells these lines from "receive(address)". A signed run also prints "receive:
    // authentication passed", so this check fits unsigned runs only.
    EXPECT_EQ(std::string::npos, result.out.find("receive: ")) << "no reply was rejected\n" << result.out;
}

// GoogleTest builds test names from the row names, so they must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, ChronyRun,
                         testing::Values(RunRow{"IPv4", "127.0.0.2", {"-dd"}, 4, true},
                                         RunRow{"IPv6", "::1", {"-dd"}, 4, true},
                                         RunRow{"DebugLevelOne", "127.0.0.2", {"-d"}, 4, false},
                                         RunRow{"OneSample", "127.0.0.3", {"-dd", "-p", "1"}, 1, true},
                                         RunRow{"EightSamples", "127.0.0.3", {"-dd", "-p", "8"}, 8, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ChronyTest, SignedRequestsAreAnsweredWithRepliesThatPassAuthentication) {
    lab::ChronyOptions options = peer_options("127.0.0.2");
    options.key_line = key_line;
    lab::ChronyPeer peer(options);
    ASSERT_TRUE(peer.wait_ready());
    lab::TempFile key_file(our_key_line);
    lab::ChildResult result = lab::run_engine(
        {"quodlet", "-dd", "-t", long_timeout, "-a", "5", "-k", key_file.path(), "127.0.0.2"}, patient());

    ASSERT_EQ(0, result.status) << describe(result);
    // Four signed requests and four accepted replies: the default number of samples, each one
    // authenticated.
    EXPECT_EQ(4, exchange_drive::count_lines(result.out, "transmit auth to 127.0.0.2")) << result.out;
    EXPECT_EQ(4, exchange_drive::count_lines(result.out, "receive: authentication passed")) << result.out;
}

// The peer's own settings, seen through the records of a driven exchange.
TEST_F(ChronyTest, ShiftedPeerShowsItsShiftAsTheOffset) {
    LAB_REQUIRE_FAKETIME();
    lab::ChronyOptions options = peer_options("127.0.0.2");
    options.shift = 3; // whole seconds come through exactly
    lab::ChronyPeer peer(options);
    ASSERT_TRUE(peer.wait_ready());
    // Must be set before open_endpoint, which reads it to decide whether to bind port 123.
    unprivileged_port = 1;
    resolve_server("127.0.0.2");
    open_endpoint();
    ASSERT_TRUE(exchange_drive::run_exchange());
    for (int i = 0; i < 4; ++i) {
        // The peer's clock is ahead, so the offset is positive. The 0.05 s leaves room for the
        // error that the round trip adds.
        EXPECT_NEAR(3.0, fixed64_to_double(server_list->filter_offset[i]), 0.05) << "sample " << i;
        EXPECT_GT(server_list->filter_delay[i], 0);
    }
}

TEST_F(ChronyTest, UnsynchronisedPeerIsRecordedWithLeap3AndStratum16) {
    lab::ChronyOptions options = peer_options("127.0.0.2");
    // Stratum 0 here makes the lab's chronyd answer as a server without a time source.
    options.stratum = 0;
    lab::ChronyPeer peer(options);
    ASSERT_TRUE(peer.wait_ready());
    unprivileged_port = 1;
    resolve_server("127.0.0.2");
    open_endpoint();
    ASSERT_TRUE(exchange_drive::run_exchange());
    EXPECT_EQ(3, server_list->leap);
    // In an NTP packet stratum 0 means unspecified; the record holds 16 in its place.
    EXPECT_EQ(16, server_list->stratum);
    // The samples are still collected in full, so refusing such a server is left to the later
    // selection and not to the receive path.
    EXPECT_EQ(4, server_list->filter_count);
    EXPECT_GT(server_list->filter_delay[3], 0);
}

} // namespace
