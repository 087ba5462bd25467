// The settings file beside the executable: "Server=" and "NetProfile=" lines,
// Latin-1.
#include "app/app_state.h"
#include "app/my_widget.h"

#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 piece_limit = 255; // characters per line piece; the rest is the next piece
// Qt's line reader counts a terminator in its limit, as fgets does.
constexpr qint64 reader_limit = piece_limit + 1;
constexpr mode_t new_file_mode = 0644;

QString settingsPath() {
    return QFile::decodeName(appDir) + QStringLiteral("/ezxzorvel.cfg");
}

void removeFirst(QString &line, QChar c) {
    const qsizetype at = line.indexOf(c);
    if (at >= 0)
        line.remove(at, 1);
}

// The '=' is looked for before the line ends are taken out, so a carriage
// return in front of it stays part of the key's length and spoils the key.
void applySettingsLine(QString line) {
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    removeFirst(line, QLatin1Char('\n'));
    removeFirst(line, QLatin1Char('\r'));
    removeFirst(line, QLatin1Char('\n'));
    removeFirst(line, QLatin1Char('\r'));
    if (equals <= 0)
        return;
    const QString key = line.left(equals);
    const QString value = line.mid(equals + 1);
    if (key == QLatin1String("Server"))
        ntpServer = value;
    else if (key == QLatin1String("NetProfile"))
        dataProfile = value;
}

constexpr int link_limit = 40; // links followed before a chain counts as a loop, as the kernel counts
constexpr mode_t mode_bits = 07777;

QByteArray folderOf(const QByteArray &path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : path.left(slash);
}

// The file a save really writes: the end of a chain of symbolic links, so
// that every link of the chain survives. Nothing for a loop or a chain that
// cannot be read.
std::optional<QByteArray> finalTarget(QByteArray path) {
    for (int followed = 0; followed <= link_limit; ++followed) {
        struct stat link {};
        if (lstat(path.constData(), &link) != 0)
            return errno == ENOENT ? std::optional(path) : std::nullopt; // a missing end is made
        if (!S_ISLNK(link.st_mode))
            return path;
        char target[PATH_MAX];
        const ssize_t size = readlink(path.constData(), target, sizeof target);
        if (size <= 0 || size == static_cast<ssize_t>(sizeof target))
            return std::nullopt;
        const QByteArray next(target, size);
        path = next.startsWith('/') ? next : folderOf(path) + '/' + next;
    }
    return std::nullopt;
}

// Whether this process may write the file, asked of the system itself: the
// open changes nothing, and it answers for root and for everyone else alike.
bool mayWrite(const QByteArray &path) {
    const int fd = open(path.constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The new file takes the old one's owner and group, where we may give them.
// False when the owner cannot be kept; a group we may not give to our own
// file stays ours.
bool takeOwner(int fd, const struct stat &old) {
    if (old.st_uid == geteuid() && old.st_gid == getegid())
        return true;
    if (fchown(fd, old.st_uid, old.st_gid) == 0)
        return true;
    if (old.st_uid != geteuid())
        return false;
    // Whether the group could be given or not, the file is ours and usable.
    [[maybe_unused]] const int groupGiven = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    return true;
}

void syncFolder(const QByteArray &path) {
    const int folder = open(folderOf(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    fsync(folder);
    ::close(folder);
}

// The bytes the two lines take: writeln writes one per character.
qint64 settingsSize() {
    return QStringLiteral("Server=").size() + ntpServer.size() + QStringLiteral("NetProfile=").size() +
           dataProfile.size() + 2;
}

// Both lines, through writeln, into fd at its current offset.
bool writeLines(MyWidget &window, int fd) {
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
        return false;
    QString line = QStringLiteral("Server=") + ntpServer + QLatin1Char('\n');
    window.writeln(&file, &line);
    line = QStringLiteral("NetProfile=") + dataProfile + QLatin1Char('\n');
    window.writeln(&file, &line);
    return file.flush() && file.error() == QFileDevice::NoError;
}

// Over the old bytes from the start, then cut to the new length: on a full
// disk the old file loses nothing before the new lines are all there.
void writeInPlace(MyWidget &window, const QByteArray &path) {
    const int fd = open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0)
        return;
    const qint64 size = settingsSize();
    if (posix_fallocate(fd, 0, size) != ENOSPC && writeLines(window, fd))
        if (ftruncate(fd, size) == 0)
            fsync(fd);
    ::close(fd);
}

} // namespace

void MyWidget::loadCfg() {
    QFile file(settingsPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QByteArray piece = file.readLine(reader_limit);
        if (piece.isEmpty()) // a read error: nothing more will come
            break;
        applySettingsLine(QString::fromLatin1(piece));
    }
}

// The lines go to a new file beside the old one, which replaces it only once
// it is complete: a crash or a full disk half-way leaves the old values.
// Where no new file can be made beside it (a folder we may not write), the
// old file is written over in place; where the new file could not keep the
// old one's owner, too. A file we may not write is left as it is.
void MyWidget::saveCfg() {
    const std::optional<QByteArray> target = finalTarget(QFile::encodeName(settingsPath()));
    if (!target)
        return;
    struct stat old {};
    const bool exists = stat(target->constData(), &old) == 0;
    if (exists && (!S_ISREG(old.st_mode) || !mayWrite(*target)))
        return;
    QByteArray temporary = *target + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        if (exists && (errno == EACCES || errno == EPERM))
            writeInPlace(*this, *target);
        return;
    }
    const bool owned = !exists || takeOwner(fd, old);
    const bool written = owned && writeLines(*this, fd) && fsync(fd) == 0 &&
                         fchmod(fd, exists ? old.st_mode & mode_bits : new_file_mode) == 0;
    ::close(fd);
    if (written && rename(temporary.constData(), target->constData()) == 0) {
        syncFolder(*target);
        return;
    }
    unlink(temporary.constData());
    if (!owned)
        writeInPlace(*this, *target);
}

void MyWidget::writeln(QFile *file, QString *line) {
    const QByteArray bytes = line->toLatin1();
    file->write(bytes.constData(), line->length());
}
