// The bounded retry at boot (QUODLET_BOOT_RETRY): runs that heard nothing
// are tried again, runs that heard anything never.
#include "engine/engine.h"
#include "tests/engine/exchange_drive.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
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
        EXPECT_EQ(static_cast<size_t>(row.attempts),
                  count_of(err, "no server suitable for synchronization found\n"))
            << err;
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
    EXPECT_EQ(1u, count_of(err, "no servers can be used, exiting\n")) << err;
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
}

} // namespace
