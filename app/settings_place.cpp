#include "app/settings_place.h"
#include "app/app_state.h"
#include "platform/config_home.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZORVEL_INSTALLED_FOLDER
#define ZORVEL_INSTALLED_FOLDER "/usr/bin"
#endif

namespace {

const QByteArray file_name = "ezxzorvel.cfg";

// Asked of the system itself: the open changes nothing, and it answers for
// a read-only file system, a mode and a privileged user alike.
bool userMayWrite(const QByteArray &file) {
    const int fd = open(file.constData(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool exists(const QByteArray &file) {
    struct stat seen {};
    return stat(file.constData(), &seen) == 0;
}

bool sameFolder(const QByteArray &one, const QByteArray &other) {
    struct stat a {
    }, b{};
    return stat(one.constData(), &a) == 0 && stat(other.constData(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// A folder the user may keep a new file in: theirs, writable, and not the
// system's program folder (which root owns and may write, but whose files
// belong to the packages).
bool usersFolder(const SettingsInputs &in) {
    const QByteArray folder = in.program_folder.isEmpty() ? QByteArray("/") : in.program_folder;
    struct stat seen {};
    return stat(folder.constData(), &seen) == 0 && S_ISDIR(seen.st_mode) && seen.st_uid == in.user &&
           access(folder.constData(), W_OK | X_OK) == 0 && !sameFolder(folder, in.installed_folder);
}

QByteArray ownCopy(const SettingsInputs &in) {
    const QByteArray folder = configHome(in.config_home, in.home);
    return folder.isEmpty() ? folder : folder + "/zorvel/" + file_name;
}

} // namespace

SettingsInputs settingsInputs() {
    SettingsInputs in;
    in.program_folder = appDir;
    in.installed_folder = ZORVEL_INSTALLED_FOLDER;
    in.user = getuid();
    in.config_home = qgetenv("XDG_CONFIG_HOME");
    in.home = qgetenv("HOME");
    if (in.home.isEmpty()) {
        struct passwd entry {};
        struct passwd *found = nullptr;
        char text[4096];
        if (getpwuid_r(in.user, &entry, text, sizeof text, &found) == 0 && found != nullptr)
            in.home = found->pw_dir;
    }
    return in;
}

SettingsPlace settingsPlace(const SettingsInputs &in) {
    const bool known = !in.program_folder.isNull();
    const QByteArray beside = known ? in.program_folder + '/' + file_name : QByteArray();
    const QByteArray own = ownCopy(in);
    if (known && (userMayWrite(beside) || usersFolder(in) || own.isEmpty()))
        return {beside, beside};
    if (exists(own) || !known || !exists(beside))
        return {own, own};
    return {beside, own};
}
