// The program's floor against real chronyd servers: a server whose answer
// lies before it is dropped, however the run was asked for, and a server
// after the NTP era change (2036) is taken for the year it means.
#include "support/floor.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string server = "127.0.0.2";
constexpr double five_years = 5 * 365.25 * 86400; // seconds
constexpr long june_2037 = 2127427200;            // 2037-06-01 00:00:00 UTC, after the era change

std::string floor_day() {
    return quodlet::day_text(quodlet::run_floor());
}

lab::ChronyPeer *started(lab::ChronyOptions options, double shift) {
    options.address = server;
    options.shift = shift;
    return new lab::ChronyPeer(options);
}

TEST(Floor, AServerYearsBehindIsDroppedAndTheRunFails) {
    LAB_REQUIRE_CHRONYD();
    LAB_REQUIRE_FAKETIME();
    std::unique_ptr<lab::ChronyPeer> peer(started({}, -five_years));
    ASSERT_TRUE(peer->wait_ready());
    const std::string failure = "no server answers after this program's floor " + floor_day() +
                                "\nno server suitable for synchronization found\n";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string out; // the start of standard output
    };
    const Row rows[] = {
        {"a run that sets the clock", {"quodlet", server}, ""},
        {"a query run still reports the server",
         {"quodlet", "-q", server},
         "server 127.0.0.2, stratum 1, offset -15778"},
        {"a debug run says why", {"quodlet", "-d", server}, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab::ChildResult result = lab::run_engine(row.args);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(1, result.status);
        // Under -d the resolver's line comes first.
        std::string err = lab::strip_log_heads(result.err);
        EXPECT_EQ(failure, err.substr(err.size() > failure.size() ? err.size() - failure.size() : 0)) << err;
        EXPECT_EQ(err.find("no server answers"), err.rfind("no server answers")) << "logged once";
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_EQ(0u, out.find(row.out)) << out;
        EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
    }
    lab::ChildResult debug = lab::run_engine({"quodlet", "-d", server});
    EXPECT_NE(std::string::npos,
              debug.out.find("127.0.0.2: Server dropped: before this program's floor " + floor_day() + "\n"))
        << debug.out;
}

// The answer is the clock reading and the offset in 64-bit Unix seconds, so
// a server in 2037, past 2^31 seconds and the NTP seconds' wrap, is
// accepted and the clock stepped to its year.
TEST(Floor, AServerAfterTheEraChangeIsAccepted) {
    LAB_REQUIRE_CHRONYD();
    LAB_REQUIRE_FAKETIME();
    ASSERT_LT(quodlet::run_floor(), june_2037);
    double shift = static_cast<double>(june_2037 - time(nullptr));
    std::unique_ptr<lab::ChronyPeer> peer(started({}, shift));
    ASSERT_TRUE(peer->wait_ready());

    lab::ChildResult query = lab::run_engine({"quodlet", "-q", server});
    ASSERT_EQ(0, query.status) << query.err;
    static const std::regex notice(R"(step time server 127\.0\.0\.2 offset (\d+\.\d{6}) sec\n)");
    std::smatch found;
    std::string out = lab::strip_log_heads(query.out);
    ASSERT_TRUE(std::regex_search(out, found, notice)) << out;
    EXPECT_NEAR(shift, std::stod(found[1]), 0.05);

    lab::ChildResult run = lab::run_engine({"quodlet", server});
    ASSERT_EQ(0, run.status) << run.err;
    ASSERT_EQ(2u, run.clock_calls.size()) << testing::PrintToString(run.clock_calls);
    long long seconds = 0;
    long usec = 0;
    ASSERT_EQ(2, sscanf(run.clock_calls[1].c_str(), "settimeofday %lld %ld", &seconds, &usec));
    EXPECT_NEAR(static_cast<double>(june_2037), static_cast<double>(seconds), 5);
}

} // namespace
