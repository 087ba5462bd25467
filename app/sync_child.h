// The hand-off in a child process of the window: the engine's process-wide
// state, its interval timer and its alarm stay in the child, while the
// window's event loop keeps running. What the child writes reaches our own
// standard output and standard error as it arrives.
#pragma once
#include <QByteArray>
#include <QObject>
#include <QString>
#include <sys/types.h>

class QSocketNotifier;

class SyncChild : public QObject {
    Q_OBJECT
public:
    // What the child did to the clock, as it reported it before each change
    // and after each change that went through.
    enum class ClockChange { none, attempted, done };

    explicit SyncChild(QObject *parent);
    ~SyncChild() override; // a child still running is stopped

    // Forks and runs body(argc, argv) in the child, whose exit status is its
    // result. False when no child could be made.
    bool start(int (*body)(int, char **), int argc, char **argv);
    // Stops the child at once and reaps it; finished is not emitted.
    void cancel();

    bool running() const { return pid_ > 0; }
    ClockChange clockChange() const { return clock_change_; }
    // The last non-empty line the child wrote on standard error (without its
    // log head), or on standard output when it wrote none there; else how it
    // ended, when a signal ended it. A last line that only says the engine
    // is giving up (", exiting") comes with the line before it, which says
    // why.
    QString cause() const;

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
    };
    void readStream(Stream &stream, bool drain);
    void readClockReports();
    void closeStream(Stream &stream);
    static void keepLine(Stream &stream);
    void streamClosed();
    int reap(bool wait);

    pid_t pid_ = -1;
    Stream out_;
    Stream err_;
    int clock_fd_ = -1;
    ClockChange clock_change_ = ClockChange::none;
    QString end_signal_;
};
