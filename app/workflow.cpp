// One synchronisation: choose a profile, open a data link, run the hand-off
// in a child once the link is up while a note shows its progress, report,
// and end the program; a failed link or a cancelled run returns to the
// window.
#include "app/app_state.h"
#include "app/my_widget.h"
#include "app/sync_child.h"
#include "app/sync_note.h"
#include "platform/zdatasessionmanager.h"
#include "platform/zmessagebox.h"

#include <QAbstractSpinBox>
#include <QByteArray>
#include <QPixmap>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int short_message = 1; // seconds
constexpr int long_message = 2;  // seconds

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

void timedMessage(QWidget *parent, const char *text, int seconds, const QString &detail = QString()) {
    ZMessageBox::timerMessage(parent, QPixmap(), QString::fromLatin1(text), seconds, 1, detail);
}

// The engine's options that take a value ("46a:bBde:k:o:p:qr:st:uv").
bool takesValue(char option) {
    return option != '\0' && strchr("aekoprt", option) != nullptr;
}

// The servers the engine is asked to query: its arguments that are not
// options or their values.
QString engineServers(int argc, char **argv) {
    QStringList servers;
    bool options = true;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char *arg = argv[i];
        if (options && strcmp(arg, "--") == 0) {
            options = false;
            continue;
        }
        if (!options || arg[0] != '-' || arg[1] == '\0') {
            servers << QString::fromLocal8Bit(arg);
            continue;
        }
        for (const char *letter = arg + 1; *letter != '\0'; ++letter)
            if (takesValue(*letter)) {
                if (letter[1] == '\0')
                    ++i; // the value is the next argument
                break;
            }
    }
    return servers.join(QStringLiteral(", "));
}

// What the user is told about the clock after a cancelled run: only what the
// child reported, before and after each change it made.
QString clockAfterCancel(SyncChild::ClockChange change) {
    switch (change) {
    case SyncChild::ClockChange::done:
        return QStringLiteral("The clock had already been changed and stays so.");
    case SyncChild::ClockChange::attempted:
        return QStringLiteral("The clock may already have been changed.");
    case SyncChild::ClockChange::none:
        break;
    }
    return QString();
}

void informationBox(QWidget *parent, const char *text) {
    ZMessageBox::information(parent, QPixmap(), QString::fromLatin1(text), QStringLiteral("OK"), QString(),
                             QString(), 1);
}

} // namespace

void MyWidget::setupcon() {
    // A value still being typed counts as what the box shows.
    for (QAbstractSpinBox *box : findChildren<QAbstractSpinBox *>())
        box->interpretText();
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
    if (sync_ && sync_->running())
        return; // one synchronisation at a time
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
    startSync();
}

// The hand-off runs in a child, so the event loop (the clock, the note, the
// Exit key) goes on while the engine waits for its servers.
void MyWidget::startSync() {
    if (!sync_) {
        sync_ = new SyncChild(this);
        connect(sync_, &SyncChild::finished, this, &MyWidget::syncEnded);
    }
    if (!sync_->start(syncHandoff, appArgc, appArgv)) {
        const QString reason =
            QStringLiteral("can't start the synchronization: ") + QString::fromLocal8Bit(strerror(errno));
        fputs("Sync fail...\n", stderr);
        timedMessage(this, "Error: Clock Sync fail", short_message, reason);
        releaseLink();
        std::exit(1);
    }
    sync_note_ = new SyncNote(this, engineServers(appArgc, appArgv));
    connect(sync_note_, &SyncNote::cancelRequested, this, &MyWidget::cancelSync);
    sync_note_->show();
    sync_note_->activateWindow();
}

void MyWidget::closeSyncNote() {
    if (!sync_note_)
        return;
    sync_note_->hide();
    sync_note_->deleteLater();
    sync_note_ = nullptr;
}

void MyWidget::syncEnded(int status) {
    closeSyncNote();
    if (status == 0) {
        fputs("Sync done...\n", stderr);
        timedMessage(this, "Clock Synchronized", long_message);
        releaseLink();
        quitApp();
    }
    fputs("Sync fail...\n", stderr);
    timedMessage(this, "Error: Clock Sync fail", short_message, sync_->cause());
    releaseLink();
    std::exit(1);
}

// The child is stopped where it stands: the clock and the modem stay as it
// left them, and the user hears whether the clock had been changed.
void MyWidget::cancelSync() {
    if (!sync_ || !sync_->running())
        return;
    sync_->cancel();
    closeSyncNote();
    fputs("Sync cancelled...\n", stderr);
    dropLinkConnections();
    releaseLink();
    timedMessage(this, "Synchronization cancelled", long_message, clockAfterCancel(sync_->clockChange()));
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
