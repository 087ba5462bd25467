// Key files that are no proper key file: a directory, one this process may
// not read, an empty one, 100 000 lines, a line of 1 MB, binary junk. A run
// with -a against a server that signs with key 5 ends with the status the
// file deserves, in bounded time, and never crashes. The server is chronyd,
// a process of its own: the test process forks the engine's run while it
// has no thread besides its own.
#include "engine/engine.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/launcher.h"
#include "tests/lab/temp_file.h"

#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double hang_limit = 60;      // s; only to catch a hang
constexpr double read_time_limit = 20; // s for the largest file, under the sanitizers too
const std::string good_line = "5 M secret\n";

// Root in the lab reads any file whatever its mode; without its
// capabilities it is held to the file's permission bits like anyone else.
bool drop_capabilities() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

std::string hundred_thousand_lines() {
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += std::to_string(1 + i % 65535) + " M key" + std::to_string(i) + "\n";
    return text + good_line;
}

// Bytes of a fixed pseudo-random sequence, line ends left out so that no
// line of the junk can pass for a key line after the good one.
std::string junk(size_t size) {
    std::string text;
    uint32_t state = 12345;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        char c = static_cast<char>(state >> 24);
        if (c != '\n')
            text += c;
    }
    return text;
}

enum class Kind { file, directory, unreadable };

struct Row {
    const char *name;
    Kind kind;
    std::string (*content)(); // made when the row runs: every test process builds the table
    int status;
    const char *message; // in the standard error, without the log heads
};
void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

const Row rows[] = {
    // A directory opens, and its first read fails: it reads as an empty file.
    {"directory", Kind::directory, [] { return std::string(); }, 1, "no server suitable for synchronization found\n"},
    {"unreadable", Kind::unreadable, [] { return good_line; }, 1, ": Permission denied\n"},
    // The run's own key counts as trusted without text, so requests go out
    // without a digest and every reply fails its check.
    {"empty", Kind::file, [] { return std::string(); }, 1, "no server suitable for synchronization found\n"},
    {"hundred_thousand_lines", Kind::file, hundred_thousand_lines, 0, ""},
    {"line_of_one_megabyte", Kind::file, [] { return std::string(1 << 20, 'k') + "\n" + good_line; }, 0, ""},
    {"binary_junk", Kind::file, [] { return junk(1 << 16) + "\n" + good_line; }, 0, ""},
};

class KeyFileFault : public testing::TestWithParam<Row> {};

TEST_P(KeyFileFault, RunEndsWithItsStatus) {
    const Row &row = GetParam();
    LAB_REQUIRE_CHRONYD();
    lab::ChronyOptions signing;
    signing.key_line = "5 MD5 ASCII:secret";
    lab::ChronyPeer server(signing);
    ASSERT_TRUE(server.wait_ready());

    lab::TempFile file(row.content());
    std::string path = file.path();
    std::string folder;
    if (row.kind == Kind::directory) {
        folder = path + ".d";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        path = folder;
    } else if (row.kind == Kind::unreadable) {
        ASSERT_EQ(0, chmod(path.c_str(), 0));
    }

    lab::ChildOptions options;
    options.hang_limit = hang_limit;
    options.clock.forbid_changes = true;
    bool unprivileged = row.kind == Kind::unreadable;
    auto start = std::chrono::steady_clock::now();
    lab::ChildResult result = lab::run_in_child(
        [&path, unprivileged] {
            if (unprivileged && !drop_capabilities())
                return 90;
            std::vector<const char *> argv = {"quodlet", "-q",         "-a",        "5",
                                              "-k",      path.c_str(), "127.0.0.2", nullptr};
            return quodlet::engine_main(7, const_cast<char **>(argv.data()));
        },
        options);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!folder.empty())
        rmdir(folder.c_str());

    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(row.status, result.status) << result.out << result.err;
    EXPECT_NE(std::string::npos, lab::strip_log_heads(result.err).find(row.message)) << result.err;
    EXPECT_LT(took.count(), read_time_limit * lab::time_scale());
    EXPECT_EQ(std::string::npos, result.out.find("secret"));
    EXPECT_EQ(std::string::npos, result.err.find("secret"));
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyFileFault, testing::ValuesIn(rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
