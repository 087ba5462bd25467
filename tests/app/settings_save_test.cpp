// The save that never loses the file, in the places where saving goes wrong:
// a folder we may not write, files of every mode, a user who may not write
// the file, a chain and a loop of symbolic links, binary junk and a full
// file system. Each row runs in a child, which may drop its privileges or
// mount a file system of its own; it reports what the folder holds after
// the save, and the test compares.
#include "app/app_state.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <ostream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QByteArray old_text = "Server=old.example\nNetProfile=Old\n";
const QByteArray new_text = "Server=new.example\nNetProfile=New\n";
const QByteArray junk =
    QByteArray("\0\xff\xfe\r\r\n=\0Server\0=x\n", 15) + QByteArray(700, '\x80') + "\n\xc3";

enum class Links { none, chain, loop };

struct SaveRow {
    const char *name;
    mode_t file_mode;
    mode_t folder_mode;
    bool unprivileged; // the child gives up every capability: a user who may not override permissions
    Links links;
    bool full_fs;
    QByteArray old_content;
    bool saved;        // else the old file is left as it was
    const char *files; // the folder's entries afterwards, sorted
};
void PrintTo(const SaveRow &row, std::ostream *out) {
    *out << row.name;
}

// clang-format off
const SaveRow save_rows[] = {
    {"read_only_folder_writable_file", 0644, 0555, true,  Links::none,  false, old_text, true,  "ezxzorvel.cfg"},
    {"mode_0600",                      0600, 0755, false, Links::none,  false, old_text, true,  "ezxzorvel.cfg"},
    {"mode_0444_user_may_not_write",   0444, 0755, true,  Links::none,  false, old_text, false, "ezxzorvel.cfg"},
    {"mode_0444_root",                 0444, 0755, false, Links::none,  false, old_text, true,  "ezxzorvel.cfg"},
    {"odd_mode_bits_kept",             02640, 0755, false, Links::none, false, old_text, true,  "ezxzorvel.cfg"},
    {"two_link_chain",                 0640, 0755, false, Links::chain, false, old_text, true,
     "ezxzorvel.cfg,middle.lnk,real.cfg"},
    {"link_loop",                      0644, 0755, false, Links::loop,  false, old_text, false,
     "ezxzorvel.cfg,loop.lnk"},
    {"binary_junk",                    0644, 0755, false, Links::none,  false, junk,     true,  "ezxzorvel.cfg"},
    {"full_file_system",               0644, 0755, false, Links::none,  true,  old_text, false,
     "ezxzorvel.cfg,filler"},
    // In place, lines of the old length need no new room.
    {"read_only_folder_full_file_system", 0644, 0555, true, Links::none, true,  old_text, true,
     "ezxzorvel.cfg,filler"},
};
// clang-format on

constexpr const char *fs_size = "size=16k"; // a few pages: the filler takes them all

bool dropCapabilities() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct none[2] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

bool writeFile(const QByteArray &path, const QByteArray &content) {
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

// A file system of its own on folder, in this child's own mount namespace.
bool mountSmallFs(const QByteArray &folder) {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", folder.constData(), "tmpfs", 0, fs_size) == 0;
}

void fill(const QByteArray &path) {
    const int fd = open(path.constData(), O_WRONLY | O_CREAT, 0600);
    const QByteArray block(1024, 'f');
    while (write(fd, block.constData(), block.size()) > 0) {
    }
    close(fd);
}

bool linkIs(const QByteArray &link, const char *target) {
    char seen[256];
    const ssize_t size = readlink(link.constData(), seen, sizeof seen);
    return size >= 0 && QByteArray(seen, size) == target;
}

// Runs in the child: sets the folder up as the row says, saves, and prints
// "content=HEX mode=OCTAL links=ok|broken files=A,B".
int saveAndReport(MyWidget &window, const SaveRow &row, const QByteArray &folder) {
    if (row.full_fs && !mountSmallFs(folder))
        return 2;
    const QByteArray cfg = folder + "/ezxzorvel.cfg";
    const QByteArray real = row.links == Links::chain ? folder + "/real.cfg" : cfg;
    if (row.links == Links::loop) {
        if (symlink("loop.lnk", cfg.constData()) != 0 ||
            symlink("ezxzorvel.cfg", (folder + "/loop.lnk").constData()))
            return 3;
    } else if (!writeFile(real, row.old_content) || chmod(real.constData(), row.file_mode) != 0) {
        return 3;
    }
    if (row.links == Links::chain && (symlink("middle.lnk", cfg.constData()) != 0 ||
                                      symlink("real.cfg", (folder + "/middle.lnk").constData())))
        return 3;
    if (row.full_fs)
        fill(folder + "/filler");
    if (chmod(folder.constData(), row.folder_mode) != 0 || (row.unprivileged && !dropCapabilities()))
        return 4;
    appDir = folder;
    window.loadCfg(); // whatever the file holds, reading it is harmless
    ntpServer = QStringLiteral("new.example");
    dataProfile = QStringLiteral("New");
    window.saveCfg();

    QFile file(QFile::decodeName(real));
    const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
    struct stat after {};
    lstat(real.constData(), &after);
    bool links = true;
    if (row.links == Links::chain)
        links = linkIs(cfg, "middle.lnk") && linkIs(folder + "/middle.lnk", "real.cfg");
    if (row.links == Links::loop)
        links = linkIs(cfg, "loop.lnk") && linkIs(folder + "/loop.lnk", "ezxzorvel.cfg");
    const QStringList files =
        QDir(QFile::decodeName(folder)).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    printf("content=%s mode=%o links=%s files=%s\n", content.toHex().constData(),
           static_cast<unsigned>(after.st_mode & 07777), links ? "ok" : "broken",
           qPrintable(files.join(QLatin1Char(','))));
    return 0;
}

class SaveSettingsWhere : public testing::TestWithParam<SaveRow> {};

TEST_P(SaveSettingsWhere, NeverLosesTheFile) {
    const SaveRow &row = GetParam();
    lab::WindowLab lab;
    MyWidget &window = lab.open();
    const QByteArray folder = QFile::encodeName(lab.dir.path()) + "/settings";
    ASSERT_EQ(mkdir(folder.constData(), 0755), 0);
    const lab::ChildResult run = lab::run_in_child([&]() { return saveAndReport(window, row, folder); });
    chmod(folder.constData(), 0755); // so that the lab can clean up
    ASSERT_TRUE(run.exited) << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    const QByteArray content = row.links == Links::loop ? QByteArray("<none>")
                               : row.saved              ? new_text
                                                        : row.old_content;
    char expected[1024];
    snprintf(expected, sizeof expected, "content=%s mode=%o links=ok files=%s\n", content.toHex().constData(),
             row.links == Links::loop ? 0777u : static_cast<unsigned>(row.file_mode), row.files);
    EXPECT_EQ(run.out, expected) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, SaveSettingsWhere, testing::ValuesIn(save_rows),
                         [](const testing::TestParamInfo<SaveRow> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
