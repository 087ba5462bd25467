#include "sync/rights.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <string>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char *program = "zorvel-sync";
constexpr const char *default_channel = "/dev/mux4";
constexpr size_t setting_room = 512; // bytes read of the setting file
constexpr int last_capability_guess = 63;
constexpr size_t passwd_room = 4096; // bytes for the texts of one user's entry

bool failed(const char *what) {
    fprintf(stderr, "%s: %s: %s\n", program, what, strerror(errno));
    return false;
}

bool read_uid(const char *text, uid_t *uid) {
    char *end = nullptr;
    errno = 0;
    unsigned long value = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value > 0xfffffffeUL)
        return false;
    *uid = static_cast<uid_t>(value);
    return true;
}

// Written by root alone: owned by root and writable by nobody else.
bool root_only(const struct stat &status) {
    return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool folder_root_only(const char *file) {
    std::string folder(file);
    folder.erase(folder.find_last_of('/') + 1);
    struct stat status {};
    return !folder.empty() && stat(folder.c_str(), &status) == 0 && root_only(status);
}

// In a user namespace that forbids setgroups, nobody can change the group
// list, and there is none of root's to give up.
bool groups_fixed() {
    FILE *file = fopen("/proc/self/setgroups", "re");
    if (file == nullptr)
        return false;
    char word[16] = {};
    bool deny = fgets(word, sizeof word, file) != nullptr && strncmp(word, "deny", 4) == 0;
    fclose(file);
    return deny;
}

uint64_t permitted_now() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return 0;
    return data[0].permitted | (uint64_t{data[1].permitted} << 32);
}

bool capabilities(uint64_t kept) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    for (int i = 0; i < 2; ++i) {
        data[i].effective = static_cast<uint32_t>(kept >> (32 * i));
        data[i].permitted = data[i].effective;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

bool started_for_caller(Caller *caller) {
    const char *pkexec_uid = getenv("PKEXEC_UID");
    if (pkexec_uid != nullptr) {
        if (!read_uid(pkexec_uid, &caller->uid)) {
            fprintf(stderr, "%s: no calling user in PKEXEC_UID\n", program);
            exit(2);
        }
    } else if (getauxval(AT_SECURE) != 0) {
        caller->uid = getuid();
    } else {
        return false;
    }
    struct passwd entry {};
    struct passwd *user = nullptr;
    char names[passwd_room];
    if (getpwuid_r(caller->uid, &entry, names, sizeof names, &user) != 0)
        user = nullptr;
    // A user without an entry keeps a group of the same number rather than ours.
    caller->gid = user != nullptr ? user->pw_gid : static_cast<gid_t>(caller->uid);
    if (user == nullptr && pkexec_uid == nullptr)
        caller->gid = getgid();
    return true;
}

const char *machine_modem_channel(const char *setting) {
    static char channel[setting_room];
    int fd = open(setting, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return default_channel;
    struct stat status {};
    ssize_t got = -1;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && root_only(status) && folder_root_only(setting))
        got = read(fd, channel, sizeof channel - 1);
    else
        fprintf(stderr, "%s: %s is not root's alone; the modem channel stays %s\n", program, setting,
                default_channel);
    close(fd);
    if (got <= 0)
        return default_channel;
    channel[got] = '\0';
    channel[strcspn(channel, "\r\n")] = '\0';
    if (strcmp(channel, "none") == 0 || channel[0] == '/')
        return channel;
    return default_channel;
}

bool keep_only_clock_rights(const Caller &caller) {
    uint64_t kept = uint64_t{1} << CAP_SYS_TIME;
    // Only what we hold can be kept: a program file given CAP_SYS_TIME alone
    // (setcap) has nothing more to keep.
    kept &= permitted_now();
    // The bounding set first, while we may still change it; without
    // CAP_SETPCAP (a file-capability start) it cannot be changed, and
    // no-new-privileges below keeps it from mattering.
    for (int cap = 0; cap <= last_capability_guess; ++cap)
        if ((kept & (uint64_t{1} << cap)) == 0 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 &&
            errno != EINVAL && errno != EPERM)
            return failed("can't drop a capability");
    // Already the caller (a file-capability start, or root asking for root):
    // there is no identity to give up.
    const bool become_caller = getuid() != caller.uid || geteuid() != caller.uid;
    if (become_caller) {
        if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
            return failed("can't keep the clock's capability");
        if (setgroups(0, nullptr) != 0 && !(errno == EPERM && groups_fixed()))
            return failed("can't leave root's groups");
        if (setresgid(caller.gid, caller.gid, caller.gid) != 0)
            return failed("can't become the caller's group");
        if (setresuid(caller.uid, caller.uid, caller.uid) != 0)
            return failed("can't become the calling user");
    }
    if (!capabilities(kept))
        return failed("can't keep only the clock's capability");
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed("can't forbid new rights");
    return true;
}
