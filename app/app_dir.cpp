/*
 * Cuts the folder out of a path as plain text, without checking that it exists; only a bare
 * program name makes it read a link.
 */
#include "app/app_dir.h"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

QByteArray folderPart(QByteArray path) {
    while (path.endsWith('/'))
        path.chop(1);
    const qsizetype last_slash = path.lastIndexOf('/');
    return last_slash < 0 ? path : path.left(last_slash);
}

} // namespace

QByteArray programFolder(const char *arg0, const char *self) {
    if (!arg0)
        return QByteArray("");
    if (strchr(arg0, '/') != nullptr || *arg0 == '\0')
        return folderPart(QByteArray(arg0));
    char target[PATH_MAX];
    const ssize_t size = readlink(self, target, sizeof target);
    // readlink cuts a long path silently, so a completely filled buffer may hold only part of it
    // and counts as unreadable.
    if (size <= 0 || size == static_cast<ssize_t>(sizeof target))
        return QByteArray();
    return folderPart(QByteArray(target, size));
}
