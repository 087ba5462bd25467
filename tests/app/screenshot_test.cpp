// The picture of the window for the documentation: written only when
// ZORVEL_SCREENSHOT names the image file (scripts/screenshot sets it).
#include "tests/app/window_lab.h"

#include <QLineEdit>
#include <QPixmap>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(Screenshot, WindowAsItLooks) {
    const QString path = qEnvironmentVariable("ZORVEL_SCREENSHOT");
    if (path.isEmpty())
        GTEST_SKIP() << "set ZORVEL_SCREENSHOT to the image file to write";
    lab::WindowLab lab;
    lab.writeSettings("Server=pool.ntp.org\nNetProfile=Internet\n");
    MyWidget &window = lab.open();
    QTest::qWait(700); // the clock shows its first time at its first tick
    const QPixmap image = window.grab();
    ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
}

} // namespace
