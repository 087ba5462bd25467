// The pictures for the documentation, written only when the variables name
// the image files (scripts/screenshot sets them): ZORVEL_SCREENSHOT the
// window, ZORVEL_SCREENSHOT_PROGRESS the note of a running synchronisation,
// ZORVEL_SCREENSHOT_FAILURE the failure box with its cause. The notes are
// taken under a bare X server, where no window manager places them: each
// picture shows the window as it stands and the note where the program put
// it (the window itself is hidden while the note is up).
#include "app/app_state.h"
#include "app/sync_child.h"
#include "app/sync_note.h"
#include "platform/platform_hooks.h"
#include "platform/zmessagebox.h"
#include "tests/app/window_lab.h"
#include "tests/lab/fake_clock.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QTimer>
#include <ctime>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

QString pictureFile(const char *variable) {
    return qEnvironmentVariable(variable);
}

// The window's picture with the note drawn where it stands over it.
QPixmap overWindow(QWidget &window, QWidget &note) {
    QPixmap picture = window.grab();
    QPainter painter(&picture);
    painter.drawPixmap(note.frameGeometry().topLeft() - window.frameGeometry().topLeft(), note.grab());
    return picture;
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
    const QPixmap window_picture = window.grab();
    lab::pressKey(window, 1);
    QTest::qWait(2300); // ms: the note shows "2 s"
    SyncNote *note = nullptr;
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<SyncNote *>(top); found && found->isVisible())
            note = found;
    ASSERT_NE(note, nullptr);
    // The window is hidden now; its picture is the one taken before.
    QPixmap picture = window_picture;
    QPainter(&picture).drawPixmap(note->frameGeometry().topLeft() - window.frameGeometry().topLeft(),
                                  note->grab());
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
    QPixmap picture;
    QTimer::singleShot(500, [&]() {
        QWidget *box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        picture = overWindow(window, *box);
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
