// Runs that name an authenticated server beside plain ones, against real
// chronyd servers: only the authenticated servers decide, whatever the
// plain ones say, at whatever stratum and in whatever order they are named.
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/temp_file.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

// The authenticated servers are 3.25 s ahead, the plain ones a minute.
constexpr double authenticated_shift = 3.25;
constexpr double plain_shift = 60;

struct Notice {
    std::string method, server;
    double offset = NAN;
};

Notice notice_of(const std::string &out) {
    static const std::regex notice(R"((step|adjust) time server (\S+) offset (-?\d+\.\d{6}) sec\n)");
    std::smatch found;
    if (!std::regex_search(out, found, notice))
        return {};
    return {found[1], found[2], std::stod(found[3])};
}

// The time the run set through the clock fake, in seconds since 1970.
double time_set(const lab::ChildResult &result) {
    for (const std::string &call : result.clock_calls) {
        long seconds = 0;
        long usec = 0;
        if (sscanf(call.c_str(), "settimeofday %ld %ld", &seconds, &usec) == 2)
            return static_cast<double>(seconds) + static_cast<double>(usec) / 1e6;
    }
    return NAN;
}

double now_seconds() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

class AuthenticatedRun : public lab::NtsLabTest {
protected:
    // Two NTS servers (the second on its own key-exchange port, as the first
    // holds the IPv6 wildcard of 4460), two plain ones; every one answering.
    static void SetUpTestSuite() {
        lab::NtsLabTest::SetUpTestSuite();
        if (certificates == nullptr || !certificates->ok)
            return;
        lab::CertificateOptions second_names;
        second_names.ip_addresses = {"127.0.0.6"};
        second_certificate = new lab::IssuedCertificate;
        if (!certificates->authority.issue(second_names, second_certificate))
            return;
        nts_stratum2 = start_nts("127.0.0.2", 4460, 2, certificates->genuine);
        nts_stratum1 = start_nts("127.0.0.6", 4461, 1, *second_certificate);
        plain_stratum1 = start_plain("127.0.0.4", 1);
        plain_stratum2 = start_plain("127.0.0.5", 2);
    }
    static void TearDownTestSuite() {
        delete nts_stratum2;
        delete nts_stratum1;
        delete plain_stratum1;
        delete plain_stratum2;
        delete second_certificate;
        nts_stratum2 = nts_stratum1 = plain_stratum1 = plain_stratum2 = nullptr;
        second_certificate = nullptr;
        lab::NtsLabTest::TearDownTestSuite();
    }
    void SetUp() override {
        lab::NtsLabTest::SetUp();
        LAB_REQUIRE_CHRONYD();
        LAB_REQUIRE_FAKETIME();
        for (lab::ChronyPeer *peer : {nts_stratum2, nts_stratum1, plain_stratum1, plain_stratum2})
            ASSERT_TRUE(peer != nullptr && peer->wait_ready());
    }

    static lab::ChronyPeer *start_nts(const std::string &address, int port, int stratum,
                                      const lab::IssuedCertificate &certificate) {
        lab::ChronyOptions options;
        options.address = address;
        options.stratum = stratum;
        options.shift = authenticated_shift;
        options.nts_cert = certificate.cert;
        options.nts_key = certificate.key;
        options.nts_port = port;
        return new lab::ChronyPeer(options);
    }
    static lab::ChronyPeer *start_plain(const std::string &address, int stratum) {
        lab::ChronyOptions options;
        options.address = address;
        options.stratum = stratum;
        options.shift = plain_shift;
        return new lab::ChronyPeer(options);
    }

    static lab::IssuedCertificate *second_certificate;
    static lab::ChronyPeer *nts_stratum2, *nts_stratum1, *plain_stratum1, *plain_stratum2;
};

lab::IssuedCertificate *AuthenticatedRun::second_certificate = nullptr;
lab::ChronyPeer *AuthenticatedRun::nts_stratum2 = nullptr;
lab::ChronyPeer *AuthenticatedRun::nts_stratum1 = nullptr;
lab::ChronyPeer *AuthenticatedRun::plain_stratum1 = nullptr;
lab::ChronyPeer *AuthenticatedRun::plain_stratum2 = nullptr;

// A run that sets the clock through the fake: the step is the NTS servers'
// 3.25 s every time, never the plain servers' minute.
TEST_F(AuthenticatedRun, OnlyTheNtsServersDecide) {
    struct Row {
        const char *name;
        std::vector<std::string> servers;
        std::string chosen;
    };
    const Row rows[] = {
        {"plain at a better stratum, named first", {"127.0.0.4", "nts://127.0.0.2"}, "127.0.0.2"},
        {"plain at a better stratum, named later", {"nts://127.0.0.2", "127.0.0.4"}, "127.0.0.2"},
        {"the same stratum, plain named first", {"127.0.0.4", "nts://127.0.0.6:4461"}, "127.0.0.6"},
        {"the same stratum, plain named later", {"nts://127.0.0.6:4461", "127.0.0.4"}, "127.0.0.6"},
        {"two plain and two NTS",
         {"127.0.0.4", "nts://127.0.0.2", "127.0.0.5", "nts://127.0.0.6:4461"},
         "127.0.0.6"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"quodlet"};
        args.insert(args.end(), row.servers.begin(), row.servers.end());
        double before = now_seconds();
        lab::ChildResult result = lab::run_engine(args);
        double after = now_seconds();
        ASSERT_TRUE(result.exited);
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_EQ("", result.err);
        Notice notice = notice_of(lab::strip_log_heads(result.out));
        EXPECT_EQ("step", notice.method);
        EXPECT_EQ(row.chosen, notice.server);
        EXPECT_NEAR(authenticated_shift, notice.offset, 0.01);
        // The step was made between before and after.
        double set = time_set(result);
        EXPECT_LE(set - after, authenticated_shift + 0.01) << testing::PrintToString(result.clock_calls);
        EXPECT_GE(set - before, authenticated_shift - 0.01) << testing::PrintToString(result.clock_calls);
    }
}

// The plain servers are measured and reported as always; under -d each is
// dropped at screening with its line.
TEST_F(AuthenticatedRun, PlainServersAreDroppedAsUntrusted) {
    lab::ChildResult result = lab::run_engine({"quodlet", "-d", "127.0.0.4", "nts://127.0.0.2", "127.0.0.5"});
    ASSERT_EQ(0, result.status) << result.err;
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_NE(std::string::npos, out.find("127.0.0.4: Server dropped: Server is untrusted\n")) << out;
    EXPECT_NE(std::string::npos, out.find("127.0.0.5: Server dropped: Server is untrusted\n")) << out;
    EXPECT_EQ(std::string::npos, out.find("127.0.0.2: Server dropped")) << out;
    EXPECT_EQ("127.0.0.2", notice_of(out).server);
}

// No fall-back: an NTS server whose key exchange fails leaves a run with
// no authenticated server to choose, and the plain one beside it decides
// nothing.
TEST_F(AuthenticatedRun, AFailedKeyExchangeNeverFallsBackToPlainServers) {
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    };
    const Row rows[] = {
        {"a run that sets the clock", {"quodlet", "nts://127.0.0.7", "127.0.0.4"}, ""},
        {"a query run reports the plain server",
         {"quodlet", "-q", "127.0.0.4", "nts://127.0.0.7"},
         "server 127.0.0.4, stratum 1, offset "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab::ChildResult result = lab::run_engine(row.args);
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ("NTS key exchange with 127.0.0.7 port 4460 failed: can't connect to 127.0.0.7: Connection "
                  "refused\n"
                  "no server suitable for synchronization found\n",
                  lab::strip_log_heads(result.err));
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_EQ(0u, out.find(row.out)) << result.out;
        if (!row.out.empty()) { // the responder's 60 s, read through the kernel's stamps
            EXPECT_NEAR(60.0, std::stod(out.substr(row.out.size())), 0.01) << result.out;
        }
        EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
    }
}

// A keyed run: the server that lacks the key fails authentication and the
// one that holds it decides, though the other is at a better stratum.
TEST(KeyedRun, TheServerWithTheKeyDecides) {
    LAB_REQUIRE_CHRONYD();
    LAB_REQUIRE_FAKETIME();
    lab::ChronyOptions keyed;
    keyed.address = "127.0.0.8";
    keyed.stratum = 2;
    keyed.shift = authenticated_shift;
    keyed.key_line = "5 MD5 ASCII:thekey";
    lab::ChronyOptions keyless;
    keyless.address = "127.0.0.9";
    keyless.stratum = 1;
    keyless.shift = plain_shift;
    lab::ChronyPeer keyed_peer(keyed), keyless_peer(keyless);
    ASSERT_TRUE(keyed_peer.wait_ready());
    ASSERT_TRUE(keyless_peer.wait_ready());
    lab::TempFile keys("5 M thekey\n");
    for (const auto &order : {std::vector<std::string>{"127.0.0.9", "127.0.0.8"},
                              std::vector<std::string>{"127.0.0.8", "127.0.0.9"}}) {
        SCOPED_TRACE(order[0] + " named first");
        std::vector<std::string> args = {"quodlet", "-d", "-a", "5", "-k", keys.path()};
        args.insert(args.end(), order.begin(), order.end());
        lab::ChildResult result = lab::run_engine(args);
        ASSERT_EQ(0, result.status) << result.err;
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_NE(std::string::npos, out.find("127.0.0.9: Server dropped: ")) << out;
        Notice notice = notice_of(out);
        EXPECT_EQ("127.0.0.8", notice.server);
        EXPECT_NEAR(authenticated_shift, notice.offset, 0.01);
    }
}

} // namespace
