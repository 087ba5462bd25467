#include "app/sync_child.h"
#include "support/sysclock.h"

#include <QRegularExpression>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t read_chunk = 4096;    // bytes per read of a child's stream
constexpr qsizetype line_limit = 1024; // bytes of a line kept as a cause; the rest is still forwarded
constexpr char change_attempted = 'a';
constexpr char change_done = 'c';

int running_children = 0;

// In the child: the clock seam as it was, and where each change is reported.
quodlet::sysclock_table wrapped_clock;
int report_fd = -1;

void report(char what) {
    ssize_t n = write(report_fd, &what, 1);
    (void)n; // the window only loses a word of its cancel note
}

int reported(int result) {
    if (result == 0)
        report(change_done);
    return result;
}

int reportedSetTime(const struct timeval *time, const struct timezone *zone) {
    report(change_attempted);
    return reported(wrapped_clock.set_time(time, zone));
}

// A zero delta only cancels a slew in progress: the clock is not moved.
int reportedAdjust(const struct timeval *delta, struct timeval *old_delta) {
    const bool moves = delta != nullptr && (delta->tv_sec != 0 || delta->tv_usec != 0);
    if (!moves)
        return wrapped_clock.adjust(delta, old_delta);
    report(change_attempted);
    return reported(wrapped_clock.adjust(delta, old_delta));
}

int reportedSetSeconds(time_t seconds) {
    report(change_attempted);
    return reported(wrapped_clock.set_seconds(seconds));
}

void reportClockChanges(int fd) {
    report_fd = fd;
    wrapped_clock = quodlet::sysclock;
    quodlet::sysclock.set_time = reportedSetTime;
    quodlet::sysclock.adjust = reportedAdjust;
    quodlet::sysclock.set_seconds = reportedSetSeconds;
}

void closePipe(int (&fds)[2]) {
    for (int &fd : fds)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
}

// The engine ends the process with exit() on its fatal paths. In the child
// that must not run the window's handlers and destructors, which belong to
// the parent: registered last, this runs first and leaves at once.
void leaveAtOnce(int status, void *) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

[[noreturn]] void runChild(int (*body)(int, char **), int argc, char **argv, int (&out)[2], int (&err)[2],
                           int (&clock)[2], pid_t window) {
    // The synchronisation ends with the window that shows it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != window)
        _exit(1);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    close(clock[0]);
    reportClockChanges(clock[1]);
    on_exit(leaveAtOnce, nullptr);
    const int status = body(argc, argv);
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// The " 7 Mar 14:03:09 ezxquodlet[212]: " head of an engine log line.
QString withoutLogHead(const QString &line) {
    static const QRegularExpression head(QStringLiteral(
        R"(^(?:[ 0-9][0-9] [A-Z][a-z][a-z] \d\d:\d\d:\d\d|-- --- --:--:--) [^ \[]+\[\d+\]: )"));
    return QString(line).remove(head);
}

} // namespace

SyncChild::SyncChild(QObject *parent) : QObject(parent) {}

SyncChild::~SyncChild() {
    cancel();
}

bool SyncChild::anyRunning() {
    return running_children > 0;
}

bool SyncChild::start(int (*body)(int, char **), int argc, char **argv) {
    if (running())
        return false;
    int out[2] = {-1, -1}, err[2] = {-1, -1}, clock[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(clock, O_CLOEXEC) != 0) {
        closePipe(out);
        closePipe(err);
        closePipe(clock);
        return false;
    }
    // What we hold in our buffers must not be written twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t window = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        runChild(body, argc, argv, out, err, clock, window);
    close(out[1]);
    close(err[1]);
    close(clock[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        close(clock[0]);
        return false;
    }
    pid_ = pid;
    ++running_children;
    clock_change_ = ClockChange::none;
    end_signal_.clear();
    clock_fd_ = clock[0];
    fcntl(clock_fd_, F_SETFL, O_NONBLOCK);
    Stream *streams[] = {&out_, &err_};
    const int fds[] = {out[0], err[0]};
    for (int i = 0; i < 2; ++i) {
        Stream &stream = *streams[i];
        stream = Stream{};
        stream.fd = fds[i];
        fcntl(stream.fd, F_SETFL, O_NONBLOCK);
        stream.notifier = new QSocketNotifier(stream.fd, QSocketNotifier::Read, this);
        connect(stream.notifier, &QSocketNotifier::activated, this, [this, &stream]() {
            readStream(stream, false);
            if (stream.fd < 0)
                streamClosed();
        });
    }
    return true;
}

// Forwards what arrived on our own stream of the same kind at once and keeps
// the last line; drain reads until nothing is left.
void SyncChild::readStream(Stream &stream, bool drain) {
    FILE *forward = &stream == &err_ ? stderr : stdout;
    for (;;) {
        char buffer[read_chunk];
        const ssize_t got = read(stream.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !drain)
            return;
        if (got <= 0) {
            closeStream(stream);
            return;
        }
        fwrite(buffer, 1, static_cast<size_t>(got), forward);
        fflush(forward);
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                if (stream.partial.size() < line_limit)
                    stream.partial.append(buffer[i]);
                continue;
            }
            keepLine(stream);
        }
        if (!drain)
            return;
    }
}

void SyncChild::closeStream(Stream &stream) {
    if (stream.fd < 0)
        return;
    delete stream.notifier;
    stream.notifier = nullptr;
    close(stream.fd);
    stream.fd = -1;
    keepLine(stream); // a last line without its line feed counts as well
}

void SyncChild::keepLine(Stream &stream) {
    if (!stream.partial.trimmed().isEmpty()) {
        stream.before = stream.last;
        stream.last = stream.partial;
    }
    stream.partial.clear();
}

void SyncChild::readClockReports() {
    if (clock_fd_ < 0)
        return;
    char reports[read_chunk];
    ssize_t got;
    while ((got = read(clock_fd_, reports, sizeof reports)) > 0 || (got < 0 && errno == EINTR))
        for (ssize_t i = 0; i < got; ++i) {
            if (reports[i] == change_done)
                clock_change_ = ClockChange::done;
            else if (reports[i] == change_attempted && clock_change_ == ClockChange::none)
                clock_change_ = ClockChange::attempted;
        }
}

// Both streams closed: the child has ended (or is about to).
void SyncChild::streamClosed() {
    if (out_.fd >= 0 || err_.fd >= 0 || !running())
        return;
    const int status = reap(true);
    emit finished(status);
}

int SyncChild::reap(bool wait) {
    int wstatus = 0;
    pid_t got;
    while ((got = waitpid(pid_, &wstatus, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    --running_children;
    readClockReports();
    close(clock_fd_);
    clock_fd_ = -1;
    if (got <= 0)
        return 1;
    if (WIFSIGNALED(wstatus)) {
        end_signal_ = QStringLiteral("stopped by signal %1 (%2)")
                          .arg(WTERMSIG(wstatus))
                          .arg(QString::fromLocal8Bit(strsignal(WTERMSIG(wstatus))));
        return 1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
}

void SyncChild::cancel() {
    if (!running())
        return;
    kill(pid_, SIGKILL);
    reap(true);
    // Whatever it wrote before it was stopped still goes out, in order.
    readStream(out_, true);
    readStream(err_, true);
}

QString SyncChild::cause() const {
    const Stream &stream = !err_.last.isEmpty() ? err_ : out_;
    if (stream.last.isEmpty())
        return end_signal_;
    QString last = withoutLogHead(QString::fromLocal8Bit(stream.last).trimmed());
    if (!last.endsWith(QLatin1String(", exiting")) || stream.before.isEmpty())
        return last;
    return withoutLogHead(QString::fromLocal8Bit(stream.before).trimmed()) + QLatin1Char('\n') + last;
}
