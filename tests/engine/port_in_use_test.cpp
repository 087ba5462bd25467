// Port 123 held by another socket, against chronyd: the bind with
// SO_REUSEADDR succeeds anyway, and only the kernel's socket table tells
// that the other socket would take our replies. chronyd itself holds
// 127.0.0.2:123 and the IPv6 wildcard, which take none of them.
#include "engine/engine.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *in_use = "the NTP socket is in use, exiting\n";
constexpr const char *no_server = "no server suitable for synchronization found\n";

// A socket on address:123 shared as a second run or a local server shares it.
class PortHolder {
public:
    explicit PortHolder(const std::string &address) {
        struct sockaddr_storage where {};
        socklen_t length = 0;
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(&where);
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&where);
        if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(123);
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(123);
            length = sizeof *v6;
        }
        fd_ = socket(where.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        bound_ = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                 bind(fd_, reinterpret_cast<struct sockaddr *>(&where), length) == 0;
    }
    ~PortHolder() {
        if (fd_ >= 0)
            close(fd_);
    }
    PortHolder(const PortHolder &) = delete;
    PortHolder &operator=(const PortHolder &) = delete;
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// The table out of sight, as a unit with ProcSubset=pid has it: a private
// mount of nothing over this process's /proc/net.
bool hide_socket_table() {
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc/net", "tmpfs", 0, nullptr) == 0 && access("/proc/net/udp", F_OK) != 0;
}

struct PortRow {
    const char *name;
    const char *holder; // address of the other socket on port 123, or nullptr
    const char *option; // "-q" or nullptr: a run that binds
    bool table_hidden;
    int status;
    const char *message; // in the standard error; nullptr: the clock is set
};
void PrintTo(const PortRow &row, std::ostream *out) {
    *out << row.name;
}

const PortRow port_rows[] = {
    {"nobody_else", nullptr, nullptr, false, 0, nullptr},
    {"ipv4_wildcard_held", "0.0.0.0", nullptr, false, 1, in_use},
    {"reply_address_held", "127.0.0.1", nullptr, false, 1, in_use},
    {"another_address_held", "127.0.0.9", nullptr, false, 0, nullptr},
    {"ipv6_wildcard_held_in_an_ipv4_run", "::", nullptr, false, 0, nullptr},
    {"query_run_does_not_bind", "0.0.0.0", "-q", false, 0, nullptr},
    // As before the table was read: the holder takes every reply.
    {"table_unreadable", "127.0.0.1", nullptr, true, 1, no_server},
};

class PortShared : public testing::TestWithParam<PortRow> {};

TEST_P(PortShared, AnotherSocketWhereOurRepliesArriveEndsTheRun) {
    LAB_REQUIRE_CHRONYD();
    const PortRow &row = GetParam();
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    std::unique_ptr<PortHolder> holder;
    if (row.holder != nullptr) {
        holder = std::make_unique<PortHolder>(row.holder);
        ASSERT_TRUE(holder->bound());
    }
    std::vector<std::string> args = {"quodlet", "-p", "2", "-t", "0.5"};
    if (row.option != nullptr)
        args.push_back(row.option);
    args.push_back("127.0.0.2");
    lab::ChildResult result = lab::run_in_child([&args, &row] {
        if (row.table_hidden && !hide_socket_table())
            return 99;
        std::vector<char *> argv;
        for (const auto &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        return quodlet::engine_main(static_cast<int>(args.size()), argv.data());
    });
    ASSERT_NE(99, result.status) << "the socket table could not be hidden";
    EXPECT_EQ(row.status, result.status) << result.err << result.out;
    std::string err = lab::strip_log_heads(result.err);
    if (row.message != nullptr) {
        EXPECT_EQ(row.message, err);
        EXPECT_TRUE(result.clock_calls.empty());
    } else {
        EXPECT_EQ("", err);
        EXPECT_EQ(row.option == nullptr, !result.clock_calls.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PortShared, testing::ValuesIn(port_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// Ten runs at once on one machine: each either takes its own replies to
// the clock call or says the port is in use; none loses its replies to
// another and ends with nothing suitable.
enum Outcome { clock_called = 0, said_in_use = 1, nothing_suitable = 2, other = 3 };

int outcome_of(const lab::ChildResult &result) {
    std::string err = lab::strip_log_heads(result.err);
    if (result.status == 0 && !result.clock_calls.empty() && err.empty())
        return clock_called;
    if (result.status == 1 && err == in_use)
        return said_in_use;
    if (err.find(no_server) != std::string::npos)
        return nothing_suitable;
    return other;
}

TEST(PortSharedConcurrent, TenRunsEachReachTheClockOrSayInUse) {
    LAB_REQUIRE_CHRONYD();
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    constexpr int runs = 10;
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(outcome_of(lab::run_engine({"quodlet", "-p", "4", "-t", "0.5", "127.0.0.2"})));
        children.push_back(child);
    }
    int counts[4] = {};
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        ++counts[WEXITSTATUS(status) <= other ? WEXITSTATUS(status) : other];
    }
    EXPECT_EQ(runs, counts[clock_called] + counts[said_in_use]);
    EXPECT_EQ(0, counts[nothing_suitable]);
    EXPECT_EQ(0, counts[other]);
    RecordProperty("clock_called", counts[clock_called]);
    RecordProperty("said_in_use", counts[said_in_use]);
    printf("%d of %d concurrent runs reached the clock call, %d said in use\n", counts[clock_called], runs,
           counts[said_in_use]);
}

} // namespace
