// What the synchronisation program takes from its caller: the window's
// request as it is read, and, started with the administrator's consent,
// what it refuses, in the program itself and before anything runs.
#include "sync/sync_request.h"
#include "sync/system_zone.h"
#include "tests/lab/channel_run.h"
#include "tests/lab/child_run.h"

#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Reads a request from a list of arguments and keeps what it needs alive: args owns the text and
// argv points into it. Do not copy a Parsed, since the copy's argv would still point into the
// strings of the first object, and do not change args after construction.
struct Parsed {
    std::vector<std::string> args;
    std::vector<char *> argv;
    SyncRequest request;
    std::string reason;
    bool read = false;
    explicit Parsed(std::vector<std::string> given) : args(std::move(given)) {
        for (auto &arg : args)
            argv.push_back(arg.data());
        // The list ends in a null pointer, as main's argv does, while the count passed below
        // leaves it out.
        argv.push_back(nullptr);
        read = read_sync_request(static_cast<int>(args.size()), argv.data(), &request, &reason);
    }
    // Reading and judging are separate steps: this applies the rules for an elevated run to a
    // request already read, so check read first. A refusal leaves its text in reason.
    bool trusted() { return sync_request_trusted(request, &reason); }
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
    EXPECT_TRUE(parsed.trusted()) << parsed.reason;
    EXPECT_FALSE(engine_reads_key_file(parsed.request));
}

// The reason is searched for directly after "zorvel-sync: ", so a row may give just the beginning
// of the message. A row that ends its reason in a newline also pins where the message stops.
struct RefusedRow {
    const char *name;
    std::vector<std::string> args; // after the program's name
    std::string reason;            // on standard error
};
void PrintTo(const RefusedRow &row, std::ostream *out) {
    *out << row.name;
}

// The two long server texts mark the edge of the shortening: 79 letters and a slash make 80
// characters and come back whole, while 100000 letters come back as 80 and "...". The -qk/tmp/keys
// row has the forbidden letter behind a permitted one, so looking at the first letter of an
// argument is not enough.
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
    {"zone_file_not_a_zone",
     {"--tz=:/etc/shadow", "--", "ezxquodlet", "127.0.0.2"},
     "zone text refused: :/etc/shadow"},
    {"zone_folder_and_up",
     {"--tz=:/usr/share/zoneinfo/../../etc/shadow", "--", "ezxquodlet", "127.0.0.2"},
     "zone text refused: :/usr/share/zoneinfo/../../etc/shadow"},
    {"zone_name_that_names_none",
     {"--tz=:Nowhere/Atlantis", "--", "ezxquodlet", "127.0.0.2"},
     "zone text refused: :Nowhere/Atlantis"},
    {"two_servers_in_one_field", {"--", "ezxquodlet", "ntp.lab s1.lab"}, "not a server name: ntp.lab s1.lab"},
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
    // The shortened hundred-kilobyte row needs 13 characters for the program's prefix, 19 for "not
    // a server name: ", 80 of the text, and 4 for the dots and newline: 116 in all. Echoing the
    // whole text would break this bound.
    EXPECT_LT(run.err.size(), 200u);
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(Rows, ElevatedRefuses, testing::ValuesIn(refused_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// What an elevated run accepts: every option that cannot name a file, nts://
// servers and addresses, the time difference at its limits, zone names.
TEST(SyncRequest, ElevatedAcceptsWhatNamesNoFile) {
    // The hours and minutes sit exactly on the limits that the refused rows cross with -13 and 55.
    // Option values appear both attached, as in -t2.5, and as the next argument, as in -p 4.
    Parsed parsed({"zorvel-sync", "--hours=-12", "--minutes=50", "--tz=Europe/Berlin", "--", "ezxquodlet",
                   "-46bBdu", "-p", "4", "-t2.5", "-o", "3", "-a", "7", "nts://time.example.org:4460",
                   "[::1]", "127.0.0.2"});
    ASSERT_TRUE(parsed.read);
    EXPECT_TRUE(parsed.trusted()) << parsed.reason;
    // The -a 7 is what makes this true: it gives a key number and no path, so it is accepted where
    // -k is refused. The plain request in the first test has no -a and gives false.
    EXPECT_TRUE(engine_reads_key_file(parsed.request));
}

TEST(SyncRequest, WithoutTheEngineNameItIsAUsageError) {
    const lab::ChildResult run = lab::run_built_program(ZORVEL_SYNC_BINARY, {"zorvel-sync", "--hours=1"});
    // Refusals end with 2 as well, so the usage text at the very start of standard error is what
    // tells the two apart.
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("usage: zorvel-sync ")) << run.err;
}

struct ZoneRow {
    const char *name;
    const char *tz;
    const char *zone; // the TZ the program sets; "" refused; nullptr: the file /etc/localtime ends at
};
void PrintTo(const ZoneRow &row, std::ostream *out) {
    *out << row.name;
}

// A name is accepted with or without its colon and becomes a full path, while a rule passes
// through unchanged. The a_dot_part row would lead to a real zone file and is still refused, so
// the path is judged by its parts and not just by where it ends.
const ZoneRow zone_rows[] = {
    {"the_systems_own_zone", ":/etc/localtime", nullptr},
    {"area_city_with_its_colon", ":Europe/Paris", "/usr/share/zoneinfo/Europe/Paris"},
    {"area_city", "Europe/Paris", "/usr/share/zoneinfo/Europe/Paris"},
    {"a_path_in_the_zone_folder", ":/usr/share/zoneinfo/Europe/Paris", "/usr/share/zoneinfo/Europe/Paris"},
    {"a_rule_stays_as_written", "GMT+8:0:0", "GMT+8:0:0"},
    {"a_rule_with_summer_time", "CET-1CEST", "CET-1CEST"},
    {"a_file_of_the_systems_not_a_zone", ":/etc/shadow", ""},
    {"a_file_of_the_callers", ":/home/user/zone", ""},
    {"the_zone_folder_and_up", ":/usr/share/zoneinfo/../../etc/shadow", ""},
    {"a_dot_part", ":/usr/share/zoneinfo/./Europe/Paris", ""},
    {"up_from_a_name", "Europe/../../../etc/shadow", ""},
    {"a_folder_not_a_file", ":Europe", ""},
    {"a_zone_nobody_has", "Nowhere/Atlantis", ""},
    {"a_path_of_its_own", "/etc/shadow", ""},
};

class SystemZone : public testing::TestWithParam<ZoneRow> {};

// What the program sets TZ to, started for a caller: the file it found
// itself, or the rule as it was written; the window refuses the same texts
// before it asks for consent, with the same words.
TEST_P(SystemZone, TheZoneTheProgramSets) {
    const ZoneRow &row = GetParam();
    std::string expected;
    // The null case has to be split off first, because a std::string must not be built from a null
    // pointer.
    if (row.zone != nullptr) {
        expected = row.zone;
    } else {
        char resolved[PATH_MAX];
        // The expected path depends on the machine, so it is resolved at run time. If that fails,
        // the assertion leaves the test before the unfilled buffer is read.
        ASSERT_NE(realpath("/etc/localtime", resolved), nullptr);
        expected = resolved;
    }
    std::string zone;
    // The function is called directly here and the program is run below with the same text, so
    // both have to reach the same verdict. On a refusal the content of zone is not checked.
    EXPECT_EQ(system_zone(row.tz, &zone), !expected.empty());
    if (!expected.empty()) {
        EXPECT_EQ(zone, expected);
    }
    // Started as the window starts it: its channel open until it ends.
    lab::ChannelRun run(ZORVEL_SYNC_LAB,
                        {std::string("--tz=") + row.tz, "--modem=none", "--", "ezxquodlet", "127.0.0.2"},
                        {"PKEXEC_UID=0", "ZORVEL_LAB_BODY=zone"});
    const int status = run.wait(10);
    if (expected.empty()) {
        EXPECT_EQ(status, 2);
        EXPECT_NE(run.err.find(std::string("zorvel-sync: zone text refused: ") + row.tz), std::string::npos)
            << run.err;
    } else {
        EXPECT_EQ(status, 0) << run.err;
        // The whole of standard error is compared, so an accepted zone must come without any
        // further message.
        EXPECT_EQ(run.err, "zone: " + expected + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, SystemZone, testing::ValuesIn(zone_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
