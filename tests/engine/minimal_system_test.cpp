// Runs on a system without a services table, as a minimal Debian or most
// containers are: the lab hides /etc/services in a mount namespace of the
// child and the engine still finds the NTP port.
#include "engine/engine.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

// An empty file bound over /etc/services in a mount namespace of this
// process alone; true once the name "ntp" is no longer known.
bool hide_services_table() {
    char empty[] = "/tmp/zorvel-services-XXXXXX";
    int fd = mkstemp(empty);
    if (fd < 0)
        return false;
    close(fd);
    bool hidden = unshare(CLONE_NEWNS) == 0 &&
                  mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount(empty, "/etc/services", nullptr, MS_BIND, nullptr) == 0;
    unlink(empty);
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *found = nullptr;
    int lookup = getaddrinfo("127.0.0.2", "ntp", &hints, &found);
    if (lookup == 0)
        freeaddrinfo(found);
    return hidden && lookup == EAI_SERVICE;
}

struct Row {
    const char *name;
    std::vector<const char *> options;
    std::vector<std::string> clock_calls;
};

// The query run and the debug run leave the clock alone; the run that binds
// port 123 (through the same lookup) slews it.
TEST(MinimalSystem, WithoutTheServicesTableTheRunUsesPort123) {
    LAB_REQUIRE_CHRONYD();
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    const Row rows[] = {
        {"query run", {"-q"}, {}},
        {"debug run", {"-d"}, {}},
        {"bound run", {"-p", "1"}, {"adjtime", "ntp_adjtime", "ntp_adjtime"}},
    };
    // A quarter second ahead: on loopback the offset alone can round to no
    // microsecond at all, and a correction of nothing is no call.
    lab::ChildOptions ahead;
    ahead.clock.shift = 0.25;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab::ChildResult result = lab::run_in_child(
            [&] {
                if (!hide_services_table())
                    return 99;
                std::vector<char *> argv{const_cast<char *>("quodlet")};
                for (const char *option : row.options)
                    argv.push_back(const_cast<char *>(option));
                argv.push_back(const_cast<char *>("127.0.0.2"));
                return quodlet::engine_main(static_cast<int>(argv.size()), argv.data());
            },
            ahead);
        ASSERT_NE(99, result.status) << "the services table could not be hidden";
        EXPECT_EQ(0, result.status) << result.err;
        EXPECT_EQ(std::string::npos, result.err.find("Servname")) << result.err;
        std::string out = lab::strip_log_heads(result.out);
        if (std::string(row.name) == "debug run") {
            EXPECT_NE(std::string::npos, out.find("Looking for host 127.0.0.2 and service ntp\n")) << out;
            EXPECT_NE(std::string::npos, out.find("transmitted 4, in filter 4\n")) << out;
        }
        EXPECT_NE(std::string::npos, out.find("time server 127.0.0.2 offset ")) << out;
        std::vector<std::string> kinds;
        for (const std::string &call : result.clock_calls)
            kinds.push_back(call.substr(0, call.find(' ')));
        EXPECT_EQ(row.clock_calls, kinds);
    }
}

} // namespace
