// consent-window: the window as the consent test drives it in a booted
// system, its elevating command the real pkexec and its program the
// installed one. It waits for a line on standard input (the test's agent has
// then registered for this process), presses the middle key once and prints
// every box it shows ("box: TEXT", then "detail: LINE" for a cause) on
// standard output. Its server is the one in the user's settings file.
// With ZORVEL_LAB_EXIT_AFTER_MS set, it presses Exit that long after the
// middle key, prints "pressed: Exit", then, with the box that follows, how
// long the window took to answer, and ends.
#include "app/app_dir.h"
#include "app/app_state.h"
#include "app/my_widget.h"
#include "app/sync_command.h"
#include "platform/platform_hooks.h"
#include "platform/util_cst.h"
#include "platform/zapplication.h"
#include "platform/zdatasessionmanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char *installed_program = "/usr/libexec/zorvel/zorvel-sync";

class PrintedBoxes : public PlatformHooks {
public:
    QString chooseProfile(const QStringList &names, const QString &current) override {
        return current.isEmpty() && !names.isEmpty() ? names.first() : current;
    }
    void showInformation(QWidget *, const QString &text, const QStringList &) override { print(text); }
    void showTimedMessage(QWidget *, const QString &text, int) override { print(text); }
    void showTimedDetail(QWidget *, const QString &text, const QString &detail, int) override {
        print(text);
        printf("detail: %s\n", qPrintable(detail));
        fflush(stdout);
    }

    void exitPressed() {
        printf("pressed: Exit\n");
        fflush(stdout);
        since_exit_.start();
    }

private:
    void print(const QString &text) {
        printf("box: %s\n", qPrintable(text));
        if (since_exit_.isValid()) {
            printf("answered after %lld ms\n", static_cast<long long>(since_exit_.elapsed()));
            since_exit_.invalidate();
            // Long enough for polkit to see pkexec gone and cancel the dialog.
            QTimer::singleShot(1500, qApp, &QCoreApplication::quit);
        }
        fflush(stdout);
    }

    QElapsedTimer since_exit_;
};

} // namespace

int main(int argc, char **argv) {
    char go[16];
    if (fgets(go, sizeof go, stdin) == nullptr)
        return 98; // nobody said go
    appDir = programFolder(argc > 0 ? argv[0] : nullptr);
    ZApplication app(argc, argv, ZApplication::GuiClient);
    PrintedBoxes boxes;
    setPlatformHooks(&boxes);
    syncProgram = installed_program;
    auto *window = new MyWidget(nullptr, nullptr);
    sessionManager = new ZDataSessionManager(&app, nullptr);
    sessionManager->init(true);
    app.setMainWidget(window);
    appArgv = argv;
    appArgc = 1; // the window's own server
    window->show();
    auto *keys = qobject_cast<UTIL_CST *>(window->getCSTWidget());
    QTimer::singleShot(0, window, [keys]() { keys->getMidBtn()->click(); });
    if (const char *after = getenv("ZORVEL_LAB_EXIT_AFTER_MS"); after != nullptr)
        QTimer::singleShot(atoi(after), window, [keys, &boxes]() {
            boxes.exitPressed();
            keys->getRightBtn()->click();
        });
    return ZApplication::exec();
}
