// Where the settings live, in the layouts a person meets: an installed
// program in a folder they may not write, a file beside the program that
// they may only read or may write, a folder of their own (a phone's
// application folder, a build tree), root with the system's program folder,
// a program started from the search path, a hard link and a read-only mount.
// Each row runs in a child, which may give up its privileges or mount file
// systems of its own; it reports where the values were read from and where
// the save put them.
#include "app/app_dir.h"
#include "app/app_state.h"
#include "app/settings_place.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QDir>
#include <QFile>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <ostream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QByteArray beside_text = "Server=beside.example\nNetProfile=Beside\n";
const QByteArray own_text = "Server=own.example\nNetProfile=Own\n";
const QByteArray new_text = "Server=new.example\nNetProfile=New\n";

enum class Program {
    made,      // a folder of the test's, named by argument 0 with its path
    no_slash,  // the same folder, found from the running program for a bare name
    installed, // where the packages put the program: root owns it and may write it
};

struct PlaceRow {
    const char *name;
    Program program;
    mode_t folder_mode;
    mode_t beside_mode;    // 0: no file beside the program
    bool own_exists;       // the user's own copy is there already
    bool xdg_set;          // else $HOME/.config
    bool unprivileged;     // an ordinary user: no override of permissions
    bool hard_link;        // the file beside the program has a second name
    bool read_only_mount;  // the folder is a read-only mount with the file bound in writable
    const char *read_from; // beside, own or none
    const char *saved_to;  // beside, own or none
};
void PrintTo(const PlaceRow &row, std::ostream *out) {
    *out << row.name;
}

// clang-format off
const PlaceRow place_rows[] = {
    {"installed_layout_xdg",              Program::made,      0555, 0,    false, true,  true,  false, false, "none",   "own"},
    {"installed_layout_home_config",      Program::made,      0555, 0,    false, false, true,  false, false, "none",   "own"},
    {"file_beside_only_read",             Program::made,      0555, 0444, false, true,  true,  false, false, "beside", "own"},
    {"own_copy_read_once_it_exists",      Program::made,      0555, 0444, true,  true,  true,  false, false, "own",    "own"},
    {"writable_file_read_only_folder",    Program::made,      0555, 0644, false, true,  true,  false, false, "beside", "beside"},
    {"users_own_folder",                  Program::made,      0755, 0,    false, true,  true,  false, false, "none",   "beside"},
    {"users_own_folder_with_file",        Program::made,      0755, 0644, false, true,  false, false, false, "beside", "beside"},
    {"root_in_the_installed_folder",      Program::installed, 0,    0,    false, false, false, false, false, "none",   "own"},
    {"argument_zero_without_slash",       Program::no_slash,  0755, 0644, false, true,  true,  false, false, "beside", "beside"},
    {"hard_link_kept",                    Program::made,      0755, 0644, false, true,  false, true,  false, "beside", "beside"},
    {"read_only_mount_file_bound_in",     Program::made,      0755, 0644, false, true,  false, false, true,  "beside", "beside"},
};
// clang-format on

bool dropCapabilities() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[2] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

bool writeFile(const QByteArray &path, const QByteArray &content, mode_t mode) {
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush() &&
           chmod(path.constData(), mode) == 0;
}

QByteArray readFile(const QByteArray &path) {
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
}

QByteArray where(const QString &server) {
    return server == QLatin1String("beside.example") ? "beside"
           : server == QLatin1String("own.example")  ? "own"
           : server.isNull()                         ? "none"
                                                     : server.toLatin1();
}

// The folder bound read-only over itself, with a writable copy of the file
// bound over the file: a new file cannot be made there (EROFS), the file
// itself may be written.
bool readOnlyMountWithFileBoundIn(const QByteArray &folder, const QByteArray &file, const QByteArray &spare) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           writeFile(spare, readFile(file), 0644) &&
           mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, folder.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0 &&
           mount(spare.constData(), file.constData(), nullptr, MS_BIND, nullptr) == 0;
}

bool ownMountOver(const QByteArray &folder) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", folder.constData(), "tmpfs", 0, "mode=0755") == 0;
}

// Runs in the child: lays the folders out as the row says, loads, saves and
// prints "read=WHERE beside=yes|no own=yes|no folder=FILES own_folder=MODE".
int placeAndReport(MyWidget &window, const PlaceRow &row, const QByteArray &base) {
    const QByteArray made = base + "/program";
    const QByteArray config = base + "/config";
    const QByteArray home = base + "/home";
    if (mkdir(made.constData(), 0755) != 0 || mkdir(home.constData(), 0755) != 0)
        return 2;
    const QByteArray own =
        row.xdg_set ? config + "/zorvel/ezxzorvel.cfg" : home + "/.config/zorvel/ezxzorvel.cfg";
    const QByteArray own_folder = own.left(own.lastIndexOf('/'));
    if (row.own_exists && (!QDir().mkpath(QFile::decodeName(own_folder)) ||
                           chmod(own_folder.constData(), 0755) != 0 || !writeFile(own, own_text, 0644)))
        return 3;
    const QByteArray beside = made + "/ezxzorvel.cfg";
    if (row.beside_mode != 0 && !writeFile(beside, beside_text, row.beside_mode))
        return 3;
    if (row.hard_link && link(beside.constData(), (made + "/linked.cfg").constData()) != 0)
        return 3;
    if (row.read_only_mount && !readOnlyMountWithFileBoundIn(made, beside, base + "/spare.cfg"))
        return 4;
    if (row.folder_mode != 0 && !row.read_only_mount && chmod(made.constData(), row.folder_mode) != 0)
        return 4;

    const QByteArray exe_link = base + "/exe";
    if (symlink((made + "/zorvel").constData(), exe_link.constData()) != 0)
        return 5;
    switch (row.program) {
    case Program::made:
        appDir = programFolder((made + "/zorvel").constData());
        break;
    case Program::no_slash:
        appDir = programFolder("zorvel", exe_link.constData());
        break;
    case Program::installed:
        // A file system of this child's own over the folder: nothing a save
        // might do there reaches the machine's.
        appDir = settingsInputs().installed_folder;
        if (!ownMountOver(appDir))
            return 5;
        break;
    }
    if (row.xdg_set)
        qputenv("XDG_CONFIG_HOME", config);
    else
        qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home);
    if (row.unprivileged && !dropCapabilities())
        return 6;

    window.loadCfg();
    const QByteArray read_from = where(ntpServer);
    ntpServer = QStringLiteral("new.example");
    dataProfile = QStringLiteral("New");
    window.saveCfg();

    const QByteArray program_folder = row.program == Program::installed ? appDir : made;
    const bool saved_beside = readFile(program_folder + "/ezxzorvel.cfg") == new_text;
    const bool saved_own = readFile(own) == new_text;
    struct stat own_folder_seen {};
    stat(own_folder.constData(), &own_folder_seen);
    bool links = true;
    if (row.hard_link) {
        struct stat one {
        }, other{};
        links = stat(beside.constData(), &one) == 0 &&
                stat((made + "/linked.cfg").constData(), &other) == 0 && one.st_ino == other.st_ino &&
                one.st_nlink == 2 && readFile(made + "/linked.cfg") == new_text;
    }
    const QStringList files = QDir(QFile::decodeName(program_folder))
                                  .entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    printf("read=%s saved=%s links=%s folder=%s own_folder=%o\n", read_from.constData(),
           saved_beside ? "beside"
           : saved_own  ? "own"
                        : "none",
           links ? "ok" : "split", qPrintable(files.join(QLatin1Char(','))),
           static_cast<unsigned>(own_folder_seen.st_mode & 07777));
    return 0;
}

class SettingsPlaceTable : public testing::TestWithParam<PlaceRow> {};

TEST_P(SettingsPlaceTable, ReadAndSavedWhereTheUserCanKeepThem) {
    const PlaceRow &row = GetParam();
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    const QByteArray base = QFile::encodeName(lab.dir.path()) + "/layout";
    ASSERT_EQ(mkdir(base.constData(), 0755), 0);
    const lab::ChildResult run = lab::run_in_child([&]() { return placeAndReport(window, row, base); });
    chmod((base + "/program").constData(), 0755); // so that the lab can clean up
    ASSERT_TRUE(run.exited) << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    const bool beside_file = row.beside_mode != 0;
    std::string folder = beside_file || !strcmp(row.saved_to, "beside") ? "ezxzorvel.cfg" : "";
    if (row.hard_link)
        folder = "ezxzorvel.cfg,linked.cfg";
    const unsigned own_folder = row.own_exists ? 0755u : !strcmp(row.saved_to, "own") ? 0700u : 0u;
    char expected[512];
    snprintf(expected, sizeof expected, "read=%s saved=%s links=ok folder=%s own_folder=%o\n", row.read_from,
             row.saved_to, folder.c_str(), own_folder);
    EXPECT_EQ(run.out, expected) << run.err;
    EXPECT_EQ(run.err.find("can't save"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, SettingsPlaceTable, testing::ValuesIn(place_rows),
                         [](const testing::TestParamInfo<PlaceRow> &row) {
                             return std::string(row.param.name);
                         });

// The user's own copy is made with a folder nobody else may look into, and a
// save that cannot be made anywhere says so.
TEST(SettingsPlaceFailure, SaveThatCannotBeMadeIsReported) {
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    const lab::ChildResult run = lab::run_in_child([&]() {
        appDir = "/proc/no-such-folder";
        qputenv("XDG_CONFIG_HOME", "/proc/no-such-folder");
        ntpServer = QStringLiteral("a");
        window.saveCfg();
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(
        run.err,
        "can't save the settings to /proc/no-such-folder/zorvel/ezxzorvel.cfg: No such file or directory\n");
}

} // namespace
