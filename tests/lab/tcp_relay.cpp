/*
 * Accepts TCP connections on one address, opens a matching connection to the server for each, and
 * copies bytes between the two from a single thread. serve rebuilds its poll table from pairs_
 * every round, so that list decides what is watched. Only the thread touches pairs_ while it runs;
 * the destructor stops and joins it before closing what is left.
 */
#include "tests/lab/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lab {
namespace {

bool to_address(const std::string &text, int port, struct sockaddr_in *where) {
    *where = {};
    where->sin_family = AF_INET;
    where->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, text.c_str(), &where->sin_addr) == 1;
}

// Moves what is waiting on from to to; false once either side has closed.
bool pass_on(int from, int to) {
    char chunk[16384];
    ssize_t got = read(from, chunk, sizeof chunk);
    if (got <= 0)
        return false;
    // write may take only part of the chunk, so it is repeated until the whole of it has gone out.
    for (ssize_t done = 0; done < got;) {
        ssize_t wrote = write(to, chunk + done, static_cast<size_t>(got - done));
        if (wrote <= 0)
            return false;
        done += wrote;
    }
    return true;
}

} // namespace

TcpRelay::TcpRelay(const std::string &address, const std::string &server, int port, int server_port)
    : server_(server), port_(server_port > 0 ? server_port : port) {
    struct sockaddr_in where {};
    if (!to_address(address, port, &where))
        return;
    listening_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR lets a new relay bind the port while connections of an earlier one linger in
    // TIME_WAIT.
    if (listening_ < 0 || setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listening_, reinterpret_cast<struct sockaddr *>(&where), sizeof where) != 0 ||
        listen(listening_, 16) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return;
    ready_ = true;
    relay_ = LabThread([this] { serve(); });
}

TcpRelay::~TcpRelay() {
    if (relay_.joinable()) {
        ssize_t n = write(stop_pipe_[1], "x", 1);
        (void)n;
        relay_.join();
    }
    for (auto [client, server] : pairs_) {
        close(client);
        close(server);
    }
    for (int fd : {listening_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

void TcpRelay::serve() {
    for (;;) {
        // Slots 0 and 1 are the stop pipe and the listener; pair i has its client at 2 + 2i and
        // its server at 3 + 2i, so pair 1 sits at 4 and 5.
        std::vector<struct pollfd> watched = {{stop_pipe_[0], POLLIN, 0}, {listening_, POLLIN, 0}};
        for (auto [client, server] : pairs_) {
            watched.push_back({client, POLLIN, 0});
            watched.push_back({server, POLLIN, 0});
        }
        int ready;
        {
            IdleWait idle;
            ready = poll(watched.data(), watched.size(), -1);
        }
        if (ready < 0)
            continue;
        if (watched[0].revents != 0)
            return;
        // Only the pairs that were watched; a connection taken below joins the next round.
        size_t watched_pairs = (watched.size() - 2) / 2;
        for (size_t i = 0; i < watched_pairs; ++i) {
            auto [client, server] = pairs_[i];
            bool open = true;
            // Any event counts, not just POLLIN: after a hangup or error the read drains what is
            // left or fails, and failing drops the pair.
            if (watched[2 + 2 * i].revents != 0)
                open = pass_on(client, server);
            if (open && watched[3 + 2 * i].revents != 0)
                open = pass_on(server, client);
            if (!open) {
                close(client);
                close(server);
                pairs_.erase(pairs_.begin() + static_cast<long>(i));
                // Erasing shifts the later pairs down by one. Those not yet served lose nothing,
                // since the next poll reports their waiting data again.
                break; // the table of watched descriptors no longer matches
            }
        }
        if (watched[1].revents != 0) {
            int client = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
            struct sockaddr_in where {};
            to_address(server_, port_, &where);
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // When the server can't be reached the client is closed too, and the connection isn't
            // counted.
            if (client >= 0 && server >= 0 &&
                connect(server, reinterpret_cast<struct sockaddr *>(&where), sizeof where) == 0) {
                pairs_.emplace_back(client, server);
                ++connections_;
            } else {
                if (client >= 0)
                    close(client);
                if (server >= 0)
                    close(server);
            }
        }
    }
}

} // namespace lab
