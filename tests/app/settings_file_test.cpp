// The settings file: what is read from any file, and what is written.
#include "app/app_state.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <sys/resource.h>

namespace {

using Text = std::optional<std::string>; // nullopt: the value stays null

// One file's bytes and the two values expected after loading it. The optional keeps two outcomes
// apart: nullopt when no line set the key, and "" when a line set it to nothing.
struct ReadRow {
    const char *name;
    std::string content;
    Text server;
    Text profile;
};
// GoogleTest finds this overload by argument-dependent lookup, so a failing row is reported by its
// name and not as a dump of its bytes.
void PrintTo(const ReadRow &row, std::ostream *out) {
    *out << row.name;
}

const std::string long_name(248, 'x'); // with "Server=" one full 255-character piece

// The long rows count in 255-byte pieces. "Server=" is 7 bytes, so 248 more fill one piece and the
// "yyyy" after it must not reach the value. In the row after that, 255 y's use up the first piece,
// so "Server=tail" begins a new one and counts as a line of its own.
const ReadRow read_rows[] = {
    {"line_feeds", "Server=a.example\nNetProfile=Internet\n", "a.example", "Internet"},
    {"carriage_return_line_feeds", "Server=a.example\r\nNetProfile=Internet\r\n", "a.example", "Internet"},
    {"no_final_line_feed", "NetProfile=Internet", std::nullopt, "Internet"},
    {"value_keeps_equals_and_blanks", "Server= x=y = z \n", " x=y = z ", std::nullopt},
    {"empty_values", "Server=\nNetProfile=\n", "", ""},
    {"leading_blank_ignored", " Server=a\n", std::nullopt, std::nullopt},
    {"lower_case_key_ignored", "server=a\nnetprofile=b\n", std::nullopt, std::nullopt},
    {"blank_before_equals_ignored", "Server =a\n", std::nullopt, std::nullopt},
    {"line_starting_with_equals_ignored", "=a\n", std::nullopt, std::nullopt},
    {"carriage_return_before_equals_ignored", "Server\r=a\n", std::nullopt, std::nullopt},
    {"first_carriage_return_anywhere_removed", "Server=a\rb\r\n", "ab", std::nullopt},
    {"later_line_wins", "Server=a\nServer=b\nNetProfile=P\nNetProfile=Q\n", "b", "Q"},
    {"other_keys_ignored", "Other=1\nNetProfile=P\n", std::nullopt, "P"},
    {"latin1_value", "Server=caf\xe9\n", "caf\xc3\xa9", std::nullopt},
    {"full_piece_read_whole", "Server=" + long_name + "\n", long_name, std::nullopt},
    {"longer_line_cut_after_255", "Server=" + long_name + "yyyy\n", long_name, std::nullopt},
    {"rest_of_long_line_is_next_line", std::string(255, 'y') + "Server=tail\n", "tail", std::nullopt},
};

Text valueOf(const QString &value) {
    // Tests for null, not for empty: isEmpty() would also turn the value of a bare "Server=" line
    // into nullopt and break the empty_values row.
    if (value.isNull())
        return std::nullopt;
    // toStdString() gives UTF-8, which is why the single Latin-1 byte e9 in a row's file is
    // expected as the two bytes c3 a9.
    return value.toStdString();
}

class ReadSettings : public testing::TestWithParam<ReadRow> {};

TEST_P(ReadSettings, WindowStartsWithTheValues) {
    const ReadRow &row = GetParam();
    lab::WindowLab lab;
    // The file has to be in place before open(), since the test checks the globals straight
    // afterwards without a load of its own.
    lab.writeSettings(QByteArray::fromStdString(row.content));
    lab.open();
    EXPECT_EQ(valueOf(ntpServer), row.server);
    EXPECT_EQ(valueOf(dataProfile), row.profile);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadSettings, testing::ValuesIn(read_rows),
                         [](const testing::TestParamInfo<ReadRow> &row) {
                             // The name becomes part of the test's name, so it must be unique
                             // among the rows and hold only letters, digits and underscores.
                             return std::string(row.param.name);
                         });

struct WriteRow {
    const char *name;
    QString server;
    QString profile;
    QByteArray file;
};
void PrintTo(const WriteRow &row, std::ostream *out) {
    *out << row.name;
}

// Null and empty values give the same bytes, so both keys are written every time. The accented
// letter goes out as one Latin-1 byte, and "A=B" must survive being read back although it holds an
// equals sign.
const WriteRow write_rows[] = {
    {"both_values", "ntp.example", "Internet", "Server=ntp.example\nNetProfile=Internet\n"},
    {"empty_values_still_two_lines", "", "", "Server=\nNetProfile=\n"},
    {"null_values_still_two_lines", QString(), QString(), "Server=\nNetProfile=\n"},
    {"latin1_bytes", QString::fromUtf8("caf\xc3\xa9"), "A=B", "Server=caf\xe9\nNetProfile=A=B\n"},
};

class WriteSettings : public testing::TestWithParam<WriteRow> {};

TEST_P(WriteSettings, ExactlyTwoLineFeedEndedLinesAndReadBackTheSame) {
    const WriteRow &row = GetParam();
    lab::WindowLab lab;
    // Longer than any row's result, so a save that overwrote the start without dropping the rest
    // would leave a tail and fail the byte comparison.
    lab.writeSettings(QByteArray(600, 'z') + "\nServer=longer.old.value.example\n");
    MyWidget &window = lab.open();
    // Set only after open(), which loads the old file into these same globals.
    ntpServer = row.server;
    dataProfile = row.profile;
    window.saveCfg();
    EXPECT_EQ(lab.readSettings(), row.file);
    window.loadCfg();
    EXPECT_EQ(ntpServer, row.server.isNull() ? QString("") : row.server);
    EXPECT_EQ(dataProfile, row.profile.isNull() ? QString("") : row.profile);
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(QDir(lab.dir.path()).entryList(QDir::Files), QStringList{"ezxzorvel.cfg"});
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteSettings, testing::ValuesIn(write_rows),
                         [](const testing::TestParamInfo<WriteRow> &row) {
                             return std::string(row.param.name);
                         });

// A disk that fills up half-way through the write leaves the old file whole.
TEST(SaveSettings, FailedWriteKeepsTheOldFile) {
    lab::WindowLab lab;
    const QByteArray old = "Server=old.example\nNetProfile=Old\n";
    lab.writeSettings(old);
    MyWidget &window = lab.open();
    ntpServer = QString(200, QLatin1Char('n'));
    dataProfile = QStringLiteral("New");
    // The size limit applies to a whole process and its hard value is lowered too, so it is set in
    // a child and the test's own process can go on writing files.
    const lab::ChildResult run = lab::run_in_child([&]() {
        // By default this signal kills a process that writes past its limit; ignored, the write
        // fails with EFBIG and saveCfg() meets an ordinary error.
        signal(SIGXFSZ, SIG_IGN);
        // The new text needs 223 bytes (7 + 200 + 1 for the server line, 15 for the profile line),
        // so the limit is reached within the first line.
        struct rlimit limit = {16, 16}; // bytes per file
        setrlimit(RLIMIT_FSIZE, &limit);
        window.saveCfg();
        return 0;
    });
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(lab.readSettings(), old);
    // A partly written helper file left behind would show up here as a second entry.
    EXPECT_EQ(QDir(lab.dir.path()).entryList(QDir::Files), QStringList{"ezxzorvel.cfg"});
}

TEST(SaveSettings, KeepsPermissionsAndSymbolicLink) {
    lab::WindowLab lab;
    const QString real = lab.dir.path() + QStringLiteral("/real.cfg");
    QFile(real).open(QIODevice::WriteOnly);
    // Mode 0640, so that a replacement file created with other default permissions would be
    // noticed.
    QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    ASSERT_TRUE(QFile::link(real, lab.settingsPath()));
    MyWidget &window = lab.open();
    ntpServer = QStringLiteral("a");
    dataProfile = QStringLiteral("b");
    window.saveCfg();
    // A save that renamed a new file over this path would replace the link itself and leave
    // real.cfg empty.
    EXPECT_TRUE(QFileInfo(lab.settingsPath()).isSymLink());
    EXPECT_EQ(lab.readSettings(), QByteArray("Server=a\nNetProfile=b\n"));
    // Qt also reports what the current user may do, which depends on who runs the test; those bits
    // are masked out so that only owner, group and others are compared.
    EXPECT_EQ(QFileInfo(real).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
}

} // namespace
