// The message log, watched from outside: each case logs in a child and the
// test reads what reached standard error and standard output.
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/sysclock.h"
#include "tests/lab/child_run.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long march_7_2024_140309 = 1709820189;     // seconds since 1970, UTC
constexpr long december_17_2023_090501 = 1702803901; // seconds since 1970, UTC

// The log of a fresh engine run on the standard streams, in UTC.
void log_to_streams(const char *progname = "ezxquodlet") {
    setenv("TZ", "UTC", 1);
    tzset();
    quodlet::log_to_syslog = 0;
    quodlet::log_progname = progname;
    quodlet::debug_level = 0;
}

lab::ChildOptions clock_at(long seconds) {
    lab::ChildOptions options;
    options.clock.fixed_start = true;
    options.clock.start_sec = seconds;
    return options;
}

// Lines meant for the system log must not reach this machine's log: cover its
// socket in a mount namespace of the child's own. Where there is none, syslog
// finds nothing to talk to anyway.
void keep_off_system_log() {
    if (access("/dev/log", F_OK) != 0)
        return;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(90);
    if (mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0)
        _exit(91);
}

struct HeadRow {
    const char *name;
    long clock_seconds;
    const char *progname;
    const char *time_and_name; // the head up to the process id
};
void PrintTo(const HeadRow &row, std::ostream *out) {
    *out << row.name;
}

class LogHead : public testing::TestWithParam<HeadRow> {};

TEST_P(LogHead, ShowsLocalTimeLastNameComponentAndProcessId) {
    const HeadRow &row = GetParam();
    auto result = lab::run_in_child(
        [&row] {
            log_to_streams(row.progname);
            quodlet::log_msg(3, "no servers can be used, exiting");
            printf("%d", static_cast<int>(getpid()));
            return 0;
        },
        clock_at(row.clock_seconds));
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(std::string(row.time_and_name) + "[" + result.out + "]: no servers can be used, exiting\n",
              result.err);
}

const HeadRow head_rows[] = {
    {"SingleDigitDayIsPadded", march_7_2024_140309, "ezxquodlet", " 7 Mar 14:03:09 ezxquodlet"},
    {"LastPathComponentOnly", march_7_2024_140309, "/usr/local/bin/ezxquodlet", " 7 Mar 14:03:09 ezxquodlet"},
    {"TwoDigitDay", december_17_2023_090501, "quodlet", "17 Dec 09:05:01 quodlet"},
};

INSTANTIATE_TEST_SUITE_P(Rows, LogHead, testing::ValuesIn(head_rows),
                         [](const testing::TestParamInfo<HeadRow> &info) { return info.param.name; });

// Clocks that cannot give a local time: a failing read, and a time past what
// localtime can break down.
int failing_read(struct timeval *) {
    errno = EFAULT;
    return -1;
}
int far_future_read(struct timeval *now) {
    now->tv_sec = LLONG_MAX;
    now->tv_usec = 0;
    return 0;
}

TEST(LogTimeText, IsDashesWhenTheTimeCannotBeBrokenDown) {
    for (auto reader : {failing_read, far_future_read}) {
        auto result = lab::run_in_child([reader] {
            quodlet::sysclock.get_time = reader;
            fputs(quodlet::log_time_text(), stdout);
            return 0;
        });
        EXPECT_EQ("-- --- --:--:--", result.out);
    }
}

struct RouteRow {
    const char *name;
    int level;
    bool to_stderr;
};
void PrintTo(const RouteRow &row, std::ostream *out) {
    *out << row.name;
}

class LogRouting : public testing::TestWithParam<RouteRow> {};

TEST_P(LogRouting, ErrorsToStandardErrorTheRestToStandardOutput) {
    const RouteRow &row = GetParam();
    auto result = lab::run_in_child(
        [&row] {
            log_to_streams();
            quodlet::log_msg(row.level, "level %d", row.level);
            return 0;
        },
        clock_at(march_7_2024_140309));
    const std::string line = "level " + std::to_string(row.level) + "\n";
    EXPECT_EQ(row.to_stderr ? line : "", lab::strip_log_heads(result.err));
    EXPECT_EQ(row.to_stderr ? "" : line, lab::strip_log_heads(result.out));
}

const RouteRow route_rows[] = {
    {"Emergency", 0, true}, {"Error", 3, true},  {"Warning", 4, false},
    {"Notice", 5, false},   {"Debug", 7, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, LogRouting, testing::ValuesIn(route_rows),
                         [](const testing::TestParamInfo<RouteRow> &info) { return info.param.name; });

// Every row is logged as log_msg(5, format, 42) with errno at ENOENT.
struct FormatRow {
    const char *name;
    std::string format;
    std::string message; // without the newline the log adds
};
void PrintTo(const FormatRow &row, std::ostream *out) {
    *out << row.name;
}

class LogFormat : public testing::TestWithParam<FormatRow> {};

TEST_P(LogFormat, ExpandsErrorTextAndKeepsConversions) {
    const FormatRow &row = GetParam();
    auto result = lab::run_in_child(
        [&row] {
            log_to_streams();
            errno = ENOENT;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            quodlet::log_msg(5, row.format.c_str(), 42);
#pragma GCC diagnostic pop
            return 0;
        },
        clock_at(march_7_2024_140309));
    EXPECT_EQ(row.message + "\n", lab::strip_log_heads(result.out));
}

const std::string enoent_text = "No such file or directory"; // 25 characters

const FormatRow format_rows[] = {
    {"ErrorText", "open: %m", "open: " + enoent_text},
    {"NumberAndPercent", "%d%%", "42%"},
    {"PercentPairBeforeM", "%%m %d", "%m 42"},
    {"TrailingPercentShownAsItself", "100%", "100%"},
    {"CutAt254", std::string(300, 'a'), std::string(254, 'a')},
    {"ErrorTextFillsExactly", std::string(229, 'a') + "%m", std::string(229, 'a') + enoent_text},
    {"ErrorTextThatDoesNotFitIsLeftOut", std::string(230, 'a') + "%m" + "z", std::string(230, 'a') + "z"},
    {"PairFitsAtTheEnd", std::string(252, 'a') + "%d", std::string(252, 'a') + "42"},
    {"PairIsNeverSplit", std::string(253, 'a') + "%d" + "b", std::string(253, 'a')},
};

INSTANTIATE_TEST_SUITE_P(Rows, LogFormat, testing::ValuesIn(format_rows),
                         [](const testing::TestParamInfo<FormatRow> &info) { return info.param.name; });

// A clock read that disturbs errno, as a real system call inside the log may.
int errno_clobbering_read(struct timeval *now) {
    errno = EACCES;
    now->tv_sec = march_7_2024_140309;
    now->tv_usec = 0;
    return 0;
}

TEST(LogMsg, ErrorTextIsTheOneCurrentAtEntry) {
    auto result = lab::run_in_child([] {
        log_to_streams();
        quodlet::sysclock.get_time = errno_clobbering_read;
        int fd = open("/nonexistent-dir/ntp.keys", O_RDONLY);
        if (fd >= 0) {
            close(fd);
            return 10;
        }
        quodlet::log_msg(3, "cannot open %s: %m", "/nonexistent-dir/ntp.keys");
        return errno == ENOENT ? 0 : 11; // left as the caller had it
    });
    EXPECT_EQ(0, result.status);
    EXPECT_EQ("cannot open /nonexistent-dir/ntp.keys: " + enoent_text + "\n",
              lab::strip_log_heads(result.err));
}

// A message cut to its 1024 characters keeps its line end, so that the next
// line starts on a line of its own, on every channel.
struct CutRow {
    const char *name;
    int level;
    bool system_log;
    const char *format; // of the long message
    std::string out, err;
};
void PrintTo(const CutRow &row, std::ostream *out) {
    *out << row.name;
}

class LogCut : public testing::TestWithParam<CutRow> {};

TEST_P(LogCut, KeepsItsLineEnd) {
    const CutRow &row = GetParam();
    auto result = lab::run_in_child(
        [&row] {
            log_to_streams();
            if (row.system_log) {
                keep_off_system_log();
                quodlet::log_to_syslog = 1;
                quodlet::debug_level = 1; // the system log's lines are echoed on standard output
            }
            quodlet::log_msg(row.level, row.format, std::string(2000, 'x').c_str());
            quodlet::log_msg(row.level, "next");
            return 0;
        },
        clock_at(march_7_2024_140309));
    EXPECT_EQ(row.out, lab::strip_log_heads(result.out));
    EXPECT_EQ(row.err, lab::strip_log_heads(result.err));
}

const std::string cut_line = std::string(1023, 'x') + "\n";

const CutRow cut_rows[] = {
    {"standard_output", 5, false, "%s", cut_line + "next\n", ""},
    {"standard_error", 3, false, "%s", "", cut_line + "next\n"},
    {"system_log_format_with_line_end", 3, true, "%s\n",
     "addto_syslog: " + cut_line + "\naddto_syslog: next\n", ""},
    {"system_log_format_without", 3, true, "%s",
     "addto_syslog: " + std::string(1024, 'x') + "\naddto_syslog: next\n", ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, LogCut, testing::ValuesIn(cut_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// Lines a flood could repeat: the first three of one count are written, the
// rest only counted; another count starts afresh.
TEST(LogRepeated, WritesThreeThenCountsTheRest) {
    auto result = lab::run_in_child(
        [] {
            log_to_streams();
            quodlet::repeat_count first{}, second{};
            for (int i = 1; i <= 7; ++i)
                quodlet::log_repeated(&first, 3, "127.0.0.2: reply dropped: number %d", i);
            quodlet::log_repeated(&second, 3, "127.0.0.3: reply dropped: number %d", 1);
            printf("ignored %d and %d\n", quodlet::repeats_ignored(first), quodlet::repeats_ignored(second));
            return 0;
        },
        clock_at(march_7_2024_140309));
    EXPECT_EQ("127.0.0.2: reply dropped: number 1\n"
              "127.0.0.2: reply dropped: number 2\n"
              "127.0.0.2: reply dropped: number 3\n"
              "127.0.0.3: reply dropped: number 1\n",
              lab::strip_log_heads(result.err));
    EXPECT_EQ("ignored 4 and 0\n", result.out);
}

TEST(LogMsg, SystemLogModeIsSilentOnTheStreamsUnlessDebugging) {
    for (int debug : {0, 1}) {
        auto result = lab::run_in_child(
            [debug] {
                keep_off_system_log();
                quodlet::log_to_syslog = 1;
                quodlet::debug_level = debug;
                quodlet::log_msg(3, "step time server %s offset %d", "127.0.0.2", 3);
                return 0;
            },
            clock_at(march_7_2024_140309));
        ASSERT_EQ(0, result.status);
        EXPECT_EQ(debug != 0 ? "addto_syslog: step time server 127.0.0.2 offset 3\n" : "", result.out);
        EXPECT_EQ("", result.err);
    }
}

// systemd names the journal's stream in JOURNAL_STREAM as "device:inode";
// each row sets it from what the child's own standard error is, or to
// something else, and logs an error, a notice and a line the engine writes
// itself.
enum class Journal { stderr_stream, stdout_stream, other, malformed, unset };
struct JournalRow {
    const char *name;
    Journal journal;
    const char *err; // "" for the form with heads: then compared with the heads stripped
    const char *out;
};
void PrintTo(const JournalRow &row, std::ostream *out) {
    *out << row.name;
}

class LogJournal : public testing::TestWithParam<JournalRow> {};

TEST_P(LogJournal, PrefixesPrioritiesOnlyOnTheJournalsStream) {
    const JournalRow &row = GetParam();
    auto result = lab::run_in_child(
        [&row] {
            log_to_streams();
            struct stat err_status {
            }, out_status{};
            fstat(2, &err_status);
            fstat(1, &out_status);
            const struct stat &named = row.journal == Journal::stdout_stream ? out_status : err_status;
            std::string value = std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino);
            if (row.journal == Journal::other)
                value = std::to_string(named.st_dev) + ":" + std::to_string(named.st_ino + 1);
            if (row.journal == Journal::malformed)
                value += "x";
            if (row.journal == Journal::unset)
                unsetenv("JOURNAL_STREAM");
            else
                setenv("JOURNAL_STREAM", value.c_str(), 1);
            quodlet::log_msg(3, "can't find host %s\n", "a.example");
            quodlet::log_msg(5, "step time server %s offset %s sec", "127.0.0.2", "+0.100000");
            quodlet::journal_priority(stderr, 3);
            fprintf(stderr, "Error : %s\n", "Name lookup timed out");
            return 0;
        },
        clock_at(march_7_2024_140309));
    ASSERT_TRUE(result.exited);
    const std::string heads = " 7 Mar 14:03:09 ezxquodlet[";
    if (*row.err != '\0') {
        EXPECT_EQ(row.err, result.err);
    } else {
        EXPECT_EQ(0u, result.err.find(heads)) << result.err;
        EXPECT_EQ("can't find host a.example\n\nError : Name lookup timed out\n",
                  lab::strip_log_heads(result.err));
    }
    if (*row.out != '\0') {
        EXPECT_EQ(row.out, result.out);
    } else {
        EXPECT_EQ(0u, result.out.find(heads)) << result.out;
        EXPECT_EQ("step time server 127.0.0.2 offset +0.100000 sec\n", lab::strip_log_heads(result.out));
    }
}

const JournalRow journal_rows[] = {
    {"StandardErrorIsTheJournal", Journal::stderr_stream,
     "<3>can't find host a.example\n<3>Error : Name lookup timed out\n", ""},
    {"StandardOutputIsTheJournal", Journal::stdout_stream, "",
     "<5>step time server 127.0.0.2 offset +0.100000 sec\n"},
    {"AnotherStream", Journal::other, "", ""},
    {"Malformed", Journal::malformed, "", ""},
    {"Unset", Journal::unset, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, LogJournal, testing::ValuesIn(journal_rows),
                         [](const testing::TestParamInfo<JournalRow> &info) { return info.param.name; });

} // namespace
