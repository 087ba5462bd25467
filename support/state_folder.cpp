#include "support/state_folder.h"
#include "support/log.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quodlet {
namespace {

// An array of its own, which the plain path's link order puts up front.
constexpr char state_variable[] = "QUODLET_STATE_DIR";
constexpr size_t file_limit = 16384; // bytes: far more than anything kept
constexpr int temporary_tries = 8;   // new names tried when one is taken
constexpr int level_warning = 4;

int folder_fd = -1;

// Made on first use (one thread then), so that a run without a state
// folder runs no constructor, and no guard, for it.
std::string *folder_path_text = nullptr;

std::string &folder_path() {
    if (folder_path_text == nullptr)
        folder_path_text = new std::string;
    return *folder_path_text;
}

bool ours_alone(const struct stat &info) {
    return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string random_suffix() {
    static const char digits[] = "0123456789abcdef";
    uint8_t noise[6];
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise))
        return "";
    std::string text;
    for (uint8_t byte : noise) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

int create_temporary(const std::string &name, std::string *temporary) {
    for (int attempt = 0; attempt < temporary_tries; ++attempt) {
        std::string suffix = random_suffix();
        if (suffix.empty())
            return -1;
        *temporary = ".";
        *temporary += name;
        *temporary += ".";
        *temporary += suffix;
        int fd = openat(folder_fd, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

} // namespace

bool state_folder_open() {
    state_folder_close();
    const char *path = secure_getenv(state_variable);
    if (path == nullptr || *path == '\0')
        return false;
    folder_path() = path;
    // The folder itself may be reached through a link: a unit with a dynamic
    // user sees its state folder as /var/lib/NAME -> private/NAME. What is
    // checked is the folder it leads to; the files inside are never followed.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        log_msg(level_warning, "the state folder %s can't be opened (%m): nothing is kept", path);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !ours_alone(info)) {
        log_msg(level_warning, "the state folder %s is not this user's alone: nothing is kept", path);
        close(fd);
        return false;
    }
    folder_fd = fd;
    return true;
}

void state_folder_close() {
    if (folder_fd >= 0)
        close(folder_fd);
    folder_fd = -1;
}

bool state_folder_is_open() {
    return folder_fd >= 0;
}

std::string state_file_path(const std::string &name) {
    return folder_path() + "/" + name;
}

state_read state_file_read(const std::string &name, std::string *text, const char *consequence) {
    text->clear();
    if (folder_fd < 0)
        return state_read::absent;
    int fd = openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return state_read::absent;
        if (consequence != nullptr)
            log_msg(level_warning, "%s can't be read (%m): %s", state_file_path(name).c_str(), consequence);
        return state_read::unusable;
    }
    struct stat info {};
    state_read outcome = state_read::read;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !ours_alone(info)) {
        if (consequence != nullptr)
            log_msg(level_warning, "%s is not this user's alone: %s", state_file_path(name).c_str(), consequence);
        outcome = state_read::unusable;
    } else {
        char chunk[4096];
        ssize_t got;
        while ((got = read(fd, chunk, sizeof chunk)) > 0 && text->size() <= file_limit)
            text->append(chunk, static_cast<size_t>(got));
        if (got < 0 || text->size() > file_limit) {
            if (consequence != nullptr)
                log_msg(level_warning, "%s is damaged: %s", state_file_path(name).c_str(), consequence);
            outcome = state_read::unusable;
        }
    }
    close(fd);
    return outcome;
}

bool state_file_write(const std::string &name, const std::string &text) {
    if (folder_fd < 0)
        return false;
    std::string temporary;
    int fd = create_temporary(name, &temporary);
    if (fd < 0) {
        log_msg(level_warning, "%s can't be written: %m", state_file_path(name).c_str());
        return false;
    }
    // The mode asked at creation passes through the umask; ours alone either way.
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, text) && fsync(fd) == 0;
    int saved_errno = errno;
    ok = close(fd) == 0 && ok;
    if (ok && renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) == 0)
        return true;
    if (ok)
        saved_errno = errno;
    unlinkat(folder_fd, temporary.c_str(), 0);
    errno = saved_errno;
    log_msg(level_warning, "%s can't be written: %m", state_file_path(name).c_str());
    return false;
}

// A folder on a file system without locks still works, one run at a time.
state_folder_lock::state_folder_lock() : fd_(folder_fd) {
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

state_folder_lock::~state_folder_lock() {
    if (fd_ >= 0)
        flock(fd_, LOCK_UN);
}

void state_file_remove(const std::string &name) {
    if (folder_fd >= 0)
        unlinkat(folder_fd, name.c_str(), 0);
}

} // namespace quodlet
