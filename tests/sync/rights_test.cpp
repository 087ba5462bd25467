// The rights of the synchronisation program: the machine's modem setting,
// read only from a file that root alone may write, and an elevated run that
// keeps nothing but the clock's capability (and what its run needs).
#include "sync/rights.h"
#include "tests/lab/channel_run.h"
#include "tests/lab/ntp_responder.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr unsigned long long cap_sys_time = 1ULL << 25;
constexpr unsigned long long cap_net_bind_service = 1ULL << 10;

struct SettingRow {
    const char *name;
    const char *content; // nullptr: no file
    mode_t mode;
    bool link = false; // the setting is a symbolic link to such a file
    const char *channel;
};
void PrintTo(const SettingRow &row, std::ostream *out) {
    *out << row.name;
}

// In the lab's namespace the test's own files belong to root.
const SettingRow setting_rows[] = {
    {"no_file_means_the_multiplexer", nullptr, 0644, false, "/dev/mux4"},
    {"root_names_a_channel", "/dev/ttyUSB2\n", 0644, false, "/dev/ttyUSB2"},
    {"root_says_none", "none\n", 0600, false, "none"},
    {"group_could_write_it", "/dev/ttyUSB2\n", 0664, false, "/dev/mux4"},
    {"anyone_could_write_it", "/dev/ttyUSB2\n", 0646, false, "/dev/mux4"},
    {"a_link_is_not_followed", "/dev/ttyUSB2\n", 0644, true, "/dev/mux4"},
    {"not_a_path", "ttyUSB2\n", 0644, false, "/dev/mux4"},
};

class MachineModemChannel : public testing::TestWithParam<SettingRow> {};

TEST_P(MachineModemChannel, OnlyFromRootsOwnFile) {
    const SettingRow &row = GetParam();
    char folder_template[] = "/tmp/zorvel-setting-XXXXXX";
    const std::string folder = mkdtemp(folder_template);
    chmod(folder.c_str(), 0755);
    const std::string file = folder + "/modem";
    const std::string target = folder + "/target";
    if (row.content != nullptr) {
        std::ofstream(row.link ? target : file) << row.content;
        chmod((row.link ? target : file).c_str(), row.mode);
        if (row.link) {
            ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        }
    }
    EXPECT_STREQ(machine_modem_channel(file.c_str()), row.channel);
    unlink(file.c_str());
    unlink(target.c_str());
    rmdir(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, MachineModemChannel, testing::ValuesIn(setting_rows),
                         [](const auto &info) { return std::string(info.param.name); });

unsigned long long capabilities(pid_t pid, const char *which) {
    return std::stoull(lab::process_status(pid, which), nullptr, 16);
}

struct RightsRow {
    const char *name;
    std::vector<std::string> engine; // after the engine's name
    unsigned long long kept;
};
void PrintTo(const RightsRow &row, std::ostream *out) {
    *out << row.name;
}

const RightsRow rights_rows[] = {
    {"unprivileged_port_keeps_only_the_clock", {"-u", "127.0.0.2"}, cap_sys_time},
    {"ntp_port_also_keeps_its_binding", {"127.0.0.2"}, cap_sys_time | cap_net_bind_service},
};

class ElevatedRights : public testing::TestWithParam<RightsRow> {};

// While the engine waits for a silent server: the process holds only what
// the row says, can gain nothing more, and ends when its window goes.
TEST_P(ElevatedRights, OnlyTheClockWhileTheEngineWaits) {
    lab::NtpResponder server(std::vector<lab::Step>(8, lab::Step{.reply = lab::Reply::silence}));
    ASSERT_TRUE(server.ready());
    std::vector<std::string> args = {"--", "ezxquodlet"};
    args.insert(args.end(), GetParam().engine.begin(), GetParam().engine.end());
    lab::ChannelRun run(ZORVEL_SYNC_BINARY, args, {"PKEXEC_UID=0"});
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(server.wait_for_requests(1, 10)) << "the engine never asked";
    EXPECT_EQ(capabilities(run.pid(), "CapEff"), GetParam().kept);
    EXPECT_EQ(capabilities(run.pid(), "CapPrm"), GetParam().kept);
    EXPECT_EQ(capabilities(run.pid(), "CapBnd"), GetParam().kept);
    EXPECT_EQ(capabilities(run.pid(), "CapInh"), 0u);
    EXPECT_EQ(lab::process_status(run.pid(), "NoNewPrivs"), "1");
    run.hang_up();
    EXPECT_EQ(run.wait(10), 3) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, ElevatedRights, testing::ValuesIn(rights_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
