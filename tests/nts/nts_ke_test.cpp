// The NTS key exchange with a real chronyd serving NTS-KE under certificates
// of the lab's own authority, with TLS servers that are no NTS-KE servers,
// and with listeners that never answer.
#include "nts/nts_ke.h"
#include "nts/nts_ke_trust.h"
#include "nts/tls_time.h"
#include "support/floor.h"
#include "support/log.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/tls_peer.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string server = "127.0.0.2";
constexpr int exchange_timeout_ms = 5000;

class NtsKeyExchange : public lab::NtsLabTest {};

bool all_zero(const uint8_t *key) {
    for (int i = 0; i < quodlet::nts_key_length; ++i)
        if (key[i] != 0)
            return false;
    return true;
}

TEST_F(NtsKeyExchange, WithChronydYieldsEightCookiesTheAeadTheAddressAndTwoKeys) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    quodlet::nts_ke_result result;
    std::string error;
    ASSERT_EQ(quodlet::nts_key_exchange(server, 4460, AF_UNSPEC, exchange_timeout_ms, &result, &error), 1)
        << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(result.aead, quodlet::nts_aead_aes_siv_cmac_256);
    EXPECT_EQ(result.ntp_host, server); // chronyd names no other server
    EXPECT_EQ(result.ntp_port, 123);
    ASSERT_EQ(result.cookies.size(), 8u);
    std::set<std::vector<uint8_t>> distinct(result.cookies.begin(), result.cookies.end());
    EXPECT_EQ(distinct.size(), 8u);
    for (const auto &cookie : result.cookies)
        EXPECT_EQ(cookie.size(), result.cookies[0].size());
    EXPECT_FALSE(all_zero(result.c2s));
    EXPECT_FALSE(all_zero(result.s2c));
    EXPECT_NE(memcmp(result.c2s, result.s2c, quodlet::nts_key_length), 0);
    EXPECT_TRUE(result.warnings.empty());
}

// The same server by a name (SNI and a DNS name in the certificate), and by
// an IPv6 address, where chronyd's key exchange listens on the wildcard.
TEST_F(NtsKeyExchange, ByHostName) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine, "127.0.0.1"); // where "localhost" leads here
    quodlet::nts_ke_result result;
    std::string error;
    ASSERT_EQ(quodlet::nts_key_exchange("localhost", 4460, AF_INET, exchange_timeout_ms, &result, &error), 1)
        << error;
    EXPECT_EQ(result.ntp_host, "localhost");
    EXPECT_EQ(result.cookies.size(), 8u);
}

TEST_F(NtsKeyExchange, ByIpv6Address) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    quodlet::nts_ke_result result;
    std::string error;
    ASSERT_EQ(quodlet::nts_key_exchange("::1", 4460, AF_UNSPEC, exchange_timeout_ms, &result, &error), 1)
        << error;
    EXPECT_EQ(result.ntp_host, "::1");
    EXPECT_EQ(result.cookies.size(), 8u);
}

// chronyd told to send its clients elsewhere names that server in its answer.
TEST_F(NtsKeyExchange, TheServerRecordNamesTheNtpServer) {
    LAB_REQUIRE_CHRONYD();
    lab::ChronyOptions options;
    options.address = server;
    options.nts_cert = certificates->genuine.cert;
    options.nts_key = certificates->genuine.key;
    options.nts_ntp_server = "127.0.0.5";
    lab::ChronyPeer peer(options);
    ASSERT_TRUE(peer.wait_ready());
    quodlet::nts_ke_result result;
    std::string error;
    ASSERT_EQ(quodlet::nts_key_exchange(server, 4460, AF_INET, exchange_timeout_ms, &result, &error), 1)
        << error;
    EXPECT_EQ(result.ntp_host, "127.0.0.5");
    EXPECT_EQ(result.ntp_port, 123);
    EXPECT_EQ(result.cookies.size(), 8u);
}

// Two exchanges with one server hand out different keys: they come from
// each TLS session, not from the server's configuration.
TEST_F(NtsKeyExchange, EachExchangeHasKeysOfItsOwn) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    quodlet::nts_ke_result first, second;
    std::string error;
    ASSERT_EQ(quodlet::nts_key_exchange(server, 4460, AF_INET, exchange_timeout_ms, &first, &error), 1)
        << error;
    ASSERT_EQ(quodlet::nts_key_exchange(server, 4460, AF_INET, exchange_timeout_ms, &second, &error), 1)
        << error;
    EXPECT_NE(memcmp(first.c2s, second.c2s, quodlet::nts_key_length), 0);
    EXPECT_NE(first.cookies[0], second.cookies[0]);
}

struct RefusalRow {
    const char *name;
    lab::IssuedCertificate lab::NtsCertificates::*certificate;
    std::string error;
};

class NtsKeyRefusal : public NtsKeyExchange, public testing::WithParamInterface<RefusalRow> {};

TEST_P(NtsKeyRefusal, NamesTheServerAndTheCause) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->*GetParam().certificate);
    quodlet::nts_ke_result result;
    std::string error;
    EXPECT_EQ(quodlet::nts_key_exchange(server, 4460, AF_INET, exchange_timeout_ms, &result, &error), 0);
    EXPECT_EQ(error, GetParam().error);
    EXPECT_TRUE(result.cookies.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, NtsKeyRefusal,
    testing::Values(RefusalRow{"UntrustedAuthority", &lab::NtsCertificates::untrusted,
                               "NTS key exchange with 127.0.0.2 port 4460 failed: certificate not trusted "
                               "(unknown authority)"},
                    RefusalRow{"WrongHostName", &lab::NtsCertificates::wrong_name,
                               "NTS key exchange with 127.0.0.2 port 4460 failed: certificate does not match "
                               "the name 127.0.0.2"},
                    RefusalRow{"ExpiredWithAPlausibleClock", &lab::NtsCertificates::expired,
                               "NTS key exchange with 127.0.0.2 port 4460 failed: certificate expired"},
                    RefusalRow{
                        "NotYetValidWithAPlausibleClock", &lab::NtsCertificates::not_yet_valid,
                        "NTS key exchange with 127.0.0.2 port 4460 failed: certificate not yet valid"}),
    [](const testing::TestParamInfo<RefusalRow> &info) { return info.param.name; });

// The trust store is the file SSL_CERT_FILE names, not the system's: with it
// unset, the lab's authority is unknown.
TEST_F(NtsKeyExchange, WithoutSslCertFileTheLabAuthorityIsNotTrusted) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    unsetenv("SSL_CERT_FILE");
    quodlet::nts_ke_result result;
    std::string error;
    EXPECT_EQ(quodlet::nts_key_exchange(server, 4460, AF_INET, exchange_timeout_ms, &result, &error), 0);
    EXPECT_NE(error.find("failed: certificate not trusted (unknown authority)"), std::string::npos) << error;
}

TEST_F(NtsKeyExchange, AnEmptyTrustFileIsNamed) {
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    quodlet::nts_ke_result result;
    std::string error;
    EXPECT_EQ(quodlet::nts_key_exchange(server, 4460, AF_INET, exchange_timeout_ms, &result, &error), 0);
    EXPECT_EQ(error, "NTS key exchange with 127.0.0.2 port 4460 failed: no trusted certificates in /dev/null "
                     "(SSL_CERT_FILE)");
}

// Past 2038-01-19 03:14:08 UTC a GnuTLS with a 32-bit time_t can't judge a
// certificate: the exchange is refused before any connection, with a line
// that says why. A GnuTLS with a 64-bit time_t judges at the true time, at
// which the lab's certificate has long expired.
TEST_F(NtsKeyExchange, PastJanuary2038IsJudgedTrulyOrRefused) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    constexpr long long after_2038 = 2147483648LL + 10; // 2038-01-19 03:14:18 UTC
    lab::ChildOptions clock_after_2038;
    clock_after_2038.clock.fixed_start = true;
    clock_after_2038.clock.start_sec = after_2038;
    lab::ChildResult run = lab::run_in_child(
        [] {
            quodlet::log_to_syslog = 0;
            quodlet::nts_ke_result result;
            std::string error;
            int ok = quodlet::nts_key_exchange(server, 4460, AF_INET, exchange_timeout_ms, &result, &error);
            fprintf(stderr, "%s", error.c_str());
            return ok;
        },
        clock_after_2038);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    if (quodlet::tls_time_holds(after_2038))
        EXPECT_EQ(run.err, "NTS key exchange with 127.0.0.2 port 4460 failed: certificate expired");
    else
        EXPECT_EQ(run.err,
                  "NTS key exchange with 127.0.0.2 port 4460 failed: the clock reads 2038-01-19, past "
                  "the last date this GnuTLS can check certificates at (2038-01-19)");
}

// A clock before this program's build date is known to be wrong: the
// certificate times are then checked against the build date, and the run
// says so. Chain and name are checked all the same.
struct WrongClockRow {
    const char *name;
    lab::IssuedCertificate lab::NtsCertificates::*certificate;
    int status;
    std::string error;
    lab::TestCa lab::NtsCertificates::*trusted = &lab::NtsCertificates::authority;
};

class NtsKeyWrongClock : public NtsKeyExchange, public testing::WithParamInterface<WrongClockRow> {};

TEST_P(NtsKeyWrongClock, ChecksAgainstTheBuildDateAndSaysSo) {
    LAB_REQUIRE_CHRONYD();
    ASSERT_GT(quodlet::build_floor_seconds, lab::local_time_seconds(2021, 6, 1, 12, 0, 0));
    auto peer = start_chronyd(certificates->*GetParam().certificate);
    setenv("SSL_CERT_FILE", (certificates->*GetParam().trusted).ca_file().c_str(), 1);
    lab::ChildOptions clock_before_build;
    clock_before_build.clock.fixed_start = true;
    clock_before_build.clock.start_sec = lab::local_time_seconds(2020, 6, 1, 12, 0, 0);
    lab::ChildResult run = lab::run_in_child(
        [] {
            quodlet::log_to_syslog = 0;
            quodlet::nts_ke_result result;
            std::string error;
            int ok = quodlet::nts_key_exchange(server, 4460, AF_INET, exchange_timeout_ms, &result, &error);
            fprintf(stderr, "%s", error.c_str());
            return ok == 1 && result.cookies.size() == 8 ? 0 : 1;
        },
        clock_before_build);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.err, GetParam().error);
    char build_day[16];
    time_t build = quodlet::build_floor_seconds;
    struct tm build_tm {};
    gmtime_r(&build, &build_tm);
    strftime(build_day, sizeof build_day, "%Y-%m-%d", &build_tm);
    EXPECT_EQ(lab::strip_log_heads(run.out),
              std::string("NTS: the clock reads 2020-06-01, before this program's build date ") + build_day +
                  ": the certificates of 127.0.0.2 are checked against the build date\n");
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, NtsKeyWrongClock,
    testing::Values(WrongClockRow{"ValidNowIsAccepted", &lab::NtsCertificates::genuine, 0, ""},
                    WrongClockRow{"UntrustedStillRefused", &lab::NtsCertificates::untrusted, 1,
                                  "NTS key exchange with 127.0.0.2 port 4460 failed: certificate not trusted "
                                  "(unknown authority)"},
                    WrongClockRow{"WrongNameStillRefused", &lab::NtsCertificates::wrong_name, 1,
                                  "NTS key exchange with 127.0.0.2 port 4460 failed: certificate does not "
                                  "match the name 127.0.0.2"},
                    WrongClockRow{"ExpiredBeforeTheBuildDateRefused", &lab::NtsCertificates::expired, 1,
                                  "NTS key exchange with 127.0.0.2 port 4460 failed: certificate expired on "
                                  "2021-01-01, before this program's build date"},
                    // The root comes from the trust store, not from the server,
                    // and its end of validity counts as the leaf's does.
                    WrongClockRow{"TrustedRootExpiredBeforeTheBuildDateRefused",
                                  &lab::NtsCertificates::under_expired_root, 1,
                                  "NTS key exchange with 127.0.0.2 port 4460 failed: certificate expired on "
                                  "2021-01-01, before this program's build date",
                                  &lab::NtsCertificates::expired_authority},
                    // The true time is unknown beyond "after the build date", so a
                    // certificate that only becomes valid later may be valid now.
                    WrongClockRow{"ValidOnlyAfterTheBuildDateIsAccepted",
                                  &lab::NtsCertificates::not_yet_valid, 0, ""}),
    [](const testing::TestParamInfo<WrongClockRow> &info) { return info.param.name; });

TEST_F(NtsKeyExchange, AClosedPortIsRefused) {
    quodlet::nts_ke_result result;
    std::string error;
    EXPECT_EQ(quodlet::nts_key_exchange(server, 4461, AF_INET, exchange_timeout_ms, &result, &error), 0);
    EXPECT_EQ(error, "NTS key exchange with 127.0.0.2 port 4461 failed: can't connect to 127.0.0.2: "
                     "Connection refused");
}

TEST_F(NtsKeyExchange, AnUnknownHostIsNamed) {
    quodlet::nts_ke_result result;
    std::string error;
    EXPECT_EQ(quodlet::nts_key_exchange("no-such-host.invalid", 4460, AF_INET, 2000, &result, &error), 0);
    EXPECT_EQ(
        error.rfind("NTS key exchange with no-such-host.invalid port 4460 failed: can't find host: ", 0), 0u)
        << error;
}

// A listener whose backlog takes the connection but that never says a word:
// the time limit ends the handshake, whatever the server does.
TEST_F(NtsKeyExchange, AServerThatNeverAnswersEndsWithinTheTimeLimit) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(4460);
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    quodlet::nts_ke_result result;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quodlet::nts_key_exchange("127.0.0.3", 4460, AF_INET, 300, &result, &error), 0);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(listener);
    EXPECT_EQ(error,
              "NTS key exchange with 127.0.0.3 port 4460 failed: no answer within 300 ms (TLS handshake)");
    EXPECT_LT(elapsed, 3.0); // bounded: only a hang would come near this
}

// TLS servers that are no NTS-KE servers: gnutls-serv under the genuine
// certificate, so that only the protocol can be the cause.
struct TlsRow {
    const char *name;
    std::string priority;
    std::vector<std::string> alpn;
    bool alpn_fatal;
    std::string error;
};

class NtsKeTlsRefusal : public NtsKeyExchange, public testing::WithParamInterface<TlsRow> {};

TEST_P(NtsKeTlsRefusal, NamesTheCause) {
    ASSERT_TRUE(lab::gnutls_serv_available()) << "gnutls-serv is not installed (scripts/setup installs it)";
    lab::TlsPeerOptions options;
    options.cert = certificates->genuine.cert;
    options.key = certificates->genuine.key;
    options.priority = GetParam().priority;
    options.alpn = GetParam().alpn;
    options.alpn_fatal = GetParam().alpn_fatal;
    lab::TlsPeer peer(options);
    ASSERT_TRUE(peer.wait_ready());
    quodlet::nts_ke_result result;
    std::string error;
    EXPECT_EQ(quodlet::nts_key_exchange(server, 4470, AF_INET, exchange_timeout_ms, &result, &error), 0);
    EXPECT_EQ(error, "NTS key exchange with 127.0.0.2 port 4470 failed: " + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NtsKeTlsRefusal,
    testing::Values(
        TlsRow{"OnlyTls12",
               "NORMAL:-VERS-ALL:+VERS-TLS1.2",
               {"ntske/1"},
               false,
               "TLS handshake failed: A TLS fatal alert has been received. (Handshake failed)"},
        TlsRow{"OtherApplicationProtocol",
               "",
               {"http/1.1"},
               true,
               "TLS handshake failed: A TLS fatal alert has been received. (No supported "
               "application protocol could be negotiated)"},
        TlsRow{"NoApplicationProtocol", "", {}, false, "server did not agree on the protocol ntske/1"}),
    [](const testing::TestParamInfo<TlsRow> &info) { return info.param.name; });

// A listener whose queue is full: the kernel drops further connection
// requests, so the connect itself never completes.
TEST_F(NtsKeyExchange, AConnectionThatNeverCompletesEndsWithinTheTimeLimit) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(4460);
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) { // a backlog of 0 still queues one
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // Non-blocking: the connection completes, or stays queued, in the background.
        (void)connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address);
        fillers.push_back(filler);
    }
    quodlet::nts_ke_result result;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quodlet::nts_key_exchange("127.0.0.3", 4460, AF_INET, 300, &result, &error), 0);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int filler : fillers)
        close(filler);
    close(listener);
    EXPECT_EQ(error,
              "NTS key exchange with 127.0.0.3 port 4460 failed: no answer within 300 ms (connecting)");
    EXPECT_LT(elapsed, 3.0);
}

// A server that answers, but not in TLS.
TEST_F(NtsKeyExchange, AServerThatIsNoTlsServerFailsTheHandshake) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(4460);
    inet_pton(AF_INET, "127.0.0.3", &address.sin_addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    std::thread talker([listener] {
        int client = accept(listener, nullptr, nullptr);
        const char banner[] = "SSH-2.0-OpenSSH_9.2\r\n";
        if (client >= 0) {
            (void)!write(client, banner, sizeof banner - 1);
            close(client);
        }
    });
    quodlet::nts_ke_result result;
    std::string error;
    EXPECT_EQ(quodlet::nts_key_exchange("127.0.0.3", 4460, AF_INET, exchange_timeout_ms, &result, &error), 0);
    talker.join();
    close(listener);
    EXPECT_EQ(error,
              "NTS key exchange with 127.0.0.3 port 4460 failed: TLS handshake failed: An unexpected TLS "
              "packet was received.");
}

} // namespace
