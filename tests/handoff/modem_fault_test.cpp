// The modem channel failing under the hand-off: missing, refusing every
// write, its other side gone between the two commands, never draining.
// Each time the hand-off reports failure (status 1, with its reason), in
// bounded time, and never crashes or hangs on the channel.
#include "handoff/handoff.h"
#include "tests/lab/child_run.h"
#include "tests/lab/fork_gate.h"
#include "tests/lab/modem_pty.h"
#include "tests/lab/ntp_responder.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double hang_limit = 60;        // s; only to catch a hang
constexpr double channel_time_limit = 8; // s: the one-second pause and two waits for room, with slack
constexpr size_t query_length = 13;      // "AT+ENTTIME?\r" and its zero byte

// A pseudo-terminal whose master side reads the query and then closes, so
// that the channel's other side is gone when the clock command follows.
class ClosingPty {
public:
    ClosingPty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        slave_path_ = ptsname(master_);
        int slave = open(slave_path_.c_str(), O_RDWR | O_NOCTTY);
        struct termios mode {};
        if (slave < 0 || tcgetattr(slave, &mode) != 0)
            return;
        cfmakeraw(&mode);
        ok_ = tcsetattr(slave, TCSANOW, &mode) == 0;
        close(slave);
        reader_ = lab::LabThread([this] { read_query_then_close(); });
    }
    ~ClosingPty() {
        if (reader_.joinable())
            reader_.join();
        if (master_ >= 0)
            close(master_);
    }
    ClosingPty(const ClosingPty &) = delete;
    ClosingPty &operator=(const ClosingPty &) = delete;

    bool ok() const { return ok_; }
    const std::string &slave_path() const { return slave_path_; }
    // A forked child gets a copy of the master side; it closes that copy,
    // or the other side would never be gone.
    int master_fd() const { return master_; }
    std::string received() {
        if (reader_.joinable())
            reader_.join();
        return received_;
    }

private:
    void read_query_then_close() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_limit);
        while (received_.size() < query_length && std::chrono::steady_clock::now() < deadline) {
            struct pollfd pending = {master_, POLLIN, 0};
            int ready;
            {
                lab::IdleWait idle;
                ready = poll(&pending, 1, 100);
            }
            if (ready <= 0)
                continue;
            char buffer[64];
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got > 0)
                received_.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EAGAIN) {
                lab::IdleWait idle;
                usleep(10000); // no writer yet: the slave side opens with the hand-off
            }
        }
        close(master_);
        master_ = -1;
    }

    int master_ = -1;
    bool ok_ = false;
    std::string slave_path_;
    std::string received_;
    lab::LabThread reader_;
};

enum class Channel { missing, directory, refusing, closing, full };

struct Row {
    const char *name;
    Channel channel;
    const char *out_end; // what standard output ends with
    const char *err_end; // what standard error ends with
};
void PrintTo(const Row &row, std::ostream *out) {
    *out << row.name;
}

const Row rows[] = {
    {"missing", Channel::missing, "open failed!", ""},
    {"a_directory", Channel::directory, "open failed!", ""},
    {"refusing_every_write", Channel::refusing, "+ 0 0 0\n",
     "modem clock write failed: No space left on device\n"},
    {"other_side_closed_between_the_commands", Channel::closing, "+ 0 0 0\n",
     "modem clock write failed: Input/output error\n"},
    {"never_draining", Channel::full, "+ 0 0 0\n",
     "modem clock write failed: Resource temporarily unavailable\n"},
};

class ModemFault : public testing::TestWithParam<Row> {};

TEST_P(ModemFault, HandOffFailsWithItsReason) {
    const Row &row = GetParam();
    lab::NtpResponder server;
    ASSERT_TRUE(server.ready());
    std::unique_ptr<ClosingPty> closing;
    std::unique_ptr<lab::ModemPty> full;
    std::string channel;
    switch (row.channel) {
    case Channel::missing:
        channel = "/nonexistent-dir/mux4";
        break;
    case Channel::directory:
        channel = "/";
        break;
    case Channel::refusing:
        channel = "/dev/full";
        break;
    case Channel::closing:
        closing = std::make_unique<ClosingPty>();
        ASSERT_TRUE(closing->ok());
        channel = closing->slave_path();
        break;
    case Channel::full:
        full = std::make_unique<lab::ModemPty>();
        ASSERT_TRUE(full->ok());
        ASSERT_GT(full->fill(), 0u);
        channel = full->slave_path();
        break;
    }

    lab::ChildOptions options;
    options.hang_limit = hang_limit;
    int inherited_master = closing ? closing->master_fd() : -1;
    auto start = std::chrono::steady_clock::now();
    lab::ChildResult result = lab::run_in_child(
        [&channel, inherited_master] {
            if (inherited_master >= 0)
                close(inherited_master);
            set_modem_channel(channel.c_str());
            setenv("TZ", "GMT+0:0:0", 1);
            std::vector<const char *> argv = {"ezxquodlet", "-q", "127.0.0.2", nullptr};
            return handoff_sync(3, const_cast<char **>(argv.data()));
        },
        options);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(1, result.status) << result.out << result.err;
    EXPECT_TRUE(result.out.ends_with(row.out_end)) << result.out;
    EXPECT_TRUE(result.err.ends_with(row.err_end)) << result.err;
    EXPECT_LT(took.count(), channel_time_limit);
    if (closing) {
        EXPECT_EQ(std::string("AT+ENTTIME?\r", query_length), closing->received());
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ModemFault, testing::ValuesIn(rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
