// The synchronisation program's own status: pkexec passes it through as its
// own, and pkexec's 126 and 127 say that the program never ran, so the
// program never ends with either.
#include "tests/lab/channel_run.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(SyncProgram, NeverEndsWithTheStatusesOfPkexec) {
    for (const char *body_status : {"126", "127"}) {
        lab::ChannelRun run(ZORVEL_SYNC_LAB, {"--modem=none", "--", "ezxquodlet", "127.0.0.2"},
                            {"ZORVEL_LAB_BODY=record", std::string("ZORVEL_LAB_STATUS=") + body_status});
        EXPECT_EQ(run.wait(10), 1) << body_status << ": " << run.err;
    }
    lab::ChannelRun run(ZORVEL_SYNC_LAB, {"--modem=none", "--", "ezxquodlet", "127.0.0.2"},
                        {"ZORVEL_LAB_BODY=record", "ZORVEL_LAB_STATUS=2"});
    EXPECT_EQ(run.wait(10), 2) << run.err; // the hand-off's own status goes through as it is
}

} // namespace
