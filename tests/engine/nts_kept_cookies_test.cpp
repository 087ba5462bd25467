// Keys and cookies kept between runs in the state folder, against chronyd
// serving NTS. The runs reach its key exchange through a TCP relay of the
// lab on 127.0.0.1 (the name localhost, which the lab's certificate holds),
// so that the relay's count says whether a run made a key exchange at all.
#include "tests/lab/child_run.h"
#include "tests/lab/launcher.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/silent_listener.h"
#include "tests/lab/state_folder.h"
#include "tests/lab/tcp_relay.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string server = "127.0.0.2";
const std::string relay_address = "127.0.0.1";
const std::string kept_name = "nts-localhost-4460";
constexpr double four_weeks_and_a_day = 29 * 24 * 3600.0; // seconds

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

std::vector<std::string> folder_names(const std::string &path) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename());
    return names;
}

class NtsKeptCookies : public lab::NtsLabTest {
protected:
    void SetUp() override {
        lab::NtsLabTest::SetUp();
        state_ = std::make_unique<lab::StateFolder>("zorvel-state");
        ASSERT_TRUE(state_->ok());
        folder_ = state_->path();
    }
    void TearDown() override {
        state_.reset();
        lab::NtsLabTest::TearDown();
    }

    // A debug run (the clock left alone) through the relay.
    static lab::ChildResult run(double shift = 0.25) {
        lab::ChildOptions options;
        options.clock.shift = shift;
        return lab::run_engine({"quodlet", "-4", "-d", "nts://localhost"}, options);
    }

    std::string kept_path() const { return folder_ + "/" + kept_name; }

    std::unique_ptr<lab::StateFolder> state_;
    std::string folder_;
};

void expect_good_run(const lab::ChildResult &result) {
    ASSERT_EQ(0, result.status) << result.err;
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_EQ(4u, count_of(out, "receive: NTS authentication passed\n")) << out;
    EXPECT_NE(std::string::npos, out.find("transmitted 4, in filter 4\n")) << out;
}

// The second run uses what the first kept: no connection to the key
// exchange, its first request at once, and nothing of the file shown.
TEST_F(NtsKeptCookies, SecondRunMakesNoKeyExchange) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, server);
    lab::TcpRelay relay(relay_address, server, 4460);
    ASSERT_TRUE(relay.ready());

    lab::ChildResult first = run();
    expect_good_run(first);
    EXPECT_EQ(1, relay.connections());
    struct stat info {};
    ASSERT_EQ(0, stat(kept_path().c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{kept_name}, folder_names(folder_));

    for (int again = 0; again < 2; ++again) {
        lab::ChildResult later = run();
        expect_good_run(later);
        EXPECT_EQ(1, relay.connections());
        std::string out = lab::strip_log_heads(later.out);
        EXPECT_NE(std::string::npos,
                  out.find("NTS keys and cookies of localhost port 4460 kept from an earlier run\n"))
            << out;
        EXPECT_EQ(0u, count_of(out, "NTS key exchange with")) << out;
        // No byte of a key or a cookie in anything the run printed.
        std::istringstream lines(lab::read_file(kept_path()));
        std::string word, hex;
        while (lines >> word >> hex)
            if (hex.size() >= 32) {
                EXPECT_EQ(std::string::npos, later.out.find(hex));
                EXPECT_EQ(std::string::npos, later.err.find(hex));
            }
    }
}

// A unit with a dynamic user sees its state folder through a link
// (/var/lib/NAME -> private/NAME): the folder it leads to is used.
TEST_F(NtsKeptCookies, FolderReachedThroughALinkIsUsed) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, server);
    lab::TcpRelay relay(relay_address, server, 4460);
    ASSERT_TRUE(relay.ready());
    std::string link = folder_ + "-link";
    ASSERT_EQ(0, symlink(folder_.c_str(), link.c_str()));
    setenv("QUODLET_STATE_DIR", link.c_str(), 1);

    expect_good_run(run());
    lab::ChildResult later = run();
    unlink(link.c_str());
    expect_good_run(later);
    EXPECT_EQ(1, relay.connections()) << later.out << later.err;
    EXPECT_EQ(std::vector<std::string>{kept_name}, folder_names(folder_));
}

// A file that is damaged: one line, a key exchange, a good result, and a
// sound file again for the next run.
TEST_F(NtsKeptCookies, DamagedFileMeansANewKeyExchange) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, server);
    lab::TcpRelay relay(relay_address, server, 4460);
    ASSERT_TRUE(relay.ready());
    struct Row {
        const char *name;
        std::string (*damage)(const std::string &);
    };
    const Row rows[] = {
        {"noise", [](const std::string &) { return std::string("\x01\x02 not ours at all\n"); }},
        {"cut short in a key", [](const std::string &text) { return text.substr(0, text.find("s2c") + 10); }},
        {"a cookie that is no hex", [](const std::string &text) { return text + "cookie 12zz\n"; }},
        {"empty", [](const std::string &) { return std::string(); }},
    };
    expect_good_run(run());
    int connections = relay.connections();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        write_file(kept_path(), row.damage(lab::read_file(kept_path())));
        lab::ChildResult result = run();
        expect_good_run(result);
        EXPECT_EQ(++connections, relay.connections());
        EXPECT_EQ(1u, count_of(result.out, kept_path() + " is damaged: a new key exchange\n")) << result.out;
        expect_good_run(run());
        EXPECT_EQ(connections, relay.connections()); // the new entry is sound
    }
}

// A folder or a file that others may write is not used at all.
TEST_F(NtsKeptCookies, WhatOthersMayWriteIsIgnored) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, server);
    lab::TcpRelay relay(relay_address, server, 4460);
    ASSERT_TRUE(relay.ready());

    chmod(folder_.c_str(), 0777);
    lab::ChildResult open_folder = run();
    expect_good_run(open_folder);
    EXPECT_EQ(1, relay.connections());
    EXPECT_EQ(1u, count_of(open_folder.out,
                           "the state folder " + folder_ + " is not this user's alone: nothing is kept\n"))
        << open_folder.out;
    EXPECT_EQ(std::vector<std::string>{}, folder_names(folder_));

    chmod(folder_.c_str(), 0700);
    expect_good_run(run());
    ASSERT_EQ(2, relay.connections());
    chmod(kept_path().c_str(), 0622);
    lab::ChildResult open_file = run();
    expect_good_run(open_file);
    EXPECT_EQ(3, relay.connections());
    EXPECT_EQ(1u, count_of(open_file.out, kept_path() + " is not this user's alone: a new key exchange\n"))
        << open_file.out;

    // A link planted in the file's place is never followed: not for
    // reading, and the new entry replaces the link, not its target.
    std::string target = folder_ + "-elsewhere";
    write_file(target, "someone else's\n");
    ASSERT_EQ(0, unlink(kept_path().c_str()));
    ASSERT_EQ(0, symlink(target.c_str(), kept_path().c_str()));
    lab::ChildResult linked = run();
    expect_good_run(linked);
    EXPECT_EQ(4, relay.connections());
    EXPECT_EQ(1u,
              count_of(linked.out, kept_path() + " can't be read (Too many levels of symbolic links): a new "
                                                 "key exchange\n"))
        << linked.out;
    EXPECT_EQ("someone else's\n", lab::read_file(target));
    struct stat info {};
    ASSERT_EQ(0, lstat(kept_path().c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    unlink(target.c_str());
}

// Keys from an exchange more than four weeks back are not used again; and
// without the variable nothing is kept.
TEST_F(NtsKeptCookies, OldKeysAndNoFolder) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, server);
    lab::TcpRelay relay(relay_address, server, 4460);
    ASSERT_TRUE(relay.ready());
    expect_good_run(run());
    expect_good_run(run(four_weeks_and_a_day));
    EXPECT_EQ(2, relay.connections());

    unsetenv("QUODLET_STATE_DIR");
    for (const std::string &name : folder_names(folder_))
        unlink((folder_ + "/" + name).c_str());
    expect_good_run(run());
    expect_good_run(run());
    EXPECT_EQ(4, relay.connections());
    EXPECT_EQ(std::vector<std::string>{}, folder_names(folder_));
}

// A server that no longer knows our cookies (chronyd started again, with
// keys of its own) answers the kept ones with NAKs: the run's one fresh key
// exchange follows, and what it gave is what the folder keeps then.
TEST_F(NtsKeptCookies, CookiesTheServerRefusesAreReplacedByTheFreshExchange) {
    LAB_REQUIRE_CHRONYD();
    lab::TcpRelay relay(relay_address, server, 4460);
    ASSERT_TRUE(relay.ready());
    {
        auto peer = start_chronyd(certificates->genuine, server, server);
        expect_good_run(run());
    }
    std::string before = lab::read_file(kept_path());
    auto again = start_chronyd(certificates->genuine, server, server);
    lab::ChildResult refused = run();
    expect_good_run(refused);
    EXPECT_EQ(2, relay.connections());
    EXPECT_NE(std::string::npos, refused.out.find("a fresh key exchange with localhost port 4460"))
        << refused.out;
    EXPECT_NE(before, lab::read_file(kept_path()));
    expect_good_run(run());
    EXPECT_EQ(2, relay.connections());
}

// A stored exchange date more than a day after a clock that reads after
// the floor is damage, not a date: one line and a new exchange. Within the
// day it is the clock's own slack, and the entry serves.
TEST_F(NtsKeptCookies, ExchangeDateAfterTheClockIsDamage) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, server);
    lab::TcpRelay relay(relay_address, server, 4460);
    ASSERT_TRUE(relay.ready());
    struct Row {
        const char *name;
        long long ahead; // seconds after the date the run stored
        bool damaged;
    };
    const Row rows[] = {
        {"two days ahead", 2LL * 24 * 3600, true},
        {"an hour ahead", 3600, false},
    };
    expect_good_run(run());
    int connections = relay.connections();
    static const std::regex exchanged("exchanged ([0-9]+)\n");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string text = lab::read_file(kept_path());
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, exchanged)) << text;
        long long date = std::stoll(found[1]) + row.ahead;
        write_file(kept_path(),
                   std::regex_replace(text, exchanged, "exchanged " + std::to_string(date) + "\n"));
        lab::ChildResult result = run();
        expect_good_run(result);
        connections += row.damaged ? 1 : 0;
        EXPECT_EQ(connections, relay.connections());
        EXPECT_EQ(row.damaged ? 1u : 0u,
                  count_of(result.out, kept_path() + " is damaged: a new key exchange\n"))
            << result.out;
    }
}

// The NTP requests of the runs, as they reach 127.0.0.3:123, which never
// answers: each one's cookie, read from its extension fields.
class CookieRecorder {
public:
    CookieRecorder() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        struct sockaddr_in where {};
        where.sin_family = AF_INET;
        where.sin_port = htons(123);
        inet_pton(AF_INET, "127.0.0.3", &where.sin_addr);
        int room = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&where), sizeof where) == 0;
    }
    ~CookieRecorder() {
        if (fd_ >= 0)
            close(fd_);
    }
    CookieRecorder(const CookieRecorder &) = delete;
    CookieRecorder &operator=(const CookieRecorder &) = delete;
    bool bound() const { return bound_; }

    std::vector<std::vector<uint8_t>> cookies() {
        std::vector<std::vector<uint8_t>> found;
        uint8_t datagram[2048];
        ssize_t length;
        while ((length = recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT)) >= 48) {
            std::vector<uint8_t> cookie;
            for (size_t at = 48; at + 4 <= static_cast<size_t>(length);) {
                size_t type = (datagram[at] << 8) | datagram[at + 1];
                size_t field = (datagram[at + 2] << 8) | datagram[at + 3];
                if (field < 4 || at + field > static_cast<size_t>(length))
                    break;
                if (type == 0x0204)
                    cookie.assign(datagram + at + 4, datagram + at + field);
                at += field;
            }
            found.push_back(cookie);
        }
        return found;
    }

private:
    int fd_;
    bool bound_ = false;
};

// Ten runs at once on one folder: each takes its cookies under the
// folder's lock and writes back what is left before it sends, so no cookie
// goes out twice; those that find none left make a key exchange of their own.
TEST_F(NtsKeptCookies, TenRunsAtOnceSendTenDifferentCookies) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, "127.0.0.3");
    lab::TcpRelay relay(relay_address, server, 4460);
    ASSERT_TRUE(relay.ready());
    CookieRecorder recorder;
    ASSERT_TRUE(recorder.bound());
    const std::vector<std::string> args = {"quodlet", "-4", "-d", "-p", "1", "-t", "0.2", "nts://localhost"};
    lab::run_engine(args); // the first run keeps seven cookies
    ASSERT_EQ(1, relay.connections());
    ASSERT_EQ(1u, recorder.cookies().size());

    constexpr int runs = 10;
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(lab::run_engine(args).status);
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1); // nobody answers
    }
    std::vector<std::vector<uint8_t>> sent = recorder.cookies();
    EXPECT_EQ(static_cast<size_t>(runs), sent.size());
    std::set<std::vector<uint8_t>> different(sent.begin(), sent.end());
    EXPECT_EQ(sent.size(), different.size()) << "a cookie went out twice";
    EXPECT_EQ(0u, different.count({}));
    RecordProperty("key_exchanges", relay.connections() - 1);
    printf("%d runs at once sent %zu different cookies; %d made a key exchange\n", runs, different.size(),
           relay.connections() - 1);
}

// Servers whose kept cookies are NAKed (chronyd started again, with keys of
// its own) and whose key exchange has gone silent since: each gets its one
// fresh exchange, all of them at once under one limit of five reply
// timeouts. The run then ends within its series and that one limit (no
// first exchange here: the keys were kept), whatever the number of servers.
TEST_F(NtsKeptCookies, FreshExchangesAfterNaksShareOneTimeLimit) {
    LAB_REQUIRE_CHRONYD();
    constexpr double timeout = 0.4; // s, the run's -t: two ticks exactly
    constexpr int samples = 4;
    constexpr double key_exchange_limit = 5 * timeout;
    // The first exchanges' limit, one series, the one limit of the fresh
    // exchanges: what the manual gives a run whose fresh exchanges are
    // silent. One after another, three would take 2.1 s more than this.
    constexpr double bound = key_exchange_limit + samples * timeout + key_exchange_limit;
    struct Row {
        const char *name;
        int servers;
    };
    const Row rows[] = {{"one NAKing server", 1}, {"three NAKing servers", 3}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string &name : folder_names(folder_))
            unlink((folder_ + "/" + name).c_str());
        std::vector<std::string> args = {"quodlet", "-4", "-d", "-t", "0.4"};
        for (int i = 0; i < row.servers; ++i)
            args.push_back("nts://localhost:" + std::to_string(4461 + i));
        {
            auto first = start_chronyd(certificates->genuine, server, server);
            std::vector<std::unique_ptr<lab::TcpRelay>> relays;
            for (int i = 0; i < row.servers; ++i) {
                relays.push_back(std::make_unique<lab::TcpRelay>(relay_address, server, 4461 + i, 4460));
                ASSERT_TRUE(relays.back()->ready());
            }
            lab::ChildResult keeping = lab::run_engine(args);
            ASSERT_EQ(0, keeping.status) << keeping.err;
            ASSERT_EQ(static_cast<size_t>(row.servers), folder_names(folder_).size());
        }
        auto again = start_chronyd(certificates->genuine, server, server);
        std::vector<std::unique_ptr<lab::SilentListener>> silent;
        for (int i = 0; i < row.servers; ++i) {
            silent.push_back(
                std::make_unique<lab::SilentListener>(std::vector<std::string>{relay_address}, 4461 + i));
            ASSERT_TRUE(silent.back()->ready());
        }
        auto start = std::chrono::steady_clock::now();
        lab::ChildResult refused = lab::run_engine(args);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(1, refused.status);
        std::string out = lab::strip_log_heads(refused.out);
        std::string err = lab::strip_log_heads(refused.err);
        for (int i = 0; i < row.servers; ++i) {
            std::string port = std::to_string(4461 + i);
            EXPECT_EQ(1u, count_of(out, "a fresh key exchange with localhost port " + port + "\n")) << out;
            EXPECT_EQ(1u, count_of(err, "NTS key exchange with localhost port " + port +
                                            " failed: no answer within "))
                << err;
            EXPECT_EQ(1u, silent[static_cast<size_t>(i)]->arrivals().size());
        }
        EXPECT_LT(took, bound * lab::time_scale()) << out;
        RecordProperty(std::string(row.name) + " s", std::to_string(took));
        printf("%s: the run took %.2f s, the bound is %.2f s\n", row.name, took, bound);
    }
}

} // namespace
