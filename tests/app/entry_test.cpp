// The program after its application object exists: one window, shown, with
// the stored values; the manager; the argument vector kept for the engine.
#include "app/app_state.h"
#include "app/entry.h"
#include "platform/zapplication.h"
#include "tests/app/window_lab.h"
#include "tests/lab/child_run.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Returns the first top-level widget of the window's class, or null if there is none; callers must
// check.
MyWidget *theWindow() {
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *window = qobject_cast<MyWidget *>(widget))
            return window;
    return nullptr;
}

TEST(Entry, ShowsTheWindowAndKeepsTheArgumentsUntilQuit) {
    lab::WindowLab lab;
    lab.writeSettings("Server=stored.example\nNetProfile=Internet\n");
    const lab::ChildResult run = lab::run_in_child([&]() {
        // Cleared first, so that the manager reported below can only have been set during
        // startZorvel.
        sessionManager = nullptr;
        auto *app = qobject_cast<ZApplication *>(qApp);
        // A zero timer fires only once an event loop runs, so this looks at the window after
        // startZorvel has built it and entered the loop.
        QTimer::singleShot(0, [app]() {
            MyWidget *window = theWindow();
            printf("main widget %d, shown %d, field %s, argc %d, argv %s %s, manager %d\n",
                   window && app->mainWidget() == window, window && window->isVisible(),
                   qPrintable(serverLineEdit->text()), appArgc, appArgv[1], appArgv[2],
                   sessionManager && sessionManager->parent() == app);
            // Flushed before the key press, which ends the process, so the line reaches the parent
            // however that happens.
            fflush(stdout);
            if (window != nullptr)
                lab::pressKey(*window, 2);
            else
                QCoreApplication::exit(1); // no window to press: end, rather than wait for the hang limit
        });
        // Static, because appArgv is read later from the event loop and the strings must still
        // exist then. The count of 3 leaves out the closing null.
        static char name[] = "zorvel", option[] = "-q", server[] = "127.0.0.2";
        static char *argv[] = {name, option, server, nullptr};
        return startZorvel(*app, 3, argv);
    });
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out,
              "main widget 1, shown 1, field stored.example, argc 3, argv -q 127.0.0.2, manager 1\n");
    EXPECT_EQ(lab.readSettings(), QByteArray("Server=stored.example\nNetProfile=Internet\n"));
}

} // namespace
