/*
 * Moves the calling process into new user and network namespaces, maps its user and group to root
 * there and brings up the loopback interface. The environment marker is set last, so a failed
 * attempt leaves none behind.
 */
#include "tests/lab/namespace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lab {
namespace {

constexpr const char *marker = "ZORVEL_LAB_NAMESPACE";

bool write_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == static_cast<ssize_t>(strlen(text));
}

bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq request {};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that setting the new ones keeps the rest.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

} // namespace

bool enter_private_namespace() {
    if (getenv(marker) != nullptr)
        return true;
    // Both ids are read before unshare: until the maps are written, the new namespace shows the
    // overflow ids instead.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        fprintf(stderr, "test lab: cannot make a private user and network namespace: %s\n", strerror(errno));
        return false;
    }
    char map[64];
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
    bool ok = write_file("/proc/self/uid_map", map);
    // The kernel refuses an unprivileged process its gid_map until setgroups is denied, so this
    // write comes before that one.
    ok = ok && write_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
    ok = ok && write_file("/proc/self/gid_map", map);
    if (!ok || !loopback_up()) {
        fprintf(stderr, "test lab: cannot set up the namespace: %s\n", strerror(errno));
        return false;
    }
    setenv(marker, "1", 1);
    return true;
}

} // namespace lab
