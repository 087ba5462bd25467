// What the synchronisation program takes from its caller: the window's
// request as it is read, and, started with the administrator's consent,
// what it refuses, in the program itself and before anything runs.
#include "sync/sync_request.h"
#include "tests/lab/child_run.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Parsed {
    std::vector<std::string> args;
    std::vector<char *> argv;
    SyncRequest request;
    bool read = false;
    explicit Parsed(std::vector<std::string> given) : args(std::move(given)) {
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        read = read_sync_request(static_cast<int>(args.size()), argv.data(), &request);
    }
};

TEST(SyncRequest, ReadsTheWindowsArguments) {
    Parsed parsed({"zorvel-sync", "--hours=-3", "--minutes=30", "--tz=GMT+8:0:0", "--modem=none", "--",
                   "ezxquodlet", "-q", "127.0.0.2"});
    ASSERT_TRUE(parsed.read);
    EXPECT_EQ(parsed.request.hours, -3);
    EXPECT_EQ(parsed.request.minutes, 30);
    EXPECT_STREQ(parsed.request.tz, "GMT+8:0:0");
    EXPECT_STREQ(parsed.request.modem, "none");
    ASSERT_EQ(parsed.request.engine_argc, 3);
    EXPECT_STREQ(parsed.request.engine_argv[0], "ezxquodlet");
    EXPECT_EQ(parsed.request.engine_argv[3], nullptr);
    EXPECT_TRUE(sync_request_trusted(parsed.request));
    EXPECT_FALSE(engine_reads_key_file(parsed.request));
}

struct RefusedRow {
    const char *name;
    std::vector<std::string> args; // after the program's name
    std::string reason;            // on standard error
};
void PrintTo(const RefusedRow &row, std::ostream *out) {
    *out << row.name;
}

const RefusedRow refused_rows[] = {
    {"key_file_option", {"--", "ezxquodlet", "-k", "/home/me/keys", "127.0.0.2"}, "option refused: -k"},
    {"key_file_in_a_cluster", {"--", "ezxquodlet", "-qk/tmp/keys", "127.0.0.2"}, "option refused: -k"},
    {"modem_path_from_the_caller",
     {"--modem=/dev/ttyS0", "--", "ezxquodlet", "127.0.0.2"},
     "the modem channel is the machine's setting, not the caller's: /dev/ttyS0"},
    {"hours_beyond_twelve",
     {"--hours=13", "--", "ezxquodlet", "127.0.0.2"},
     "time difference out of range (hours -12 .. 12): 13"},
    {"hours_below_minus_twelve",
     {"--hours=-13", "--", "ezxquodlet", "127.0.0.2"},
     "time difference out of range (hours -12 .. 12): -13"},
    {"minutes_beyond_fifty",
     {"--minutes=55", "--", "ezxquodlet", "127.0.0.2"},
     "time difference out of range (minutes 0 .. 50): 55"},
    {"negative_minutes",
     {"--minutes=-10", "--", "ezxquodlet", "127.0.0.2"},
     "time difference out of range (minutes 0 .. 50): -10"},
    {"zone_file_of_the_callers",
     {"--tz=:/home/me/zone", "--", "ezxquodlet", "127.0.0.2"},
     "zone text refused"},
    {"zone_path_up", {"--tz=../../home/me/zone", "--", "ezxquodlet", "127.0.0.2"}, "zone text refused"},
    {"option_with_a_value_not_a_number",
     {"--", "ezxquodlet", "-p", "/etc/shadow", "127.0.0.2"},
     "option value refused: -p"},
    {"syslog_option", {"--", "ezxquodlet", "-s", "127.0.0.2"}, "option refused: -s"},
    {"server_that_is_a_path", {"--", "ezxquodlet", "/etc/shadow"}, "not a server name: /etc/shadow"},
    {"server_after_which_an_option_comes", {"--", "ezxquodlet", "127.0.0.2", "-k"}, "not a server name: -k"},
    {"another_engine_name", {"--", "evil\nname", "127.0.0.2"}, "engine name refused"},
    // Said back in its first 80 characters, not its 100 KB.
    {"server_text_of_a_hundred_kilobytes",
     {"--", "ezxquodlet", std::string(100000, 'a')},
     "not a server name: " + std::string(80, 'a') + "...\n"},
    {"server_text_of_eighty_characters_whole",
     {"--", "ezxquodlet", std::string(79, 'b') + "/"},
     "not a server name: " + std::string(79, 'b') + "/\n"},
};

class ElevatedRefuses : public testing::TestWithParam<RefusedRow> {};

// The installed program itself, as pkexec starts it: it names the caller in
// PKEXEC_UID. Refused before anything runs: status 2, the reason, no output.
TEST_P(ElevatedRefuses, BeforeAnythingRuns) {
    const RefusedRow &row = GetParam();
    std::vector<std::string> args = {"zorvel-sync"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const lab::ChildResult run = lab::run_built_program(ZORVEL_SYNC_BINARY, args, {"PKEXEC_UID=0"});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("zorvel-sync: " + row.reason), std::string::npos) << run.err;
    EXPECT_LT(run.err.size(), 200u);
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, ElevatedRefuses, testing::ValuesIn(refused_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// What an elevated run accepts: every option that cannot name a file, nts://
// servers and addresses, the time difference at its limits, zone names.
TEST(SyncRequest, ElevatedAcceptsWhatNamesNoFile) {
    Parsed parsed({"zorvel-sync", "--hours=-12", "--minutes=50", "--tz=Europe/Berlin", "--", "ezxquodlet",
                   "-46bBdu", "-p", "4", "-t2.5", "-o", "3", "-a", "7", "nts://time.example.org:4460",
                   "[::1]", "127.0.0.2"});
    ASSERT_TRUE(parsed.read);
    EXPECT_TRUE(sync_request_trusted(parsed.request));
    EXPECT_TRUE(engine_reads_key_file(parsed.request));
}

TEST(SyncRequest, WithoutTheEngineNameItIsAUsageError) {
    const lab::ChildResult run = lab::run_built_program(ZORVEL_SYNC_BINARY, {"zorvel-sync", "--hours=1"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("usage: zorvel-sync ")) << run.err;
}

} // namespace
