// The picture of the window for the documentation: written only when
// ZORVEL_SCREENSHOT names the image file (scripts/screenshot sets it).
#include "tests/app/window_lab.h"
#include "tests/lab/fake_clock.h"

#include <QLineEdit>
#include <QPixmap>
#include <QTest>
#include <ctime>
#include <gtest/gtest.h>

namespace {

TEST(Screenshot, WindowAsItLooks) {
    const QString path = qEnvironmentVariable("ZORVEL_SCREENSHOT");
    if (path.isEmpty())
        GTEST_SKIP() << "set ZORVEL_SCREENSHOT to the image file to write";
    lab::FakeClockOptions clock;
    clock.fixed_start = true;
    clock.start_sec = lab::local_time_seconds(2006, 9, 4, 10, 42, 8); // the same picture every time
    lab::install_fake_clock(clock);
    lab::WindowLab lab;
    lab.writeSettings("Server=pool.ntp.org\nNetProfile=Internet\n");
    MyWidget &window = lab.open();
    QTest::qWait(700); // the clock shows its first time at its first tick
    const QPixmap image = window.grab();
    lab::remove_fake_clock();
    ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
}

} // namespace
