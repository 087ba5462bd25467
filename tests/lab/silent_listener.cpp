/*
 * Accepts TCP connections on a list of addresses and holds them open without reading or writing.
 * The constructor opens the listeners and a stop pipe before it starts the thread; from then on
 * serve() alone adds to the taken descriptors and the arrivals. The lock covers the arrivals,
 * which a test may read while the thread runs. The destructor writes to the pipe, joins the thread
 * and only then closes the descriptors, so none is closed under a running poll.
 */
#include "tests/lab/silent_listener.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lab {
namespace {

int listen_on(const std::string &address, int port) {
    struct sockaddr_in where {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&where), sizeof where) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace

SilentListener::SilentListener(const std::vector<std::string> &addresses, int port) {
    for (const std::string &address : addresses) {
        int fd = listen_on(address, port);
        // ready_ stays false and no thread starts; the listeners opened so far are closed by the
        // destructor.
        if (fd < 0)
            return;
        listening_.push_back(fd);
    }
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return;
    ready_ = true;
    server_ = LabThread([this] { serve(); });
}

SilentListener::~SilentListener() {
    if (server_.joinable()) {
        ssize_t n = write(stop_pipe_[1], "x", 1);
        (void)n;
        server_.join();
    }
    for (int fd : listening_)
        close(fd);
    for (int fd : taken_)
        close(fd);
    for (int fd : stop_pipe_)
        if (fd >= 0)
            close(fd);
}

std::vector<std::pair<size_t, SilentListener::Clock::time_point>> SilentListener::arrivals() const {
    std::lock_guard<std::mutex> hold(lock_);
    return arrivals_;
}

void SilentListener::serve() {
    std::vector<struct pollfd> watched;
    for (int fd : listening_)
        watched.push_back({fd, POLLIN, 0});
    // Last in the list, so that entry i of the others is also the index of address i, which
    // arrivals_ records.
    watched.push_back({stop_pipe_[0], POLLIN, 0});
    for (;;) {
        int ready;
        {
            IdleWait idle;
            ready = poll(watched.data(), watched.size(), -1);
        }
        if (ready < 0)
            continue;
        if (watched.back().revents != 0)
            return;
        for (size_t i = 0; i + 1 < watched.size(); ++i) {
            if ((watched[i].revents & POLLIN) == 0)
                continue;
            // Read before accept4 and the lock, so that time spent in either does not make the
            // arrival look later.
            Clock::time_point now = Clock::now();
            int fd = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> hold(lock_);
            taken_.push_back(fd);
            arrivals_.emplace_back(i, now);
        }
    }
}

} // namespace lab
