// Exit (F3) as a person presses it while a synchronisation runs: through
// whatever has the keyboard, under the real notes. These run offscreen with
// the rest and again under a bare X server and under a window manager (the
// suite's Xvfb and openbox runs), where the key goes through the X server.
#include "app/sync_child.h"
#include "app/sync_command.h"
#include "app/sync_note.h"
#include "platform/platform_hooks.h"
#include "tests/app/window_lab.h"
#include "tests/lab/ntp_responder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int shown_limit_ms = 5000; // only to catch a window that never appears
constexpr int run_limit_s = 20;      // only to catch a run that never ends
constexpr int look_again_ms = 10;

SyncNote *shownNote() {
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *note = qobject_cast<SyncNote *>(top); note && note->isVisible())
            return note;
    return nullptr;
}

bool underX() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Through the X server to whatever holds its keyboard focus, as a key of a
// real keyboard comes; elsewhere to the window that has the focus.
void pressExit() {
    if (underX()) {
        ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("F3")}),
                  0)
            << "xdotool is needed under X";
        return;
    }
    QWindow *focus = QGuiApplication::focusWindow();
    ASSERT_NE(focus, nullptr) << "nothing has the keyboard";
    QTest::keyClick(focus, Qt::Key_F3);
}

// What one press of Exit brought: when the window came back after it, and
// whether the note had the keyboard when it was pressed.
struct ExitSeen {
    bool note_up = false;
    bool note_had_keyboard = false;
    pid_t child = -1;
    qint64 window_back_ms = -1; // after the press; -1: never
};

// Notes the moment the window is shown again, however the note that
// follows keeps the event loop.
class ShownAgain : public QObject {
public:
    ShownAgain(QWidget *window, const QElapsedTimer &since_press, qint64 *at_ms)
        : since_press_(since_press), at_ms_(at_ms) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *target, QEvent *event) override {
        if (event->type() == QEvent::Show && since_press_.isValid() && *at_ms_ < 0)
            *at_ms_ = since_press_.elapsed();
        return QObject::eventFilter(target, event);
    }

private:
    const QElapsedTimer &since_press_;
    qint64 *at_ms_;
};

// Starts a synchronisation with the middle key, presses Exit press_after_ms
// later and follows the window until the run has ended.
ExitSeen exitDuringARun(MyWidget &window, int press_after_ms) {
    ExitSeen seen;
    QElapsedTimer since_press;
    ShownAgain shown(&window, since_press, &seen.window_back_ms);
    QTimer::singleShot(press_after_ms, [&]() {
        SyncNote *note = shownNote();
        seen.note_up = note != nullptr;
        if (note == nullptr)
            return;
        // The window system's word on who has the keyboard, not ours.
        seen.note_had_keyboard = QGuiApplication::focusWindow() == note->windowHandle();
        seen.child = window.findChild<SyncChild *>()->pid();
        since_press.start();
        pressExit();
    });
    QTimer::singleShot(0, [&window]() { lab::pressKey(window, 1); });
    QElapsedTimer waited;
    waited.start();
    while ((!since_press.isValid() || SyncChild::anyRunning()) && waited.elapsed() < run_limit_s * 1000LL)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, look_again_ms);
    lab::settle();
    window.removeEventFilter(&shown);
    return seen;
}

bool gone(pid_t pid) {
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(BareX, ExitThreeSecondsIntoARunBringsTheWindowBackAtOnce) {
    lab::NtpResponder server(std::vector<lab::Step>(8, lab::Step{.reply = lab::Reply::silence}));
    ASSERT_TRUE(server.ready());
    lab::WindowLab lab;
    lab.writeSettings("Server=" + QByteArray::fromStdString(server.address()) + "\nNetProfile=Internet\n");
    lab::useSyncBody("handoff");
    lab::RealNotes notes;
    setPlatformHooks(&notes);
    MyWidget &window = lab.open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, shown_limit_ms));
    const ExitSeen seen = exitDuringARun(window, 3000);
    EXPECT_TRUE(seen.note_up);
    EXPECT_TRUE(seen.note_had_keyboard);
    EXPECT_TRUE(server.request_count() > 0) << "the engine never asked";
    testing::Test::RecordProperty("window_back_ms", std::to_string(seen.window_back_ms));
    EXPECT_GE(seen.window_back_ms, 0) << "the window never came back";
    EXPECT_LT(seen.window_back_ms, 1000) << "ms";
    EXPECT_FALSE(SyncChild::anyRunning());
    EXPECT_TRUE(gone(seen.child)) << seen.child;
    EXPECT_EQ(shownNote(), nullptr);
}

// A stand-in for pkexec that holds, as pkexec does while its dialog is left
// open; or one that hands over at once to the program, which then waits.
struct ConsentRow {
    const char *name;
    const char *stand_in_ends;
    const char *how_it_ended; // the child's end, as the window read it
};
void PrintTo(const ConsentRow &row, std::ostream *out) {
    *out << row.name;
}

const ConsentRow consent_rows[] = {
    // Ended with SIGTERM, as the window's user may end pkexec.
    {"while_the_dialog_is_open", "exec sleep 60", "stopped by signal 15 (Terminated)"},
    // Asked on its channel: it ends by itself, saying nothing, and no signal
    // reaches it, though in the lab one could.
    {"once_consent_was_given", "exec env PKEXEC_UID=0 \"$@\"", ""},
};

class ExitWhileElevated : public testing::TestWithParam<ConsentRow> {};

TEST_P(ExitWhileElevated, EndsTheAttemptAtOnce) {
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.2\nNetProfile=Internet\n");
    lab::useSyncBody("wait");
    const std::string stand_in = lab.dir.path().toStdString() + "/pkexec";
    // pkexec's own option comes first; the program and its arguments follow.
    std::ofstream(stand_in) << "#!/bin/sh\n[ \"$1\" = --disable-internal-agent ] && shift\n"
                            << GetParam().stand_in_ends << "\n";
    chmod(stand_in.c_str(), 0755);
    const char *saved_command = elevateCommand;
    elevateCommand = stand_in.c_str();
    lab::RealNotes notes;
    setPlatformHooks(&notes);
    MyWidget &window = lab.open();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, shown_limit_ms));
    ExitSeen seen;
    {
        lab::ClockGivenUp ordinary_user;
        ASSERT_TRUE(ordinary_user.ok());
        seen = exitDuringARun(window, 1500);
    }
    elevateCommand = saved_command;
    EXPECT_TRUE(seen.note_up);
    EXPECT_TRUE(seen.note_had_keyboard);
    testing::Test::RecordProperty("window_back_ms", std::to_string(seen.window_back_ms));
    EXPECT_GE(seen.window_back_ms, 0) << "the window never came back";
    EXPECT_LT(seen.window_back_ms, 1000) << "ms";
    EXPECT_FALSE(SyncChild::anyRunning());
    EXPECT_TRUE(gone(seen.child)) << seen.child;
    EXPECT_EQ(window.findChild<SyncChild *>()->cause().toStdString(), GetParam().how_it_ended);
}

INSTANTIATE_TEST_SUITE_P(BareX, ExitWhileElevated, testing::ValuesIn(consent_rows),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
