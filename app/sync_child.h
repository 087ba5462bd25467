// The synchronisation program as a child of the window: the engine's
// process-wide state, its interval timer and its alarm stay in it, while the
// window's event loop keeps running. What the child writes reaches our own
// standard output and standard error as it arrives; its standard input is a
// socket on which it reports its changes of the clock and whose end asks it
// to stop.
#pragma once
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <sys/types.h>

class QSocketNotifier;
class QTimer;

class SyncChild : public QObject {
    Q_OBJECT
public:
    // What the child did to the clock, as it reported it before each change
    // and after each change that went through.
    enum class ClockChange { none, attempted, done };

    explicit SyncChild(QObject *parent);
    ~SyncChild() override; // a child still running is stopped

    // Starts the program command[0] (looked up in PATH when it has no
    // slash) with the vector command, whose exit status is its result. False,
    // with errno, when it could not be started. elevating: command[0] is the
    // command that asks for the administrator's consent and then becomes the
    // synchronisation program, command[1].
    bool start(const QList<QByteArray> &command, bool elevating = false);
    // Asks the child to stop at once and returns; finished follows when it
    // has ended. The consent still being asked, the elevating command is
    // ended (it runs as our own user); after that the program is asked on
    // its channel. One that does not end in time and can be signalled is
    // killed.
    void stop();
    // Asks the child to stop at once and reaps it; finished is not emitted.
    void cancel();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    ClockChange clockChange() const { return clock_change_; }
    // Whether the child was in the modem's pause, before its clock command.
    bool modemLeftUnset() const { return modem_pause_; }
    // The last non-empty line the child wrote on standard error (without its
    // log head), or on standard output when it wrote none there; else how it
    // ended, when a signal ended it. A last line that only says the engine
    // is giving up (", exiting") comes with the line before it, which says
    // why.
    QString cause() const;
    // Everything the child wrote on standard error, up to a few kilobytes:
    // the elevating command's own words come whole, over several lines.
    QString errorOutput() const;

    // Whether any child is running: the tests wait for its end.
    static bool anyRunning();

signals:
    // The child's exit status; 1 when a signal ended it.
    void finished(int status);

private:
    struct Stream {
        int fd = -1;
        QSocketNotifier *notifier = nullptr;
        QByteArray partial; // the line being written
        QByteArray last;    // the last complete non-empty line
        QByteArray before;  // the non-empty line before it
        QByteArray whole;   // all of it, up to whole_limit
    };
    void readStream(Stream &stream, bool drain);
    void readReports();
    void closeStream(Stream &stream);
    static void keepLine(Stream &stream);
    void streamClosed();
    void watchForEnd();
    void lookForEnd();
    bool waitForEnd(int milliseconds, int *wstatus);
    int reaped(bool ended, int wstatus);

    pid_t pid_ = -1;
    Stream out_;
    Stream err_;
    int channel_fd_ = -1;
    ClockChange clock_change_ = ClockChange::none;
    bool modem_pause_ = false;
    bool elevating_ = false;
    bool program_started_ = false; // the program said it runs
    QTimer *end_watch_ = nullptr;  // looks for the child's end without waiting for it
    qint64 stop_asked_ms_ = -1;    // when stop asked it to end, on since_start_; -1: not asked
    QElapsedTimer since_start_;
    bool killed_ = false;
    QString end_signal_;
};
