// Asking Roughtime servers as the RFC's client guidance says: one after
// another in the list's fixed order, each request's nonce made from the
// previous reply and a fresh random blind, so that the replies prove the
// order they came in. Elapsed times come from the monotonic clock, which
// a lost wall clock doesn't touch.
#pragma once
#include "roughtime/rt_reply.h"
#include "roughtime/server_list.h"

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace quodlet {

constexpr size_t rt_min_servers = 3; // of distinct keys, run by distinct operators

struct rt_exchange {
    rt_server server;
    std::vector<uint8_t> blind; // empty when the nonce was fresh (the first of the chain)
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply; // the last datagram that verified, or empty
    bool answered = false;
    rt_refusal refusal = rt_refusal::none; // of the last datagram refused, when none verified
    rt_reading reading;
    double sent = 0;     // monotonic seconds
    double received = 0; // monotonic seconds
};

// Monotonic seconds (CLOCK_MONOTONIC).
double rt_monotonic();

// Where a server's host and port lead: the one place Roughtime names are
// resolved, so that the run's resolution limit can take it over.
bool rt_resolve(const rt_server &server, struct sockaddr_storage *address, socklen_t *length);

// Asks each server once, in order, each within timeout seconds. Servers
// whose key already came earlier in the list are left out.
std::vector<rt_exchange> rt_ask_chain(const std::vector<rt_server> &servers, double timeout);

} // namespace quodlet
