// Signed exchanges with a real chronyd that holds key 5, and the runs that
// must stop before any socket is opened because the key cannot be used.
#include "engine/engine.h"
#include "engine/ntp_packet.h"
#include "engine/ntp_time.h"
#include "support/digest.h"
#include "support/key_table.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/temp_file.h"

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string server = "127.0.0.2";
// A second loopback address, so that OtherKeyResponder can bind port 123 while the fixture's
// chronyd serves the same port on 127.0.0.2.
const std::string responder_address = "127.0.0.3";
// The text after ASCII: has to stay the same as in the client's "5 M thekey" key files, or the
// exchange in SameKeyPassesEveryReply cannot authenticate.
const char *const chrony_key = "5 MD5 ASCII:thekey";
constexpr uint16_t ntp_port = 123;

// Matches do not overlap, because each search resumes after the previous match: "aa" in "aaaa" is
// found at 0 and 2 and counts 2. The part must not be empty, since the position would then never
// advance.
size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The number of sockets this process holds.
int open_sockets() {
    // Each entry of /proc/self/fd is a symbolic link, and one for a socket reads "socket:[inode]".
    // The descriptor that opendir itself holds points at a directory, so it does not disturb the
    // count.
    int count = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return -1;
    // cppcheck-suppress readdirCalled // one thread reads this listing; readdir_r is deprecated
    while (dirent *entry = readdir(fds)) {
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminator. The zero fill and the byte held back by sizeof target - 1
        // keep the text terminated even when a long target is cut.
        char target[64] = {};
        // The entries "." and ".." are no links, so readlink fails on them and they are passed
        // over. rfind from position 0 accepts the prefix only at the very start.
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind("socket:", 0) == 0)
            ++count;
    }
    closedir(fds);
    return count;
}

// engine_main in a child, which then reports how many sockets the run opened.
lab::ChildResult run_counting_sockets(const std::vector<std::string> &args) {
    return lab::run_in_child([&args] {
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // engine_main gets the usual argv form: a closing null pointer that args.size() does not
        // count. The pointers lead into the strings of args, which must outlive the call.
        argv.push_back(nullptr);
        // Sockets inherited from the parent are in both counts and cancel out: 2 before and 2
        // after print "new sockets 0".
        int before = open_sockets();
        int status = quodlet::engine_main(static_cast<int>(args.size()), argv.data());
        printf("new sockets %d\n", open_sockets() - before);
        return status;
    });
}

// A server that answers every request at once, signing its replies with key 5
// but with a key text the client does not hold. It runs as a child process,
// killed and reaped with its owner.
class OtherKeyResponder {
public:
    // The socket is bound before the fork, so once the constructor returns, a request waits in the
    // socket's queue even if the child has not reached recvfrom yet.
    explicit OtherKeyResponder(const std::string &address) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_port = htons(ntp_port);
        inet_pton(AF_INET, address.c_str(), &self.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
            // A constructor cannot use the ASSERT macros, so the failure is recorded and pid_
            // stays -1, which leaves the destructor nothing to stop.
            ADD_FAILURE() << "responder cannot bind " << address;
            if (fd >= 0)
                close(fd);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The destructor does not run if the test process dies early; the kernel then kills
            // the child, which would otherwise keep the port.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // serve never returns, so the child cannot fall through into the rest of the test
            // program.
            serve(fd);
        }
        // Only the parent gets here. The child's own copy of the descriptor keeps the port bound.
        close(fd);
    }
    ~OtherKeyResponder() {
        // The test for a positive pid matters: kill with -1 would signal every process the user
        // may signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    OtherKeyResponder(const OtherKeyResponder &) = delete;
    OtherKeyResponder &operator=(const OtherKeyResponder &) = delete;

private:
    [[noreturn]] static void serve(int fd) {
        // The key table is filled after the fork, so key 5 with this other text exists in the
        // child alone and not in the test process.
        quodlet::init_key_table();
        quodlet::install_md5_key(5, "otherkey", 8);
        quodlet::authtrust(5, 1);
        for (;;) {
            uint8_t buffer[quodlet::ntp_buffer_length];
            sockaddr_storage peer{};
            // recvfrom overwrites the length with the size of the sender's address, so it is set
            // to the full size again for every request.
            socklen_t peer_length = sizeof peer;
            ssize_t got =
                recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&peer), &peer_length);
            quodlet::ntp_packet request;
            if (got < 0 || quodlet::decode_ntp_packet(buffer, static_cast<int>(got), &request) < 0)
                continue;
            uint8_t reply[quodlet::ntp_buffer_length] = {};
            int length = answer(request, reply);
            sendto(fd, reply, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr *>(&peer),
                   peer_length);
        }
    }
    // A synchronised stratum-2 answer to request, signed; returns its length.
    static int answer(const quodlet::ntp_packet &request, uint8_t *reply) {
        constexpr uint32_t reference_age = 10; // seconds since the server's last sync
        quodlet::ntp_packet packet;
        packet.leap_version_mode = quodlet::make_leap_version_mode(0, 4, quodlet::ntp_mode_server);
        packet.stratum = 2;
        packet.poll = 4;
        packet.precision = -20;
        packet.root_dispersion = 0x100;
        packet.refid[0] = 127;
        packet.refid[3] = 1;
        // An NTP client matches a reply to its request by this echo of its own transmit time.
        packet.org = request.xmt;
        packet.rec = quodlet::read_clock();
        packet.ref_time = packet.rec;
        packet.ref_time.seconds -= reference_age;
        // The clock is read a second time here, after rec, so the reply carries separate receive
        // and transmit times.
        packet.xmt = quodlet::read_clock();
        quodlet::encode_ntp_header(packet, reply);
        // The signature is made over the encoded bytes, so the header has to be complete in reply
        // first. The sum of both lengths is what serve sends.
        return quodlet::ntp_header_length + quodlet::sign_packet(5, reply, quodlet::ntp_header_length);
    }
    pid_t pid_ = -1;
};

class SignedExchange : public testing::Test {
protected:
    // Runs before each test of the fixture, so every test has its own chronyd, which goes away
    // with peer_.
    void SetUp() override {
        LAB_REQUIRE_CHRONYD();
        lab::ChronyOptions options;
        options.address = server;
        options.key_line = chrony_key;
        peer_ = std::make_unique<lab::ChronyPeer>(options);
        ASSERT_TRUE(peer_->wait_ready()) << "chronyd did not answer";
    }
    static lab::ChildResult run_with_keys(const lab::TempFile &keys, const std::string &address = server) {
        lab::ChildOptions options;
        // The tests also check that clock_calls is empty, so a -d run that tried to set the clock
        // would show.
        options.clock.forbid_changes = true;
        return lab::run_engine({"quodlet", "-a", "5", "-k", keys.path(), "-p", "4", "-d", address}, options);
    }
    std::unique_ptr<lab::ChronyPeer> peer_;
};

TEST_F(SignedExchange, SameKeyPassesEveryReply) {
    lab::TempFile keys("5 M thekey\n");
    auto result = run_with_keys(keys);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(0, result.status) << result.out << result.err;
    // The 4 follows from -p 4 in run_with_keys: one passed line for each sample. Change both
    // together.
    EXPECT_EQ(4u, count_of(result.out, "receive: authentication passed\n")) << result.out;
    EXPECT_EQ(0u, count_of(result.out, "receive: authentication failed\n"));
    EXPECT_NE(std::string::npos, result.out.find(", trust 000\n")) << result.out;
    EXPECT_EQ(std::string::npos, result.out.find("Server dropped")) << result.out;
    EXPECT_EQ(std::string::npos, result.out.find("thekey")) << "key text in the debug output";
    EXPECT_TRUE(result.clock_calls.empty());
}

TEST_F(SignedExchange, KeysThatDoNotMatchLeaveNoUsableServer) {
    OtherKeyResponder responder(responder_address);
    struct Row {
        const char *name;
        const char *file;
        std::string server;
        std::string dropped;
    } rows[] = {
        // chronyd does not answer a request whose digest it cannot confirm.
        {"different key text, chronyd", "5 M otherkey\n", server, "Server dropped: no data"},
        {"file without key 5: unsigned requests get unsigned replies", "6 M thekey\n", server,
         "Server dropped: Server is untrusted"},
        {"replies signed with another key text", "5 M thekey\n", responder_address,
         "Server dropped: Server is untrusted"},
    };
    for (const auto &row : rows) {
        lab::TempFile keys(row.file);
        auto result = run_with_keys(keys, row.server);
        ASSERT_TRUE(result.exited) << row.name << ": " << result.err;
        EXPECT_EQ(1, result.status) << row.name;
        EXPECT_EQ(0u, count_of(result.out, "receive: authentication passed\n"))
            << row.name << ": " << result.out;
        // The address is part of the searched line, so the drop must be reported for this row's
        // server, exactly once and for this reason.
        EXPECT_EQ(1u, count_of(result.out, row.server + ": " + row.dropped + "\n"))
            << row.name << ": " << result.out;
        EXPECT_NE(std::string::npos,
                  lab::strip_log_heads(result.err).find("no server suitable for synchronization found\n"))
            << row.name << ": " << result.err;
        EXPECT_TRUE(result.clock_calls.empty()) << row.name;
    }
}

// No fixture here, so no chronyd is started: the server address only completes the command line,
// and the run must end at the key.
TEST(UnusableKey, RunStopsBeforeAnySocketIsOpened) {
    lab::TempFile keys("5 M thekey\n");
    const std::string missing = "/nonexistent/zorvel/ntp.keys";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string messages;
    } rows[] = {
        {"missing key file",
         {"quodlet", "-a", "5", "-k", missing, server},
         "can't open key file " + missing + ": No such file or directory\n" + "no key file <" + missing +
             ">, exiting\n"},
        {"key number 0", {"quodlet", "-a", "0", "-k", keys.path(), server}, "authentication key 0 unknown\n"},
        {"key number that is no number",
         {"quodlet", "-a", "five", "-k", keys.path(), server},
         "authentication key 0 unknown\n"},
    };
    for (const auto &row : rows) {
        auto result = run_counting_sockets(row.args);
        ASSERT_TRUE(result.exited) << row.name << ": " << result.err;
        EXPECT_EQ(1, result.status) << row.name;
        // The whole text is compared, so one more or one fewer message fails the row. "five" is
        // reported as key 0, hence the same message in the last two rows.
        EXPECT_EQ(row.messages, lab::strip_log_heads(result.err)) << row.name;
        // This equality also shows that the run itself printed nothing on standard output, since
        // the only line is the one from run_counting_sockets.
        EXPECT_EQ("new sockets 0\n", result.out) << row.name;
    }
}

} // namespace
