// Whole runs against chronyd serving NTS in the lab, with a certificate from
// a private authority that the test makes and the client trusts through
// SSL_CERT_FILE. A relay of the lab between client and chronyd alters,
// replays and crosses replies.
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/silent_listener.h"
#include "tests/lab/udp_relay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string server = "127.0.0.2";
const std::string relay_address = "127.0.0.3";
const std::string plain_server = "127.0.0.4";
// Seconds: we are a quarter second ahead of the server. Ahead, not behind:
// the lab's certificates are valid from the moment they were made.
constexpr double client_shift = 0.25;

class NtsEndToEnd : public lab::NtsLabTest {
protected:
    static lab::ChildResult run_shifted(const std::vector<std::string> &args) {
        lab::ChildOptions options;
        options.clock.shift = client_shift;
        return lab::run_engine(args, options);
    }
};

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

double notice_offset(const std::string &out) {
    static const std::regex notice(R"((step|adjust) time server (\S+) offset (-?\d+\.\d{6}) sec\n)");
    std::smatch found;
    return std::regex_search(out, found, notice) ? std::stod(found[3]) : NAN;
}

// Four replies taken, each authenticated, and the record trusted.
void expect_four_authenticated_samples(const std::string &out) {
    EXPECT_EQ(4u, count_of(out, "receive: NTS authentication passed\n")) << out;
    EXPECT_NE(std::string::npos, out.find("leap 00, trust 000\n")) << out;
    EXPECT_NE(std::string::npos, out.find("transmitted 4, in filter 4\n")) << out;
}

TEST_F(NtsEndToEnd, CompleteRunGivesFourAuthenticatedSamplesAndTheShift) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    lab::ChildResult result = run_shifted({"quodlet", "-d", "nts://" + server});
    ASSERT_EQ(0, result.status) << result.err;
    std::string out = lab::strip_log_heads(result.out);
    expect_four_authenticated_samples(out);
    EXPECT_NEAR(-0.25, notice_offset(out), lab::offset_tolerance(out)) << out;
    EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
}

TEST_F(NtsEndToEnd, CompleteRunOverIpv6) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, "::1");
    lab::ChildResult result = run_shifted({"quodlet", "-d", "nts://[::1]"});
    ASSERT_EQ(0, result.status) << result.err;
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_NE(std::string::npos, out.find("NTS server ::1 port 123, address ::1\n")) << out;
    expect_four_authenticated_samples(out);
    EXPECT_NEAR(-0.25, notice_offset(out), lab::offset_tolerance(out)) << out;
}

TEST_F(NtsEndToEnd, DebugLinesShowTheKeyExchange) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    lab::ChildResult result = lab::run_engine({"quodlet", "-d", "nts://" + server});
    ASSERT_EQ(0, result.status) << result.err;
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_NE(std::string::npos, out.find("NTS key exchange with 127.0.0.2 port 4460\n"
                                          "NTS server 127.0.0.2 port 123, address 127.0.0.2\n"
                                          "NTS cookies 8\n"
                                          "NTS AEAD 15 (AEAD_AES_SIV_CMAC_256)\n"))
        << out;
}

TEST_F(NtsEndToEnd, QueryRunPrintsTheUsualLines) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    lab::ChildResult result = run_shifted({"quodlet", "-q", "nts://" + server});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    std::regex whole("server 127\\.0\\.0\\.2, stratum 1, offset -0\\.2[45]\\d{4}, delay \\d\\.\\d{5}\n"
                     "adjust time server 127\\.0\\.0\\.2 offset -0\\.2[45]\\d{4} sec\n");
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_TRUE(std::regex_match(out, whole)) << out;
}

// The refusals of the key exchange end the whole run as for any unusable
// server: its one line, then the engine's, status 1, the clock untouched.
TEST_F(NtsEndToEnd, RefusedCertificatesEndTheRun) {
    LAB_REQUIRE_CHRONYD();
    struct Row {
        const char *name;
        lab::IssuedCertificate lab::NtsCertificates::*certificate;
        std::string line;
    };
    const Row rows[] = {
        {"untrusted authority", &lab::NtsCertificates::untrusted,
         "NTS key exchange with 127.0.0.2 port 4460 failed: certificate not trusted (unknown authority)\n"},
        {"wrong host name", &lab::NtsCertificates::wrong_name,
         "NTS key exchange with 127.0.0.2 port 4460 failed: certificate does not match the name 127.0.0.2\n"},
        {"expired with a plausible clock", &lab::NtsCertificates::expired,
         "NTS key exchange with 127.0.0.2 port 4460 failed: certificate expired\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto peer = start_chronyd(certificates->*row.certificate);
        lab::ChildResult result = lab::run_engine({"quodlet", "nts://" + server});
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(row.line + "no servers can be used, exiting\n", lab::strip_log_heads(result.err));
        EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
    }
}

// chronyd's key exchange names the relay as the NTP server, so the whole
// NTP exchange passes through it: the datagram that fails is dropped, the
// genuine reply after it is taken, and the run ends with its four
// authenticated samples.
TEST_F(NtsEndToEnd, ForgedReplayedAndCrossedRepliesAreRejected) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, relay_address);
    struct Row {
        const char *name;
        lab::RelayStep step;
        std::string err;   // what the dropped datagram leaves on standard error
        std::string debug; // the debug line of the drop
    };
    const std::string forged = "127.0.0.3: reply dropped: NTS authenticator fails\n";
    const std::string not_ours = "receive: NTS not a reply to the request outstanding\n";
    const Row rows[] = {
        {"a header byte altered", {lab::Relay::altered, 1}, forged, ""},
        {"a transmit time byte altered", {lab::Relay::altered, 47}, forged, ""},
        {"a byte of the sealed cookies altered", {lab::Relay::altered, 120}, forged, ""},
        {"an identifier byte altered", {lab::Relay::altered, 60}, "", not_ours},
        {"the previous reply replayed", {lab::Relay::replayed}, "", not_ours},
        {"an authentic reply to another request", {lab::Relay::other_request}, "", not_ours},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab::UdpRelay relay(relay_address, server, {{}, row.step});
        ASSERT_TRUE(relay.ready());
        lab::ChildResult result = run_shifted({"quodlet", "-d", "nts://" + server});
        ASSERT_EQ(0, result.status) << result.err;
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_EQ(row.err, lab::strip_log_heads(result.err));
        if (!row.debug.empty()) {
            EXPECT_EQ(1u, count_of(out, row.debug)) << out;
        }
        EXPECT_NE(std::string::npos, out.find("NTS server 127.0.0.3 port 123, address 127.0.0.3\n")) << out;
        expect_four_authenticated_samples(out);
        EXPECT_NEAR(-0.25, notice_offset(out), lab::offset_tolerance(out)) << out;
        EXPECT_EQ(4u, relay.requests_relayed());
    }
}

// A NAK carries no authenticator, so the relay can forge one from what it
// sees of each request. Sent before the genuine reply, it changes nothing;
// when no genuine reply comes, the series ends with its requests lost and
// one fresh key exchange with chronyd gives a second series, no more.
TEST_F(NtsEndToEnd, ForgedNaksNeitherEndTheSeriesNorRepeatTheKeyExchange) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, server, relay_address);
    const lab::RelayStep first{lab::Relay::nak_first};
    const lab::RelayStep only{lab::Relay::nak_only};
    struct Row {
        const char *name;
        std::vector<lab::RelayStep> script;
        int status;
        size_t exchanges;
        size_t requests; // that reached the relay
    };
    const Row rows[] = {
        {"a forged NAK before every genuine reply", {first, first, first, first}, 0, 1, 4},
        {"NAKs only", std::vector<lab::RelayStep>(8, only), 1, 2, 8},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab::UdpRelay relay(relay_address, server, row.script);
        ASSERT_TRUE(relay.ready());
        lab::ChildResult result = run_shifted({"quodlet", "-d", "-t", "0.4", "nts://" + server});
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(row.status, result.status) << result.err;
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_EQ(row.exchanges, count_of(out, "NTS key exchange with 127.0.0.2 port 4460\n")) << out;
        EXPECT_EQ(row.requests, count_of(out, "receive: NTS NAK, the protected reply is still awaited\n"));
        EXPECT_EQ(row.requests, relay.requests_relayed());
        if (row.status == 0) {
            expect_four_authenticated_samples(out);
            EXPECT_NEAR(-0.25, notice_offset(out), lab::offset_tolerance(out)) << out;
            EXPECT_EQ("", lab::strip_log_heads(result.err));
        } else {
            EXPECT_EQ("no server suitable for synchronization found\n", lab::strip_log_heads(result.err));
        }
    }
}

TEST_F(NtsEndToEnd, MixedWithAPlainServerBothAreReported) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    lab::ChronyOptions plain;
    plain.address = plain_server;
    plain.stratum = 2;
    lab::ChronyPeer plain_peer(plain);
    ASSERT_TRUE(plain_peer.wait_ready());
    lab::ChildResult result = run_shifted({"quodlet", "-q", plain_server, "nts://" + server});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    // Both servers measured and reported; only the NTS server may be chosen.
    std::regex whole("server 127\\.0\\.0\\.4, stratum 2, offset -0\\.2[45]\\d{4}, delay \\d\\.\\d{5}\n"
                     "server 127\\.0\\.0\\.2, stratum 1, offset -0\\.2[45]\\d{4}, delay \\d\\.\\d{5}\n"
                     "adjust time server 127\\.0\\.0\\.2 offset -0\\.2[45]\\d{4} sec\n");
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_TRUE(std::regex_match(out, whole)) << out;
}

// One address as a plain server and as an NTS server of the same run: each
// record gets its own replies, told apart by whose request they answer.
TEST_F(NtsEndToEnd, OneAddressPlainAndNtsKeepsTheTwoApart) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    const std::vector<std::vector<std::string>> orders = {{server, "nts://" + server},
                                                          {"nts://" + server, server}};
    for (const auto &order : orders) {
        SCOPED_TRACE(order.front());
        std::vector<std::string> args = {"quodlet", "-d"};
        args.insert(args.end(), order.begin(), order.end());
        lab::ChildResult result = run_shifted(args);
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_EQ("host found : 127.0.0.2\n", lab::strip_log_heads(result.err));
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_EQ(4u, count_of(out, "receive: NTS authentication passed\n")) << out;
        EXPECT_EQ(0u, count_of(out, "NTS not a reply to the request outstanding")) << out;
        EXPECT_EQ(0u, count_of(out, "pkt.org and peer.xmt differ")) << out;
        EXPECT_EQ(2u, count_of(out, "transmitted 4, in filter 4\n")) << out;
        EXPECT_NEAR(-0.25, notice_offset(out), lab::offset_tolerance(out)) << out;
    }
}

// Three key-exchange servers that take the connection and never answer,
// beside a good one: all exchanges start at once, so the three connections
// come within one tick of each other, each of the three fails once at the
// time limit, and the good server sets the clock.
TEST_F(NtsEndToEnd, KeyExchangesRunSideBySide) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    const std::vector<std::string> silent = {"127.0.0.5", "127.0.0.6", "127.0.0.7"};
    lab::SilentListener listener(silent, 4460);
    ASSERT_TRUE(listener.ready());
    std::vector<std::string> args = {"quodlet", "-q", "-t", "0.2"};
    for (const std::string &address : silent)
        args.push_back("nts://" + address);
    args.push_back("nts://" + server);
    lab::ChildResult result = run_shifted(args);
    EXPECT_EQ(0, result.status) << result.err;
    std::string err = lab::strip_log_heads(result.err);
    for (const std::string &address : silent)
        EXPECT_NE(std::string::npos,
                  err.find("NTS key exchange with " + address +
                           " port 4460 failed: no answer within 1000 ms (TLS handshake)\n"))
            << err;
    EXPECT_NE(std::string::npos, lab::strip_log_heads(result.out).find("time server 127.0.0.2 offset"))
        << result.out;
    auto arrivals = listener.arrivals();
    ASSERT_EQ(3u, arrivals.size());
    auto [first, last] = std::minmax_element(
        arrivals.begin(), arrivals.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    EXPECT_LT(last->second - first->second, std::chrono::milliseconds(200));
}

} // namespace
