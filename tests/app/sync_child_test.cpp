// The hand-off in a child of the window, watched through the real window:
// the progress note while the engine waits for a silent server, the event
// loop running on, Exit (F3) stopping the child, and the failure box with
// the cause the child gave.
#include "app/app_state.h"
#include "app/digital_clock.h"
#include "app/sync_child.h"
#include "app/sync_note.h"
#include "platform/platform_hooks.h"
#include "support/sysclock.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"
#include "tests/lab/fake_clock.h"
#include "tests/lab/modem_pty.h"
#include "tests/lab/ntp_responder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <ostream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::vector<lab::Step> silence(8, lab::Step{.reply = lab::Reply::silence});

SyncNote *shownNote() {
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *note = qobject_cast<SyncNote *>(top); note && note->isVisible())
            return note;
    return nullptr;
}

QString lineOf(SyncNote *note, const char *name) {
    return note->findChild<QLabel *>(QString::fromLatin1(name))->text();
}

// Presses the middle key and lets the link come up, without waiting for the
// synchronisation that starts.
void startSync(MyWidget &window) {
    lab::pressKey(window, 1);
    for (int round = 0; round < 3; ++round)
        QCoreApplication::processEvents();
}

TEST(SyncChild, NoteShowsTheServerWhileTheLoopRunsAndExitStopsTheChild) {
    lab::NtpResponder server(silence);
    ASSERT_TRUE(server.ready());
    lab::WindowLab lab;
    lab.writeSettings("Server=" + QByteArray::fromStdString(server.address()) + "\nNetProfile=Internet\n");
    lab::useSyncBody("handoff");
    MyWidget &window = lab.open();
    auto *clock = window.findChild<DigitalClock *>();
    testing::internal::CaptureStderr();
    startSync(window);

    ASSERT_TRUE(SyncChild::anyRunning());
    EXPECT_FALSE(window.isVisible());
    SyncNote *note = shownNote();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(lineOf(note, "text"), QStringLiteral("Synchronizing clock..."));
    EXPECT_EQ(lineOf(note, "server"), QStringLiteral("Server: 127.0.0.2"));
    auto *busy = note->findChild<QWidget *>(QStringLiteral("busy"));
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->isVisible());
    const QPoint off_centre = note->frameGeometry().center() - window.frameGeometry().center();
    EXPECT_LE(off_centre.manhattanLength(), 2) << off_centre.x() << "," << off_centre.y();

    const QImage clock_before = clock->grab().toImage();
    const QImage busy_before = busy->grab().toImage();
    QTest::qWait(1300);                   // ms: past the clock's next tick and one whole second
    EXPECT_TRUE(SyncChild::anyRunning()); // the silent server keeps the engine waiting
    EXPECT_NE(clock->grab().toImage(), clock_before);
    EXPECT_NE(busy->grab().toImage(), busy_before);
    EXPECT_EQ(note->elapsedText(), QStringLiteral("1 s"));
    EXPECT_TRUE(server.wait_for_requests(1)); // the child asked the server

    QTest::keyClick(note, Qt::Key_F3);
    lab::settle();
    EXPECT_FALSE(SyncChild::anyRunning());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(shownNote(), nullptr);
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(lab.link.closed, std::vector<int>{7});
    EXPECT_EQ(linkId, -1);
    EXPECT_EQ(lab.manager->connectedReceivers(), 0);
    EXPECT_EQ(lab.manager->failedReceivers(), 0);
    ASSERT_EQ(lab.platform.boxes.size(), 2u);
    EXPECT_EQ(lab.platform.boxes[0].text, "Synchronizing clock...");
    EXPECT_EQ(lab.platform.boxes[1].text, "Synchronization cancelled");
    EXPECT_EQ(lab.platform.boxes[1].detail, ""); // the clock was not touched
    EXPECT_TRUE(lab.platform.boxes[1].window_visible);
    EXPECT_TRUE(err.ends_with("Connected, running quodlet ...\nSync cancelled...\n")) << err;
}

TEST(SyncChild, CancelSaysTheClockWasAlreadyChanged) {
    lab::install_fake_clock();
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.2\nNetProfile=Internet\n");
    lab::useSyncBody("set_clock_then_wait");
    MyWidget &window = lab.open();
    testing::internal::CaptureStderr();
    startSync(window);
    ASSERT_TRUE(SyncChild::anyRunning());
    QTest::qWait(300); // ms for the child to set the clock
    SyncNote *note = shownNote();
    ASSERT_NE(note, nullptr);
    note->close(); // as a window manager closes it: the same as Exit
    lab::settle();
    const std::string err = testing::internal::GetCapturedStderr();
    lab::remove_fake_clock();
    EXPECT_FALSE(SyncChild::anyRunning());
    ASSERT_FALSE(lab.platform.boxes.empty());
    EXPECT_EQ(lab.platform.boxes.back().text, "Synchronization cancelled");
    EXPECT_EQ(lab.platform.boxes.back().detail, "The clock had already been changed and stays so.");
    // The child's words reached our standard error as they came.
    EXPECT_NE(err.find("Connected, running quodlet ...\nclock set, waiting\nSync cancelled...\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(window.isVisible());
}

// The window's own right key, should it be pressed while the run goes on,
// is the note's Exit too: it cancels and does not end the program.
TEST(SyncChild, RightKeyOfTheWindowCancelsInsteadOfQuitting) {
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.2\nNetProfile=Internet\n");
    lab::useSyncBody("set_clock_then_wait");
    MyWidget &window = lab.open();
    constexpr int still_running = 42; // the child's status when the program did not end
    const lab::ChildResult run = lab::run_in_child([&]() {
        startSync(window);
        if (!SyncChild::anyRunning())
            return 1;
        lab::pressKey(window, 2);
        lab::waitForSync(10); // the stop is asked for; its end follows
        return SyncChild::anyRunning() || !window.isVisible() ? 2 : still_running;
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, still_running) << run.err;
    EXPECT_TRUE(run.err.ends_with("Sync cancelled...\n")) << run.err;
}

// The road through the window ends as it did before the child: the same
// modem bytes, one second apart, and the clock calls, now made by the child.
TEST(SyncChild, ModemBytesOneSecondApartAndClockCallsFromTheChild) {
    lab::ResponderOptions options;
    options.shift = 3.25; // s: the engine steps the clock
    lab::NtpResponder responder({}, options);
    ASSERT_TRUE(responder.ready());
    lab::ModemPty modem;
    ASSERT_TRUE(modem.ok());
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.2\nNetProfile=Internet\n");
    lab::useSyncBody("handoff");
    MyWidget &window = lab.open();
    diffHour = 1;
    const std::string channel = modem.slave_path();
    auto arrived = std::async(std::launch::async, [&modem] { return modem.read_chunks(13 + 29, 30); });
    // The reader settles in its wait before the fork: a thread that is still
    // allocating while another forks can leave the child's allocator locked
    // (AddressSanitizer's is not made safe for that).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const lab::ChildResult run = lab::run_in_child([&]() {
        setenv("ZORVEL_MODEM", channel.c_str(), 1);
        lab::pressKey(window, 1);
        lab::settle();
        return 99;
    });
    const std::vector<lab::PtyChunk> chunks = arrived.get();
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].bytes, std::string("AT+ENTTIME?\r\0", 13)); // with its zero byte
    EXPECT_EQ(lab::joined(chunks).size(), 13u + 29u);
    EXPECT_GT(std::chrono::duration<double>(chunks[1].arrival - chunks[0].arrival).count(), 0.9);
    // The engine's step, then the hour of difference.
    std::vector<std::string> steps;
    for (const std::string &call : run.clock_calls)
        if (call.starts_with("settimeofday "))
            steps.push_back(call);
    ASSERT_EQ(steps.size(), 2u) << run.err;
    long first = 0, second = 0;
    ASSERT_EQ(sscanf(steps[0].c_str(), "settimeofday %ld", &first), 1);
    ASSERT_EQ(sscanf(steps[1].c_str(), "settimeofday %ld", &second), 1);
    EXPECT_NEAR(second - first, 3600, 5);
}

// A machine without a modem clock: the system clock is set, the time
// difference applied, the modem left alone, and the run succeeds.
TEST(SyncChild, NoModemClockSetsTheSystemClockAndSucceeds) {
    lab::ResponderOptions options;
    options.shift = 3.25; // s: the engine steps the clock
    lab::NtpResponder responder({}, options);
    ASSERT_TRUE(responder.ready());
    lab::ModemPty modem; // there, but not this machine's modem clock
    ASSERT_TRUE(modem.ok());
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.2\nNetProfile=Internet\n");
    lab.platform.echo = true;
    lab::useSyncBody("handoff");
    MyWidget &window = lab.open();
    diffHour = 1;
    const lab::ChildResult run = lab::run_in_child([&]() {
        setenv("ZORVEL_MODEM", "none", 1);
        lab::pressKey(window, 1);
        lab::settle();
        return 99;
    });
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("box: Clock Synchronized (2 s)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("open failed!"), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.ends_with("Sync done...\n")) << run.err;
    EXPECT_EQ(modem.read_output(), "");
    std::vector<long> steps;
    for (const std::string &call : run.clock_calls)
        if (long seconds = 0; sscanf(call.c_str(), "settimeofday %ld", &seconds) == 1)
            steps.push_back(seconds);
    ASSERT_EQ(steps.size(), 2u) << run.err; // the engine's step, then the hour of difference
    EXPECT_NEAR(steps[1] - steps[0], 3600, 5);
}

// Exit in the modem's second between its query and its clock command: the
// note says that the modem clock was not set, as the program does.
TEST(SyncChild, CancelInTheModemsPauseSaysTheModemClockWasNotSet) {
    lab::ResponderOptions options;
    options.shift = 3.25; // s: the engine steps the clock
    lab::NtpResponder responder({}, options);
    ASSERT_TRUE(responder.ready());
    lab::ModemPty modem;
    ASSERT_TRUE(modem.ok());
    lab::install_fake_clock();
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.2\nNetProfile=Internet\n");
    lab::useSyncBody("handoff");
    MyWidget &window = lab.open();
    setenv("ZORVEL_MODEM", modem.slave_path().c_str(), 1);
    testing::internal::CaptureStderr();
    startSync(window);
    unsetenv("ZORVEL_MODEM");
    const std::vector<lab::PtyChunk> query = modem.read_chunks(13, 20); // the pause begins
    SyncNote *note = shownNote();
    ASSERT_NE(note, nullptr);
    QTest::keyClick(note, Qt::Key_F3);
    lab::settle();
    const std::string err = testing::internal::GetCapturedStderr();
    lab::remove_fake_clock();
    EXPECT_EQ(lab::joined(query), std::string("AT+ENTTIME?\r\0", 13));
    EXPECT_EQ(modem.read_output(1.2), ""); // no clock command follows
    ASSERT_FALSE(lab.platform.boxes.empty());
    EXPECT_EQ(lab.platform.boxes.back().text, "Synchronization cancelled");
    EXPECT_EQ(lab.platform.boxes.back().detail,
              "The clock had already been changed and stays so.\nThe modem clock was not set.");
    EXPECT_NE(err.find("stopped: the modem clock was not set\nSync cancelled...\n"), std::string::npos)
        << err;
}

// Exit works from the first moment: under the first second's
// "Synchronizing clock..." note, as a person sees it.
TEST(SyncChild, ExitUnderTheFirstNoteCancelsAtOnce) {
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.2\nNetProfile=Internet\n");
    lab::useSyncBody("wait");
    lab::RealNotes notes;
    setPlatformHooks(&notes);
    MyWidget &window = lab.open();
    QElapsedTimer since_press;
    qint64 exit_after = -1, second_after = -1;
    bool ran_before_exit = false, ran_at_second_note = true;
    QString first_note, second_note;
    // The second note comes up while the first one's key is still being
    // handled, so it is looked for by a timer of its own.
    QTimer look, look_again;
    look.setInterval(10);
    look_again.setInterval(10);
    QObject::connect(&look_again, &QTimer::timeout, [&]() {
        QWidget *dialog = QApplication::activeModalWidget();
        if (dialog == nullptr || dialog->findChild<QLabel *>()->text() == first_note)
            return;
        second_note = dialog->findChild<QLabel *>()->text();
        second_after = since_press.elapsed();
        ran_at_second_note = SyncChild::anyRunning();
        look_again.stop();
        dialog->close();
    });
    QObject::connect(&look, &QTimer::timeout, [&]() {
        QWidget *dialog = QApplication::activeModalWidget();
        if (dialog == nullptr || !first_note.isEmpty())
            return;
        first_note = dialog->findChild<QLabel *>()->text();
        ran_before_exit = SyncChild::anyRunning();
        exit_after = since_press.elapsed();
        look_again.start();
        QTest::keyClick(dialog, Qt::Key_F3);
    });
    look.start();
    testing::internal::CaptureStderr();
    since_press.start();
    lab::pressKey(window, 1);
    lab::settle();
    look.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_note, QStringLiteral("Synchronizing clock..."));
    EXPECT_TRUE(ran_before_exit);
    EXPECT_FALSE(ran_at_second_note); // the cancel is told once the child has ended
    EXPECT_LT(exit_after, 500) << "ms";
    EXPECT_EQ(second_note, QStringLiteral("Synchronization cancelled"));
    EXPECT_LT(second_after, 1000) << "ms: the first note did not stay its second";
    EXPECT_FALSE(SyncChild::anyRunning());
    EXPECT_EQ(shownNote(), nullptr);
    EXPECT_TRUE(window.isVisible());
    // Qt's offscreen platform says a line of its own for each real note.
    std::string ours = err;
    const std::string qt_line = "This plugin does not support propagateSizeHints()\n";
    for (size_t at; (at = ours.find(qt_line)) != std::string::npos;)
        ours.erase(at, qt_line.size());
    EXPECT_TRUE(ours.ends_with("Connected, running quodlet ...\nSync cancelled...\n")) << err;
}

// Holds the NTP port on every address, as another time client would.
class PortTaken {
public:
    PortTaken() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        struct sockaddr_in any {};
        any.sin_family = AF_INET;
        any.sin_port = htons(123);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
    }
    ~PortTaken() { close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

struct CauseRow {
    const char *name;
    const char *server;     // nullptr: the lab responder's address
    bool silent = false;    // the responder does not answer
    bool take_port = false; // another program holds the NTP port
    int clock_errno = 0;    // the clock refuses every change with it
    bool modem = true;      // false: the modem channel does not exist
    std::string cause;      // the line under "Error: Clock Sync fail"; CHANNEL: the modem's path
};
void PrintTo(const CauseRow &row, std::ostream *out) {
    *out << row.name;
}

const CauseRow cause_rows[] = {
    {.name = "silent_server",
     .server = nullptr,
     .silent = true,
     .cause = "no server suitable for synchronization found"},
    {.name = "unknown_host",
     .server = "nosuch.invalid",
     .cause = "can't find host nosuch.invalid\nno servers can be used, exiting"},
    {.name = "socket_in_use",
     .server = nullptr,
     .take_port = true,
     .cause = "the NTP socket is in use, exiting"},
    {.name = "refused_clock_change",
     .server = nullptr,
     .clock_errno = EPERM,
     .cause = "step-systime: Operation not permitted"},
    // The device and the system's reason, and that the engine's step stands.
    {.name = "missing_modem",
     .server = nullptr,
     .modem = false,
     .cause = "can't open the modem channel CHANNEL: No such file or directory\nThe system clock was set."},
};

// Days of the month the engine's log head is written on: a single-digit day
// starts the head with a space, which must not keep it from being cut.
const int head_days[] = {2, 9, 10, 31};

class FailureCause : public testing::TestWithParam<std::tuple<CauseRow, int>> {};

TEST_P(FailureCause, ShownUnderTheFailureText) {
    const CauseRow &row = std::get<0>(GetParam());
    lab::ResponderOptions options;
    options.shift = 3.25; // s: the engine steps the clock
    // The engine gives up at its bind when the port is taken: it needs no server then.
    std::optional<PortTaken> port;
    std::optional<lab::NtpResponder> responder;
    if (row.take_port) {
        port.emplace();
        ASSERT_TRUE(port->bound());
    } else {
        responder.emplace(row.silent ? silence : std::vector<lab::Step>{}, options);
        ASSERT_TRUE(responder->ready());
    }
    lab::ModemPty modem;
    ASSERT_TRUE(modem.ok());
    lab::WindowLab lab;
    const std::string server = row.server ? row.server : "127.0.0.2";
    lab.writeSettings("Server=" + QByteArray::fromStdString(server) + "\nNetProfile=Internet\n");
    lab.platform.echo = true;
    lab.platform.echo_detail = true;
    lab.link.echo = true;
    lab::useSyncBody("handoff");
    MyWidget &window = lab.open();
    const std::string channel = row.modem ? modem.slave_path() : lab.dir.path().toStdString() + "/no-modem";
    lab::ChildOptions child;
    child.clock.set_time_errno = row.clock_errno;
    child.clock.set_seconds_errno = row.clock_errno;
    child.clock.adjust_errno = row.clock_errno;
    child.clock.fixed_start = true;
    child.clock.start_sec = lab::local_time_seconds(2035, 5, std::get<1>(GetParam()), 10, 42, 8);
    child.hang_limit = 60;
    const lab::ChildResult run = lab::run_in_child(
        [&]() {
            setenv("ZORVEL_MODEM", channel.c_str(), 1);
            lab::pressKey(window, 1);
            lab::settle();
            return 99;
        },
        child);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(run.err.ends_with("Sync fail...\n")) << run.err;
    std::string cause = row.cause;
    if (const size_t at = cause.find("CHANNEL"); at != std::string::npos)
        cause.replace(at, 7, channel);
    EXPECT_TRUE(
        run.out.ends_with("box: Error: Clock Sync fail (1 s) hidden\ndetail: " + cause + "\nlink: close 7\n"))
        << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureCause,
                         testing::Combine(testing::ValuesIn(cause_rows), testing::ValuesIn(head_days)),
                         [](const testing::TestParamInfo<std::tuple<CauseRow, int>> &row) {
                             return std::string(std::get<0>(row.param).name) + "_day_" +
                                    std::to_string(std::get<1>(row.param));
                         });

} // namespace
