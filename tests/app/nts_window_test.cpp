// The window with an NTS server typed into its server field: chronyd serving
// NTS with a certificate of the lab's own authority (trusted through
// SSL_CERT_FILE), the middle key, the key exchange and the sealed exchange,
// the clock stepped and the modem's clock written.
#include "app/app_state.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/modem_pty.h"
#include "tests/lab/test_ca.h"

#include <QLineEdit>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sys/time.h>

namespace {

// s: the client's clock is ahead of the server's. Ahead, not behind: the
// lab's authority and certificate are made just before the run and are
// valid from the moment they were made.
constexpr double client_shift = 3.25;
constexpr long slack = 10; // s the run may take; only to bound the comparison
// The query with the zero byte that ends it on the wire.
const std::string query_bytes("AT+ENTTIME?\r\0", 13);
const char *const twice_internet = "Profile 'Internet' selected\nProfile 'Internet' selected\n";

long realNow() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

class NtsWindow : public testing::Test {
protected:
    void SetUp() override {
        LAB_REQUIRE_CHRONYD();
        ASSERT_TRUE(lab::certtool_available()) << "certtool is not installed (scripts/setup installs it)";
        ASSERT_TRUE(authority_.ok() && authority_.issue({}, &certificate_));
        lab::ChronyOptions options;
        options.nts_cert = certificate_.cert;
        options.nts_key = certificate_.key;
        peer_ = std::make_unique<lab::ChronyPeer>(options);
        ASSERT_TRUE(peer_->wait_ready());
        ASSERT_TRUE(modem_.ok());
        lab_.platform.echo = true;
        lab_.link.echo = true;
        lab_.platform.answers = {QStringLiteral("Internet")};
        lab::useSyncBody("handoff"); // the real road from here on
        window_ = &lab_.open();
    }

    lab::ChildResult press() {
        lab::ChildOptions options;
        options.clock.shift = client_shift;
        options.hang_limit = 90;
        const std::string modem_path = modem_.slave_path();
        const std::string trusted = authority_.ca_file();
        return lab::run_in_child(
            [&]() {
                setenv("TZ", "UTC0", 1);
                tzset();
                setenv("ZORVEL_MODEM", modem_path.c_str(), 1);
                setenv("SSL_CERT_FILE", trusted.c_str(), 1);
                lab_.link.outcome = lab::ScriptedLink::Outcome::up;
                lab::pressKey(*window_, 1);
                lab::settle();
                return 99;
            },
            options);
    }

    lab::TestCa authority_;
    lab::IssuedCertificate certificate_;
    std::unique_ptr<lab::ChronyPeer> peer_;
    lab::ModemPty modem_;
    lab::WindowLab lab_;
    MyWidget *window_ = nullptr;
};

TEST_F(NtsWindow, TypedNtsServerSynchronisesAndWritesTheModemClock) {
    qobject_cast<QLineEdit *>(lab::child(*window_, "leNServer1"))->setText(QStringLiteral("nts://127.0.0.2"));
    const lab::ChildResult run = press();
    const long now = realNow();
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              std::string(twice_internet) + "Linkid: 7\nConnected, running quodlet ...\nSync done...\n");
    static const std::regex notice(R"(step time server 127\.0\.0\.2 offset -3\.2\d{5} sec\n)");
    EXPECT_TRUE(std::regex_search(lab::strip_log_heads(run.out), notice)) << run.out;
    EXPECT_NE(run.out.find("box: Clock Synchronized (2 s) hidden\nlink: close 7\n"), std::string::npos)
        << run.out;

    const std::string modem = modem_.read_output();
    ASSERT_EQ(modem.size(), 13u + 29u) << modem;
    EXPECT_EQ(modem.substr(0, 13), query_bytes);
    EXPECT_LE(std::llabs(lab::clock_command_seconds(modem.substr(13)) - now), slack) << modem.substr(13);
    EXPECT_EQ(lab_.readSettings().toStdString(), "Server=nts://127.0.0.2\nNetProfile=Internet\n");
}

// The key exchange refused: one line naming the server and the cause, and
// the window's failure; neither clock is touched.
TEST_F(NtsWindow, UntrustedServerFailsWithoutTouchingClockOrModem) {
    lab::TestCa stranger("Zorvel lab stranger");
    lab::IssuedCertificate untrusted;
    lab::CertificateOptions names;
    names.ip_addresses = {"127.0.0.3"};
    ASSERT_TRUE(stranger.ok() && stranger.issue(names, &untrusted));
    lab::ChronyOptions options;
    options.address = "127.0.0.3";
    options.nts_cert = untrusted.cert;
    options.nts_key = untrusted.key;
    lab::ChronyPeer other(options);
    ASSERT_TRUE(other.wait_ready());
    qobject_cast<QLineEdit *>(lab::child(*window_, "leNServer1"))->setText(QStringLiteral("nts://127.0.0.3"));
    const lab::ChildResult run = press();
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(lab::strip_log_heads(run.err).find(
                  "NTS key exchange with 127.0.0.3 port 4460 failed: certificate not trusted (unknown "
                  "authority)\n"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.err.ends_with("Sync fail...\n")) << run.err;
    EXPECT_TRUE(run.out.ends_with("box: Error: Clock Sync fail (1 s) hidden\nlink: close 7\n")) << run.out;
    EXPECT_TRUE(run.clock_calls.empty());
    EXPECT_EQ(modem_.read_output(), "");
}

} // namespace
