// The two services that end the process when the system refuses: memory and
// signal handlers. Their fatal paths run in a child.
#include "support/log.h"
#include "support/memory.h"
#include "support/signals.h"
#include "tests/lab/child_run.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

void log_to_streams() {
    quodlet::log_to_syslog = 0;
    quodlet::log_progname = "ezxquodlet";
}

TEST(AllocOrExit, GivesUsableBlocksEvenOfSizeZero) {
    auto *block = static_cast<char *>(quodlet::alloc_or_exit(64));
    ASSERT_NE(nullptr, block);
    memset(block, 0x5a, 64);
    void *empty = quodlet::alloc_or_exit(0);
    EXPECT_NE(nullptr, empty);
    free(block);
    free(empty);
}

TEST(AllocOrExit, EndsTheProcessWhenMemoryRunsOut) {
    auto result = lab::run_in_child([] {
        log_to_streams();
        volatile size_t impossible = SIZE_MAX; // volatile: keep the compiler from judging the size
        quodlet::alloc_or_exit(impossible);
        return 0;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(1, result.status);
    // A sanitizer's runtime may add a warning of its own before the message.
    EXPECT_THAT(lab::strip_log_heads(result.err), testing::EndsWith("Exiting: No more memory!\n"));
}

volatile sig_atomic_t deliveries = 0;
void count_delivery(int) {
    deliveries = deliveries + 1;
}

TEST(SignalNoReset, HandlerStaysInstalledAfterDeliveries) {
    auto result = lab::run_in_child([] {
        quodlet::signal_no_reset(SIGUSR1, count_delivery);
        raise(SIGUSR1);
        raise(SIGUSR1); // with a one-shot handler this one would end the child
        struct sigaction now {};
        sigaction(SIGUSR1, nullptr, &now);
        printf("%d deliveries, %s", static_cast<int>(deliveries),
               now.sa_handler == count_delivery ? "still installed" : "gone");
        return 0;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ("2 deliveries, still installed", result.out);
}

TEST(SignalNoReset, RefusedInstallationEndsTheProcess) {
    auto result = lab::run_in_child([] {
        quodlet::signal_no_reset(SIGKILL, count_delivery);
        return 0;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(std::string("sigaction: ") + strerror(EINVAL) + "\n", result.err);
}

struct PreviousFlagsRow {
    const char *name;
    int flags;
    const char *logged_flags; // nullptr: no line
};
void PrintTo(const PreviousFlagsRow &row, std::ostream *out) {
    *out << row.name;
}

class SignalPreviousFlags : public testing::TestWithParam<PreviousFlagsRow> {};

TEST_P(SignalPreviousFlags, UnusualFlagsOfThePreviousHandlerAreLogged) {
    const PreviousFlagsRow &row = GetParam();
    auto result = lab::run_in_child([&row] {
        log_to_streams();
        struct sigaction earlier {};
        earlier.sa_handler = count_delivery;
        sigemptyset(&earlier.sa_mask);
        earlier.sa_flags = row.flags;
        sigaction(SIGUSR2, &earlier, nullptr);
        quodlet::signal_no_reset(SIGUSR2, count_delivery);
        return 0;
    });
    std::string expected;
    if (row.logged_flags != nullptr)
        expected =
            "signal_no_reset: signal " + std::to_string(SIGUSR2) + " had flags " + row.logged_flags + "\n";
    EXPECT_EQ(expected, lab::strip_log_heads(result.out));
}

const PreviousFlagsRow previous_flags_rows[] = {
    // The C library adds its restorer flag to every handler it installs; that alone says nothing.
    {"NoFlags", 0, nullptr},
    {"RestartOnly", SA_RESTART, nullptr},
    {"NoDefer", SA_NODEFER, "40000000"},
    {"RestartAndNoDefer", SA_RESTART | SA_NODEFER, "50000000"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SignalPreviousFlags, testing::ValuesIn(previous_flags_rows),
                         [](const testing::TestParamInfo<PreviousFlagsRow> &info) {
                             return info.param.name;
                         });

} // namespace
