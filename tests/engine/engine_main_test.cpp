// The engine's entry: option table and messages, start-up order, run state
// across runs, engine_call, and whole runs of the exchange loop on loopback.
#include "engine/endpoint.h"
#include "engine/engine.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/options.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/temp_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

// The whole usage text, compared character by character after the messages of a failed option
// parse. Those comparisons use the raw error text, so neither the messages nor this text may carry
// a log head. A new option letter must be added here in the same place as in the engine.
const std::string usage =
    "usage: quodlet [-46bBdqsuv] [-a key#] [-e delay] [-k file] [-p samples] [-o version#] "
    "[-r rate] [-t timeo] server ...\n";

// The run state after a run, one "@name=value" line each, at the end of
// standard output.
void print_state() {
    using namespace quodlet;
    // The leading "@" lets output_of drop these lines, and the newline after the value lets a test
    // match it whole: "@rate=0\n" is not found in "@rate=3600\n".
    printf("@debug_level=%d\n@query_only=%d\n@unprivileged_port=%d\n@verbose=%d\n", debug_level, query_only,
           unprivileged_port, verbose);
    printf("@always_step=%d\n@always_slew=%d\n@lookup_family=%d\n@auth_enabled=%d\n", always_step,
           always_slew, lookup_family, auth_enabled);
    // The casts make the arguments fit %lu whatever integer width the two variables have.
    printf("@sys_authkey=%lu\n@encryption_delay=%lu\n@key_file_path=%s\n",
           static_cast<unsigned long>(sys_authkey), static_cast<unsigned long>(encryption_delay),
           key_file_path);
    printf("@request_version=%d\n@sample_count=%d\n@rate=%d\n@reply_timeout=%d\n", request_version,
           sample_count, rate, reply_timeout);
    // The list pointer is printed as a word, since an address would differ between runs and could
    // not be compared.
    printf("@server_count=%d\n@completed_count=%d\n@log_to_syslog=%d\n@server_list=%s\n", server_count,
           completed_count, log_to_syslog, server_list == nullptr ? "empty" : "records");
    printf("@endpoint_count=%d\n", endpoint_count);
    // Flushing here makes the state lines independent of how the child process ends.
    fflush(stdout);
}

// Builds a main-style argument vector. The pointers lead into the strings of args, which therefore
// must outlive the call; the const_cast is there only because argv is not const.
int call_engine(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // The closing null pointer follows the convention for argv and is not counted: argc is
    // args.size(), not argv.size().
    argv.push_back(nullptr);
    return quodlet::engine_main(static_cast<int>(args.size()), argv.data());
}

// engine_main on "quodlet" and args in a child, then the state it left.
lab::ChildResult run_with_state(std::vector<std::string> args) {
    // The tables list only what follows the program name. It goes in first because it is argv[0],
    // and option scanning starts after it.
    args.insert(args.begin(), "quodlet");
    return lab::run_in_child([&args]() {
        // The status is kept until the state is printed, so the child still ends with the engine's
        // own result.
        int status = call_engine(args);
        print_state();
        return status;
    });
}

// Standard output without the state lines.
std::string output_of(const lab::ChildResult &result) {
    // With the multiline flag "^" matches at each line start, and "." stops at a newline, so whole
    // "@" lines go, including their line ends, and the other lines stay as they were.
    return std::regex_replace(result.out, std::regex("^@.*\n", std::regex::multiline), "");
}

// Log lines start with a date, a time and a process number that change from run to run. Tests
// compare the text after that head; only the first start-up test checks the head itself.
std::string strip(const std::string &text) {
    return lab::strip_log_heads(text);
}

// --- option errors -------------------------------------------------------

struct OptionErrorRow {
    // Becomes the last part of the test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    // Arguments without the program name, which run_with_state adds.
    std::vector<std::string> args;
    std::string messages; // before the one usage text
};

class OptionError : public testing::TestWithParam<OptionErrorRow> {};

TEST_P(OptionError, ReportsEachFaultThenOneUsageTextAndStatus2) {
    const auto &row = GetParam();
    auto result = run_with_state(row.args);
    // An assertion that stops the test: without a normal exit the status below would mean nothing.
    ASSERT_TRUE(result.exited);
    // Status 2 sets option errors apart from status 1, which a run with valid options but no
    // usable server returns.
    EXPECT_EQ(result.status, 2);
    // Exact equality checks three things at once: the messages come in the expected order, the
    // usage text comes once after the last of them, and nothing else is written.
    EXPECT_EQ(result.err, row.messages + usage);
    EXPECT_EQ(output_of(result), "");
    // Nothing was resolved: option errors end the run before the servers.
    EXPECT_THAT(result.out, HasSubstr("@server_count=0\n"));
}

// Messages follow the order of the arguments, with bad server names after the option errors.
// Numbers must clamp, not wrap: 4294967298 is 2^32 + 2, so cutting it to 32 bits would give an
// acceptable 2, while the row expects a complaint about 2147483647. In "several", scanning goes on
// after the unknown -x to the d in the same word and then to the later options, so one run reports
// five faults. Good names between bad ones produce no message.
const OptionErrorRow option_error_rows[] = {
    {"samples_zero", {"-p", "0", "127.0.0.9"}, "quodlet: number of samples (0) is invalid\n"},
    {"samples_nine", {"-p9", "127.0.0.9"}, "quodlet: number of samples (9) is invalid\n"},
    {"samples_negative", {"-p", "-1", "127.0.0.9"}, "quodlet: number of samples (-1) is invalid\n"},
    {"samples_not_a_number", {"-p", "many", "127.0.0.9"}, "quodlet: number of samples (0) is invalid\n"},
    {"samples_beyond_int",
     {"-p", "99999999999", "127.0.0.9"},
     "quodlet: number of samples (2147483647) is invalid\n"},
    {"samples_wrapping_into_range",
     {"-p", "4294967298", "127.0.0.9"},
     "quodlet: number of samples (2147483647) is invalid\n"},
    {"rate_zero", {"-r", "0", "127.0.0.9"}, "quodlet: rate (0) is invalid: 0 - 3600\n"},
    {"rate_too_high", {"-r3601", "127.0.0.9"}, "quodlet: rate (3601) is invalid: 0 - 3600\n"},
    {"delay_whole_seconds", {"-e", "1.5", "127.0.0.9"}, "quodlet: encryption delay 1.5 is unlikely\n"},
    {"delay_negative", {"-e", "-0.1", "127.0.0.9"}, "quodlet: encryption delay -0.1 is unlikely\n"},
    {"delay_junk", {"-e", "soon", "127.0.0.9"}, "quodlet: encryption delay soon is unlikely\n"},
    {"timeout_junk", {"-t", "junk", "127.0.0.9"}, "quodlet: timeout junk is undecodeable\n"},
    {"timeout_trailing_junk", {"-t", "1.5x", "127.0.0.9"}, "quodlet: timeout 1.5x is undecodeable\n"},
    {"timeout_negative", {"-t", "-1", "127.0.0.9"}, "quodlet: timeout -1 is undecodeable\n"},
    {"timeout_negative_fraction", {"-t", " -0.5", "127.0.0.9"}, "quodlet: timeout  -0.5 is undecodeable\n"},
    {"timeout_negative_huge", {"-t", "-100000", "127.0.0.9"}, "quodlet: timeout -100000 is undecodeable\n"},
    {"unknown_letter", {"-x", "127.0.0.9"}, "quodlet: unknown option -x\n"},
    {"nts_empty_host", {"nts://"}, "quodlet: bad NTS server nts://: empty host\n"},
    {"nts_port_zero", {"nts://host:0"}, "quodlet: bad NTS server nts://host:0: port 0\n"},
    {"nts_port_too_large",
     {"nts://host:65536"},
     "quodlet: bad NTS server nts://host:65536: port above 65535\n"},
    {"nts_port_letters", {"nts://host:ntp"}, "quodlet: bad NTS server nts://host:ntp: port not a number\n"},
    {"nts_empty_brackets", {"nts://[]"}, "quodlet: bad NTS server nts://[]: empty brackets\n"},
    {"nts_each_bad_one_after_a_good_one",
     {"-q", "nts://127.0.0.9", "nts://:123", "127.0.0.9", "nts://[::1"},
     "quodlet: bad NTS server nts://:123: empty host\n"
     "quodlet: bad NTS server nts://[::1: no closing bracket\n"},
    {"nts_after_an_option_error",
     {"-p", "0", "nts://h:"},
     "quodlet: number of samples (0) is invalid\n"
     "quodlet: bad NTS server nts://h:: empty port\n"},
    {"missing_argument", {"-t"}, "quodlet: option requires argument -t\n"},
    {"several",
     {"-p", "9", "-xd", "-r", "0", "-e", "2", "-t", "?", "127.0.0.9"},
     "quodlet: number of samples (9) is invalid\n"
     "quodlet: unknown option -x\n"
     "quodlet: rate (0) is invalid: 0 - 3600\n"
     "quodlet: encryption delay 2 is unlikely\n"
     "quodlet: timeout ? is undecodeable\n"},
};

// The generator names each case after its row, so a failure shows "samples_zero" and not just an
// index.
INSTANTIATE_TEST_SUITE_P(EngineMain, OptionError, testing::ValuesIn(option_error_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- accepted options -----------------------------------------------------

struct AcceptedRow {
    const char *name;
    // Must not hold a server name: the run would then go on to resolve it and would not end with
    // the message the test expects.
    std::vector<std::string> args;
    // Written without the "@" and the newline, which the test adds. Only the values listed are
    // checked, so a row names just those its options concern.
    std::vector<std::string> state; // "name=value" lines expected after the run
};

class AcceptedOption : public testing::TestWithParam<AcceptedRow> {};

// Without server names the run stops right after the options, with the
// state they set in place.
TEST_P(AcceptedOption, SetsTheRunState) {
    const auto &row = GetParam();
    auto result = run_with_state(row.args);
    ASSERT_TRUE(result.exited);
    // Status 1 with this single log line shows that the options were accepted; a rejected one
    // would give status 2 and the usage text.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(strip(result.err), "no servers can be used, exiting\n");
    for (const auto &line : row.state)
        EXPECT_THAT(result.out, HasSubstr("@" + line + "\n"));
}

// The family numbers come from the system header because they differ between platforms. Both
// strings must stay above accepted_rows, which copies them while it is initialised: objects in one
// source file are constructed in the order they are written.
const std::string family_inet = "lookup_family=" + std::to_string(AF_INET);
const std::string family_inet6 = "lookup_family=" + std::to_string(AF_INET6);

// Timeouts are expected in fifths of a second: 1 gives 5, 0.5 gives 2.5 rounded up to 3, 0 gives
// the minimum of 1, and 65535 gives 327675. The rows for 65536 and 4294967295 expect a fixed
// 32768. A delay is a fraction of 2^32, so 0.25 becomes 1073741824. Key number 4294967297 would
// wrap to 1, but the row expects 2147483647. Of -b and -B the later one clears the other, and
// repeated -b or -d options add up.
const AcceptedRow accepted_rows[] = {
    {"defaults",
     {},
     {"debug_level=0", "query_only=0", "unprivileged_port=0", "verbose=0", "always_step=0", "always_slew=0",
      "lookup_family=0", "auth_enabled=0", "sys_authkey=0", "encryption_delay=0",
      "key_file_path=/etc/ntp.keys", "request_version=4", "sample_count=4", "rate=0", "reply_timeout=5",
      "log_to_syslog=0"}},
    {"samples_eight", {"-p", "8"}, {"sample_count=8"}},
    {"samples_one_joined", {"-p1"}, {"sample_count=1"}},
    {"rate_3600_changes_nothing_else", {"-r", "3600"}, {"rate=3600", "sample_count=4", "reply_timeout=5"}},
    {"delay_quarter", {"-e", "0.25"}, {"encryption_delay=1073741824"}},
    {"delay_zero", {"-e", "0"}, {"encryption_delay=0"}},
    {"timeout_zero_is_one_tick", {"-t", "0"}, {"reply_timeout=1"}},
    {"timeout_minus_zero_is_zero", {"-t", "-0"}, {"reply_timeout=1"}},
    {"timeout_tenth_is_one_tick", {"-t", "0.1"}, {"reply_timeout=1"}},
    {"timeout_half_rounds_up", {"-t", "0.5"}, {"reply_timeout=3"}},
    {"timeout_one_second", {"-t1"}, {"reply_timeout=5"}},
    {"timeout_long_does_not_wrap", {"-t", "20000"}, {"reply_timeout=100000"}},
    {"timeout_largest_below_saturation", {"-t", "65535"}, {"reply_timeout=327675"}},
    {"timeout_saturates", {"-t", "65536"}, {"reply_timeout=32768"}},
    {"timeout_wrapped_by_parser_saturates", {"-t", "4294967295"}, {"reply_timeout=32768"}},
    {"version_nine_kept_whole", {"-o", "9"}, {"request_version=9"}},
    {"version_junk", {"-o", "x"}, {"request_version=0"}},
    {"key_number", {"-a", "5"}, {"auth_enabled=1", "sys_authkey=5"}},
    {"key_number_junk", {"-a", "junk"}, {"auth_enabled=1", "sys_authkey=0"}},
    {"key_number_beyond_32_bits_saturates",
     {"-a", "4294967297"},
     {"auth_enabled=1", "sys_authkey=2147483647"}},
    {"key_number_below_32_bits_saturates",
     {"-a", "-4294967295"},
     {"auth_enabled=1", "sys_authkey=2147483648"}},
    {"key_file", {"-k", "/tmp/keys"}, {"key_file_path=/tmp/keys", "auth_enabled=0"}},
    {"ipv4", {"-4"}, {family_inet}},
    {"ipv6", {"-6"}, {family_inet6}},
    {"last_family_wins", {"-6", "-4"}, {family_inet}},
    {"step_then_slew", {"-b", "-B"}, {"always_step=0", "always_slew=1"}},
    {"slew_then_step", {"-B", "-b"}, {"always_step=1", "always_slew=0"}},
    {"steps_count", {"-bb"}, {"always_step=2", "always_slew=0"}},
    {"debug_counts", {"-d", "-dd"}, {"debug_level=3"}},
    {"flags", {"-quv"}, {"query_only=1", "unprivileged_port=1", "verbose=1"}},
    {"double_dash_ends_options", {"-q", "--"}, {"query_only=1"}},
};

INSTANTIATE_TEST_SUITE_P(EngineMain, AcceptedOption, testing::ValuesIn(accepted_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- start-up ------------------------------------------------------------

TEST(EngineMain, NoServerIsOneLogLineOnStandardErrorAndStatus1) {
    // Unlike run_with_state, run_engine takes the program name in its list and prints no state, so
    // standard output can be compared with an empty string.
    auto result = lab::run_engine({"quodlet"});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // Pins the raw log head: a day padded with a space, month, time, program name and process
    // number. Seconds may reach 60 for a leap second. regex_match must cover the whole text, so a
    // second line would fail.
    static const std::regex line(
        R"([ 1-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )"
        R"(quodlet\[[1-9][0-9]*\]: no servers can be used, exiting\n)");
    EXPECT_TRUE(std::regex_match(result.err, line)) << result.err;
}

TEST(EngineMain, BannerIsLoggedOnStandardOutputUnderVerboseOrDebug) {
    const std::string banner = std::string(quodlet::version_banner) + "\n";
    // Either option alone brings the banner. It goes to standard output while the closing error
    // stays on standard error, so the two streams are checked separately.
    for (const char *option : {"-v", "-d"}) {
        auto result = lab::run_engine({"quodlet", option});
        EXPECT_EQ(result.status, 1) << option;
        EXPECT_EQ(strip(result.out), banner) << option;
        EXPECT_EQ(strip(result.err), "no servers can be used, exiting\n") << option;
    }
    // The counter-check: -q sets neither verbose nor debug, so no banner appears.
    EXPECT_EQ(lab::run_engine({"quodlet", "-q"}).out, "");
}

TEST(EngineMain, SystemLogOptionKeepsTheStandardStreamsQuiet) {
    // Only the exit status still tells the caller that the run failed, as both messages go to the
    // system log.
    auto quiet = lab::run_engine({"quodlet", "-s"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    // Under -d every log line is echoed on standard output.
    auto echoed = lab::run_engine({"quodlet", "-s", "-d"});
    EXPECT_EQ(echoed.status, 1);
    EXPECT_EQ(echoed.err, "");
    // Compared without strip: echoed lines begin with "addto_syslog: " in place of the dated head.
    // Both land on standard output, the error included, in the order they were logged.
    EXPECT_EQ(echoed.out, "addto_syslog: " + std::string(quodlet::version_banner) +
                              "\naddto_syslog: no servers can be used, exiting\n");
}

// Scanning stops at the first name, so a later "-d" is a server name too.
TEST(EngineMain, OptionAfterAServerNameIsTakenAsAServerName) {
    // The .invalid domain is reserved and never resolves, so the lookup fails on every network.
    // "-p 2" stands before the name and takes effect; "-d" stands after it and must leave the
    // debug level at 0.
    auto result = run_with_state({"-p", "2", "no-such-host.invalid", "-d"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, HasSubstr("@debug_level=0\n"));
    EXPECT_THAT(result.out, HasSubstr("@sample_count=2\n"));
    std::string log = strip(result.err);
    EXPECT_THAT(log, HasSubstr("can't find host no-such-host.invalid\n"));
    EXPECT_THAT(log, HasSubstr("can't find host -d\n"));
    EXPECT_THAT(log, HasSubstr("no servers can be used, exiting\n"));
}

// Debug and query runs line-buffer standard output, so a line printed after
// the run is out even when the process ends without flushing. Whatever was
// written before the run comes first.
TEST(EngineMain, DebugRunsLineBufferStandardOutputWithoutLosingEarlierOutput) {
    auto result = lab::run_in_child([]() -> int {
        // Standard output of the child is not a terminal, so this line may still sit in the
        // stream's buffer when the engine changes the buffering mode. It must neither vanish nor
        // move behind the banner.
        printf("before the run\n");
        call_engine({"quodlet", "-d"});
        printf("between the runs\n");
        // The second run changes the mode of a stream that is already line-buffered, which must
        // not lose output either.
        call_engine({"quodlet", "-q", "-d"});
        printf("after the runs\n");
        // _exit skips the flush that exit would do, so "after the runs" reaches the parent only if
        // the stream was line-buffered when it was printed.
        _exit(0); // no flush of the streams
    });
    const std::string banner = std::string(quodlet::version_banner) + "\n";
    // Full equality proves the order as well as the content: a lost, repeated or late line would
    // fail.
    EXPECT_EQ(strip(result.out),
              "before the run\n" + banner + "between the runs\n" + banner + "after the runs\n");
}

// --- a second run in one process -------------------------------------------

TEST(EngineMain, SecondRunResetsRunStateButKeepsSettings) {
    auto result = lab::run_in_child([]() {
        // Gives nearly every option a value other than its default, so that anything the next run
        // fails to reset shows up. With no server named, this run ends right after the options.
        call_engine({"quodlet", "-p", "2",   "-t", "0.5", "-k", "/tmp/other.keys",
                     "-6",      "-o", "3",   "-d", "-q",  "-b", "-a",
                     "7",       "-e", "0.5", "-r", "60",  "-v", "-u",
                     "-s"});
        printf("@second\n");
        call_engine({"quodlet"});
        print_state();
        return 0;
    });
    // Cuts off what the first run printed. If the marker is missing, find returns npos and substr
    // throws, which fails the test.
    std::string second = result.out.substr(result.out.find("@second\n"));
    // The first four values are settings that survive: samples, timeout, key file and address
    // family. The others must be back at their defaults, so version 3 becomes 4 again.
    // family_inet6 is passed as c_str() because a braced list in a range loop needs elements of
    // one type, here const char pointers.
    for (const std::string line : {"sample_count=2", "reply_timeout=3", "key_file_path=/tmp/other.keys",
                                   family_inet6.c_str(), "request_version=4", "debug_level=0", "query_only=0",
                                   "always_step=0", "auth_enabled=0", "sys_authkey=0", "encryption_delay=0",
                                   "rate=0", "verbose=0", "unprivileged_port=0", "log_to_syslog=0"})
        EXPECT_THAT(second, HasSubstr("@" + line + "\n"));
}

// The records of an earlier run must not take part in the next one.
TEST(EngineMain, EachRunStartsWithAnEmptyServerList) {
    auto result = lab::run_in_child([]() {
        // Static, so the record stays valid for as long as the child runs and the global pointer
        // never leads to a dead stack object.
        static quodlet::server_rec leftover{};
        quodlet::server_list = &leftover;
        // Both counts match the single record, so the child starts out looking like a process that
        // has just completed a run with one server.
        quodlet::server_count = 1;
        quodlet::completed_count = 1;
        int status = call_engine({"quodlet"});
        print_state();
        return status;
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.out, HasSubstr("@server_list=empty\n"));
    EXPECT_THAT(result.out, HasSubstr("@server_count=0\n"));
    EXPECT_THAT(result.out, HasSubstr("@completed_count=0\n"));
}

// --- engine_call -------------------------------------------------------------

TEST(EngineCall, PacksTheGivenArgumentsAfterTheProgramName) {
    // Null arguments are skipped and the rest close up: "-p" and "9" become neighbours, so 9 is
    // read as the sample count. The message also shows that the program name was put in front.
    auto gaps =
        lab::run_in_child([]() { return quodlet::engine_call(nullptr, "-p", nullptr, nullptr, "9"); });
    EXPECT_EQ(gaps.status, 2);
    EXPECT_EQ(gaps.err, "quodlet: number of samples (9) is invalid\n" + usage);

    // Ten nulls and then an option in the eleventh and last place, which must still be read: 0.5
    // seconds gives 3 ticks.
    auto last_only = lab::run_in_child([]() {
        int status = quodlet::engine_call(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, "-t0.5");
        print_state();
        return status;
    });
    EXPECT_EQ(last_only.status, 1);
    EXPECT_THAT(last_only.out, HasSubstr("@reply_timeout=3\n"));

    // Fills all eleven places; a debug level of 11 shows that none is dropped when no gap is left.
    auto all_eleven = lab::run_in_child([]() {
        int status = quodlet::engine_call("-d", "-d", "-d", "-d", "-d", "-d", "-d", "-d", "-d", "-d", "-d");
        print_state();
        return status;
    });
    EXPECT_EQ(all_eleven.status, 1);
    EXPECT_THAT(all_eleven.out, HasSubstr("@debug_level=11\n"));

    // The parameters can be left out altogether, which acts like a command line with only the
    // program name.
    auto none = lab::run_in_child([]() { return quodlet::engine_call(); });
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(strip(none.err), "no servers can be used, exiting\n");
}

// --- the key of the run ------------------------------------------------------

// A run whose key cannot be used ends before any socket is opened.
TEST(EngineKey, UnusableKeyEndsTheRunBeforeTheEndpoint) {
    // A readable file with a valid key 5, so that the "key_zero" row fails because of the key
    // number it asks for and not because of the file. It must outlive the loop, since the children
    // open it by path.
    lab::TempFile keys("5 M abcdefghi\n");
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string log;
    } rows[] = {
        {"missing_file",
         {"-a", "5", "-k", "/nonexistent/ntp.keys", "-q", "127.0.0.9"},
         "can't open key file /nonexistent/ntp.keys: No such file or directory\n"
         "no key file </nonexistent/ntp.keys>, exiting\n"},
        {"key_zero", {"-a", "0", "-k", keys.path(), "-q", "127.0.0.9"}, "authentication key 0 unknown\n"},
    };
    for (const auto &row : rows) {
        auto result = run_with_state(row.args);
        EXPECT_EQ(result.status, 1) << row.name;
        EXPECT_EQ(strip(result.err), row.log) << row.name;
        // The two counts fix the order of start-up: the server was already resolved when the key
        // was refused, and no endpoint had been opened yet.
        EXPECT_THAT(result.out, HasSubstr("@server_count=1\n")) << row.name;
        EXPECT_THAT(result.out, HasSubstr("@endpoint_count=0\n")) << row.name;
    }
}

// --- whole runs on loopback ---------------------------------------------------

lab::ChildOptions unchanged_clock() {
    // Shared by the runs that expect no suitable server, where nothing may lead to a change of the
    // clock.
    lab::ChildOptions options;
    options.clock.forbid_changes = true;
    return options;
}

// Nobody answers on 127.0.0.9: the loop must still end once every request has
// timed out. Without -a the key file named by -k is never opened.
TEST(EngineRun, SilentServerEndsTheExchangeWithNoSuitableServer) {
    // One sample and a timeout of 0.2 seconds, a single tick, keep the wait for the silent address
    // short.
    auto result =
        lab::run_engine({"quodlet", "-d", "-p", "1", "-t", "0.2", "-k", "/nonexistent/ntp.keys", "127.0.0.9"},
                        unchanged_clock());
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 1);
    std::string log = strip(result.err);
    // Debug output may come before the closing message, so only the end is checked. The newline in
    // front makes sure the message is a line of its own.
    EXPECT_THAT(log, testing::EndsWith("\nno server suitable for synchronization found\n"));
    // The path given with -k does not exist, so an attempt to open it would have logged "can't
    // open key file", as in the EngineKey test.
    EXPECT_THAT(log, Not(HasSubstr("key file")));
    // Clock reads are recorded too, so an empty list means that the run did not even query the
    // clock.
    EXPECT_TRUE(result.clock_calls.empty());
}

// Two silent addresses: both get their requests, one tick apart, and the
// run ends only when the last one is complete.
TEST(EngineRun, EveryServerIsServedBeforeTheRunEnds) {
    // Without -d, standard error holds the closing message alone and can be compared exactly; the
    // -q report goes to standard output.
    auto result = lab::run_engine({"quodlet", "-q", "-p", "2", "-t", "0.2", "127.0.0.9", "127.0.0.10"},
                                  unchanged_clock());
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 1);
    std::string report = strip(result.out);
    // Stratum 0 is what the report shows for a server that never answered. Finding both addresses
    // proves that the run did not stop after the first one timed out.
    EXPECT_THAT(report, HasSubstr("server 127.0.0.9, stratum 0,"));
    EXPECT_THAT(report, HasSubstr("server 127.0.0.10, stratum 0,"));
    EXPECT_EQ(strip(result.err), "no server suitable for synchronization found\n");
}

class EngineWithPeer : public testing::Test {
protected:
    // The check for the daemon sits in SetUp so that it comes before a test body starts a peer.
    // Tests that need a ChronyPeer belong in this fixture.
    void SetUp() override { LAB_REQUIRE_CHRONYD(); }
};

// The whole spine against a real server: the run binds the NTP port, gets
// its samples and slews the clock, which runs a quarter second fast, once.
TEST_F(EngineWithPeer, FullRunSlewsTheClockOnce) {
    // Declared before the run and alive until the end of the test, so the server keeps answering
    // during the whole exchange. wait_ready keeps the first request from arriving too early.
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    lab::ChildOptions options;
    // The offset is server time minus local time, so a clock 0.25 seconds fast gives about -0.25.
    // The pattern below accepts -0.24 and -0.25 followed by more digits, which leaves room for
    // small measuring errors.
    options.clock.shift = 0.25;
    auto result = lab::run_engine({"quodlet", "-p", "2", peer.address()}, options);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(strip(result.out),
                testing::MatchesRegex("adjust time server 127\\.0\\.0\\.2 offset -0\\.2[45][0-9]+ sec\n"));
    // Stops the test on a wrong count, because the lines below index into the list.
    ASSERT_EQ(result.clock_calls.size(), 3u);
    // Zero whole seconds and a negative remainder: the clock is slowed by less than a second, in
    // the direction of the printed offset.
    EXPECT_THAT(result.clock_calls[0], testing::StartsWith("adjtime 0 -"));
    EXPECT_EQ("ntp_adjtime read", result.clock_calls[1]);
}

// With -a the key must be in the file for replies to count: a trusted key
// without key data signs nothing, every reply fails, no server is suitable.
TEST_F(EngineWithPeer, KeyMissingFromTheFileLeavesNoSuitableServer) {
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    // The file opens and parses but holds key 6, while the run asks for 5. Unlike the unusable
    // keys above, this does not end the start-up: the exchange takes place and fails only for want
    // of an acceptable reply.
    lab::TempFile keys("6 M abcdefghi\n");
    auto result = lab::run_engine({"quodlet", "-q", "-p", "1", "-a", "5", "-k", keys.path(), peer.address()},
                                  unchanged_clock());
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(result.status, 1);
    // Exact equality also shows that the absent key brings no message of its own on standard
    // error.
    EXPECT_EQ(strip(result.err), "no server suitable for synchronization found\n");
}

} // namespace
