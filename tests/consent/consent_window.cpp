// consent-window: the window as the consent test drives it in a booted
// system, its elevating command the real pkexec and its program the
// installed one. It waits for a line on standard input (the test's agent has
// then registered for this process), presses the middle key once and prints
// every box it shows ("box: TEXT", then "detail: LINE" for a cause) on
// standard output. Its server is the one in the user's settings file.
#include "app/app_dir.h"
#include "app/app_state.h"
#include "app/my_widget.h"
#include "app/sync_command.h"
#include "platform/platform_hooks.h"
#include "platform/util_cst.h"
#include "platform/zapplication.h"
#include "platform/zdatasessionmanager.h"

#include <QPushButton>
#include <QTimer>
#include <cstdio>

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

private:
    static void print(const QString &text) {
        printf("box: %s\n", qPrintable(text));
        fflush(stdout);
    }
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
    QTimer::singleShot(
        0, window, [window]() { qobject_cast<UTIL_CST *>(window->getCSTWidget())->getMidBtn()->click(); });
    return ZApplication::exec();
}
