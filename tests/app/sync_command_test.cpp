// How the window starts its synchronisation program: the program it finds
// beside itself (and the one the policy action names), the arguments it
// passes, and a user who may not set the clock asking for the
// administrator's consent through the elevating command, here a recording
// stand-in for pkexec.
#include "app/app_state.h"
#include "app/sync_child.h"
#include "app/sync_command.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/xattr.h>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// As an ordinary user is: without CAP_SYS_TIME in the effective set.
bool giveUpTheClock() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_TIME / 32].effective &= ~(1u << (CAP_SYS_TIME % 32));
    return syscall(SYS_capset, &header, data) == 0 && !maySetClock();
}

std::vector<std::string> linesOf(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

TEST(SyncCommand, TheProgramLiesWhereThePolicyActionNamesIt) {
    QFile policy(QStringLiteral(ZORVEL_POLICY_FILE));
    ASSERT_TRUE(policy.open(QIODevice::ReadOnly));
    const QRegularExpression exec_path(
        QStringLiteral(R"(<annotate key="org.freedesktop.policykit.exec.path">([^<]+)</annotate>)"));
    const QRegularExpressionMatch found = exec_path.match(QString::fromUtf8(policy.readAll()));
    ASSERT_TRUE(found.hasMatch());
    EXPECT_EQ(syncProgramBeside(ZORVEL_INSTALLED_BINDIR), found.captured(1).toUtf8());
    EXPECT_EQ(syncProgramBeside("/usr/bin/"), QByteArray("/usr/libexec/zorvel/zorvel-sync"));
}

TEST(SyncCommand, InTheBuildTreeBesideTheWindowAsWhenInstalled) {
    syncProgram = nullptr;
    EXPECT_EQ(QFileInfo(QFile::decodeName(syncProgramPath())).canonicalFilePath(),
              QFileInfo(QStringLiteral(ZORVEL_SYNC_BINARY)).canonicalFilePath());
}

// The child the window waits for is the installed program itself, not a
// copy of the window: its /proc/PID/exe says so.
TEST(SyncCommand, TheChildIsTheSynchronisationProgram) {
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.2\nNetProfile=Internet\n");
    syncProgram = nullptr;
    MyWidget &window = lab.open();
    testing::internal::CaptureStderr();
    lab::pressKey(window, 1);
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
    ASSERT_TRUE(SyncChild::anyRunning());
    SyncChild *child = window.findChild<SyncChild *>();
    ASSERT_NE(child, nullptr);
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(child->pid())).canonicalFilePath();
    child->cancel();
    lab::settle();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(exe, QFileInfo(QStringLiteral(ZORVEL_SYNC_BINARY)).canonicalFilePath());
}

TEST(SyncCommand, ArgumentsCarryTheDifferenceTheZoneAndTheModem) {
    syncProgram = "/x/zorvel-sync";
    diffHour = -3;
    diffMinute = 30;
    setenv("TZ", "GMT+8:0:0", 1);
    char name[] = "ezxquodlet", server[] = "127.0.0.2";
    char *argv[] = {name, server, nullptr};
    const QList<QByteArray> direct = syncCommand(false, 2, argv, "/dev/pts/3");
    const QList<QByteArray> elevated = syncCommand(true, 2, argv, "/dev/pts/3");
    const QList<QByteArray> none = syncCommand(true, 2, argv, "none");
    unsetenv("TZ");
    const QList<QByteArray> no_zone = syncCommand(false, 2, argv, nullptr);
    syncProgram = nullptr;
    diffHour = 0;
    diffMinute = 0;
    EXPECT_EQ(direct, (QList<QByteArray>{"/x/zorvel-sync", "--hours=-3", "--minutes=30", "--tz=GMT+8:0:0",
                                         "--modem=/dev/pts/3", "--", "ezxquodlet", "127.0.0.2"}));
    // Elevated, the channel is the machine's setting: only "none" is passed on.
    EXPECT_EQ(elevated,
              (QList<QByteArray>{"pkexec", "--disable-internal-agent", "/x/zorvel-sync", "--hours=-3",
                                 "--minutes=30", "--tz=GMT+8:0:0", "--", "ezxquodlet", "127.0.0.2"}));
    EXPECT_TRUE(none.contains("--modem=none"));
    EXPECT_EQ(no_zone, (QList<QByteArray>{"/x/zorvel-sync", "--hours=-3", "--minutes=30", "--", "ezxquodlet",
                                          "127.0.0.2"}));
}

// A program file given CAP_SYS_TIME with setcap sets the clock for whoever
// starts it: the window then starts it directly.
TEST(SyncCommand, AProgramFileWithTheClocksCapability) {
    EXPECT_FALSE(programMaySetClock(ZORVEL_SYNC_BINARY));
    QTemporaryDir dir;
    const QByteArray copy = QFile::encodeName(dir.path()) + "/zorvel-sync";
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZORVEL_SYNC_BINARY), QFile::decodeName(copy)));
    struct vfs_cap_data file {};
    file.magic_etc = htole32(VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE);
    file.data[CAP_SYS_TIME / 32].permitted = htole32(1u << (CAP_SYS_TIME % 32));
    ASSERT_EQ(setxattr(copy.constData(), XATTR_NAME_CAPS, &file, XATTR_CAPS_SZ_2, 0), 0) << strerror(errno);
    EXPECT_TRUE(programMaySetClock(copy));
}

// What pkexec (polkit 122) was seen to do under a consent agent that answers
// as told (the consent test, scripts/boot-test --consent): its words on
// standard error and its status.
constexpr const char *consent_given = "exec env PKEXEC_UID=0 \"$@\"";
constexpr const char *not_authorized = "printf 'Error executing command as another user: Not authorized\\n\\n"
                                       "This incident has been reported.\\n' >&2; exit 127";
constexpr const char *dismissed =
    "echo 'Error executing command as another user: Request dismissed' >&2; exit 126";
constexpr const char *no_agent =
    "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127";

// Stands for the file /etc/localtime ends at, on whatever system runs the test.
constexpr const char *system_zone_file = "/etc/localtime";

struct ConsentRow {
    const char *name;
    const char *stand_in_ends;  // the stand-in's last line; nullptr: there is no elevating command
    int status;                 // the window's
    std::string detail;         // under "Error: Clock Sync fail"; "" for success
    const char *tz = nullptr;   // the window's TZ; nullptr: none
    const char *zone = nullptr; // the TZ the program ran with, when it ran
    const char *server = "127.0.0.2";
    bool asked = true; // whether the stand-in was started
};
void PrintTo(const ConsentRow &row, std::ostream *out) {
    *out << row.name;
}

const ConsentRow consent_rows[] = {
    // As pkexec does once consent is given: the program runs as root,
    // told who asked.
    {"consent_given", consent_given, 0, ""},
    // A wrong password, and a refusal without asking, alike.
    {"not_authorised", not_authorized, 1, "not authorised to set the clock"},
    {"dialog_dismissed", dismissed, 1, "the administrator's consent was not given"},
    {"no_authentication_agent", no_agent, 1, "no authentication agent"},
    {"no_pkexec", nullptr, 1, "can't ask for the administrator's consent: no pkexec"},
    // The zone texts of the system's own go through, as the file the program
    // found itself; the rest is refused before any consent is asked for.
    {"zone_the_systems_own", consent_given, 0, "", ":/etc/localtime", system_zone_file},
    {"zone_area_city_with_its_colon", consent_given, 0, "", ":Europe/Paris",
     "/usr/share/zoneinfo/Europe/Paris"},
    {"zone_area_city", consent_given, 0, "", "Europe/Paris", "/usr/share/zoneinfo/Europe/Paris"},
    {"zone_path_in_the_zone_folder", consent_given, 0, "", ":/usr/share/zoneinfo/Europe/Paris",
     "/usr/share/zoneinfo/Europe/Paris"},
    {"zone_rule", consent_given, 0, "", "GMT+8:0:0", "GMT+8:0:0"},
    {"zone_a_file_of_the_systems", consent_given, 1, "zone text refused: :/etc/shadow", ":/etc/shadow",
     nullptr, "127.0.0.2", false},
    {"zone_a_file_of_the_users", consent_given, 1, "zone text refused: :/home/user/zone", ":/home/user/zone",
     nullptr, "127.0.0.2", false},
    {"zone_folder_and_up", consent_given, 1, "zone text refused: :/usr/share/zoneinfo/../../etc/shadow",
     ":/usr/share/zoneinfo/../../etc/shadow", nullptr, "127.0.0.2", false},
    {"two_servers_in_the_field", consent_given, 1, "not a server name: ntp.lab s1.lab", nullptr, nullptr,
     "ntp.lab s1.lab", false},
};

class Consent : public testing::TestWithParam<ConsentRow> {};

TEST_P(Consent, AnOrdinaryUserGoesThroughTheElevatingCommand) {
    const ConsentRow &row = GetParam();
    std::string zone = row.zone != nullptr ? row.zone : "";
    if (zone == system_zone_file)
        zone = QFileInfo(QString::fromLatin1(system_zone_file)).canonicalFilePath().toStdString();
    if (zone.starts_with('/') && access(zone.c_str(), R_OK) != 0)
        GTEST_SKIP() << "this system has no zone file " << row.zone;
    lab::WindowLab lab;
    lab.writeSettings(QByteArray("Server=") + row.server + "\nNetProfile=Internet\n");
    lab.platform.echo = true;
    lab.platform.echo_detail = true;
    const std::string stand_in = lab.dir.path().toStdString() + "/pkexec";
    if (row.stand_in_ends != nullptr) {
        // pkexec's options come before the program: only the one that keeps
        // it from starting a text agent on a terminal of ours.
        std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                                << "[ \"$1\" = --disable-internal-agent ] || exit 99\nshift\n"
                                << row.stand_in_ends << "\n";
        chmod(stand_in.c_str(), 0755);
    }
    if (row.zone != nullptr)
        lab::useSyncBody("zone");
    MyWidget &window = lab.open();
    const lab::ChildResult run = lab::run_in_child([&]() {
        if (!giveUpTheClock())
            return 98;
        elevateCommand = stand_in.c_str();
        setenv("ZORVEL_MODEM", "/dev/pts/3", 1); // not the caller's to choose when elevated
        if (row.tz != nullptr)
            setenv("TZ", row.tz, 1);
        lab::pressKey(window, 1);
        lab::settle();
        return 99;
    });
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, row.status) << run.out << run.err;
    if (row.status == 0) {
        EXPECT_NE(run.out.find("box: Clock Synchronized (2 s)"), std::string::npos) << run.out;
        const std::string ran =
            row.zone != nullptr ? "zone: " + zone + "\n" : std::string("engine: ezxquodlet 127.0.0.2\n");
        EXPECT_NE(run.err.find(ran), std::string::npos) << run.err;
    } else {
        EXPECT_NE(run.out.find("box: Error: Clock Sync fail (1 s) hidden\ndetail: " + row.detail + "\n"),
                  std::string::npos)
            << run.out;
        EXPECT_TRUE(run.err.ends_with("Sync fail...\n")) << run.err;
    }
    if (row.stand_in_ends == nullptr)
        return;
    const std::vector<std::string> args = linesOf(stand_in + ".args");
    if (!row.asked) {
        EXPECT_TRUE(args.empty()) << "the stand-in was started: " << args[0];
        return;
    }
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "--disable-internal-agent");
    EXPECT_EQ(args[1], syncProgramPath().toStdString()); // the program, by its full path
    EXPECT_EQ(std::count(args.begin(), args.end(), "--modem=/dev/pts/3"), 0);
    EXPECT_EQ(args.back(), "127.0.0.2");
}

INSTANTIATE_TEST_SUITE_P(Rows, Consent, testing::ValuesIn(consent_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
