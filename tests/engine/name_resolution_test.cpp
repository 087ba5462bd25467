// Server names under a name server that never answers, answers late, or
// answers for some names only: every name of a run is looked up at the same
// time, and the run waits for them at most three reply timeouts.
#include "engine/engine.h"
#include "engine/nts_server.h"
#include "nts/nts_ke.h"
#include "tests/lab/child_run.h"
#include "tests/lab/name_server.h"
#include "tests/lab/ntp_responder.h"
#include "tests/lab/temp_file.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double lookup_limit = 3;   // seconds: three reply timeouts of 1 s
constexpr double one_series = 4;     // seconds: four requests, each waited for 1 s
constexpr double resolver_wait = 10; // what the C library waits for one silent name (5 s, twice)

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

struct TimedRun {
    lab::ChildResult result;
    double seconds;
};

// engine_main(args) in a child whose resolver asks only the lab's name
// server. Status 99: the resolver could not be pointed at it.
TimedRun run_with_name_server(const lab::NameServer &server, const std::vector<std::string> &args,
                              const lab::ChildOptions &options = {}) {
    Clock::time_point start = Clock::now();
    lab::ChildResult result = lab::run_in_child(
        [&server, &args] {
            if (!lab::use_name_server(server.address()))
                return 99;
            std::vector<char *> argv;
            for (const std::string &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            return quodlet::engine_main(static_cast<int>(args.size()), argv.data());
        },
        options);
    return {result, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The two lines of every name that did not resolve, in argument order.
std::string unresolved_lines(const std::vector<std::string> &hosts) {
    std::string lines;
    for (const std::string &host : hosts)
        lines += "Error : Name lookup timed out\ncan't find host " + host + "\n\n";
    return lines;
}

struct SilentRow {
    const char *name;
    int plain; // names a0.example, a1.example, ...
    bool nts;  // and nts://ke.example after them
};
void PrintTo(const SilentRow &row, std::ostream *out) {
    *out << row.name;
}

class SilentNameServer : public testing::TestWithParam<SilentRow> {};

// Nothing resolves: each name has its two lines, then the run ends as one
// without servers, within the limit (and one series, for a slow machine),
// where one name after another would take the resolver's whole wait each.
TEST_P(SilentNameServer, EveryNameTimesOutAtOnceWithinTheLimit) {
    const SilentRow &row = GetParam();
    lab::NameServer server;
    ASSERT_TRUE(server.ready());
    std::vector<std::string> args = {"quodlet", "-q"}, hosts;
    for (int i = 0; i < row.plain; ++i) {
        hosts.push_back("a" + std::to_string(i) + ".example");
        args.push_back(hosts.back());
    }
    if (row.nts) {
        hosts.push_back("ke.example");
        args.push_back("nts://ke.example");
    }
    TimedRun run = run_with_name_server(server, args);
    ASSERT_NE(99, run.result.status) << "the resolver could not be pointed at the lab's name server";
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(1, run.result.status);
    EXPECT_LT(run.seconds, lookup_limit + one_series);
    EXPECT_GE(run.seconds, lookup_limit - 0.1);
    std::string err = lab::strip_log_heads(run.result.err);
    EXPECT_EQ(0u, err.find(unresolved_lines(hosts))) << err;
    EXPECT_EQ(1u, count_of(err, "no servers can be used, exiting\n")) << err;
    EXPECT_GE(server.questions().size(), hosts.size()) << "the resolver asked elsewhere";
}

const SilentRow silent_rows[] = {
    {"one_name", 1, false},
    {"four_names", 4, false},
    {"sixteen_names", 16, false},
    {"one_nts_name", 0, true},
    {"three_names_and_an_nts_one", 3, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, SilentNameServer, testing::ValuesIn(silent_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// One name that resolves at once beside three that never do: its server is
// asked and the clock corrected, after the limit and not after three
// resolver waits.
TEST(NameResolution, NameThatResolvesIsUsedBesideThreeThatHang) {
    lab::NameServer server({{"good.example", {"127.0.0.2", 0}}});
    ASSERT_TRUE(server.ready());
    lab::ResponderOptions responder_options;
    responder_options.shift = 0.1; // a slew to make
    lab::NtpResponder responder(std::vector<lab::Step>{}, responder_options);
    ASSERT_TRUE(responder.ready());
    TimedRun run = run_with_name_server(
        server, {"quodlet", "hang1.example", "good.example", "hang2.example", "hang3.example"});
    ASSERT_NE(99, run.result.status);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(0, run.result.status) << run.result.err;
    EXPECT_LT(run.seconds, lookup_limit + one_series);
    EXPECT_EQ("Error : Name lookup timed out\ncan't find host hang1.example\n\n"
              "Error : Name lookup timed out\ncan't find host hang2.example\n\n"
              "Error : Name lookup timed out\ncan't find host hang3.example\n\n",
              lab::strip_log_heads(run.result.err));
    // The responder's 0.1 s, read within the rounding of a slow machine's samples.
    static const std::regex slewed(R"(^adjust time server 127\.0\.0\.2 offset 0\.(09[89]|10[01])\d{3} sec\n)");
    EXPECT_TRUE(std::regex_search(lab::strip_log_heads(run.result.out), slewed)) << run.result.out;
    ASSERT_FALSE(run.result.clock_calls.empty());
    EXPECT_EQ(0u, run.result.clock_calls.front().find("adjtime 0 ")) << run.result.clock_calls.front();
}

// A debug run names each server's address by the resolver's reverse
// lookup: under a name server that never answers, that lookup has the same
// limit, then the address's own text stands, and the run goes on.
TEST(NameResolution, DebugRunsReverseLookupHasTheLimitToo) {
    lab::NameServer server;
    ASSERT_TRUE(server.ready());
    lab::NtpResponder responder(std::vector<lab::Step>{});
    ASSERT_TRUE(responder.ready());
    TimedRun run = run_with_name_server(server, {"quodlet", "-d", "127.0.0.2"});
    ASSERT_NE(99, run.result.status);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(0, run.result.status) << run.result.err;
    EXPECT_NE(std::string::npos, run.result.err.find("host found : 127.0.0.2\n")) << run.result.err;
    EXPECT_GE(run.seconds, lookup_limit - 0.1);
    EXPECT_LT(run.seconds, resolver_wait - 1);
    EXPECT_EQ(4u, responder.requests().size());
}

// A name server that answers after 2 s, within the limit: the name is
// resolved and its server used.
TEST(NameResolution, NameServerThatAnswersWithinTheLimitIsWaitedFor) {
    lab::NameServer server({{"late.example", {"127.0.0.2", 2}}});
    ASSERT_TRUE(server.ready());
    lab::NtpResponder responder(std::vector<lab::Step>{});
    ASSERT_TRUE(responder.ready());
    TimedRun run = run_with_name_server(server, {"quodlet", "-q", "late.example"});
    ASSERT_NE(99, run.result.status);
    EXPECT_EQ(0, run.result.status) << run.result.err;
    EXPECT_EQ("", run.result.err);
    EXPECT_GE(run.seconds, 2);
    EXPECT_EQ(0u, lab::strip_log_heads(run.result.out).find("server 127.0.0.2, stratum 2, offset "))
        << run.result.out;
}

// Under the boot retry, a name whose answer comes after the limit: the
// first attempt gives it up, the second takes the same lookup's answer
// rather than asking again.
TEST(NameResolution, NextAttemptTakesTheLookupStillGoingOn) {
    lab::NameServer server({{"slow.example", {"127.0.0.2", 4}}});
    ASSERT_TRUE(server.ready());
    lab::NtpResponder responder(std::vector<lab::Step>{});
    ASSERT_TRUE(responder.ready());
    setenv("QUODLET_BOOT_RETRY", "20", 1);
    TimedRun run = run_with_name_server(server, {"quodlet", "-q", "slow.example"});
    unsetenv("QUODLET_BOOT_RETRY");
    ASSERT_NE(99, run.result.status);
    EXPECT_EQ(0, run.result.status) << run.result.err;
    // The giving-up line would come only after the last attempt.
    EXPECT_EQ("Error : Name lookup timed out\ncan't find host slow.example\n\n",
              lab::strip_log_heads(run.result.err));
    std::string out = lab::strip_log_heads(run.result.out);
    EXPECT_EQ(1u, count_of(out, "no server name resolved: attempt 2 in 1 s\n")) << out;
    EXPECT_EQ(1u, count_of(out, "server 127.0.0.2, stratum 2, offset ")) << out;
    // One question for its address and one for its IPv6 address: one lookup.
    EXPECT_EQ(2u, server.questions().size());
    EXPECT_LT(run.seconds, resolver_wait);
}

// At a lost clock the Roughtime hosts and the run's own servers are looked
// up at the same time: with every name silent, the run waits the limit
// once, where one after the other would take it twice.
TEST(NameResolution, LostClocksRoughtimeHostsAndServersShareTheLimit) {
    lab::NameServer server;
    ASSERT_TRUE(server.ready());
    std::string entries;
    for (int i = 1; i <= 3; ++i)
        entries += std::string(i > 1 ? ", " : "") + "{\"name\": \"rt" + std::to_string(i) +
                   "\", \"version\": \"IETF-Roughtime\", \"publicKeyType\": \"ed25519\", \"publicKey\": " +
                   "\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\", \"addresses\": [{\"protocol\": \"udp\", " +
                   "\"address\": \"rt" + std::to_string(i) + ".example:2002\"}]}";
    lab::TempFile list("{\"servers\": [" + entries + "]}");
    setenv("QUODLET_ROUGHTIME", list.path().c_str(), 1);
    lab::ChildOptions options;
    options.clock.fixed_start = true;
    options.clock.start_sec = 86400; // 1970-01-02, before any floor
    TimedRun run = run_with_name_server(server, {"quodlet", "-q", "a0.example", "a1.example"}, options);
    unsetenv("QUODLET_ROUGHTIME");
    ASSERT_NE(99, run.result.status);
    EXPECT_EQ(1, run.result.status);
    std::string err = lab::strip_log_heads(run.result.err);
    std::string out = lab::strip_log_heads(run.result.out);
    EXPECT_EQ(1u, count_of(out, "Roughtime server rt1: can't find host rt1.example")) << out;
    EXPECT_NE(std::string::npos, err.find(unresolved_lines({"a0.example", "a1.example"}))) << err;
    EXPECT_GE(run.seconds, lookup_limit - 0.1);
    EXPECT_LT(run.seconds, 2 * lookup_limit - 0.5);
}

// A key exchange (the engine's seam) that names another NTP server, by
// name: its keys and cookies are those the lab's responder holds.
std::vector<uint8_t> counting(int from) {
    std::vector<uint8_t> bytes(32);
    for (int i = 0; i < 32; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(from + i);
    return bytes;
}
const std::vector<uint8_t> c2s = counting(0x00), s2c = counting(0x20);

int naming_exchange(const std::string &, uint16_t, int, int, quodlet::nts_ke_result *result, std::string *,
                    quodlet::nts_ke_heard *) {
    result->ntp_host = "ntp.example";
    result->ntp_port = 123;
    result->aead = quodlet::nts_aead_aes_siv_cmac_256;
    memcpy(result->c2s, c2s.data(), c2s.size());
    memcpy(result->s2c, s2c.data(), s2c.size());
    for (int i = 0; i < 8; ++i)
        result->cookies.push_back(std::vector<uint8_t>(100, static_cast<uint8_t>(0xC0 + i)));
    return 1;
}

class NamedNtsServer : public testing::Test {
protected:
    void SetUp() override {
        saved_ = quodlet::nts_key_exchange_call;
        quodlet::nts_key_exchange_call = naming_exchange;
    }
    void TearDown() override { quodlet::nts_key_exchange_call = saved_; }

private:
    int (*saved_)(const std::string &, uint16_t, int, int, quodlet::nts_ke_result *, std::string *,
                  quodlet::nts_ke_heard *) = nullptr;
};

// The NTP server a key exchange names is looked up under the same limit:
// silent, it has the two lines of any name; answered, it is asked.
TEST_F(NamedNtsServer, IsLookedUpUnderTheLimitToo) {
    {
        lab::NameServer server;
        ASSERT_TRUE(server.ready());
        TimedRun run = run_with_name_server(server, {"quodlet", "-q", "nts://127.0.0.2"});
        ASSERT_NE(99, run.result.status);
        EXPECT_EQ(1, run.result.status);
        EXPECT_LT(run.seconds, lookup_limit + one_series);
        std::string err = lab::strip_log_heads(run.result.err);
        EXPECT_EQ(0u, err.find(unresolved_lines({"ntp.example"}))) << err;
    }
    {
        lab::NameServer server({{"ntp.example", {"127.0.0.2", 0.5}}});
        ASSERT_TRUE(server.ready());
        lab::ResponderOptions options;
        options.nts = true;
        options.c2s = c2s;
        options.s2c = s2c;
        lab::NtpResponder responder(std::vector<lab::Step>{}, options);
        ASSERT_TRUE(responder.ready());
        TimedRun run = run_with_name_server(server, {"quodlet", "-q", "nts://127.0.0.2"});
        ASSERT_NE(99, run.result.status);
        EXPECT_EQ(0, run.result.status) << run.result.err;
        EXPECT_EQ("", run.result.err);
        EXPECT_EQ(4u, responder.requests().size());
    }
}

} // namespace
