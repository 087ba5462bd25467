// The rights of the synchronisation program: the machine's modem setting,
// read only from a file that root alone may write, and an elevated run that
// keeps nothing but the clock's capability (and what its run needs).
#include "sync/rights.h"
#include "tests/lab/channel_run.h"
#include "tests/lab/child_run.h"
#include "tests/lab/launcher.h"
#include "tests/lab/ntp_responder.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr unsigned long long cap_sys_time = 1ULL << 25;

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

// The recording stand-in for pkexec, as the real one ends once consent is
// given: the program runs as root, told who asked.
class StandInPkexec {
public:
    StandInPkexec() {
        char folder_template[] = "/tmp/zorvel-rights-XXXXXX";
        folder_ = mkdtemp(folder_template);
        path_ = folder_ + "/pkexec";
        std::ofstream(path_)
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexec env PKEXEC_UID=0 \"$@\"\n";
        chmod(path_.c_str(), 0755);
        keys_ = folder_ + "/ntp.keys";
    }
    ~StandInPkexec() {
        for (const std::string &file : {path_, path_ + ".args", keys_})
            unlink(file.c_str());
        rmdir(folder_.c_str());
    }
    const std::string &path() const { return path_; }
    // Where the lab's program looks for root's key file.
    const std::string &keys() const { return keys_; }

private:
    std::string folder_, path_, keys_;
};

struct RightsRow {
    const char *name;
    std::vector<std::string> engine; // after the engine's name
    bool signed_requests;            // with the key's number and digest
};
void PrintTo(const RightsRow &row, std::ostream *out) {
    *out << row.name;
}

const RightsRow rights_rows[] = {
    {"ntp_port_asked_for", {"127.0.0.2"}, false},
    {"unprivileged_port_asked_for", {"-u", "127.0.0.2"}, false},
    {"signed_requests", {"-a", "7", "127.0.0.2"}, true},
    {"signed_requests_in_a_cluster", {"-ua7", "127.0.0.2"}, true},
};

class ElevatedRights : public testing::TestWithParam<RightsRow> {};

// While the engine waits for a silent server: the process holds the clock's
// capability alone, can gain nothing more, and ends when its window goes.
// Root's key file is readable by nobody (mode 0): read at all, it was read
// through what was opened before the rights went.
TEST_P(ElevatedRights, OnlyTheClockWhileTheEngineWaits) {
    lab::NtpResponder server(std::vector<lab::Step>(8, lab::Step{.reply = lab::Reply::silence}));
    ASSERT_TRUE(server.ready());
    StandInPkexec pkexec;
    std::ofstream(pkexec.keys()) << "7 M lab-key\n";
    chmod(pkexec.keys().c_str(), 0);
    std::vector<std::string> args = {ZORVEL_SYNC_LAB, "--", "ezxquodlet"};
    args.insert(args.end(), GetParam().engine.begin(), GetParam().engine.end());
    lab::ChannelRun run(pkexec.path(), lab::launch_command(ZORVEL_SYNC_LAB, args),
                        {"ZORVEL_LAB_KEY_FILE=" + pkexec.keys()}, true);
    ASSERT_GT(run.pid(), 0);
    ASSERT_TRUE(server.wait_for_requests(1, 10)) << "the engine never asked";
    EXPECT_EQ(capabilities(run.pid(), "CapEff"), cap_sys_time);
    EXPECT_EQ(capabilities(run.pid(), "CapPrm"), cap_sys_time);
    EXPECT_EQ(capabilities(run.pid(), "CapBnd"), cap_sys_time);
    EXPECT_EQ(capabilities(run.pid(), "CapInh"), 0u);
    EXPECT_EQ(capabilities(run.pid(), "CapAmb"), 0u);
    EXPECT_EQ(lab::process_status(run.pid(), "NoNewPrivs"), "1");
    // Asked from a port anyone may bind, -u or not.
    const std::vector<lab::Request> requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const auto &source = reinterpret_cast<const struct sockaddr_in &>(requests[0].source);
    EXPECT_NE(ntohs(source.sin_port), 123);
    EXPECT_EQ(requests[0].bytes.size(), GetParam().signed_requests ? 68u : 48u);
    run.hang_up();
    EXPECT_EQ(run.wait(10), 3) << run.err;
    // The vector went through as the window gave it.
    std::ifstream recorded(pkexec.path() + ".args");
    std::vector<std::string> passed;
    for (std::string line; std::getline(recorded, line);)
        passed.push_back(line);
    EXPECT_EQ(passed, lab::launch_command(ZORVEL_SYNC_LAB, args));
}

INSTANTIATE_TEST_SUITE_P(Rows, ElevatedRights, testing::ValuesIn(rights_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

// Root's key file missing under -a: said where the engine reads it, in its
// own words, and nothing is asked of any server.
TEST(ElevatedRights, AMissingKeyFileIsSaidInTheEnginesWords) {
    lab::NtpResponder server(std::vector<lab::Step>(8, lab::Step{.reply = lab::Reply::silence}));
    ASSERT_TRUE(server.ready());
    StandInPkexec pkexec;
    lab::ChannelRun run(
        pkexec.path(),
        lab::launch_command(ZORVEL_SYNC_LAB, {ZORVEL_SYNC_LAB, "--", "ezxquodlet", "-a", "7", "127.0.0.2"}),
        {"ZORVEL_LAB_KEY_FILE=" + pkexec.keys()}, true);
    ASSERT_GT(run.pid(), 0);
    EXPECT_EQ(run.wait(20), 1) << run.err;
    const std::string said = lab::strip_log_heads(run.err);
    EXPECT_NE(said.find("can't open key file " + pkexec.keys() +
                        ": No such file or directory\nno key file <" + pkexec.keys() + ">, exiting\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(server.request_count(), 0u);
}
