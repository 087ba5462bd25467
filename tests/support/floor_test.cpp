// The run's floor: the build date, raised for one run and never lowered.
#include "support/floor.h"
#include <gtest/gtest.h>
#include <string>

namespace {

using quodlet::build_floor_seconds;
using quodlet::run_floor;

class RunFloor : public testing::Test {
protected:
    void TearDown() override { quodlet::reset_run_floor(); }
};

TEST_F(RunFloor, StartsAtTheBuildDate) {
    quodlet::reset_run_floor();
    EXPECT_EQ(build_floor_seconds, run_floor());
    EXPECT_GT(build_floor_seconds, 0) << "every build has a source date";
}

TEST_F(RunFloor, RaisedButNeverLowered) {
    quodlet::reset_run_floor();
    quodlet::raise_run_floor(build_floor_seconds + 86400);
    EXPECT_EQ(build_floor_seconds + 86400, run_floor());
    quodlet::raise_run_floor(build_floor_seconds);
    EXPECT_EQ(build_floor_seconds + 86400, run_floor()) << "a lower moment leaves the floor where it is";
    quodlet::reset_run_floor();
    EXPECT_EQ(build_floor_seconds, run_floor());
}

// Only evidence that a kept floor was wrong lowers it, and never below the
// build date: the file's name stays while the floor is above it.
TEST_F(RunFloor, LoweredOnlyDownToTheBuildDate) {
    quodlet::reset_run_floor();
    quodlet::raise_run_floor(build_floor_seconds + 10 * 86400LL, "/state/floor");
    quodlet::lower_run_floor(build_floor_seconds + 20 * 86400LL);
    EXPECT_EQ(build_floor_seconds + 10 * 86400LL, run_floor()) << "a later moment does not lower it";
    quodlet::lower_run_floor(build_floor_seconds + 86400);
    EXPECT_EQ(build_floor_seconds + 86400, run_floor());
    ASSERT_NE(nullptr, quodlet::run_floor_origin());
    EXPECT_STREQ("/state/floor", quodlet::run_floor_origin());
    quodlet::lower_run_floor(build_floor_seconds - 86400);
    EXPECT_EQ(build_floor_seconds, run_floor());
    EXPECT_EQ(nullptr, quodlet::run_floor_origin());
    quodlet::reset_run_floor();
}

// 64-bit seconds: days past 2038 and 2106 have their dates, as far as the
// system's time_t reaches.
TEST_F(RunFloor, DayTextOfUnixSeconds) {
    struct Row {
        const char *name;
        int64_t seconds;
        const char *text;
    };
    const Row rows[] = {
        {"the epoch", 0, "1970-01-01"},
        {"the last second of a day", 1798761599, "2026-12-31"},
        {"after the NTP era change", 2139000000, "2037-10-12"},
        {"after the 32-bit wrap", 4354000000, "2107-12-22"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(std::string(row.text), quodlet::day_text(row.seconds));
    }
}

} // namespace
