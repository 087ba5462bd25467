/*
 * Pins down how programFolder finds a folder: cut from the text of argument 0 when that holds a
 * slash, otherwise from the target of a link, by default that of the running program. Null is kept
 * apart from an empty folder.
 */
#include "app/app_dir.h"
#include <QFile>
#include <QTemporaryDir>
#include <climits>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

struct DirRow {
    const char *name;
    const char *arg0;
    const char *dir;
};
// googletest finds this by argument-dependent lookup, so it must stay in DirRow's namespace;
// without it a failing row would print as raw bytes.
void PrintTo(const DirRow &row, std::ostream *out) {
    *out << row.name;
}

const DirRow dir_rows[] = {
    {"program_in_directory", "/a/b/prog", "/a/b"},
    {"trailing_slash_dropped", "/a/b/", "/a"},
    {"several_trailing_slashes", "/a/b///", "/a"},
    {"program_in_root", "/prog", ""},
    {"relative_path", "bin/zorvel", "bin"},
    {"root_alone", "/", ""},
    {"empty", "", ""},
};

class AppDir : public testing::TestWithParam<DirRow> {};

TEST_P(AppDir, TakesTheFolderAndLeavesArgumentZeroWhole) {
    const std::string arg0 = GetParam().arg0;
    std::string seen = arg0; // a copy of its own, to show that nothing writes into it
    const QByteArray dir = programFolder(seen.data());
    EXPECT_EQ(dir.toStdString(), GetParam().dir);
    EXPECT_FALSE(dir.isNull());
    // The application object names the window's class after argument 0.
    EXPECT_EQ(seen, arg0);
}

INSTANTIATE_TEST_SUITE_P(Rows, AppDir, testing::ValuesIn(dir_rows),
                         [](const testing::TestParamInfo<DirRow> &row) {
                             return std::string(row.param.name);
                         });

// Started from the search path, as a desktop entry does: the folder is the
// running program's own.
TEST(AppDirFromSearchPath, NameWithoutSlashGivesTheProgramsFolder) {
    char self[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(size, 0);
    // readlink adds no terminating zero, so the length has to come from its result.
    const std::string path(self, static_cast<size_t>(size));
    EXPECT_EQ(programFolder("zorvel").toStdString(), path.substr(0, path.rfind('/')));
}

TEST(AppDirFromSearchPath, LinkToTheProgramInAnotherFolder) {
    QTemporaryDir dir;
    const QByteArray link = QFile::encodeName(dir.path()) + "/exe";
    // A symbolic link may point at nothing, so the program need not exist there: the folder comes
    // from the link's text alone.
    ASSERT_EQ(symlink("/opt/phone/apps/zorvel/zorvel", link.constData()), 0);
    EXPECT_EQ(programFolder("zorvel", link.constData()), QByteArray("/opt/phone/apps/zorvel"));
}

TEST(AppDirFromSearchPath, UnreadableProgramGivesNoFolder) {
    EXPECT_TRUE(programFolder("zorvel", "/proc/no-such-link").isNull());
}

// isEmpty holds for a null array as well, so this test leaves open which of the two comes back.
TEST(AppDirMissing, NoArgumentZeroGivesEmptyDirectory) {
    EXPECT_TRUE(programFolder(nullptr).isEmpty());
}

} // namespace
