#include "app/app_dir.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

struct DirRow {
    const char *name;
    const char *arg0;
    const char *dir;
};
void PrintTo(const DirRow &row, std::ostream *out) {
    *out << row.name;
}

const DirRow dir_rows[] = {
    {"program_in_directory", "/a/b/prog", "/a/b"},
    {"trailing_slash_dropped", "/a/b/", "/a"},
    {"several_trailing_slashes", "/a/b///", "/a"},
    {"program_in_root", "/prog", ""},
    {"bare_name_stays", "prog", "prog"},
    {"relative_path", "bin/zorvel", "bin"},
    {"root_alone", "/", ""},
    {"empty", "", ""},
};

class AppDir : public testing::TestWithParam<DirRow> {};

TEST_P(AppDir, CutsArgumentZeroInPlace) {
    std::string arg0 = GetParam().arg0;
    const QByteArray dir = cutToAppDir(arg0.data());
    EXPECT_EQ(dir.toStdString(), GetParam().dir);
    // The application object sees the cut text as argument 0.
    EXPECT_STREQ(arg0.c_str(), GetParam().dir);
}

INSTANTIATE_TEST_SUITE_P(Rows, AppDir, testing::ValuesIn(dir_rows),
                         [](const testing::TestParamInfo<DirRow> &row) {
                             return std::string(row.param.name);
                         });

TEST(AppDirMissing, NoArgumentZeroGivesEmptyDirectory) {
    EXPECT_TRUE(cutToAppDir(nullptr).isEmpty());
}

} // namespace
