// One synchronisation: choose a profile, open a data link, run the
// synchronisation program once the link is up while a note shows its
// progress, report, and end the program; a failed link or a cancelled run
// returns to the window.
#include "app/app_state.h"
#include "app/my_widget.h"
#include "app/sync_child.h"
#include "app/sync_command.h"
#include "app/sync_note.h"
#include "platform/zdatasessionmanager.h"
#include "platform/zmessagebox.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QByteArray>
#include <QKeyEvent>
#include <QPixmap>
#include <QStringList>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int short_message = 1; // seconds
constexpr int long_message = 2;  // seconds

// pkexec's own statuses (the program's are its own, and never these):
constexpr int dismissed_status = 126; // the agent's dialog was dismissed
constexpr int pkexec_status = 127;    // not authorised, no agent, or another failure of pkexec's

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

// Whether this run went through the elevating command, whose own statuses
// then say why it did not run.
bool sync_elevated = false;
// Whether Exit has stopped this run: its end is then reported as cancelled.
bool sync_cancelled = false;

// pkexec ends with 127 for a refused or failed authentication, for a
// refusal without asking and when no agent could ask, and says which on
// standard error, over several lines ("Error executing command as another
// user: Not authorized", a blank line, "This incident has been reported.").
// Another failure of its own is told in its own words (cause).
QString elevationFailure(int status, const QString &said, const QString &cause) {
    if (status == dismissed_status)
        return QStringLiteral("the administrator's consent was not given");
    if (said.contains(QLatin1String("Not authorized")))
        return QStringLiteral("not authorised to set the clock");
    if (said.contains(QLatin1String("No authentication agent found")))
        return QStringLiteral("no authentication agent");
    return cause;
}

// While the first note of a run stands, its own loop holds the program: a
// run that ends then is reported once the note is gone, and Exit is the
// run's Exit already.
class FirstNoteWatch : public QObject {
public:
    explicit FirstNoteWatch(MyWidget *window, void (MyWidget::*cancel)()) : window_(window), cancel_(cancel) {
        qApp->installEventFilter(this);
    }
    ~FirstNoteWatch() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject *target, QEvent *event) override {
        if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent *>(event)->key() != Qt::Key_F3)
            return QObject::eventFilter(target, event);
        if (QWidget *note = QApplication::activeModalWidget())
            note->close();
        (window_->*cancel_)();
        return true;
    }

private:
    MyWidget *window_;
    void (MyWidget::*cancel_)();
};

bool first_note_up = false;
QString start_failure;           // why the program could not be started; empty: it was
int ended_under_first_note = -1; // the status of a run that ended then; -1: none

void informationBox(QWidget *parent, const char *text) {
    ZMessageBox::information(parent, QPixmap(), QString::fromLatin1(text), QStringLiteral("OK"), QString(),
                             QString(), 1);
}

// The clock and the modem stay as the stopped child left them.
void reportCancelled(MyWidget *window, SyncChild *child) {
    fputs("Sync cancelled...\n", stderr);
    dropLinkConnections();
    window->releaseLink();
    QString detail = clockAfterCancel(child->clockChange());
    if (child->modemLeftUnset())
        detail +=
            QLatin1String(detail.isEmpty() ? "" : "\n") + QStringLiteral("The modem clock was not set.");
    timedMessage(window, "Synchronization cancelled", long_message, detail);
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
    fputs("Connected, running quodlet ...\n", stderr);
    saveCfg();
    prepareEngineArguments();
    // The run starts under the first note, so that Exit works from its first moment.
    startSync();
    ended_under_first_note = -1;
    first_note_up = true;
    {
        FirstNoteWatch watch(this, &MyWidget::cancelSync);
        timedMessage(this, "Synchronizing clock...", short_message);
    }
    first_note_up = false;
    if (!start_failure.isEmpty()) {
        fputs("Sync fail...\n", stderr);
        timedMessage(this, "Error: Clock Sync fail", short_message, start_failure);
        releaseLink();
        std::exit(1);
    }
    if (ended_under_first_note >= 0) {
        syncEnded(ended_under_first_note);
        return;
    }
    if (sync_cancelled)
        return; // the end of the stopped run is reported when it comes
    // The progress note follows the first note in its place, one note at a
    // time, and takes the keyboard, so that Exit reaches it with or without
    // a window manager.
    sync_note_ = new SyncNote(this, engineServers(appArgc, appArgv));
    connect(sync_note_, &SyncNote::cancelRequested, this, &MyWidget::cancelSync);
    sync_note_->show();
    sync_note_->activateWindow();
}

// The synchronisation program runs as a child, so the event loop (the
// clock, the note, the Exit key) goes on while the engine waits for its
// servers. A user who may not set the clock starts it with the
// administrator's consent.
void MyWidget::startSync() {
    if (!sync_) {
        sync_ = new SyncChild(this);
        connect(sync_, &SyncChild::finished, this, &MyWidget::syncEnded);
    }
    sync_elevated = !maySetClock() && !programMaySetClock(syncProgramPath());
    start_failure.clear();
    sync_cancelled = false;
    const QList<QByteArray> command = syncCommand(sync_elevated, appArgc, appArgv, getenv("ZORVEL_MODEM"));
    // Whatever the program would refuse for us is refused here, before any
    // password is asked for.
    if (!maySetClock()) {
        start_failure = syncRefusal(sync_elevated, command);
        if (!start_failure.isEmpty())
            return;
    }
    if (!sync_->start(command, sync_elevated)) {
        start_failure = sync_elevated && errno == ENOENT
                            ? QStringLiteral("can't ask for the administrator's consent: no pkexec")
                            : QStringLiteral("can't start the synchronization: ") +
                                  QString::fromLocal8Bit(strerror(errno));
        return;
    }
}

void MyWidget::closeSyncNote() {
    if (!sync_note_)
        return;
    sync_note_->hide();
    sync_note_->deleteLater();
    sync_note_ = nullptr;
}

void MyWidget::syncEnded(int status) {
    if (first_note_up) {
        ended_under_first_note = status;
        return;
    }
    closeSyncNote();
    if (sync_cancelled) {
        reportCancelled(this, sync_);
        return;
    }
    if (status == 0) {
        fputs("Sync done...\n", stderr);
        timedMessage(this, "Clock Synchronized", long_message);
        releaseLink();
        quitApp();
    }
    QString cause = sync_->cause();
    if (sync_elevated && (status == dismissed_status || status == pkexec_status))
        cause = elevationFailure(status, sync_->errorOutput(), cause);
    else if (sync_->clockChange() == SyncChild::ClockChange::done)
        cause += QStringLiteral("\nThe system clock was set.");
    fputs("Sync fail...\n", stderr);
    timedMessage(this, "Error: Clock Sync fail", short_message, cause);
    releaseLink();
    std::exit(1);
}

// The child is asked to stop where it stands, and the window goes on: its
// end, which follows at once, brings the window back, and the user hears
// whether the clock had been changed.
void MyWidget::cancelSync() {
    if (!sync_ || !sync_->running() || sync_cancelled)
        return;
    sync_cancelled = true;
    closeSyncNote();
    sync_->stop();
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
