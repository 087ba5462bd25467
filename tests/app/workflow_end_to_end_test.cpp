// The whole road through the real window: a profile chosen, the middle key,
// the link up, the engine synchronising against a real chronyd with the
// client's clock shifted behind the seam, the modem pty receiving both
// commands, and the end of the program. Also the roads that fail.
#include "app/app_state.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/modem_pty.h"

#include <QLineEdit>
#include <QSpinBox>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sys/time.h>

namespace {

constexpr double client_shift = -3.25; // s: the client's clock is behind the server's
constexpr long nine_thousand = 9000;   // s: 2 hours 30 minutes
constexpr long slack = 10;             // s the run may take; only to bound the comparison
// NOLINTNEXTLINE(bugprone-string-constructor): 13 takes in the literal's zero byte, which the modem gets
const std::string query_bytes("AT+ENTTIME?\r", 13); // with its zero byte
const char *const twice_internet = "Profile 'Internet' selected\nProfile 'Internet' selected\n";

long realNow() {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    return now.tv_sec;
}

long setTimeSeconds(const std::string &call) {
    long seconds = 0;
    return sscanf(call.c_str(), "settimeofday %ld", &seconds) == 1 ? seconds : -1;
}

// The clock steps of a run (the engine may also cancel a slew in progress first).
std::vector<std::string> steps(const std::vector<std::string> &calls) {
    std::vector<std::string> found;
    for (const std::string &call : calls)
        if (call.starts_with("settimeofday "))
            found.push_back(call);
    return found;
}

class WorkflowEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        LAB_REQUIRE_CHRONYD();
        peer_ = std::make_unique<lab::ChronyPeer>();
        ASSERT_TRUE(peer_->wait_ready());
        ASSERT_TRUE(modem_.ok());
        lab_.writeSettings("Server=" + QByteArray::fromStdString(peer_->address()) + "\n");
        lab_.platform.echo = true;
        lab_.link.echo = true;
        lab_.platform.answers = {QStringLiteral("Internet")};
        lab::useSyncBody("handoff"); // the real road from here on
        window_ = &lab_.open();
        modem_path_ = modem_.slave_path();
    }

    // The middle key pressed attempts times in a child whose clock is behind.
    lab::ChildResult press(int attempts, bool fail_first = false) {
        lab::ChildOptions options;
        options.clock.shift = client_shift;
        options.hang_limit = 90;
        return lab::run_in_child(
            [&]() {
                setenv("TZ", "UTC0", 1);
                tzset();
                setenv("ZORVEL_MODEM", modem_path_.c_str(), 1);
                for (int attempt = 0; attempt < attempts; ++attempt) {
                    lab_.link.outcome = fail_first && attempt == 0 ? lab::ScriptedLink::Outcome::fail
                                                                   : lab::ScriptedLink::Outcome::up;
                    lab::pressKey(*window_, 1);
                    lab::settle();
                }
                return 99;
            },
            options);
    }

    void setDifference(int hours, int minutes) {
        qobject_cast<QSpinBox *>(lab::child(*window_, "sb1"))->setValue(hours);
        qobject_cast<QSpinBox *>(lab::child(*window_, "sb2"))->setValue(minutes);
    }
    void typeServer(const char *server) {
        qobject_cast<QLineEdit *>(lab::child(*window_, "leNServer1"))->setText(QString::fromLatin1(server));
    }

    std::unique_ptr<lab::ChronyPeer> peer_;
    lab::ModemPty modem_;
    lab::WindowLab lab_;
    MyWidget *window_ = nullptr;
    std::string modem_path_;
};

// The engine's step notice, with its log head taken off.
bool hasStepNotice(const std::string &out, const std::string &server) {
    static const std::regex notice(R"(step time server (\S+) offset 3\.2\d{5} sec\n)");
    std::smatch found;
    const std::string text = lab::strip_log_heads(out);
    return std::regex_search(text, found, notice) && found[1] == server;
}

TEST_F(WorkflowEndToEnd, MiddleKeyToModemClock) {
    setDifference(2, 30);
    const lab::ChildResult run = press(1);
    const long now = realNow();
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err,
              std::string(twice_internet) + "Linkid: 7\nConnected, running quodlet ...\nSync done...\n");
    EXPECT_TRUE(hasStepNotice(run.out, peer_->address())) << run.out;
    EXPECT_NE(run.out.find("box: Synchronizing clock... (1 s) hidden\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("box: Clock Synchronized (2 s) hidden\nlink: close 7\n"), std::string::npos)
        << run.out;

    // The engine's step to the server's time, then the user's difference.
    const std::vector<std::string> set = steps(run.clock_calls);
    ASSERT_EQ(set.size(), 2u);
    const long stepped = setTimeSeconds(set[0]);
    EXPECT_LE(std::labs(stepped - now), slack) << set[0];
    EXPECT_LE(std::labs(setTimeSeconds(set[1]) - stepped - nine_thousand), slack) << set[1];

    const std::string modem = modem_.read_output();
    ASSERT_EQ(modem.size(), 13u + 29u) << modem;
    EXPECT_EQ(modem.substr(0, 13), query_bytes);
    EXPECT_LE(std::llabs(lab::clock_command_seconds(modem.substr(13)) - (now + nine_thousand)), slack)
        << modem.substr(13);
    EXPECT_EQ(lab_.readSettings().toStdString(), "Server=" + peer_->address() + "\nNetProfile=Internet\n");
}

TEST_F(WorkflowEndToEnd, LinkFailureThenSecondAttemptSynchronises) {
    const lab::ChildResult run = press(2, true);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    // The chooser is asked once: the second attempt has the profile already.
    EXPECT_EQ(run.err, std::string(twice_internet) + "Linkid: 7\n" + twice_internet +
                           "Linkid: 7\nConnected, running quodlet ...\nSync done...\n");
    EXPECT_EQ(run.out.rfind("link: open Internet\nbox: Connection Failure [OK] hidden\nlink: close 7\n"
                            "link: open Internet\nbox: Synchronizing clock... (1 s) hidden\n",
                            0),
              0u)
        << run.out;
    EXPECT_EQ(steps(run.clock_calls).size(), 1u); // no difference set: only the engine's step
    const std::string modem = modem_.read_output();
    ASSERT_EQ(modem.size(), 13u + 29u) << modem;
    EXPECT_LE(std::llabs(lab::clock_command_seconds(modem.substr(13)) - realNow()), slack) << modem.substr(13);
}

TEST_F(WorkflowEndToEnd, NoServerAnsweringFailsWithoutTouchingClockOrModem) {
    typeServer("127.0.0.9"); // nothing listens there
    const lab::ChildResult run = press(1);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.rfind(std::string(twice_internet) + "Linkid: 7\nConnected, running quodlet ...\n", 0),
              0u)
        << run.err;
    EXPECT_TRUE(run.err.ends_with("Sync fail...\n")) << run.err;
    EXPECT_TRUE(run.out.ends_with("box: Error: Clock Sync fail (1 s) hidden\nlink: close 7\n")) << run.out;
    EXPECT_TRUE(run.clock_calls.empty());
    EXPECT_EQ(modem_.read_output(), "");
    // Saved before the engine ran.
    EXPECT_EQ(lab_.readSettings(), QByteArray("Server=127.0.0.9\nNetProfile=Internet\n"));
}

TEST_F(WorkflowEndToEnd, MissingModemFailsAfterTheClockWasSet) {
    modem_path_ = lab_.dir.path().toStdString() + "/no-modem";
    const lab::ChildResult run = press(1);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    // "open failed!" stays on standard output; the reason goes to standard error.
    EXPECT_EQ(run.err, std::string(twice_internet) + "Linkid: 7\nConnected, running quodlet ...\n" +
                           "can't open the modem channel " + modem_path_ +
                           ": No such file or directory\nSync fail...\n");
    EXPECT_NE(run.out.find("open failed!box: Error: Clock Sync fail (1 s) hidden\nlink: close 7\n"),
              std::string::npos)
        << run.out;
    const std::vector<std::string> set = steps(run.clock_calls);
    ASSERT_EQ(set.size(), 1u); // the engine's step stays
    EXPECT_LE(std::labs(setTimeSeconds(set[0]) - realNow()), slack) << set[0];
    EXPECT_EQ(modem_.read_output(), "");
}

} // namespace
