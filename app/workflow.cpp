// One synchronisation: choose a profile, open a data link, run the hand-off
// once the link is up, report, and end the program; a failed link returns
// to the window.
#include "app/app_state.h"
#include "app/my_widget.h"
#include "platform/zdatasessionmanager.h"
#include "platform/zmessagebox.h"

#include <QByteArray>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int server_buffer_size = 100; // bytes, the server name and its terminator
constexpr int short_message = 1;        // seconds
constexpr int long_message = 2;         // seconds

char engine_name[] = "ezxquodlet";
char server_buffer[server_buffer_size];
// The engine's vector when the window's server is used. The process's own
// vector has no element after argument 0 to spare for the server and the
// null that follows it.
char *window_argv[] = {engine_name, server_buffer, nullptr};

void dropLinkConnections() {
    QObject::disconnect(sessionManager, &ZDataSessionManager::openFailed, nullptr, nullptr);
    QObject::disconnect(sessionManager, &ZDataSessionManager::connected, nullptr, nullptr);
}

bool serverFits() {
    return ntpServer.toLatin1().size() < server_buffer_size;
}

// Arguments of the program's own go to the engine as they are; else the
// window's server, when there is one.
void prepareEngineArguments() {
    if (appArgc >= 2) {
        appArgv[0] = engine_name;
        return;
    }
    appArgv = window_argv;
    if (ntpServer.isEmpty()) {
        window_argv[1] = nullptr;
        appArgc = 1;
        return;
    }
    qstrncpy(server_buffer, ntpServer.toLatin1().constData(), sizeof server_buffer);
    window_argv[1] = server_buffer;
    appArgc = 2;
}

void timedMessage(QWidget *parent, const char *text, int seconds) {
    ZMessageBox::timerMessage(parent, QPixmap(), QString::fromLatin1(text), seconds, 1);
}

void informationBox(QWidget *parent, const char *text) {
    ZMessageBox::information(parent, QPixmap(), QString::fromLatin1(text), QStringLiteral("OK"), QString(),
                             QString(), 1);
}

} // namespace

void MyWidget::setupcon() {
    hide();
    setDataProfile();
    if (dataProfile.isEmpty()) {
        show();
        return;
    }
    reportProfile();
    connect(sessionManager, &ZDataSessionManager::connected, this, &MyWidget::runntp);
    connect(sessionManager, &ZDataSessionManager::openFailed, this, &MyWidget::confailure);
    linkId = sessionManager->openLink(dataProfile);
    fprintf(stderr, "Linkid: %d\n", linkId);
    if (linkId < 0) {
        // No signal follows a refused request: left in place, the two
        // connections would pile up, one more pair with every try.
        dropLinkConnections();
        show();
    }
}

void MyWidget::runntp() {
    memoValues();
    if (appArgc < 2 && !serverFits()) {
        dropLinkConnections();
        informationBox(this, "Server name too long");
        releaseLink();
        return;
    }
    timedMessage(this, "Synchronizing clock...", short_message);
    fputs("Connected, running quodlet ...\n", stderr);
    saveCfg();
    prepareEngineArguments();
    if (syncHandoff(appArgc, appArgv) == 0) {
        fputs("Sync done...\n", stderr);
        timedMessage(this, "Clock Synchronized", long_message);
        releaseLink();
        quitApp();
    }
    fputs("Sync fail...\n", stderr);
    timedMessage(this, "Error: Clock Sync fail", short_message);
    releaseLink();
    std::exit(1);
}

void MyWidget::confailure() {
    dropLinkConnections();
    informationBox(nullptr, "Connection Failure");
    releaseLink();
}

void MyWidget::releaseLink() {
    if (linkId > 0) {
        sessionManager->closeLink(linkId);
        linkId = -1;
    }
    show();
}
