// The quodlet command: the real program, its streams and exit statuses.
#include "engine/engine.h"
#include "tests/lab/child_run.h"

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
    auto result = lab::run_program(program, {program, "-p", "0", "-y", "-e", "1", "127.0.0.9"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, program + ": number of samples (0) is invalid\n" + program +
                              ": unknown option -y\n" + program + ": encryption delay 1 is unlikely\n" +
                              usage_for(program));
    EXPECT_EQ(result.out, "");
}

TEST(QuodletCommand, WithoutServersLogsWhyAndExitsWith1) {
    auto result = lab::run_program(program, {program, "-p", "8", "-r", "3600"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_match(result.err, log_line("no servers can be used, exiting"))) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(QuodletCommand, VerboseLogsTheBannerOnStandardOutput) {
    auto result = lab::run_program(program, {"quodlet", "-v"});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::regex_match(
        result.out, log_line(std::regex_replace(quodlet::version_banner, std::regex(R"([()])"), R"(\$&)"))))
        << result.out;
}

} // namespace
