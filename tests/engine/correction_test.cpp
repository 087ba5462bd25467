// Stepping and slewing the clock, as the calls reach the clock fake.
#include "engine/correction.h"
#include "engine/ntp_time.h"
#include "support/floor.h"
#include "support/log.h"
#include "support/sysclock.h"
#include "tests/engine/record_builder.h"
#include "tests/lab/child_run.h"

#include <cerrno>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using record_builder::seconds_of;
using record_builder::ServerList;
using Calls = std::vector<std::string>;

namespace {

// The clock reads 10.200000 s whenever it is asked, so that steps land on
// exact values; changes are still recorded by the lab's fake.
int clock_at_ten_point_two(struct timeval *now) {
    now->tv_sec = 10;
    now->tv_usec = 200000;
    return 0;
}

// Only the reading is replaced. The other calls of sysclock stay as the lab installed them, so a
// step is still recorded. Used where step_systime is called directly; a run of correct_clock needs
// clock_after_the_floor instead, because 10 s into 1970 would lie before the floor.
void freeze_clock() {
    quodlet::sysclock.get_time = clock_at_ten_point_two;
}

// A whole run judges every answer against the program's floor, so there the
// clock reads 10.200000 s into a day two days after it, and the rows name
// the seconds that steps land on from the start of that day.
const long day_after_the_floor = static_cast<long>(quodlet::build_floor_seconds) + 2L * 86400;

// The reading lies 2 * 86400 + 10.2 = 172810.2 s after the floor, which leaves room for backward
// steps: the row of -86400 s still lands a day after the floor. The reading never advances, so the
// expected microseconds are exact.
int clock_after_the_floor(struct timeval *now) {
    now->tv_sec = day_after_the_floor + 10;
    now->tv_usec = 200000;
    return 0;
}

// "settimeofday 9 700000" and "set_seconds 11" of the rows, on that day.
std::vector<std::string> on_the_day(const std::vector<std::string> &calls) {
    std::vector<std::string> moved;
    for (const std::string &call : calls) {
        // 32 bytes hold the 31 characters that %31s allows and the terminating zero.
        char name[32];
        long seconds = 0;
        long usec = 0;
        // The number of fields read tells the forms apart: "settimeofday 9 700000" gives 3,
        // "set_seconds 11" gives 2 and "ntp_adjtime read" gives 1. "adjtime 0 312500" also gives
        // 3, so the name is checked too: its seconds are an amount to slew and not a time of day,
        // and the line must stay as it is.
        int fields = sscanf(call.c_str(), "%31s %ld %ld", name, &seconds, &usec);
        std::string text = name;
        if (text == "settimeofday" && fields == 3)
            text += " " + std::to_string(day_after_the_floor + seconds) + " " + std::to_string(usec);
        else if (text == "set_seconds" && fields == 2)
            text += " " + std::to_string(day_after_the_floor + seconds);
        else
            text = call;
        moved.push_back(text);
    }
    return moved;
}

// Log lines on the standard streams, as in a run without -s.
void log_to_streams() {
    quodlet::log_progname = "quodlet";
    quodlet::log_to_syslog = 0;
}

// Letters only switch flags on, and an empty string leaves them all as they were. Nothing switches
// them off again, so this belongs inside the child function, where the next row does not inherit
// the flags.
void set_flags(const std::string &letters) {
    for (char letter : letters) {
        if (letter == 'b')
            quodlet::always_step = 1;
        if (letter == 'B')
            quodlet::always_slew = 1;
        if (letter == 'q')
            quodlet::query_only = 1;
        if (letter == 'd')
            quodlet::debug_level = 1;
    }
}

// correct_clock over one server that answered with the given offset.
lab::ChildResult correct_in_child(double offset, const std::string &flags,
                                  const lab::FakeClockOptions &clock) {
    lab::ChildOptions options;
    options.clock = clock;
    // The flags, the sample count and the clock hook are globals of the engine, set in the child
    // and not restored. The value of correct_clock becomes the status of the child, which the rows
    // compare: 0 for done or only reported, 1 for a refused change or no usable server.
    return lab::run_in_child(
        [offset, &flags] {
            ServerList list;
            log_to_streams();
            quodlet::sample_count = 1;
            list.add_answered("127.0.0.2", seconds_of(offset));
            set_flags(flags);
            quodlet::sysclock.get_time = clock_after_the_floor;
            return quodlet::correct_clock();
        },
        options);
}

// One row: the measured offset and the flags go in; the clock calls, both streams and the exit
// status come out.
struct CorrectionCase {
    const char *name;
    double offset;
    const char *flags; // b: -b, B: -B, q: -q
    // Errors that the fake clock answers with; an empty value lets the changes succeed.
    lab::FakeClockOptions clock;
    // In order and complete, with the seconds of steps counted from the start of the frozen day;
    // on_the_day moves them before the comparison.
    Calls calls;
    // Both texts are compared whole after the log heads are stripped, so an additional line fails
    // the row.
    const char *out;
    const char *err;
    int status;
};

// clang-format off
// The kernel's status as a correction leaves it: read first, then only
// STA_UNSYNC cleared and the error bounds of the sample (a delay of 1/16 s:
// half of it is the maximum error, and one sample has no spread).
const char *const told[] = {"ntp_adjtime read", "ntp_adjtime 0x1c status 0x0 maxerror 31250 esterror 0"};

// Offsets below 0.5 s are slewed and those from 0.5 s up, in either direction, are stepped, unless
// -b or -B decides. A slew asks for half the offset more, at most 1/16 s: 0.05 becomes 0.075,
// while 0.25 becomes 0.3125. A step first sends a zero adjtime, which ends a slew still in
// progress, then sets reading plus offset: 10.2 - 0.5 = 9.7. If settimeofday is refused,
// set_seconds gets the whole seconds alone, 11 for 11.7. The kernel is told only after a change
// that worked or was not needed.
const CorrectionCase correction_cases[] = {
    {"+0.25 s is slewed with the overshoot capped at 1/16 s", 0.25, "", {}, {"adjtime 0 312500", told[0], told[1]},
     "adjust time server 127.0.0.2 offset 0.250000 sec\n", "", 0},
    {"+0.0625 s is slewed with half of it more", 0.0625, "", {}, {"adjtime 0 93750", told[0], told[1]},
     "adjust time server 127.0.0.2 offset 0.062500 sec\n", "", 0},
    {"+0.05 s is slewed by 75 ms", 0.05, "", {}, {"adjtime 0 75000", told[0], told[1]},
     "adjust time server 127.0.0.2 offset 0.050000 sec\n", "", 0},
    {"-0.25 s carries the sign in both fields", -0.25, "", {}, {"adjtime 0 -312500", told[0], told[1]},
     "adjust time server 127.0.0.2 offset -0.250000 sec\n", "", 0},
    {"no offset makes no adjtime call; the kernel is still told", 0, "", {}, {told[0], told[1]},
     "adjust time server 127.0.0.2 offset 0.000000 sec\n", "", 0},
    {"-0.5 s exactly is stepped back, borrowing a second", -0.5, "", {}, {"adjtime 0 0", "settimeofday 9 700000", told[0], told[1]},
     "step time server 127.0.0.2 offset -0.500000 sec\n", "", 0},
    {"+0.4999 s with -b is stepped", 0.4999, "b", {}, {"adjtime 0 0", "settimeofday 10 699900", told[0], told[1]},
     "step time server 127.0.0.2 offset 0.499900 sec\n", "", 0},
    {"+1.9 s is stepped forward, carrying a second", 1.9, "", {}, {"adjtime 0 0", "settimeofday 12 100000", told[0], told[1]},
     "step time server 127.0.0.2 offset 1.900000 sec\n", "", 0},
    {"3 s with -B is slewed with 1/16 s more", 3, "B", {}, {"adjtime 3 62500", told[0], told[1]},
     "adjust time server 127.0.0.2 offset 3.000000 sec\n", "", 0},
    {"2.9375 s with -B rounds up to whole seconds", 2.9375, "B", {}, {"adjtime 3 0", told[0], told[1]},
     "adjust time server 127.0.0.2 offset 2.937500 sec\n", "", 0},
    {"a saturated negative offset counts as large", -86400, "", {},
     {"adjtime 0 0", "settimeofday -86390 200000", told[0], told[1]}, "step time server 127.0.0.2 offset -86400.000000 sec\n", "",
     0},
    {"-q reports and changes nothing", 2, "q", {}, {},
     "server 127.0.0.2, stratum 1, offset 2.000000, delay 0.06250\n"
     "step time server 127.0.0.2 offset 2.000000 sec\n",
     "", 0},
    {"settimeofday refused, whole seconds allowed: the step counts as done", 1.5, "",
     {.set_time_errno = EPERM}, {"adjtime 0 0", "settimeofday 11 700000", "set_seconds 11", told[0], told[1]},
     "step time server 127.0.0.2 offset 1.500000 sec\n", "", 0},
    {"both ways of setting the time refused", 1.5, "", {.set_time_errno = EPERM, .set_seconds_errno = EPERM},
     {"adjtime 0 0", "settimeofday 11 700000", "set_seconds 11"},
     "clock not changed: step of +1.500000 s from server 127.0.0.2 refused\n",
     "step-systime: Operation not permitted\n", 1},
    {"adjtime refused", 0.25, "", {.adjust_errno = EPERM}, {"adjtime 0 312500"},
     "clock not changed: slew of +0.250000 s from server 127.0.0.2 refused\n",
     "Can't adjust the time of day: Operation not permitted\n", 1},
    {"a backward step refused", -2, "", {.set_time_errno = EPERM, .set_seconds_errno = EPERM},
     {"adjtime 0 0", "settimeofday 8 200000", "set_seconds 8"},
     "clock not changed: step of -2.000000 s from server 127.0.0.2 refused\n",
     "step-systime: Operation not permitted\n", 1},
};
// clang-format on

TEST(CorrectClock, StepsOrSlewsAndReports) {
    for (const CorrectionCase &row : correction_cases) {
        SCOPED_TRACE(row.name);
        lab::ChildResult result = correct_in_child(row.offset, row.flags, row.clock);
        // A child that did not exit by itself has no status worth comparing, so the test ends at
        // this row. The checks below let the remaining rows run.
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(row.status, result.status);
        EXPECT_EQ(on_the_day(row.calls), result.clock_calls);
        EXPECT_EQ(row.out, lab::strip_log_heads(result.out));
        EXPECT_EQ(row.err, lab::strip_log_heads(result.err));
    }
}

// The length is compared first because the sizes are unsigned: subtracting a larger length would
// wrap round to a huge position.
std::string tail(const std::string &text, size_t length) {
    return text.size() < length ? text : text.substr(text.size() - length);
}

// A debug run prints further lines between the server's heading and the notice, so only the start
// and the end of the output are pinned.
TEST(CorrectClock, DebugRunReportsButLeavesTheClock) {
    struct {
        double offset;
        std::string notice;
    } rows[] = {{2, "step time server 127.0.0.2 offset 2.000000 sec\n"},
                {0.25, "adjust time server 127.0.0.2 offset 0.250000 sec\n"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.notice);
        lab::ChildResult result = correct_in_child(row.offset, "d", {});
        EXPECT_EQ(0, result.status);
        // Empty also means that the kernel's status is neither read nor written.
        EXPECT_EQ(Calls{}, result.clock_calls);
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_EQ(0u, out.find("server 127.0.0.2, port 123\n"));
        EXPECT_EQ(row.notice, tail(out, row.notice.size()));
    }
}

// The answer is the clock reading moved by the offset, to the microsecond
// and across the NTP era change; it must not lie before the floor.
TEST(CorrectClock, AnAnswerBeforeTheFloorIsNeverTaken) {
    const double clock = 2 * 86400 + 10.2; // from the floor to the clock reading
    const std::string refused = "no server answers after this program's floor " +
                                std::string(quodlet::day_text(quodlet::build_floor_seconds)) +
                                "\nno server suitable for synchronization found\n";
    struct Row {
        const char *name;
        double offset;
        std::string err;
        int status;
    };
    // The first offset is -172810.2 s, which takes the reading of 172810.2 s after the floor back
    // to the floor itself: the bound is inclusive. The last one is the target time less the
    // reading, so that the answer lands on 2127427200 s.
    const Row rows[] = {
        {"exactly the floor is taken", -clock, "", 0},
        {"half a second before it is not", -clock - 0.5, refused, 1},
        {"years before it is not", -clock - 5 * 365.25 * 86400, refused, 1},
        {"June 2037, past the era change, is taken",
         2127427200.0 - static_cast<double>(day_after_the_floor) - 10.2, "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab::ChildResult result = correct_in_child(row.offset, "q", {});
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(row.status, result.status);
        EXPECT_EQ(row.err, lab::strip_log_heads(result.err));
        // The runs use -q, so an accepted answer makes no clock call either; acceptance shows in
        // the status and the empty error stream.
        EXPECT_EQ(Calls{}, result.clock_calls);
    }
}

TEST(CorrectClock, NoSuitableServerInAQueryRun) {
    lab::ChildResult result = lab::run_in_child([] {
        ServerList list;
        log_to_streams();
        quodlet::sample_count = 1;
        // Leap indicator 3 is NTP's mark for a clock that is not synchronised. It rules the server
        // out although its offset is good, yet the query still reports it.
        list.add_answered("127.0.0.2", seconds_of(0.5)).leap = 3;
        list.add_blank("127.0.0.3");
        quodlet::query_only = 1;
        return quodlet::correct_clock();
    });
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(Calls{}, result.clock_calls);
    // Compared without stripping: the report lines of a query carry no log head, unlike the error
    // line below.
    EXPECT_EQ("server 127.0.0.2, stratum 1, offset 0.500000, delay 0.06250\n"
              "server 127.0.0.3, stratum 0, offset 0.000000, delay 0.00000\n",
              result.out);
    EXPECT_EQ("no server suitable for synchronization found\n", lab::strip_log_heads(result.err));
}

struct ResidualCase {
    const char *name;
    lab::FakeClockOptions clock;
    Calls calls;
    int result;
    double residual_after;
};

// The new time is reading plus step plus residual: 10.2 + 1.0 + 0.25 = 11.45. After a refusal the
// residual must survive, or the next step would lose that quarter second.
const ResidualCase residual_cases[] = {
    {"a step takes the residual along and clears it", {}, {"adjtime 0 0", "settimeofday 11 450000"}, 1, 0},
    {"a refused step keeps the residual",
     {.set_time_errno = EPERM, .set_seconds_errno = EPERM},
     {"adjtime 0 0", "settimeofday 11 450000", "set_seconds 11"},
     0,
     0.25},
};

TEST(StepSystime, ResidualIsAddedToTheStep) {
    for (const ResidualCase &row : residual_cases) {
        SCOPED_TRACE(row.name);
        lab::ChildOptions options;
        options.clock = row.clock;
        lab::ChildResult result = lab::run_in_child(
            [&row] {
                log_to_streams();
                freeze_clock();
                quodlet::sys_residual = 0.25;
                int done = quodlet::step_systime(1.0);
                // The residual is checked in the child, where step_systime changed it; only the
                // exit status carries the verdict out. Comparing doubles with == is exact here, as
                // 0.25 and 0 have exact binary forms.
                return done == row.result && quodlet::sys_residual == row.residual_after ? 0 : 3;
            },
            options);
        EXPECT_EQ(0, result.status);
        EXPECT_EQ(row.calls, result.clock_calls);
    }
}

// The errno set here is what the message of the failed step must name.
int clock_unreadable(struct timeval *) {
    errno = EIO;
    return -1;
}

TEST(StepSystime, UnreadableClockIsNotStepped) {
    lab::ChildResult result = lab::run_in_child([] {
        log_to_streams();
        quodlet::sysclock.get_time = clock_unreadable;
        return quodlet::step_systime(1.0);
    });
    // Here the status is the return value of step_systime itself, and 0 means not stepped.
    EXPECT_EQ(0, result.status);
    // Not even the zero adjtime is sent, so a slew in progress is left alone when the time cannot
    // be read.
    EXPECT_EQ(Calls{}, result.clock_calls);
    // The log head has no time to show either, so only the message is compared.
    const std::string message = "]: step-systime: Input/output error\n";
    EXPECT_EQ(message, tail(result.err, message.size()));
}

// One row: the status word the kernel holds beforehand and the error its call gives, with 0 for
// none.
struct KernelCase {
    const char *name;
    double offset;
    int status_before;
    int kernel_errno;
    Calls kernel_calls; // the calls after the step or the slew
    const char *err;
};

// A running daemon's bits (here PLL, FLL and nanosecond mode) are kept, and
// only STA_UNSYNC goes; a server 1/8 s from its reference with 1/32 s of
// dispersion, 1/16 s away from us, makes a maximum error of 1/8 s.
// clang-format off
const KernelCase kernel_cases[] = {
    {"after a slew, a daemon's bits kept", 0.25, STA_PLL | STA_FLL | STA_NANO | STA_UNSYNC, 0,
     {"ntp_adjtime read", "ntp_adjtime 0x1c status 0x2009 maxerror 125000 esterror 0"}, ""},
    {"after a step, a daemon's bits kept", 2, STA_PLL | STA_FLL | STA_NANO | STA_UNSYNC, 0,
     {"ntp_adjtime read", "ntp_adjtime 0x1c status 0x2009 maxerror 125000 esterror 0"}, ""},
    {"a kernel that says synchronised already", 0.25, STA_PLL, 0,
     {"ntp_adjtime read", "ntp_adjtime 0x1c status 0x1 maxerror 125000 esterror 0"}, ""},
    {"refused: one line, the status unchanged", 0.25, STA_UNSYNC, EPERM, {"ntp_adjtime read"},
     "can't tell the kernel the clock is synchronised: Operation not permitted\n"},
};
// clang-format on

TEST(CorrectClock, TellsTheKernelAfterTheChange) {
    for (const KernelCase &row : kernel_cases) {
        SCOPED_TRACE(row.name);
        lab::ChildOptions options;
        options.clock.kernel_status = row.status_before;
        options.clock.kernel_status_errno = row.kernel_errno;
        lab::ChildResult result = lab::run_in_child(
            [&row] {
                ServerList list;
                log_to_streams();
                quodlet::sample_count = 1;
                quodlet::server_rec &record = list.add_answered("127.0.0.2", seconds_of(row.offset));
                // Both fields are 16.16 fixed point: 0x2000 / 65536 = 1/8 s. The maximum error is
                // half the root delay, the dispersion and half the delay to the server: 1/16 +
                // 1/32 + 1/32 = 1/8 s, the 125000 microseconds of the rows.
                record.root_delay = 0x2000;      // 1/8 s
                record.root_dispersion = 0x0800; // 1/32 s
                quodlet::sysclock.get_time = clock_after_the_floor;
                return quodlet::correct_clock();
            },
            options);
        // This holds for the refused row too: the clock itself was corrected, so failing to tell
        // the kernel costs one error line and not the exit status.
        EXPECT_EQ(0, result.status);
        ASSERT_FALSE(result.clock_calls.empty());
        // Drops the calls of the correction itself: two for a step (the zero adjtime and
        // settimeofday), one for a slew. The comparison takes the offset with its sign, which fits
        // these rows because their offsets are positive.
        Calls after(result.clock_calls.begin() + (row.offset >= 0.5 ? 2 : 1), result.clock_calls.end());
        EXPECT_EQ(row.kernel_calls, after);
        EXPECT_EQ(row.err, lab::strip_log_heads(result.err));
        EXPECT_NE(std::string::npos, result.out.find("time server 127.0.0.2 offset")) << result.out;
    }
}

} // namespace
