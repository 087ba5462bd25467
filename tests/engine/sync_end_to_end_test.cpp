// Whole runs of the engine against real chronyd servers on the lab's loopback.
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// One chronyd per server, all answering before the run starts.
class Servers {
public:
    // With the default shift of 0 the server is meant to tell the lab machine's own time, so tests
    // that want an error pass one in seconds.
    void add(const std::string &address, int stratum, double shift = 0) {
        lab::ChronyOptions options;
        options.address = address;
        options.stratum = stratum;
        options.shift = shift;
        peers_.push_back(std::make_unique<lab::ChronyPeer>(options));
    }
    // Waits for the peers one after another and gives up at the first that fails. With no peer
    // added it returns true at once.
    bool ready() {
        for (auto &peer : peers_)
            if (!peer->wait_ready())
                return false;
        return true;
    }

private:
    std::vector<std::unique_ptr<lab::ChronyPeer>> peers_;
};

// The groups are method, server and offset, in the order notice_of reads them. \S+ takes IPv4 and
// IPv6 addresses alike, and the closing line end keeps a cut-off notice from matching.
const std::string notice_line = R"((step|adjust) time server (\S+) offset (-?\d+\.\d{6}) sec\n)";

// Without a notice the strings stay empty and the offset stays NAN. A NAN fails every EXPECT_NEAR,
// so a missing notice cannot pass as an offset of 0.
struct Notice {
    std::string method, server;
    double offset = NAN;
};

// The last step or slew notice of a run's standard output.
Notice notice_of(const std::string &out) {
    static const std::regex notice(notice_line);
    Notice found;
    // Each match overwrites the one before, which is how the last notice wins. The fields are
    // copied into strings, so the result stays valid after a temporary passed as out is gone.
    for (std::sregex_iterator it(out.begin(), out.end(), notice), end; it != end; ++it)
        found = {(*it)[1], (*it)[2], std::stod((*it)[3])};
    return found;
}

lab::ChildResult run_with_client_shift(const std::vector<std::string> &args, double shift) {
    lab::ChildOptions options;
    options.clock.shift = shift;
    return lab::run_engine(args, options);
}

struct ShiftCase {
    const char *name;
    double server_shift; // whole seconds: libfaketime shifts chronyd exactly only by those
    double client_shift; // the fake clock moves the engine's own time by any amount
    // The expected offset is server_shift minus client_shift: a client 0.25 s behind a true server
    // gives 0 - (-0.25) = 0.25, so a positive offset means the engine's clock is behind.
    double offset;
};

// The rows cover both signs on both sides of the 0.5 s limit between step and adjust: 3 and -2 are
// stepped, 0.25 and -0.3 are slewed.
const ShiftCase shift_cases[] = {
    {"server 3 s ahead", 3, 0, 3},
    {"server 2 s behind", -2, 0, -2},
    {"client 0.25 s behind", 0, -0.25, 0.25},
    {"client 0.3 s ahead", 0, 0.3, -0.3},
};

TEST(SyncEndToEnd, MeasuredOffsetIsTheShift) {
    LAB_REQUIRE_CHRONYD();
    LAB_REQUIRE_FAKETIME();
    for (const ShiftCase &row : shift_cases) {
        SCOPED_TRACE(row.name);
        Servers servers;
        servers.add("127.0.0.2", 1, row.server_shift);
        ASSERT_TRUE(servers.ready());
        lab::ChildResult result = run_with_client_shift({"quodlet", "-q", "127.0.0.2"}, row.client_shift);
        // A failed ASSERT leaves the whole test, so the later rows are not run; a failed EXPECT
        // below lets them go on.
        ASSERT_EQ(0, result.status) << result.err;
        Notice notice = notice_of(lab::strip_log_heads(result.out));
        EXPECT_EQ(std::fabs(row.offset) >= 0.5 ? "step" : "adjust", notice.method);
        EXPECT_NEAR(row.offset, notice.offset, lab::offset_tolerance(result.out)) << result.out;
        // With -q the engine measures and names the method it would use, but must not make a
        // single clock call.
        EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
    }
}

// With the stratum-1 server first in the list, its spread against the
// others weighs about 1.3 times the spread of any of them once two
// stratum-2 servers agree, so it is the outlier removed. With one stratum-2
// server left beside it, the first of two entries always survives, and the
// falseticker is chosen.
struct MajorityCase {
    const char *name;
    int agreeing;
    bool falseticker_chosen;
};

const MajorityCase majority_cases[] = {
    {"three stratum-2 servers outvote a stratum-1 falseticker", 3, false},
    {"two stratum-2 servers outvote a stratum-1 falseticker", 2, false},
    {"one stratum-2 server does not: the stratum-1 server stays first", 1, true},
};

TEST(SyncEndToEnd, AgreeingServersOutvoteAFalseticker) {
    LAB_REQUIRE_CHRONYD();
    LAB_REQUIRE_FAKETIME();
    for (const MajorityCase &row : majority_cases) {
        SCOPED_TRACE(row.name);
        Servers servers;
        // The falseticker is 5 s ahead and comes first both here and in the argument list; the
        // outcome for one agreeing server depends on that place.
        servers.add("127.0.0.2", 1, 5);
        std::vector<std::string> args = {"quodlet", "-q", "127.0.0.2"};
        for (int i = 0; i < row.agreeing; ++i) {
            std::string address = "127.0.0." + std::to_string(3 + i);
            servers.add(address, 2);
            args.push_back(address);
        }
        ASSERT_TRUE(servers.ready());
        lab::ChildResult result = lab::run_engine(args);
        ASSERT_EQ(0, result.status) << result.err;
        Notice notice = notice_of(lab::strip_log_heads(result.out));
        if (row.falseticker_chosen) {
            EXPECT_EQ("127.0.0.2", notice.server);
            EXPECT_NEAR(5, notice.offset, lab::offset_tolerance(result.out)) << result.out;
        } else {
            // Which of the agreeing servers wins is left open. An empty name from a missing notice
            // would pass this line, but its NAN offset fails the next.
            EXPECT_NE("127.0.0.2", notice.server);
            EXPECT_NEAR(0, notice.offset, lab::offset_tolerance(result.out)) << result.out;
        }
    }
}

TEST(SyncEndToEnd, QueryRunPrintsOneLinePerServerThenTheNotice) {
    LAB_REQUIRE_CHRONYD();
    Servers servers;
    servers.add("127.0.0.2", 1);
    servers.add("127.0.0.3", 2);
    servers.add("::1", 3);
    ASSERT_TRUE(servers.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "-q", "127.0.0.2", "127.0.0.3", "::1"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    // Strata 1, 2, 3: the list ends after the second stratum, and of the two
    // left the first, the stratum-1 server, is chosen.
    std::regex whole("server 127\\.0\\.0\\.2, stratum 1, offset -?0\\.000\\d{3}, delay \\d\\.\\d{5}\n"
                     "server 127\\.0\\.0\\.3, stratum 2, offset -?0\\.000\\d{3}, delay \\d\\.\\d{5}\n"
                     "server ::1, stratum 3, offset -?0\\.000\\d{3}, delay \\d\\.\\d{5}\n"
                     "adjust time server 127\\.0\\.0\\.2 offset -?0\\.000\\d{3} sec\n");
    std::string out = lab::strip_log_heads(result.out);
    // regex_match must consume the whole output, so an extra, missing or reordered line fails the
    // test.
    EXPECT_TRUE(std::regex_match(out, whole)) << out;
}

TEST(SyncEndToEnd, DebugRunPrintsTheWholeBlock) {
    LAB_REQUIRE_CHRONYD();
    Servers servers;
    servers.add("127.0.0.2", 1);
    ASSERT_TRUE(servers.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "-d", "127.0.0.2"});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
    // Day and hour may be padded with a blank instead of a zero, hence the blank in [ 1-3] and [
    // 12].
    const std::string stamp =
        R"([0-9a-f]{8}\.[0-9a-f]{8}  [A-Z][a-z]{2}, [A-Z][a-z]{2} [ 1-3]\d \d{4} [ 12]\d:\d\d:\d\d\.\d{3})";
    const std::string eight = R"( [-0-9. ]{8})";
    // Two lines of four columns make eight filter places, though this run fills four; the second
    // line is indented by eight blanks.
    const std::string row = "(" + eight + "){4}\n {8}(" + eight + "){4}\n";
    std::regex block("server 127\\.0\\.0\\.2, port 123\n"
                     "stratum 1, precision -\\d+, leap 00, trust 000\n"
                     "refid \\[[^\\]\n]{0,4}\\], delay \\d\\.\\d{5}, dispersion \\d\\.\\d{5}\n"
                     "transmitted 4, in filter 4\n"
                     "reference time:    " +
                     stamp +
                     "\n"
                     "originate timestamp: " +
                     stamp +
                     "\n"
                     "transmit timestamp:  " +
                     stamp +
                     "\n"
                     "filter delay: " +
                     row + "filter offset:" + row +
                     "delay \\d\\.\\d{5}, dispersion \\d\\.\\d{5}\n"
                     "offset -?0\\.000\\d{3}\n"
                     "\n");
    std::string out = lab::strip_log_heads(result.out);
    std::smatch found;
    // A search rather than a full match, because the notice is also in this output, outside the
    // block.
    EXPECT_TRUE(std::regex_search(out, found, block)) << out;
    EXPECT_EQ("adjust", notice_of(out).method);
}

TEST(SyncEndToEnd, RefusedStepWithTheRealClockFailsTheRun) {
    LAB_REQUIRE_CHRONYD();
    LAB_REQUIRE_FAKETIME();
    Servers servers;
    servers.add("127.0.0.2", 1, 3);
    ASSERT_TRUE(servers.ready());
    lab::ChildOptions options;
    options.fake_clock = false;
    lab::ChildResult result = lab::run_engine({"quodlet", "127.0.0.2"}, options);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("step-systime: Operation not permitted\n", lab::strip_log_heads(result.err));
    // What was refused follows, the server's offset being whatever chronyd's clock gave.
    EXPECT_TRUE(std::regex_match(lab::strip_log_heads(result.out),
                                 std::regex("clock not changed: (step|slew) of [-+][0-9]+\\.[0-9]{6} s "
                                            "from server 127\\.0\\.0\\.2 refused\n")))
        << result.out;
}

TEST(SyncEndToEnd, RunWithoutQueryStepsThroughTheSeam) {
    LAB_REQUIRE_CHRONYD();
    LAB_REQUIRE_FAKETIME();
    Servers servers;
    servers.add("127.0.0.2", 1, 3);
    ASSERT_TRUE(servers.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "127.0.0.2"});
    ASSERT_EQ(0, result.status) << result.err;
    // After the step, and only then, the kernel hears that the clock is synchronised.
    ASSERT_EQ(4u, result.clock_calls.size());
    EXPECT_EQ("adjtime 0 0", result.clock_calls[0]);
    EXPECT_EQ("ntp_adjtime read", result.clock_calls[2]);
    EXPECT_THAT(result.clock_calls[3], testing::StartsWith("ntp_adjtime 0x1c status 0x0 maxerror "));
    // The new time is the fake's time then plus 3 s; the fake runs on the
    // real clock, so compare with now, leaving a generous margin.
    long seconds = 0, usec = 0;
    // Both numbers must be read before they are used; sscanf returns how many it converted.
    ASSERT_EQ(2, sscanf(result.clock_calls[1].c_str(), "settimeofday %ld %ld", &seconds, &usec));
    struct timeval now {};
    gettimeofday(&now, nullptr);
    auto as_seconds = [](long whole, long micro) {
        return static_cast<double>(whole) + static_cast<double>(micro) / 1e6;
    };
    // The present time is read after the run has ended, so a run that finishes 0.2 s after its
    // step gives about 2.8 instead of 3.
    double ahead = as_seconds(seconds, usec) - as_seconds(now.tv_sec, now.tv_usec);
    EXPECT_NEAR(3, ahead, 1.0);
    EXPECT_EQ("step", notice_of(lab::strip_log_heads(result.out)).method);
}

TEST(SyncEndToEnd, SmallOffsetIsSlewedThroughTheSeam) {
    LAB_REQUIRE_CHRONYD();
    Servers servers;
    servers.add("127.0.0.2", 1);
    ASSERT_TRUE(servers.ready());
    lab::ChildResult result = run_with_client_shift({"quodlet", "127.0.0.2"}, -0.2);
    ASSERT_EQ(0, result.status) << result.err;
    // One call fewer than for a step: the slew is a single adjtime, with no adjtime 0 0 before it.
    ASSERT_EQ(3u, result.clock_calls.size());
    EXPECT_EQ("ntp_adjtime read", result.clock_calls[1]);
    EXPECT_THAT(result.clock_calls[2], testing::StartsWith("ntp_adjtime 0x1c status 0x0 maxerror "));
    long seconds = -1, usec = 0;
    ASSERT_EQ(2, sscanf(result.clock_calls[0].c_str(), "adjtime %ld %ld", &seconds, &usec));
    EXPECT_EQ(0, seconds);
    // A client 0.2 s behind gives 200000 microseconds, plus 62500 for the overshoot: 262500 in
    // all, within 1000. That is under a second, so the seconds part is 0.
    EXPECT_NEAR(200000 + 62500, usec, 1000); // the offset and the 1/16 s overshoot
}

} // namespace
