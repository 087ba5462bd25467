// The settings file, beside the executable or in the user's own folder:
// "Server=" and "NetProfile=" lines, Latin-1.
#include "app/app_state.h"
#include "app/my_widget.h"
#include "app/settings_place.h"

#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 piece_limit = 255; // characters per line piece; the rest is the next piece
// Qt's line reader counts a terminator in its limit, as fgets does.
constexpr qint64 reader_limit = piece_limit + 1;
constexpr mode_t new_file_mode = 0644;
constexpr mode_t new_folder_mode = 0700; // the user's own settings are nobody else's business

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
// disk the old file loses nothing before the new lines are all there. The
// file keeps its inode, and with it every hard link. 0 or the error.
int writeInPlace(MyWidget &window, const QByteArray &path) {
    const int fd = open(path.constData(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0)
        return errno;
    const qint64 size = settingsSize();
    int error = posix_fallocate(fd, 0, size);
    if (error != ENOSPC) // a file system without it still takes the write
        error = !writeLines(window, fd) ? EIO : ftruncate(fd, size) != 0 || fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return error;
}

// The folders of a new own copy, made as the base directory rules ask.
int makeFolders(const QByteArray &folder) {
    struct stat seen {};
    if (folder.isEmpty() || stat(folder.constData(), &seen) == 0)
        return 0;
    if (const int error = makeFolders(folderOf(folder)))
        return error;
    return mkdir(folder.constData(), new_folder_mode) == 0 || errno == EEXIST ? 0 : errno;
}

// The lines go to a new file beside the old one, which replaces it only once
// it is complete: a crash or a full disk half-way leaves the old values.
// The old file is written over in place where no new file can be made
// beside it (a folder we may not write, a read-only mount with a writable
// file bound into it), where the new file could not keep the old one's
// owner, and where the file has other hard links. A file we may not write
// is left as it is. 0 or the error.
int saveTo(MyWidget &window, const QByteArray &path) {
    if (path.isEmpty())
        return ENOENT;
    const std::optional<QByteArray> target = finalTarget(path);
    if (!target)
        return ELOOP;
    struct stat old {};
    const bool exists = stat(target->constData(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return EINVAL;
    if (exists && !mayWrite(*target))
        return errno;
    if (exists && old.st_nlink > 1)
        return writeInPlace(window, *target);
    if (const int error = exists ? 0 : makeFolders(folderOf(*target)))
        return error;
    QByteArray temporary = *target + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (exists && (error == EACCES || error == EPERM || error == EROFS))
            return writeInPlace(window, *target);
        return error;
    }
    const bool owned = !exists || takeOwner(fd, old);
    int error = 0;
    if (!owned || !writeLines(window, fd))
        error = owned ? EIO : EPERM;
    else if (fsync(fd) != 0 || fchmod(fd, exists ? old.st_mode & mode_bits : new_file_mode) != 0)
        error = errno;
    ::close(fd);
    if (error == 0 && rename(temporary.constData(), target->constData()) == 0) {
        syncFolder(*target);
        return 0;
    }
    if (error == 0)
        error = errno;
    unlink(temporary.constData());
    return owned ? error : writeInPlace(window, *target);
}

} // namespace

void MyWidget::loadCfg() {
    QFile file(QFile::decodeName(settingsPlace(settingsInputs()).read));
    if (!file.open(QIODevice::ReadOnly))
        return;
    while (!file.atEnd()) {
        const QByteArray piece = file.readLine(reader_limit);
        if (piece.isEmpty()) // a read error: nothing more will come
            break;
        applySettingsLine(QString::fromLatin1(piece));
    }
}

// A save that fails says so: the user would otherwise find the values gone
// at the next start.
void MyWidget::saveCfg() {
    const QByteArray path = settingsPlace(settingsInputs()).write;
    if (const int error = saveTo(*this, path))
        fprintf(stderr, "can't save the settings to %s: %s\n",
                path.isEmpty() ? "any folder" : path.constData(), strerror(error));
}

void MyWidget::writeln(QFile *file, QString *line) {
    const QByteArray bytes = line->toLatin1();
    file->write(bytes.constData(), line->length());
}
