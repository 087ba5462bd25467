// The quodlet command: the real program, its streams and exit statuses.
#include "engine/engine.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>

namespace {

using testing::HasSubstr;

const std::string program = QUODLET_BINARY;

std::string usage_for(const std::string &name) {
    return "usage: " + name +
           " [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] [-o version#] [-r rate] [-t timeo] "
           "server ...\n";
}

// " 7 Mar 14:03:09 quodlet[212]: " and the message, one whole line.
std::regex log_line(const std::string &message) {
    return std::regex(R"([ 1-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                      R"([0-2][0-9]:[0-5][0-9]:[0-6][0-9] quodlet\[[1-9][0-9]*\]: )" +
                      message + "\n");
}

// Option messages and the usage text name the program as it was called;
// log lines show only the last part of that name.
TEST(QuodletCommand, OptionErrorsNameTheProgramAsCalledAndExitWith2) {
    auto result = lab::run_built_program(program, {program, "-p", "0", "-y", "-e", "1", "127.0.0.9"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, program + ": number of samples (0) is invalid\n" + program +
                              ": unknown option -y\n" + program + ": encryption delay 1 is unlikely\n" +
                              usage_for(program));
    EXPECT_EQ(result.out, "");
}

TEST(QuodletCommand, MalformedNtsServerIsAnOptionErrorBeforeAnyLookup) {
    auto result = lab::run_built_program(program, {program, "nts://host:0"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, program + ": bad NTS server nts://host:0: port 0\n" + usage_for(program));
    EXPECT_EQ(result.out, "");
}

TEST(QuodletCommand, WithoutServersLogsWhyAndExitsWith1) {
    auto result = lab::run_built_program(program, {program, "-p", "8", "-r", "3600"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_match(result.err, log_line("no servers can be used, exiting"))) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(QuodletCommand, VerboseLogsTheBannerOnStandardOutput) {
    auto result = lab::run_built_program(program, {"quodlet", "-v"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_match(
        result.out, log_line(std::regex_replace(quodlet::version_banner, std::regex(R"([()])"), R"(\$&)"))))
        << result.out;
}

// Nobody answers on 127.0.0.9: the command still ends, and says why.
TEST(QuodletCommand, SilentServerExitsWith1) {
    auto result =
        lab::run_built_program(program, {"quodlet", "-q", "-p", "1", "-t", "0.2", "127.0.0.9"}, {}, 30);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_match(result.err, log_line("no server suitable for synchronization found")))
        << result.err;
    EXPECT_THAT(lab::strip_log_heads(result.out), HasSubstr("server 127.0.0.9, stratum 0, offset "));
}

class QuodletWithPeer : public testing::Test {
protected:
    void SetUp() override { LAB_REQUIRE_CHRONYD(); }
};

// A query run reports the server, names the correction it would make and
// succeeds without touching the clock.
TEST_F(QuodletWithPeer, QueryRunReportsAndExitsWith0) {
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    auto result = lab::run_built_program(program, {"quodlet", "-q", "-p", "2", peer.address()}, {}, 30);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_THAT(out, testing::StartsWith("server 127.0.0.2, stratum 1, offset "));
    EXPECT_THAT(out, HasSubstr("\nadjust time server 127.0.0.2 offset "));
}

// The real clock calls fail in the lab (no privilege over the machine's
// clock): the run logs the refusal and does not claim success. The step is
// forced, because a slew of an offset below a microsecond is no call at all.
TEST_F(QuodletWithPeer, RefusedClockChangeIsLoggedAndExitsWith1) {
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    auto result = lab::run_built_program(program, {"quodlet", "-b", "-p", "1", peer.address()}, {}, 30);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_match(result.err, log_line("step-systime: Operation not permitted")))
        << result.err;
    EXPECT_TRUE(std::regex_match(result.out,
                                 log_line("clock not changed: step of [-+][0-9]+\\.[0-9]{6} s from server " +
                                          peer.address() + " refused")))
        << result.out;
}

} // namespace
