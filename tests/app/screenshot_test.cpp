// The pictures for the documentation, written only when the variables name
// the image files (scripts/screenshot sets them): ZORVEL_SCREENSHOT the
// window, ZORVEL_SCREENSHOT_PROGRESS the note of a running synchronisation,
// ZORVEL_SCREENSHOT_FAILURE the failure box with its cause. The notes are
// taken under a bare X server, where no window manager places them: each
// picture is the screen where the window stands, as a person sees it, with
// the window hidden behind the note and the note where the program put it.
#include "app/app_state.h"
#include "app/sync_child.h"
#include "app/sync_note.h"
#include "platform/platform_hooks.h"
#include "platform/zmessagebox.h"
#include "tests/app/window_lab.h"
#include "tests/lab/fake_clock.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <ctime>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

QString pictureFile(const char *variable) {
    return qEnvironmentVariable(variable);
}

// What the screen shows where the window stands: the note and whatever is
// behind it, the window being hidden.
QPixmap screenWhereTheWindowStands(QWidget &window) {
    const QRect where = window.frameGeometry();
    return QGuiApplication::primaryScreen()->grabWindow(0, where.x(), where.y(), where.width(),
                                                        where.height());
}

// The same picture every time: the clock stands at a fixed time.
void fixedClock() {
    lab::FakeClockOptions clock;
    clock.fixed_start = true;
    clock.start_sec = lab::local_time_seconds(2006, 9, 4, 10, 42, 8);
    lab::install_fake_clock(clock);
}

TEST(Screenshot, WindowAsItLooks) {
    const QString path = pictureFile("ZORVEL_SCREENSHOT");
    if (path.isEmpty())
        GTEST_SKIP() << "set ZORVEL_SCREENSHOT to the image file to write";
    fixedClock();
    lab::WindowLab lab;
    lab.writeSettings("Server=pool.ntp.org\nNetProfile=Internet\n");
    MyWidget &window = lab.open();
    QTest::qWait(700); // the clock shows its first time at its first tick
    const QPixmap image = window.grab();
    lab::remove_fake_clock();
    ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
}

TEST(Screenshot, ProgressNoteOverTheWindow) {
    const QString path = pictureFile("ZORVEL_SCREENSHOT_PROGRESS");
    if (path.isEmpty())
        GTEST_SKIP() << "set ZORVEL_SCREENSHOT_PROGRESS to the image file to write";
    fixedClock();
    lab::WindowLab lab;
    lab.writeSettings("Server=pool.ntp.org\nNetProfile=Internet\n");
    lab::useSyncBody("wait"); // a server that keeps the engine waiting
    MyWidget &window = lab.open();
    QTest::qWait(700);
    lab::pressKey(window, 1);
    QTest::qWait(2300); // ms: the note shows "2 s"
    SyncNote *note = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<SyncNote *>(top); found && found->isVisible())
            note = found;
    ASSERT_NE(note, nullptr);
    ASSERT_FALSE(window.isVisible());
    const QPixmap picture = screenWhereTheWindowStands(window);
    QTest::keyClick(note, Qt::Key_F3);
    lab::settle();
    lab::remove_fake_clock();
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

TEST(Screenshot, FailureBoxWithItsCause) {
    const QString path = pictureFile("ZORVEL_SCREENSHOT_FAILURE");
    if (path.isEmpty())
        GTEST_SKIP() << "set ZORVEL_SCREENSHOT_FAILURE to the image file to write";
    fixedClock();
    lab::WindowLab lab;
    lab.writeSettings("Server=127.0.0.9\nNetProfile=Internet\n");
    MyWidget &window = lab.open();
    QTest::qWait(700);
    setPlatformHooks(nullptr); // the real box
    window.hide();             // as it is while the engine runs
    QPixmap picture;
    QTimer::singleShot(500, [&]() {
        QWidget *box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        picture = screenWhereTheWindowStands(window);
        box->close();
    });
    // The box as the window shows it after the engine gave up on a silent server.
    ZMessageBox::timerMessage(&window, QPixmap(), QStringLiteral("Error: Clock Sync fail"), 1, 1,
                              QStringLiteral("no server suitable for synchronization found"));
    lab::remove_fake_clock();
    ASSERT_FALSE(picture.isNull());
    ASSERT_TRUE(picture.save(path, "PNG")) << path.toStdString();
}

} // namespace
