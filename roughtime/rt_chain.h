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

constexpr size_t rt_min_servers = 3;     // of distinct keys, run by distinct operators
constexpr int rt_lookup_limit_ms = 3000; // a lookup made on its own: three default reply timeouts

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

// Where a server's host and port lead, from the run's name lookups; a host
// not looked up yet is looked up now, within limit_ms.
bool rt_resolve(const rt_server &server, struct sockaddr_storage *address, socklen_t *length,
                int limit_ms = rt_lookup_limit_ms);

// Asks each server once, in order, each within timeout seconds, their hosts
// looked up first all at once under one limit of three timeouts (as every
// name of a run). Servers whose key already came earlier in the list are
// left out.
std::vector<rt_exchange> rt_ask_chain(const std::vector<rt_server> &servers, double timeout);

} // namespace quodlet
