// The program itself, started as a desktop entry or a shell starts it: it
// finds its folder also when argument 0 has none, and argument 0 stays as
// it was given, so that ps and the window's class show the program's name.
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int start_limit_ms = 90000; // only to catch a program that never starts

struct StartRow {
    const char *name;
    bool bare; // argument 0 without a folder, as found on the search path
};

class ProgramStart : public testing::TestWithParam<StartRow> {};

std::string commandLine(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<gone>");
}

TEST_P(ProgramStart, ReadsTheSettingsBesideItAndKeepsArgumentZero) {
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray program = folder + "/zorvel";
    const QByteArray settings = folder + "/ezxzorvel.cfg";
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZORVEL_BINARY), QFile::decodeName(program)));
    ASSERT_EQ(chmod(program.constData(), 0755), 0);
    QFile file(QFile::decodeName(settings));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("Server=beside.example\n") > 0);
    file.close();
    // The program reads the file once its window is being built.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, settings.constData(), IN_CLOSE_NOWRITE), 0);

    const std::string arg0 = GetParam().bare ? std::string("zorvel") : program.toStdString();
    const QByteArray config = folder + "/config";
    // The child's environment is made here: a child of this process (Qt has
    // threads) makes only system calls until it runs the program.
    std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + config.toStdString(),
                                            "QT_QPA_PLATFORM=offscreen"};
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0 && strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            environment.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char *const argv[] = {const_cast<char *>(arg0.c_str()), nullptr};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir("/") != 0)
            _exit(126);
        execve(program.constData(), argv, envp.data());
        _exit(127);
    }
    pollfd ready = {watch, POLLIN, 0};
    const int seen = poll(&ready, 1, start_limit_ms);
    const std::string command_line = commandLine(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(watch);
    ASSERT_EQ(seen, 1) << "the program never read " << settings.constData();
    EXPECT_EQ(command_line, arg0 + '\0');
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgramStart,
                         testing::Values(StartRow{"with_its_folder", false},
                                         StartRow{"from_the_search_path", true}),
                         [](const testing::TestParamInfo<StartRow> &row) {
                             return std::string(row.param.name);
                         });

} // namespace
