// The channel to the window on the program's standard input: its reports
// before and after each change of the clock and around the modem's pause,
// and its end, which stops the program where it stands.
#include "tests/lab/channel_run.h"
#include "tests/lab/modem_pty.h"
#include "tests/lab/ntp_responder.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The lab's fake clock, taking every change: "LOG_FD OFFSET ERRNOS" (the kernel status left as the fake has
// it).
const std::string fake_clock = "ZORVEL_LAB_CLOCK=-1 0 0 0 0";

TEST(WindowChannel, ReportsTheChangeAndStopsAtItsEnd) {
    lab::ChannelRun run(ZORVEL_SYNC_LAB, {"--", "ezxquodlet", "127.0.0.2"},
                        {fake_clock, "ZORVEL_LAB_BODY=set_clock_then_wait"});
    ASSERT_GT(run.pid(), 0);
    // That it runs, then before the change, and that it went through.
    EXPECT_EQ(run.reports(3, 10), "sac");
    run.hang_up();
    EXPECT_EQ(run.wait(10), 3);
}

TEST(WindowChannel, ARefusedChangeIsOnlyAttempted) {
    lab::ChannelRun run(ZORVEL_SYNC_LAB, {"--", "ezxquodlet", "127.0.0.2"},
                        {"ZORVEL_LAB_CLOCK=-1 0 1 1 1", "ZORVEL_LAB_BODY=set_clock_then_wait"});
    EXPECT_EQ(run.reports(3, 2), "sa");
    run.hang_up();
    EXPECT_EQ(run.wait(10), 3);
}

// Stopped in the modem's second between its query and its clock command:
// the program says that the modem clock was not set, and the clock command
// never reaches the modem.
TEST(WindowChannel, StoppedInTheModemsPauseSaysTheModemClockWasNotSet) {
    lab::ResponderOptions options;
    options.shift = 3.25; // s: the engine steps the clock
    lab::NtpResponder responder({}, options);
    ASSERT_TRUE(responder.ready());
    lab::ModemPty modem;
    ASSERT_TRUE(modem.ok());
    lab::ChannelRun run(ZORVEL_SYNC_LAB, {"--modem=" + modem.slave_path(), "--", "ezxquodlet", "127.0.0.2"},
                        {fake_clock, "ZORVEL_LAB_BODY=handoff"});
    EXPECT_EQ(run.reports(4, 20), "sacm");
    const std::vector<lab::PtyChunk> query = modem.read_chunks(13, 20); // the pause begins
    EXPECT_EQ(lab::joined(query), std::string("AT+ENTTIME?\r\0", 13));
    run.hang_up();
    EXPECT_EQ(run.wait(10), 3);
    EXPECT_TRUE(run.err.ends_with("stopped: the modem clock was not set\n")) << run.err;
    EXPECT_EQ(modem.read_output(1.2), ""); // no clock command follows
}

// Not started by a window at all: with nothing behind its standard input it
// stops at once.
TEST(WindowChannel, NoWindowNoRun) {
    lab::ChannelRun run(ZORVEL_SYNC_BINARY, {"--", "ezxquodlet", "-u", "127.0.0.2"});
    run.hang_up();
    EXPECT_EQ(run.wait(10), 3);
}

} // namespace
