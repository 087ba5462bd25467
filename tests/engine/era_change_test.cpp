// Whole runs across the dates where time values wrap: NTP's seconds word at
// 2036-02-07 06:28:16 UTC (era 0 ends), a signed 32-bit time_t at
// 2038-01-19 03:14:08 UTC. Our clock (the lab's fake behind the clock seam)
// and the responder's stand on either side of the date, and the run must
// report and make the true correction: the same on every processor, a 32-bit
// one with its 64-bit time_t included. Every answer lies after the run's
// floor (the build date), which lets them all through.
#include "engine/engine.h"
#include "tests/lab/child_run.h"
#include "tests/lab/launcher.h"
#include "tests/lab/ntp_responder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <string>
#include <sys/time.h>

namespace {

constexpr long long era_change = 2085978496; // 2036-02-07 06:28:16 UTC, seconds since 1970
constexpr long long time32_end = 2147483648; // 2038-01-19 03:14:08 UTC: 2^31
constexpr double offset_tolerance = 0.005;   // s on loopback, times lab::time_scale()

struct EraRow {
    const char *name;
    long long date;   // the date the row straddles
    double client;    // s from the date: our clock at the start
    double server;    // s from the date: the responder's clock at the start
    const char *verb; // "step" or "adjust"
};
void PrintTo(const EraRow &row, std::ostream *out) {
    *out << row.name;
}

// clang-format off
const EraRow era_rows[] = {
    {"stepped_forward_over_the_era_change", era_change, -1.5, +1.5, "step"},
    {"stepped_back_over_the_era_change", era_change, +1.5, -1.5, "step"},
    {"slewed_forward_over_the_era_change", era_change, -0.1, +0.1, "adjust"},
    {"slewed_back_over_the_era_change", era_change, +0.1, -0.1, "adjust"},
    {"stepped_forward_over_2038", time32_end, -1.5, +1.5, "step"},
    {"stepped_back_over_2038", time32_end, +1.5, -1.5, "step"},
    {"slewed_forward_over_2038", time32_end, -0.1, +0.1, "adjust"},
    {"stepped_after_both", time32_end, +100, +103, "step"},
};
// clang-format on

double real_now() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

std::string describe(const lab::ChildResult &result) {
    return "status " + std::to_string(result.status) + "\nout:\n" + result.out + "err:\n" + result.err;
}

class EraChange : public testing::TestWithParam<EraRow> {};

TEST_P(EraChange, ReportsAndMakesTheTrueCorrection) {
    const EraRow &row = GetParam();
    double expected = row.server - row.client;
    // Both clocks are the real one shifted, from one reading of it, so that
    // the time the child takes to start adds nothing between them.
    double now = real_now();
    lab::NtpResponder responder({}, {.shift = static_cast<double>(row.date) + row.server - now});
    ASSERT_TRUE(responder.ready());
    lab::ChildOptions options;
    options.clock.shift = static_cast<double>(row.date) + row.client - now;
    lab::ChildResult result = lab::run_engine({"quodlet", "-p", "2", "127.0.0.2"}, options);

    ASSERT_TRUE(result.exited) << describe(result);
    ASSERT_EQ(0, result.status) << describe(result);
    std::smatch match;
    static const std::regex line("(step|adjust) time server 127\\.0\\.0\\.2 offset (-?[0-9.]+) sec");
    std::string report = result.out + result.err;
    ASSERT_TRUE(std::regex_search(report, match, line)) << describe(result);
    EXPECT_EQ(row.verb, match[1].str());
    double reported = std::stod(match[2].str());
    double tolerance = offset_tolerance * lab::time_scale();
    EXPECT_NEAR(expected, reported, tolerance);

    // The correction itself: the kernel's status calls come after it.
    auto correction = std::find_if(result.clock_calls.rbegin(), result.clock_calls.rend(),
                                   [](const std::string &call) { return call.rfind("ntp_adjtime", 0) != 0; });
    ASSERT_NE(correction, result.clock_calls.rend());
    const std::string &last = *correction;
    long long seconds = 0;
    long usec = 0;
    if (std::string(row.verb) == "step") {
        // Set to the responder's time, in whole seconds since 1970 beyond 2^31.
        ASSERT_EQ(2, sscanf(last.c_str(), "settimeofday %lld %ld", &seconds, &usec)) << last;
        double set_to = static_cast<double>(seconds) + static_cast<double>(usec) / 1e6;
        double server_then = static_cast<double>(row.date) + row.server;
        EXPECT_GE(set_to, server_then - tolerance) << last;
        EXPECT_LE(set_to, server_then + 5) << last; // the run's own seconds since it started
    } else {
        ASSERT_EQ(2, sscanf(last.c_str(), "adjtime %lld %ld", &seconds, &usec)) << last;
        double delta = static_cast<double>(seconds) + static_cast<double>(usec) / 1e6;
        // The reported offset, and up to 1/16 s more in its direction (the
        // slew's overshoot).
        constexpr double overshoot = 0.0625;
        EXPECT_EQ(reported > 0, delta > 0) << last;
        // Both sides are whole microseconds, each rounded its own way.
        constexpr double rounding = 2e-6; // s
        EXPECT_GE(std::fabs(delta), std::fabs(reported) - rounding) << last;
        EXPECT_LE(std::fabs(delta), std::fabs(reported) + overshoot + rounding) << last;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EraChange, testing::ValuesIn(era_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
