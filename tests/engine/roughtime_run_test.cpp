// Whole runs at a lost clock (1970, through the clock seam) with three of
// the lab's Roughtime servers at the true time: certificates of chronyd's
// NTS are then judged with both their dates across the time the servers
// agreed on, without the wrong-clock mode, and plain answers outside that
// time are dropped. Without agreement the run keeps the wrong-clock rules.
#include "roughtime/rt_report.h"
#include "support/floor.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/roughtime_server.h"
#include "tests/lab/state_folder.h"
#include "tests/lab/temp_file.h"
#include "tests/lab/test_ca.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string nts_server = "127.0.0.2";
constexpr double day = 86400;
// The lab's true time, which chronyd and the Roughtime servers keep: a day
// after the real clock, so that a certificate's dates can lie between this
// build's date and the true time however recent the build is.
constexpr double true_time_ahead = day;
// The date in this text depends on the start that run_at_1970 sets; another start day there makes
// the checks for this line fail, and the checks for its absence pass without proving anything.
const char wrong_clock_line[] = "NTS: the clock reads 1970-01-02, before this program's build date";
const char fallback_line[] = "no two Roughtime servers agree: the time is judged by the wrong-clock rules";

// Formats in UTC whatever the time zone of the machine, in the form used for certificate dates: 0
// gives "1970-01-01 00:00:00". That is 19 characters for a four-digit year, well within the
// buffer.
std::string utc_text(time_t seconds) {
    struct tm broken {};
    gmtime_r(&seconds, &broken);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &broken);
    return text;
}

// Counts matches that do not overlap, as the search goes on behind the end of the last one. The
// part must not be empty: the position would then never advance and the loop would not end.
size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

bool holds(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The authority is valid from 60 days before the build to 60 days after now, wider on both sides
// than the certificates issued below, which reach 30 days. The dates under test are therefore the
// server certificate's, not the authority's.
lab::CertificateOptions authority_validity() {
    lab::CertificateOptions validity;
    time_t build = static_cast<time_t>(quodlet::build_floor_seconds);
    validity.not_before = utc_text(build - time_t{60} * 86400);
    validity.not_after = utc_text(time(nullptr) + time_t{60} * 86400);
    return validity;
}

// Certificates around this build's date, from an authority older than it
// (as real ones are): one issued after the build date and valid at the true
// time, one that expired after the build date but before the true time.
struct DatedCertificates {
    lab::TestCa authority{"Zorvel lab older authority", authority_validity()};
    lab::IssuedCertificate issued_after_build, expired_after_build;
    // Stays false until both certificates are issued; SetUp checks it, so no test body runs with
    // half a set.
    bool ok = false;
    DatedCertificates() {
        time_t build = static_cast<time_t>(quodlet::build_floor_seconds);
        time_t now = time(nullptr);
        lab::CertificateOptions after;
        // One second past the build date is enough to make the certificate not yet valid at the
        // floor, while the true time, a day after now, lies inside its dates with 29 days to
        // spare.
        after.not_before = utc_text(build + 1);
        after.not_after = utc_text(now + time_t{30} * 86400);
        lab::CertificateOptions expired;
        expired.not_before = utc_text(build - time_t{30} * 86400);
        // The end must fall between the build date and the true time. Even for a build made
        // moments ago, two seconds after it is long past at a true time one day ahead of the real
        // clock.
        expired.not_after = utc_text(build + 2);
        ok = authority.ok() && authority.issue(after, &issued_after_build) &&
             authority.issue(expired, &expired_after_build);
    }
};

class RoughtimeRun : public lab::NtsLabTest {
protected:
    // This hides the base class's static function of the same name, so that one has to be called
    // here. Without its certificates, dated stays null and the assertion in SetUp fails.
    static void SetUpTestSuite() {
        lab::NtsLabTest::SetUpTestSuite();
        if (certificates != nullptr)
            dated = new DatedCertificates;
    }
    static void TearDownTestSuite() {
        delete dated;
        // Cleared so that the suite, if repeated in the same process, does not start with a
        // dangling pointer.
        dated = nullptr;
        lab::NtsLabTest::TearDownTestSuite();
    }
    void SetUp() override {
        lab::NtsLabTest::SetUp();
        ASSERT_TRUE(dated != nullptr && dated->ok);
        // Set after the base SetUp and with overwriting on, so that the authority of the dated
        // certificates is the one named, whatever value was there before.
        setenv("SSL_CERT_FILE", dated->authority.ca_file().c_str(), 1);
    }
    void TearDown() override {
        // The environment belongs to the whole process: a list left behind would reach the next
        // test, and WithoutAListTheWrongClockModeStays relies on there being none.
        unsetenv("QUODLET_ROUGHTIME");
        lab::NtsLabTest::TearDown();
    }

    // Three servers of distinct keys, their list named in QUODLET_ROUGHTIME.
    void start_roughtime(std::initializer_list<double> shifts) {
        std::string text = "{\"servers\": [";
        int i = 0;
        for (double shift : shifts) {
            lab::RoughtimeServerOptions options;
            options.address = "127.0.0." + std::to_string(30 + i);
            options.seed = static_cast<uint8_t>(50 + i);
            // Shifts are given relative to the true time, not to the real clock: 0 becomes 86400
            // seconds ahead, and -day becomes 0, a server that keeps the real clock.
            options.shift = true_time_ahead + shift;
            roughtime.push_back(std::make_unique<lab::RoughtimeServer>(options));
            text += (i > 0 ? ", " : "") + roughtime.back()->list_entry("lab-" + std::to_string(i + 1));
            ++i;
        }
        // Held in the fixture, like the servers, because the engine reads the list by its path
        // long after this function has returned.
        list = std::make_unique<lab::TempFile>(text + "]}");
        setenv("QUODLET_ROUGHTIME", list->path().c_str(), 1);
    }

    // chronyd serving NTS at the true time.
    static std::unique_ptr<lab::ChronyPeer> start_nts_chronyd(const lab::IssuedCertificate &certificate) {
        lab::ChronyOptions options;
        options.address = nts_server;
        options.nts_cert = certificate.cert;
        options.nts_key = certificate.key;
        options.shift = true_time_ahead;
        auto peer = std::make_unique<lab::ChronyPeer>(options);
        // An ASSERT cannot be used in a function that returns a value, so a chronyd that is not
        // ready is recorded as a failure and the test still goes on.
        EXPECT_TRUE(peer->wait_ready());
        return peer;
    }

    static lab::ChildResult run_at_1970(const std::vector<std::string> &args) {
        lab::ChildOptions options;
        options.clock.fixed_start = true;
        // The start is 86400 + 43200 = 129600 seconds, noon, which leaves twelve hours before the
        // date in wrong_clock_line would change.
        options.clock.start_sec = 86400 + 12 * 3600; // 1970-01-02 12:00 UTC
        return lab::run_engine(args, options);
    }

    // One set serves the whole suite, whereas the servers and the list below are made anew with
    // the fixture of each test.
    static DatedCertificates *dated;
    std::vector<std::unique_ptr<lab::RoughtimeServer>> roughtime;
    std::unique_ptr<lab::TempFile> list;
};

DatedCertificates *RoughtimeRun::dated = nullptr;

TEST_F(RoughtimeRun, CertificateIssuedAfterTheBuildDateIsCheckedWithItsDates) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_nts_chronyd(dated->issued_after_build);
    start_roughtime({0, 0, 0});
    lab::ChildResult run = run_at_1970({"quodlet", "-d", "nts://" + nts_server});
    std::string out = lab::strip_log_heads(run.out);
    EXPECT_EQ(run.status, 0) << out << run.err;
    EXPECT_FALSE(holds(out, wrong_clock_line)) << out;
    EXPECT_TRUE(holds(out, "Roughtime: 3 servers agree, the time is ")) << out;
    EXPECT_TRUE(holds(out, "Roughtime server lab-1: midpoint ")) << out;
    EXPECT_TRUE(holds(out, "receive: NTS authentication passed")) << out;
}

TEST_F(RoughtimeRun, OneOfThreeADayOffIsOutvotedAndTheCorrectionMade) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_nts_chronyd(dated->issued_after_build);
    // The first server keeps the real clock, a day behind the other two, which still form an
    // agreeing pair.
    start_roughtime({-day, 0, 0});
    lab::ChildResult run = run_at_1970({"quodlet", "-d", "nts://" + nts_server});
    std::string out = lab::strip_log_heads(run.out);
    EXPECT_EQ(run.status, 0) << out << run.err;
    EXPECT_TRUE(holds(out, "Roughtime: 2 servers agree, the time is ")) << out;
    EXPECT_FALSE(holds(out, wrong_clock_line)) << out;
    EXPECT_TRUE(holds(out, "time server 127.0.0.2 offset")) << out;
}

TEST_F(RoughtimeRun, WithoutAListTheWrongClockModeStays) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_nts_chronyd(dated->issued_after_build);
    lab::ChildResult run = run_at_1970({"quodlet", "-d", "nts://" + nts_server});
    std::string out = lab::strip_log_heads(run.out);
    EXPECT_EQ(run.status, 0) << out << run.err;
    EXPECT_TRUE(holds(out, wrong_clock_line)) << out;
    EXPECT_FALSE(holds(out, "Roughtime")) << out;
}

TEST_F(RoughtimeRun, CertificateExpiredBeforeTheTrueTimeIsAcceptedTodayAndRefusedWithRoughtime) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_nts_chronyd(dated->expired_after_build);
    // This run has to come before start_roughtime, which sets the variable that turns Roughtime
    // on. The same chronyd and certificate serve both runs, so the list alone makes the
    // difference.
    lab::ChildResult today = run_at_1970({"quodlet", "-d", "nts://" + nts_server});
    std::string today_out = lab::strip_log_heads(today.out);
    EXPECT_EQ(today.status, 0) << today_out << today.err;
    EXPECT_TRUE(holds(today_out, wrong_clock_line)) << today_out;

    start_roughtime({0, 0, 0});
    lab::ChildResult run = run_at_1970({"quodlet", "-d", "nts://" + nts_server});
    std::string out = lab::strip_log_heads(run.out) + run.err;
    EXPECT_NE(run.status, 0) << out;
    EXPECT_TRUE(holds(out, "NTS key exchange with 127.0.0.2 port 4460 failed: certificate expired")) << out;
    EXPECT_FALSE(holds(out, wrong_clock_line)) << out;
}

TEST_F(RoughtimeRun, TwoOfThreeOffFallBackToTheWrongClockRules) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_nts_chronyd(dated->issued_after_build);
    // Against the real clock the servers stand at -1, 0 and +1 day. The closest two are a day
    // apart, so no pair can agree.
    start_roughtime({-2 * day, -day, 0});
    lab::ChildResult run = run_at_1970({"quodlet", "-d", "nts://" + nts_server});
    std::string out = lab::strip_log_heads(run.out) + run.err;
    EXPECT_EQ(run.status, 0) << out;
    EXPECT_TRUE(holds(out, fallback_line)) << out;
    EXPECT_TRUE(holds(out, wrong_clock_line)) << out;
}

TEST_F(RoughtimeRun, ServerAskedFirstLyingAheadLeavesAReportAndTheWrongClockRules) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_nts_chronyd(dated->issued_after_build);
    // The sign matters: the first answer lies a day later than answers fetched after it, an order
    // that honest clocks cannot produce. With -day in the outvoting test the answers come in a
    // possible order, and the other two win.
    start_roughtime({day, 0, 0});
    lab::StateFolder folder("roughtime-run");
    ASSERT_TRUE(folder.ok());
    lab::ChildResult run = run_at_1970({"quodlet", "-d", "nts://" + nts_server});
    std::string out = lab::strip_log_heads(run.out) + run.err;
    EXPECT_EQ(run.status, 0) << out;
    // Two later servers disagree with the first, yet the message must appear once, not once per
    // server.
    EXPECT_EQ(count_of(out, "Roughtime servers contradict each other\n"), 1u) << out;
    EXPECT_TRUE(holds(out, fallback_line)) << out;
    EXPECT_TRUE(holds(out, wrong_clock_line)) << out;
    // A file that does not exist reads as empty text here, so a missing report shows up in the
    // check of its contents.
    std::ifstream in(folder.path() + "/roughtime-malfeasance-1.json");
    std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string why;
    EXPECT_TRUE(quodlet::rt_report_proves_contradiction(report, &why)) << why << report;
}

TEST_F(RoughtimeRun, PlainAnswerADayOffIsDroppedAtScreening) {
    LAB_REQUIRE_CHRONYD();
    lab::ChronyOptions true_time, day_off;
    true_time.address = "127.0.0.4";
    day_off.address = "127.0.0.5";
    true_time.shift = true_time_ahead;
    // Two days ahead of the real clock, hence one day past the time the Roughtime servers agree
    // on.
    day_off.shift = true_time_ahead + day;
    lab::ChronyPeer honest(true_time), liar(day_off);
    ASSERT_TRUE(honest.wait_ready());
    ASSERT_TRUE(liar.wait_ready());
    start_roughtime({0, 0, 0});
    // The wrong server is named first, so choosing the other cannot come from the order of the
    // arguments.
    lab::ChildResult run = run_at_1970({"quodlet", "-d", "127.0.0.5", "127.0.0.4"});
    std::string out = lab::strip_log_heads(run.out);
    EXPECT_EQ(run.status, 0) << out << run.err;
    EXPECT_TRUE(holds(out, "127.0.0.5: Server dropped: outside the time Roughtime servers agreed on\n"))
        << out;
    EXPECT_FALSE(holds(out, "127.0.0.4: Server dropped")) << out;
    EXPECT_TRUE(holds(out, "time server 127.0.0.4 offset")) << out;
}

// A clock two years ahead is after the floor, so no Roughtime is asked at
// first; the certificate refused on its dates alone brings it, and the key
// exchange is made once more at the time the servers agreed on.
TEST_F(RoughtimeRun, CertificateRefusedOnlyOnItsDatesAsksRoughtimeOnceMore) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_nts_chronyd(dated->issued_after_build);
    lab::ChildOptions ahead;
    // 730 days ahead is far beyond the certificate's end, 30 days after now, so the first key
    // exchange finds it expired.
    ahead.clock.shift = 2 * 365 * day;
    lab::ChildResult today = lab::run_engine({"quodlet", "-d", "nts://" + nts_server}, ahead);
    EXPECT_NE(today.status, 0);
    EXPECT_TRUE(holds(today.err, "NTS key exchange with 127.0.0.2 port 4460 failed: certificate expired"))
        << today.err;

    start_roughtime({0, 0, 0});
    lab::ChildResult run = lab::run_engine({"quodlet", "-d", "nts://" + nts_server}, ahead);
    std::string out = lab::strip_log_heads(run.out);
    EXPECT_EQ(run.status, 0) << out << run.err;
    EXPECT_TRUE(holds(out,
                      "NTS key exchange with 127.0.0.2 port 4460 once more, at the time Roughtime servers "
                      "agreed on\n"))
        << out;
    EXPECT_TRUE(holds(out, "Roughtime: 3 servers agree, the time is ")) << out;
    EXPECT_TRUE(holds(out, "receive: NTS authentication passed")) << out;
    // The servers were started after the first run, so the count covers the second alone: one
    // request to each, with no repeat for the renewed key exchange.
    for (const auto &server : roughtime)
        EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(RoughtimeRun, ClockAfterTheFloorSendsNoRoughtimeRequest) {
    LAB_REQUIRE_CHRONYD();
    lab::ChronyOptions true_time;
    true_time.address = "127.0.0.4";
    lab::ChronyPeer honest(true_time);
    ASSERT_TRUE(honest.wait_ready());
    // The list is set and the servers are running, so counts of zero show that the engine chose
    // not to ask, not that it had no one to ask.
    start_roughtime({0, 0, 0});
    lab::ChildResult run = lab::run_engine({"quodlet", "-d", "127.0.0.4"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const auto &server : roughtime)
        EXPECT_EQ(server->request_count(), 0u);
}

} // namespace
