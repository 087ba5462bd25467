// The bounded retry at boot (QUODLET_BOOT_RETRY): runs that heard nothing
// are tried again, each attempt but the last saying why in one line; runs
// that heard anything, a refusal too, never. The failure line is the last
// attempt's alone.
#include "engine/engine.h"
#include "tests/engine/exchange_drive.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/ntp_responder.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/silent_listener.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace {

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The variable set for the runs of one test only.
class BootRetry : public testing::Test {
protected:
    void TearDown() override { unsetenv("QUODLET_BOOT_RETRY"); }
    static lab::ChildResult run(const char *retry, const std::vector<std::string> &args,
                                const lab::FakeClockOptions &clock = {}) {
        if (retry != nullptr)
            setenv("QUODLET_BOOT_RETRY", retry, 1);
        else
            unsetenv("QUODLET_BOOT_RETRY");
        lab::ChildOptions options;
        options.clock = clock;
        return lab::run_engine(args, options);
    }
};

struct SilentRow {
    const char *name;
    const char *retry;
    int attempts;
    std::string notice; // the line of the variable's value, if any
};

// Nobody on 127.0.0.9: one attempt, then a second after 1 s while the 3 s
// allow it; the third would start after 3 s. A value that is no number of
// seconds is said once and changes nothing.
TEST_F(BootRetry, RunThatHeardNothingIsTriedAgainWithinTheTime) {
    const SilentRow rows[] = {
        {"without the variable", nullptr, 1, ""},
        {"3 s", "3", 2, ""},
        {"0 s", "0", 1, ""},
        {"no number", "soon", 1,
         "QUODLET_BOOT_RETRY=soon is not a number of seconds from 0 to 120: no retry\n"},
    };
    for (const SilentRow &row : rows) {
        SCOPED_TRACE(row.name);
        lab::ChildResult result = run(row.retry, {"quodlet", "-q", "-p", "1", "-t", "0.2", "127.0.0.9"});
        EXPECT_EQ(1, result.status);
        std::string err = lab::strip_log_heads(result.err);
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_EQ(1u, count_of(err, "no server suitable for synchronization found\n")) << err;
        EXPECT_EQ(static_cast<size_t>(row.attempts - 1),
                  count_of(out, "no server answered: attempt 2 in 1 s\n"))
            << out;
        EXPECT_EQ(0u, count_of(out, "attempt 3")) << out;
        if (!row.notice.empty()) {
            EXPECT_EQ(1u, count_of(out, row.notice)) << out;
        }
    }
}

// A name that the resolver learns only after the first attempt (the hosts
// file is written half a second into the run): the second attempt finds it.
TEST_F(BootRetry, NameThatResolvesLateIsFoundOnTheNextAttempt) {
    LAB_REQUIRE_CHRONYD();
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    setenv("QUODLET_BOOT_RETRY", "10", 1);
    lab::ChildResult result = lab::run_in_child([] {
        if (!exchange_drive::use_hosts_file("127.0.0.1 localhost\n"))
            return 99;
        pid_t writer = fork();
        if (writer == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            usleep(500000);
            FILE *hosts = fopen("/etc/hosts", "w");
            if (hosts != nullptr) {
                fputs("127.0.0.1 localhost\n127.0.0.2 late.lab\n", hosts);
                fclose(hosts);
            }
            _exit(0);
        }
        char *argv[] = {const_cast<char *>("quodlet"), const_cast<char *>("-q"),
                        const_cast<char *>("late.lab"), nullptr};
        return quodlet::engine_main(3, argv);
    });
    ASSERT_NE(99, result.status) << "the hosts file could not be replaced";
    EXPECT_EQ(0, result.status) << result.err;
    std::string err = lab::strip_log_heads(result.err);
    EXPECT_EQ(1u, count_of(err, "can't find host late.lab\n")) << err;
    EXPECT_EQ(0u, count_of(err, "no servers can be used, exiting\n")) << err;
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_EQ(1u, count_of(out, "no server name resolved: attempt 2 in 1 s\n")) << out;
    EXPECT_NE(std::string::npos, out.find("time server 127.0.0.2 offset")) << out;
}

// Any answer ends the run as always: one the selection refuses
// (an unsynchronised server) and a step that the system refuses.
TEST_F(BootRetry, RunThatHeardAnAnswerIsNeverRepeated) {
    LAB_REQUIRE_CHRONYD();
    lab::ChronyOptions unsynchronised;
    unsynchronised.address = "127.0.0.3";
    unsynchronised.stratum = 0;
    lab::ChronyPeer unsynchronised_peer(unsynchronised);
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    ASSERT_TRUE(unsynchronised_peer.wait_ready());

    lab::ChildResult unsuitable = run("30", {"quodlet", "-q", "-p", "1", "127.0.0.3"});
    EXPECT_EQ(1, unsuitable.status);
    EXPECT_EQ(1u, count_of(unsuitable.err, "no server suitable for synchronization found\n"))
        << unsuitable.err;
    EXPECT_EQ(0u, count_of(unsuitable.out, "attempt 2")) << unsuitable.out;

    lab::FakeClockOptions refusing;
    refusing.set_time_errno = EPERM;
    refusing.set_seconds_errno = EPERM;
    lab::ChildResult refused = run("30", {"quodlet", "-b", "-p", "1", "127.0.0.2"}, refusing);
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("step-systime: Operation not permitted\n", lab::strip_log_heads(refused.err));
    EXPECT_EQ(0u, count_of(refused.out, "attempt 2")) << refused.out;

    // A server not yet synchronised answers stratum 16: refused, but heard.
    lab::ResponderOptions far;
    far.address = "127.0.0.4";
    lab::NtpResponder unsynchronised_responder({{.reply = lab::Reply::high_stratum}}, far);
    ASSERT_TRUE(unsynchronised_responder.ready());
    lab::ChildResult stratum16 = run("30", {"quodlet", "-q", "-p", "1", "127.0.0.4"});
    EXPECT_EQ(1, stratum16.status);
    EXPECT_EQ(1u, count_of(stratum16.err, "no server suitable for synchronization found\n")) << stratum16.err;
    EXPECT_EQ(0u, count_of(stratum16.out, "attempt 2")) << stratum16.out;
}

// ---- What counts as an answer, against chronyd, with 30 s to retry ----

enum class Peer {
    nothing,             // no server at all
    chronyd_expired,     // chronyd serving NTS under a certificate that ended in 2021
    chronyd_without_nts, // chronyd serving plain NTP only: the key exchange is refused
    silent_key_exchange, // a listener that takes the connection and never speaks
};

struct RetryRow {
    const char *name;
    Peer peer;
    std::string server;      // the run's one server
    int attempts;            // within 30 s
    const char *reason;      // of the lines before the waits, or "" for none
    const char *failure;     // the pinned line of the last attempt
    const char *per_attempt; // a line each attempt logs, or ""
};
void PrintTo(const RetryRow &row, std::ostream *out) {
    *out << row.name;
}

// Attempts that hear nothing take well under a second here, and the waits
// 1, 2, 4 and 8 s put the fifth at about 15 to 20 s; a sixth would start
// after 16 s more, past the 30.
const RetryRow retry_rows[] = {
    {"expired_certificate", Peer::chronyd_expired, "nts://127.0.0.2", 1, "",
     "no servers can be used, exiting\n",
     "NTS key exchange with 127.0.0.2 port 4460 failed: certificate expired"},
    {"refused_connection", Peer::chronyd_without_nts, "nts://127.0.0.2", 1, "",
     "no servers can be used, exiting\n",
     "NTS key exchange with 127.0.0.2 port 4460 failed: can't connect to 127.0.0.2: Connection refused\n"},
    {"silent_ntp_server", Peer::nothing, "127.0.0.9", 5, "no server answered",
     "no server suitable for synchronization found\n", ""},
    {"silent_key_exchange", Peer::silent_key_exchange, "nts://127.0.0.3", 5, "no server answered",
     "no servers can be used, exiting\n",
     "NTS key exchange with 127.0.0.3 port 4460 failed: no answer within 1000 ms (TLS handshake)\n"},
    {"unresolvable_name", Peer::nothing, "no-such-host.invalid", 5, "no server name resolved",
     "no servers can be used, exiting\n", "can't find host no-such-host.invalid\n"},
};

class BootRetryRows : public lab::NtsLabTest, public testing::WithParamInterface<RetryRow> {
protected:
    void TearDown() override {
        unsetenv("QUODLET_BOOT_RETRY");
        lab::NtsLabTest::TearDown();
    }
};

TEST_P(BootRetryRows, OnlyARunThatHeardNothingIsTriedAgainWithItsReason) {
    const RetryRow &row = GetParam();
    std::unique_ptr<lab::ChronyPeer> chronyd;
    std::unique_ptr<lab::SilentListener> listener;
    if (row.peer == Peer::chronyd_expired || row.peer == Peer::chronyd_without_nts) {
        LAB_REQUIRE_CHRONYD();
        if (row.peer == Peer::chronyd_expired) {
            chronyd = start_chronyd(certificates->expired);
        } else {
            chronyd = std::make_unique<lab::ChronyPeer>();
            ASSERT_TRUE(chronyd->wait_ready());
        }
    } else if (row.peer == Peer::silent_key_exchange) {
        listener = std::make_unique<lab::SilentListener>(std::vector<std::string>{"127.0.0.3"}, 4460);
        ASSERT_TRUE(listener->ready());
    }
    setenv("QUODLET_BOOT_RETRY", "30", 1);
    lab::ChildResult result = lab::run_engine({"quodlet", "-q", "-p", "1", "-t", "0.2", row.server});
    EXPECT_EQ(1, result.status);
    std::string err = lab::strip_log_heads(result.err);
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_EQ(1u, count_of(err, row.failure)) << err;
    if (*row.per_attempt != '\0') {
        EXPECT_EQ(static_cast<size_t>(row.attempts), count_of(err, row.per_attempt)) << err;
    }
    std::string expected;
    long wait = 1;
    for (int attempt = 2; attempt <= row.attempts; ++attempt, wait *= 2)
        expected += std::string(row.reason) + ": attempt " + std::to_string(attempt) + " in " +
                    std::to_string(wait) + " s\n";
    // The query's report of the last attempt follows the lines of the waits.
    EXPECT_EQ(expected, out.substr(0, expected.size())) << out;
    EXPECT_EQ(static_cast<size_t>(row.attempts - 1), count_of(out, ": attempt ")) << out;
    EXPECT_TRUE(result.clock_calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, BootRetryRows, testing::ValuesIn(retry_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
