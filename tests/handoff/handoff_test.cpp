// The hand-off, watched from outside: each case runs handoff_sync in a child
// with a real engine run (-q against the lab's chronyd, or a run that fails),
// the fake clock behind the seam, and the modem channel on a real pty.
#include "handoff/handoff.h"
#include "support/sysclock.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/modem_pty.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr long long sep_4_2006_104208 = 1157366528; // seconds since 1970, UTC
constexpr long long jan_2_2010_030405 = 1262401445; // seconds since 1970, UTC
constexpr long long mar_1_2100_000000 = 4107542400; // seconds since 1970, UTC
constexpr double run_limit = 60;                    // s; only to catch a hang
constexpr long run_slack = 50;         // s the engine run may add to the fake clock before the read
constexpr int timer_left_running = 99; // child status: the real-time timer outlived the hand-off
// NOLINTNEXTLINE(bugprone-string-constructor): 13 takes in the literal's zero byte, which the modem gets
const std::string query_bytes("AT+ENTTIME?\r", 13); // with its zero byte

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = getenv(name))
            old_ = old;
        value != nullptr ? setenv(name, value, 1) : unsetenv(name);
        tzset();
    }
    ~ScopedEnv() {
        old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_);
        tzset();
    }

private:
    const char *name_;
    std::optional<std::string> old_;
};

struct Handoff {
    std::vector<std::string> args;
    int diff_hour = 0;
    int diff_minute = 0;
    const char *tz = nullptr; // nullptr: no TZ at all
    std::string channel;
    long long start_sec = sep_4_2006_104208;
    int set_time_errno = 0;      // non-zero: the clock refuses to be set, with this error
    void (*prepare)() = nullptr; // runs in the child just before the hand-off
};

void set_zone(const char *tz) {
    tz != nullptr ? setenv("TZ", tz, 1) : unsetenv("TZ");
    tzset();
}

// The hand-off in a child, as the window's slot calls it. The child also
// fails when the real-time timer is still armed afterwards: the engine's
// ticks must end with the hand-off's alarm(0).
lab::ChildResult run_handoff(const Handoff &run) {
    lab::ChildOptions options;
    options.clock.fixed_start = true;
    options.clock.start_sec = run.start_sec;
    options.clock.set_time_errno = run.set_time_errno;
    options.hang_limit = run_limit;
    return lab::run_in_child(
        [&run] {
            set_zone(run.tz);
            set_modem_channel(run.channel.c_str());
            diffHour = run.diff_hour;
            diffMinute = run.diff_minute;
            if (run.prepare != nullptr)
                run.prepare();
            std::vector<char *> argv;
            for (const auto &arg : run.args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            int status = handoff_sync(static_cast<int>(run.args.size()), argv.data());
            struct itimerval timer {};
            getitimer(ITIMER_REAL, &timer);
            bool armed = timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
            return armed ? timer_left_running : status;
        },
        options);
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The hand-off's zone line ("%c %d %d %d"), or "" when there is none.
std::string zone_line(const std::string &out) {
    static const std::regex shape("^. -?[0-9]+ -?[0-9]+ -?[0-9]+$");
    for (const auto &line : lines_of(out))
        if (std::regex_match(line, shape))
            return line;
    return "";
}

// The seconds of the one "settimeofday" call, or nothing.
std::optional<long long> set_time_seconds(const std::vector<std::string> &calls) {
    long long seconds = 0;
    if (calls.size() != 1 || sscanf(calls[0].c_str(), "settimeofday %lld", &seconds) != 1)
        return std::nullopt;
    return seconds;
}

// The clock command's reading; -1 when the bytes are not one whole clock
// command on the given date.
long long modem_reading(const std::string &command, const std::string &date) {
    if (command.size() < 9 + date.size() || command.substr(9, date.size()) != date)
        return -1;
    return lab::clock_command_seconds(command);
}

// Each case gets a fresh chronyd on 127.0.0.2 and a fresh modem pty.
class HandoffWithServer : public testing::Test {
protected:
    void SetUp() override {
        LAB_REQUIRE_CHRONYD();
        peer_ = std::make_unique<lab::ChronyPeer>();
        ASSERT_TRUE(peer_->wait_ready());
        ASSERT_TRUE(modem_.ok());
    }
    Handoff handoff() const {
        Handoff run;
        run.args = {"ezxquodlet", "-q", peer_->address()};
        run.channel = modem_.slave_path();
        return run;
    }

    std::unique_ptr<lab::ChronyPeer> peer_;
    lab::ModemPty modem_;
};

TEST_F(HandoffWithServer, WritesQueryThenClockCommandInLocalTime) {
    // 10:42:08 on this machine's own clock face, with no TZ at all.
    Handoff run = handoff();
    {
        ScopedEnv no_zone("TZ", nullptr);
        run.start_sec = lab::local_time_seconds(2006, 9, 4, 10, 42, 8);
    }
    lab::ChildResult result = run_handoff(run);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_TRUE(result.clock_calls.empty());
    EXPECT_EQ("", zone_line(result.out));
    std::string modem = modem_.read_output();
    ASSERT_EQ(13u + 29u, modem.size());
    EXPECT_EQ(query_bytes, modem.substr(0, 13));
    std::string command = modem.substr(13);
    std::smatch second;
    EXPECT_TRUE(
        std::regex_match(command, second, std::regex("AT\\+CCLK=\"06/09/04,10:42:([0-5][0-9])\"\r\\x00")))
        << command;
    EXPECT_GE(std::stoi(second[1]), 8);
}

struct ShiftRow {
    const char *name;
    int diff_hour;
    int diff_minute;
    const char *tz;
    const char *printed;   // the zone line, "" for none
    long long clock_shift; // s the hand-off moves the system clock by; 0: no clock call
    long long modem_ahead; // s the modem's calendar reads ahead of the system time taken as UTC
    long long start_sec;
    const char *date;       // the date field of the clock command
    int set_time_errno = 0; // non-zero: the clock refuses the difference
};
void PrintTo(const ShiftRow &row, std::ostream *out) {
    *out << row.name;
}

const ShiftRow shift_rows[] = {
    {"gmt_minus_3_30_0_subtracts_12600_s", 0, 0, "GMT-3:30:0", "- 3 30 0", 0, 0, sep_4_2006_104208,
     "06/09/04"},
    {"gmt_plus_8_0_0_adds_28800_s", 0, 0, "GMT+8:0:0", "+ 8 0 0", 0, 0, sep_4_2006_104208, "06/09/04"},
    {"gmt_plus_8_counts_minutes_and_seconds_as_0", 0, 0, "GMT+8", "+ 8 0 0", 0, 0, sep_4_2006_104208,
     "06/09/04"},
    {"gmt_minus_5_30_counts_seconds_as_0", 0, 0, "GMT-5:30", "- 5 30 0", 0, 0, sep_4_2006_104208, "06/09/04"},
    {"cet_has_no_offset_to_read_and_keeps_its_own_rules", 0, 0, "CET", "", 0, 7200, sep_4_2006_104208,
     "06/09/04"},
    {"summer_time_comes_from_the_zone_rules_alone", 0, 0, "GMT-1:0:0BST,M3.5.0/1,M10.5.0", "- 1 0 0", 0, 3600,
     sep_4_2006_104208, "06/09/04"},
    {"plus_2_h_30_min_moves_the_clock_by_9000_s", 2, 30, "UTC0", "", 9000, 0, sep_4_2006_104208, "06/09/04"},
    {"minus_3_h_30_min_moves_the_clock_back_9000_s", -3, 30, "UTC0", "", -9000, 0, sep_4_2006_104208,
     "06/09/04"},
    {"difference_and_zone_offset_together", 2, 30, "GMT-3:30:0", "- 3 30 0", 9000, 0, sep_4_2006_104208,
     "06/09/04"},
    {"minus_12_h_crosses_into_the_day_before", -12, 0, "UTC0", "", -43200, 0, sep_4_2006_104208, "06/09/03"},
    {"refused_difference_still_reaches_the_modem", 2, 30, "UTC0", "", 9000, 0, sep_4_2006_104208, "06/09/04",
     EPERM},
    {"year_2010_is_written_as_10", 0, 0, "UTC0", "", 0, 0, jan_2_2010_030405, "10/01/02"},
    {"year_2100_is_written_as_100", 0, 0, "UTC0", "", 0, 0, mar_1_2100_000000, "100/03/01"},
};

// A zone given by name needs the platform's zone files; one given by its
// rules (with an offset in digits) does not.
bool zone_known(const char *tz) {
    std::string name = tz;
    if (std::any_of(name.begin(), name.end(), [](char c) { return isdigit(c); }))
        return true;
    return access(("/usr/share/zoneinfo/" + name).c_str(), R_OK) == 0;
}

class HandoffShift : public HandoffWithServer, public testing::WithParamInterface<ShiftRow> {};

TEST_P(HandoffShift, SystemClockAndModemClockAgree) {
    const ShiftRow &row = GetParam();
    if (!zone_known(row.tz))
        GTEST_SKIP() << "this platform has no zone file for " << row.tz;
    Handoff run = handoff();
    run.diff_hour = row.diff_hour;
    run.diff_minute = row.diff_minute;
    run.tz = row.tz;
    run.start_sec = row.start_sec;
    run.set_time_errno = row.set_time_errno;
    lab::ChildResult result = run_handoff(run);
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ(row.printed, zone_line(result.out)) << result.out;

    std::string modem = modem_.read_output();
    ASSERT_GT(modem.size(), 13u);
    EXPECT_EQ(query_bytes, modem.substr(0, 13));
    long long reading = modem_reading(modem.substr(13), row.date);
    ASSERT_NE(-1, reading) << modem.substr(13);

    long long system_time = reading - row.modem_ahead;
    if (row.clock_shift == 0) {
        EXPECT_TRUE(result.clock_calls.empty());
    } else {
        // The clock was set once, to the very time the modem shows.
        std::optional<long long> set_to = set_time_seconds(result.clock_calls);
        ASSERT_TRUE(set_to.has_value()) << testing::PrintToString(result.clock_calls);
        EXPECT_EQ(*set_to, system_time);
    }
    long long elapsed = system_time - row.clock_shift - row.start_sec;
    EXPECT_GE(elapsed, 0);
    EXPECT_LE(elapsed, run_slack);
}

INSTANTIATE_TEST_SUITE_P(Rows, HandoffShift, testing::ValuesIn(shift_rows),
                         [](const auto &info) { return std::string(info.param.name); });

void count_signal(int) {}

// A signal every 50 ms through the whole run, as a busy application might
// get them; none may shorten the modem's second.
void signal_storm() {
    struct sigaction action {};
    action.sa_handler = count_signal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, nullptr);
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR2;
    timer_t storm;
    struct itimerspec every_50_ms = {{0, 50'000'000}, {0, 50'000'000}};
    if (timer_create(CLOCK_MONOTONIC, &event, &storm) != 0 ||
        timer_settime(storm, 0, &every_50_ms, nullptr) != 0)
        _exit(90);
}

TEST_F(HandoffWithServer, ClockCommandFollowsQueryAfterOneSecondEvenUnderSignals) {
    Handoff run = handoff();
    run.tz = "UTC0";
    run.prepare = signal_storm;
    auto arrived = std::async(std::launch::async, [this] { return modem_.read_chunks(13 + 29, run_limit); });
    lab::ChildResult result = run_handoff(run);
    std::vector<lab::PtyChunk> chunks = arrived.get();
    ASSERT_TRUE(result.exited) << result.err;
    ASSERT_EQ(0, result.status) << result.err;
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(query_bytes, chunks[0].bytes);
    std::string modem = lab::joined(chunks);
    ASSERT_EQ(13u + 29u, modem.size());
    EXPECT_NE(-1, modem_reading(modem.substr(13), "06/09/04"));
    ASSERT_GE(chunks.size(), 2u);
    std::chrono::duration<double> gap = chunks[1].arrival - chunks[0].arrival;
    EXPECT_GT(gap.count(), 0.9);
}

TEST_F(HandoffWithServer, MissingChannelKeepsTheTimeDifferenceAndFails) {
    Handoff run = handoff();
    run.diff_hour = 1;
    run.tz = "UTC0";
    run.channel = "/nonexistent-dir/mux4";
    lab::ChildResult result = run_handoff(run);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_TRUE(result.out.ends_with("open failed!")) << result.out;
    std::optional<long long> set_to = set_time_seconds(result.clock_calls);
    ASSERT_TRUE(set_to.has_value());
    EXPECT_GE(*set_to - 3600 - sep_4_2006_104208, 0);
}

struct WriteFailureRow {
    const char *name;
    bool full_pty;       // the modem pty, filled up before the run
    const char *channel; // else this device
    const char *message;
};
void PrintTo(const WriteFailureRow &row, std::ostream *out) {
    *out << row.name;
}

const WriteFailureRow write_failure_rows[] = {
    {"channel_that_takes_nothing_more", true, nullptr,
     "modem clock write failed: Resource temporarily unavailable\n"},
    {"device_that_refuses_every_write", false, "/dev/full",
     "modem clock write failed: No space left on device\n"},
};

class HandoffWriteFailure : public HandoffWithServer, public testing::WithParamInterface<WriteFailureRow> {};

TEST_P(HandoffWriteFailure, IsReportedAsFailure) {
    const WriteFailureRow &row = GetParam();
    Handoff run = handoff();
    run.tz = "UTC0";
    if (row.full_pty)
        ASSERT_GT(modem_.fill(), 0u);
    else
        run.channel = row.channel;
    lab::ChildResult result = run_handoff(run);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(1, result.status);
    EXPECT_TRUE(result.err.ends_with(row.message)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, HandoffWriteFailure, testing::ValuesIn(write_failure_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// The engine reads the fake clock while a real-time timer is armed (the
// hand-off's alarm, then the engine's ticks); the hand-off's own read comes
// after alarm(0). These readers serve the engine and spoil the hand-off's read.
quodlet::sysclock_table engine_clock;

bool engine_running() {
    struct itimerval timer {};
    getitimer(ITIMER_REAL, &timer);
    return timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
}

int unreadable_after_engine(struct timeval *now) {
    if (engine_running())
        return engine_clock.get_time(now);
    errno = EIO;
    return -1;
}

int beyond_calendar_after_engine(struct timeval *now) {
    if (engine_running())
        return engine_clock.get_time(now);
    *now = {time_t{1} << 60, 0}; // a long holds 32 bits on 32-bit processors
    return 0;
}

struct ClockReadRow {
    const char *name;
    int (*reader)(struct timeval *);
    const char *message;
};
void PrintTo(const ClockReadRow &row, std::ostream *out) {
    *out << row.name;
}

const ClockReadRow clock_read_rows[] = {
    {"unreadable_clock", unreadable_after_engine,
     "modem clock not set: cannot read the system clock: Input/output error\n"},
    {"time_beyond_the_calendar", beyond_calendar_after_engine,
     "modem clock not set: time 1152921504606846976 is out of range\n"},
};

class HandoffClockRead : public HandoffWithServer, public testing::WithParamInterface<ClockReadRow> {};

TEST_P(HandoffClockRead, NoTimeMeansNoModemWrite) {
    static const ClockReadRow *row;
    row = &GetParam();
    Handoff run = handoff();
    run.tz = "UTC0";
    run.prepare = [] {
        engine_clock = quodlet::sysclock;
        quodlet::sysclock.get_time = row->reader;
    };
    lab::ChildResult result = run_handoff(run);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(1, result.status);
    EXPECT_TRUE(result.err.ends_with(row->message)) << result.err;
    EXPECT_EQ("", modem_.read_output());
}

INSTANTIATE_TEST_SUITE_P(Rows, HandoffClockRead, testing::ValuesIn(clock_read_rows),
                         [](const auto &info) { return std::string(info.param.name); });

struct EngineFailureRow {
    const char *name;
    std::vector<std::string> args;
    const char *engine_says; // what the engine logged, to show the run failed where meant
};
void PrintTo(const EngineFailureRow &row, std::ostream *out) {
    *out << row.name;
}

const EngineFailureRow engine_failure_rows[] = {
    {"option_error", {"ezxquodlet", "-Z", "127.0.0.2"}, "usage: ezxquodlet "},
    {"no_server", {"ezxquodlet", "-q"}, "no servers can be used, exiting\n"},
};

class HandoffEngineFailure : public testing::TestWithParam<EngineFailureRow> {};

TEST_P(HandoffEngineFailure, LeavesClockAndModemAlone) {
    lab::ModemPty modem;
    ASSERT_TRUE(modem.ok());
    Handoff run;
    run.args = GetParam().args;
    run.diff_hour = 2;
    run.diff_minute = 30;
    run.tz = "GMT+8:0:0";
    run.channel = modem.slave_path();
    lab::ChildResult result = run_handoff(run);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos, lab::strip_log_heads(result.err).find(GetParam().engine_says)) << result.err;
    EXPECT_TRUE(result.clock_calls.empty());
    EXPECT_EQ("", zone_line(result.out));
    EXPECT_EQ("", modem.read_output());
}

INSTANTIATE_TEST_SUITE_P(Rows, HandoffEngineFailure, testing::ValuesIn(engine_failure_rows),
                         [](const auto &info) { return std::string(info.param.name); });

struct ChannelRow {
    const char *name;
    const char *setting; // the channel set; nullptr: none
    const char *path;
};
void PrintTo(const ChannelRow &row, std::ostream *out) {
    *out << row.name;
}

const ChannelRow channel_rows[] = {
    {"unset_means_the_multiplexer", nullptr, "/dev/mux4"},
    {"empty_means_the_multiplexer", "", "/dev/mux4"},
    {"setting_chooses_the_channel", "/dev/pts/7", "/dev/pts/7"},
};

class ModemChannelPath : public testing::TestWithParam<ChannelRow> {};

TEST_P(ModemChannelPath, FollowsTheSetting) {
    set_modem_channel(GetParam().setting);
    EXPECT_STREQ(GetParam().path, modem_channel_path());
    set_modem_channel(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, ModemChannelPath, testing::ValuesIn(channel_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
