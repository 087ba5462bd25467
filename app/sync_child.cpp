#include "app/sync_child.h"

#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t read_chunk = 4096;     // bytes per read of a child's stream
constexpr qsizetype line_limit = 1024;  // bytes of a line kept as a cause; the rest is still forwarded
constexpr qsizetype whole_limit = 8192; // bytes of a stream kept whole
constexpr int stop_wait = 3000;         // ms a child gets to end after it was asked to stop
constexpr int end_poll = 5;             // ms between looks while it ends
constexpr int end_watch = 10;           // ms between looks from the event loop
// The child's reports on its channel.
constexpr char program_started = 's';
constexpr char change_attempted = 'a';
constexpr char change_done = 'c';
constexpr char modem_pause = 'm';
constexpr char modem_written = 'M';

int running_children = 0;

void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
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

bool SyncChild::start(const QList<QByteArray> &command, bool elevating) {
    if (running() || command.isEmpty())
        return false;
    int out[2] = {-1, -1}, err[2] = {-1, -1}, channel[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        const int error = errno;
        closeAll({out[0], out[1], err[0], err[1], channel[0], channel[1]});
        errno = error;
        return false;
    }
    std::vector<char *> argv;
    for (const QByteArray &arg : command)
        argv.push_back(const_cast<char *>(arg.constData()));
    argv.push_back(nullptr);
    // A new program from the first instruction on: nothing of ours runs in
    // the child, whatever our threads hold.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGALRM, SIGCHLD, SIGHUP, SIGINT, SIGTERM, SIGQUIT})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // What we hold in our buffers goes out before the child's words.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = -1;
    const bool search = !command.first().contains('/');
    const int failure = search ? posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                               : posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeAll({out[1], err[1], channel[1]});
    if (failure != 0) {
        closeAll({out[0], err[0], channel[0]});
        errno = failure;
        return false;
    }
    pid_ = pid;
    ++running_children;
    clock_change_ = ClockChange::none;
    modem_pause_ = false;
    elevating_ = elevating;
    program_started_ = false;
    stop_asked_ms_ = -1;
    killed_ = false;
    since_start_.start();
    end_signal_.clear();
    channel_fd_ = channel[0];
    fcntl(channel_fd_, F_SETFL, O_NONBLOCK);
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
        stream.whole.append(buffer, qMin<qsizetype>(got, whole_limit - stream.whole.size()));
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

void SyncChild::readReports() {
    if (channel_fd_ < 0)
        return;
    char reports[read_chunk];
    ssize_t got;
    while ((got = read(channel_fd_, reports, sizeof reports)) > 0 || (got < 0 && errno == EINTR))
        for (ssize_t i = 0; i < got; ++i) {
            if (reports[i] == program_started)
                program_started_ = true;
            else if (reports[i] == change_done)
                clock_change_ = ClockChange::done;
            else if (reports[i] == change_attempted && clock_change_ == ClockChange::none)
                clock_change_ = ClockChange::attempted;
            else if (reports[i] == modem_pause || reports[i] == modem_written)
                modem_pause_ = reports[i] == modem_pause;
        }
}

// Both streams closed: the child has ended, or is about to.
void SyncChild::streamClosed() {
    if (out_.fd >= 0 || err_.fd >= 0 || !running())
        return;
    watchForEnd();
    lookForEnd();
}

// The event loop looks for the end from time to time: a child that ends
// may still be on its way out, or may have left a process of its own
// holding its streams.
void SyncChild::watchForEnd() {
    if (!end_watch_) {
        end_watch_ = new QTimer(this);
        connect(end_watch_, &QTimer::timeout, this, &SyncChild::lookForEnd);
    }
    end_watch_->start(end_watch);
}

void SyncChild::lookForEnd() {
    if (!running()) {
        end_watch_->stop();
        return;
    }
    int wstatus = 0;
    pid_t got;
    while ((got = waitpid(pid_, &wstatus, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) {
        if (stop_asked_ms_ >= 0 && !killed_ && since_start_.elapsed() - stop_asked_ms_ >= stop_wait)
            killed_ = kill(pid_, SIGKILL) == 0;
        return;
    }
    end_watch_->stop();
    const int status = reaped(got == pid_, wstatus);
    // Whatever it wrote before it ended still goes out, in order.
    readStream(out_, true);
    readStream(err_, true);
    emit finished(status);
}

void SyncChild::stop() {
    if (!running() || stop_asked_ms_ >= 0)
        return;
    stop_asked_ms_ = since_start_.elapsed();
    readReports();
    // Before the program runs, the elevating command is still ours: it may be
    // waiting for a dialog that nobody answers. Once the program runs it may
    // be root, whom we could not signal, or be setting the clock: it is asked.
    if (elevating_ && !program_started_)
        kill(pid_, SIGTERM);
    shutdown(channel_fd_, SHUT_WR); // its reports can still come in
    watchForEnd();
}

// Waits for the child's end, at most milliseconds (-1: for as long as it takes).
bool SyncChild::waitForEnd(int milliseconds, int *wstatus) {
    for (int waited = 0;; waited += end_poll) {
        const pid_t got = waitpid(pid_, wstatus, milliseconds < 0 ? 0 : WNOHANG);
        if (got == pid_)
            return true;
        if (got < 0 && errno != EINTR)
            return false;
        if (got == 0) {
            if (waited >= milliseconds)
                return false;
            usleep(end_poll * 1000);
        }
    }
}

// After the child's end: its reports read, its status as the window takes it.
int SyncChild::reaped(bool ended, int wstatus) {
    pid_ = -1;
    if (end_watch_)
        end_watch_->stop();
    --running_children;
    readReports();
    close(channel_fd_);
    channel_fd_ = -1;
    if (!ended)
        return 1;
    if (WIFSIGNALED(wstatus)) {
        end_signal_ = QStringLiteral("stopped by signal %1 (%2)")
                          .arg(WTERMSIG(wstatus))
                          .arg(QString::fromLocal8Bit(strsignal(WTERMSIG(wstatus))));
        return 1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1;
}

// The end of its channel asks the child to stop where it stands; it may run
// as another user, whom we could not signal. One that does not end in time
// and can be signalled is killed.
void SyncChild::cancel() {
    if (!running())
        return;
    shutdown(channel_fd_, SHUT_WR); // its reports can still come in
    int wstatus = 0;
    bool ended = waitForEnd(stop_wait, &wstatus);
    if (!ended && kill(pid_, SIGKILL) == 0)
        ended = waitForEnd(-1, &wstatus);
    reaped(ended, wstatus);
    // Whatever it wrote before it stopped still goes out, in order.
    readStream(out_, true);
    readStream(err_, true);
}

QString SyncChild::cause() const {
    const Stream &stream = !err_.last.isEmpty() ? err_ : out_;
    if (stream.last.isEmpty())
        return end_signal_;
    // The head is cut before trimming: on days 1 to 9 it starts with a space.
    QString last = withoutLogHead(QString::fromLocal8Bit(stream.last)).trimmed();
    if (!last.endsWith(QLatin1String(", exiting")) || stream.before.isEmpty())
        return last;
    return withoutLogHead(QString::fromLocal8Bit(stream.before)).trimmed() + QLatin1Char('\n') + last;
}

QString SyncChild::errorOutput() const {
    return QString::fromLocal8Bit(err_.whole);
}
