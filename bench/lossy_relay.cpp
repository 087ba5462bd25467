// lossy_relay: a slow, lossy path between NTP clients and servers on loopback.
//
// This kernel has no netem, so the benchmarks reach their servers through
// this one process. Each datagram, in either direction, is dropped with a
// given probability or held for a base delay plus a uniformly drawn jitter,
// then passed on. Replies find their way back because every client address
// gets its own upstream socket.
//
//   lossy_relay [-d delay_ms] [-j jitter_ms] [-l loss] [-s seed] LISTEN=TARGET ...
//   e.g. lossy_relay -d 40 -j 10 -l 0.1 127.0.1.2:123=127.0.0.2:123
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct route {
    int listen_fd;
    sockaddr_in target;
};

// One client of one route: its address and the socket that speaks for it upstream.
struct peer {
    std::size_t route_index;
    sockaddr_in client;
};

struct held_datagram {
    clock_type::time_point due;
    int fd;
    sockaddr_in to;
    bool connected; // upstream sockets are connected; listening ones send to `to`
    std::vector<unsigned char> bytes;
    bool operator>(const held_datagram &other) const { return due > other.due; }
};

[[noreturn]] void die(const char *what) {
    std::perror(what);
    std::exit(1);
}

bool parse_address(const std::string &text, sockaddr_in &address) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    char *end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || *end != '\0' || port < 1 || port > 65535)
        return false;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.sin_addr) == 1;
}

int open_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        die("socket");
    return fd;
}

// A number of the command line, or a usage error for anything else.
double number(const char *text) {
    char *end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0) {
        std::fprintf(stderr, "lossy_relay: %s is not a number\n", text);
        std::exit(2);
    }
    return value;
}

void usage() {
    std::fprintf(stderr,
                 "usage: lossy_relay [-d delay_ms] [-j jitter_ms] [-l loss] [-s seed] LISTEN=TARGET ...\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
    // A relay never outlives the benchmark that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);

    double delay_ms = 40, jitter_ms = 10, loss = 0.1;
    unsigned seed = std::random_device{}();
    int option;
    while ((option = getopt(argc, argv, "d:j:l:s:")) != -1) {
        switch (option) {
        case 'd':
            delay_ms = number(optarg);
            break;
        case 'j':
            jitter_ms = number(optarg);
            break;
        case 'l':
            loss = number(optarg);
            break;
        case 's':
            seed = static_cast<unsigned>(std::strtoul(optarg, nullptr, 10));
            break;
        default:
            usage();
        }
    }
    if (optind >= argc || delay_ms < 0 || jitter_ms < 0 || loss < 0 || loss > 1)
        usage();

    std::vector<route> routes;
    for (int i = optind; i < argc; ++i) {
        const std::string pair = argv[i];
        const auto equals = pair.find('=');
        sockaddr_in listen_address{}, target{};
        if (equals == std::string::npos || !parse_address(pair.substr(0, equals), listen_address) ||
            !parse_address(pair.substr(equals + 1), target))
            usage();
        const int fd = open_socket();
        if (bind(fd, reinterpret_cast<sockaddr *>(&listen_address), sizeof listen_address) < 0)
            die("bind");
        routes.push_back({fd, target});
    }

    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::priority_queue<held_datagram, std::vector<held_datagram>, std::greater<>> held;
    std::map<std::tuple<std::size_t, uint32_t, uint16_t>, int> upstream_of; // route, client -> socket
    std::map<int, peer> peer_of;                                            // upstream socket -> client

    auto hold = [&](int fd, const sockaddr_in &to, bool connected, const unsigned char *bytes,
                    ssize_t length) {
        if (unit(random) < loss)
            return;
        const auto wait = std::chrono::duration<double, std::milli>(delay_ms + jitter_ms * unit(random));
        held.push({clock_type::now() + std::chrono::duration_cast<clock_type::duration>(wait), fd, to,
                   connected, std::vector<unsigned char>(bytes, bytes + length)});
    };

    unsigned char buffer[2048];
    for (;;) {
        std::vector<pollfd> fds;
        fds.reserve(routes.size() + peer_of.size());
        for (const auto &r : routes)
            fds.push_back({r.listen_fd, POLLIN, 0});
        for (const auto &[fd, p] : peer_of)
            fds.push_back({fd, POLLIN, 0});

        int timeout_ms = -1;
        if (!held.empty()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(held.top().due - clock_type::now());
            timeout_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
            die("poll");

        for (const auto &entry : fds) {
            if (!(entry.revents & POLLIN))
                continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t length = recvfrom(entry.fd, buffer, sizeof buffer, 0,
                                            reinterpret_cast<sockaddr *>(&from), &from_length);
            if (length < 0)
                continue;
            if (const auto found = peer_of.find(entry.fd); found != peer_of.end()) {
                // A server's reply, back to the client it belongs to.
                const peer &p = found->second;
                hold(routes[p.route_index].listen_fd, p.client, false, buffer, length);
                continue;
            }
            for (std::size_t index = 0; index < routes.size(); ++index) {
                if (routes[index].listen_fd != entry.fd)
                    continue;
                const auto key = std::make_tuple(index, from.sin_addr.s_addr, from.sin_port);
                auto upstream = upstream_of.find(key);
                if (upstream == upstream_of.end()) {
                    const int fd = open_socket();
                    if (connect(fd, reinterpret_cast<const sockaddr *>(&routes[index].target),
                                sizeof routes[index].target) < 0)
                        die("connect");
                    upstream = upstream_of.emplace(key, fd).first;
                    peer_of.emplace(fd, peer{index, from});
                }
                hold(upstream->second, routes[index].target, true, buffer, length);
            }
        }

        while (!held.empty() && held.top().due <= clock_type::now()) {
            const held_datagram &d = held.top();
            if (d.connected)
                send(d.fd, d.bytes.data(), d.bytes.size(), 0);
            else
                sendto(d.fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&d.to),
                       sizeof d.to);
            held.pop();
        }
    }
}
