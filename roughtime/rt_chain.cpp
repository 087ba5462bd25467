#include "roughtime/rt_chain.h"
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/name_lookup.h"
#include "support/random_bytes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace quodlet {
namespace {

constexpr int level_warning = 4;
constexpr size_t largest_reply = 2048; // bytes: more than any request we send, so a longer one is seen

bool seen_key(const std::vector<rt_exchange> &done, const rt_server &server) {
    for (const auto &exchange : done)
        if (std::memcmp(exchange.server.key, server.key, rt_key_length) == 0)
            return true;
    return false;
}

// The newest reply that verified, to chain the next nonce on.
const rt_exchange *last_answer(const std::vector<rt_exchange> &done) {
    for (auto it = done.rbegin(); it != done.rend(); ++it)
        if (it->answered)
            return &*it;
    return nullptr;
}

bool make_nonce(const std::vector<rt_exchange> &done, rt_exchange *exchange, uint8_t nonce[rt_nonce_length]) {
    const rt_exchange *previous = last_answer(done);
    if (previous == nullptr)
        return system_random(nonce, rt_nonce_length);
    exchange->blind.resize(rt_nonce_length);
    if (!system_random(exchange->blind.data(), rt_nonce_length))
        return false;
    rt_chained_nonce(previous->reply.data(), previous->reply.size(), exchange->blind.data(), nonce);
    return true;
}

// Waits for a reply that verifies, until the timeout; refused datagrams
// are noted and waited past, so that a forger can't end the wait.
void await_reply(int fd, double timeout, rt_exchange *exchange) {
    double deadline = exchange->sent + timeout;
    for (;;) {
        double left = deadline - rt_monotonic();
        if (left <= 0)
            return;
        struct pollfd wait_for = {fd, POLLIN, 0};
        int ready = poll(&wait_for, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        uint8_t datagram[largest_reply];
        ssize_t got = recv(fd, datagram, sizeof datagram, 0);
        double arrival = rt_monotonic();
        if (got < 0)
            continue;
        std::string library_error;
        rt_reading reading;
        rt_refusal refusal =
            rt_check_reply(datagram, static_cast<size_t>(got), exchange->request.data(),
                           exchange->request.size(), exchange->server.key, &reading, &library_error);
        if (refusal == rt_refusal::library) {
            log_msg(level_warning, "%s", library_error.c_str());
            exchange->refusal = refusal;
            return;
        }
        if (refusal != rt_refusal::none) {
            exchange->refusal = refusal;
            log_msg(level_warning, "Roughtime server %s: reply refused: %s", exchange->server.name.c_str(),
                    rt_refusal_text(refusal));
            continue;
        }
        exchange->reply.assign(datagram, datagram + got);
        exchange->reading = reading;
        exchange->received = arrival;
        exchange->answered = true;
        return;
    }
}

void ask_one(const std::vector<rt_exchange> &done, double timeout, rt_exchange *exchange) {
    struct sockaddr_storage address {};
    socklen_t length = 0;
    if (!rt_resolve(exchange->server, &address, &length, 0)) {
        log_msg(level_warning, "Roughtime server %s: can't find host %s", exchange->server.name.c_str(),
                exchange->server.host.c_str());
        return;
    }
    uint8_t nonce[rt_nonce_length];
    if (!make_nonce(done, exchange, nonce)) {
        log_msg(level_warning, "Roughtime: no random bytes from the system: %m");
        return;
    }
    exchange->request = rt_make_request(nonce, exchange->server.key);
    int fd = socket(address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0) {
        log_msg(level_warning, "Roughtime server %s: %m", exchange->server.name.c_str());
        if (fd >= 0)
            close(fd);
        return;
    }
    exchange->sent = rt_monotonic();
    if (send(fd, exchange->request.data(), exchange->request.size(), 0) < 0)
        log_msg(level_warning, "Roughtime server %s: send: %m", exchange->server.name.c_str());
    else
        await_reply(fd, timeout, exchange);
    close(fd);
    if (!exchange->answered && exchange->refusal == rt_refusal::none)
        log_msg(level_warning, "Roughtime server %s: no reply", exchange->server.name.c_str());
}

} // namespace

double rt_monotonic() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool rt_resolve(const rt_server &server, struct sockaddr_storage *address, socklen_t *length, int limit_ms) {
    const struct addrinfo *found = nullptr;
    if (name_lookup_result(server.host.c_str(), AF_UNSPEC, &found, limit_ms) != 0 || found == nullptr ||
        found->ai_addrlen > sizeof *address)
        return false;
    std::memset(address, 0, sizeof *address);
    std::memcpy(address, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    // The lookups are made for NTP's port; the list names the server's own.
    if (address->ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(address)->sin_port = htons(server.port);
    else if (address->ss_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port = htons(server.port);
    else
        return false;
    return true;
}

std::vector<rt_exchange> rt_ask_chain(const std::vector<rt_server> &servers, double timeout) {
    std::vector<std::string> hosts;
    hosts.reserve(servers.size());
    for (const auto &server : servers)
        hosts.push_back(server.host);
    name_lookup_all(hosts, AF_UNSPEC, static_cast<int>(timeout * 3000));
    std::vector<rt_exchange> done;
    for (const auto &server : servers) {
        if (seen_key(done, server))
            continue;
        rt_exchange exchange;
        exchange.server = server;
        ask_one(done, timeout, &exchange);
        done.push_back(exchange);
    }
    return done;
}

} // namespace quodlet
