// Server names into addresses, all of a run's at the same time and under one
// time limit, so that a name server that never answers costs the limit once
// and not the resolver's whole wait once for every name.
#pragma once
#include <cstddef>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace quodlet {

// Not a resolver error (those are the negative EAI_ codes): the lookup was
// still going on when its time was up.
constexpr int name_lookup_timed_out = 1;

// The limit of a run's name lookups: three reply timeouts (3 s by default).
int name_lookup_limit_ms(int reply_timeout_ticks);

// Starts a lookup of every name (host names or numeric addresses, for the
// family: AF_UNSPEC, AF_INET or AF_INET6) that has none finished or going
// on, and returns at once. Safe to call from any thread.
void name_lookup_start(const std::vector<std::string> &names, int family);

// Starts the lookups as name_lookup_start does, and waits until all of them
// are done or limit_ms have passed since the start of each: a name still
// being looked up from an earlier call is waited for only for what is left
// of its limit, never asked again. Safe to call from any thread.
void name_lookup_all(const std::vector<std::string> &names, int family, int limit_ms);

// The outcome for one name: 0 with *found the resolver's addresses (for the
// NTP service over UDP; kept here, never to be freed by the caller, valid
// until name_lookup_forget_finished), a resolver error (EAI_...), or
// name_lookup_timed_out. A name not yet asked for is looked up now, within
// limit_ms; one already asked for is not waited for again. Safe to call
// from any thread.
int name_lookup_result(const char *name, int family, const struct addrinfo **found, int limit_ms);

// The host name of an address (of length bytes; text its numeric text) by
// the resolver's reverse lookup, into name (size bytes): true when one was
// found. The lookup is started once per address and waited for at most
// limit_ms, the first time only; a later call takes what it has found by
// then. Safe to call from any thread.
bool name_lookup_reverse(const struct sockaddr_storage *address, unsigned length, const char *text, char *name,
                         size_t size, int limit_ms);

// gai_strerror's text, or ours for a lookup that timed out.
const char *name_lookup_error_text(int error);

// Before a new attempt: the outcomes so far are forgotten, so that the names
// are asked again; a lookup still going on is kept, and the new attempt
// waits for it, its limit counted afresh, rather than starting another. A lookup that outlives every
// attempt is left to the process's end: the resolver cannot be cancelled,
// and what it writes to is never freed before then.
void name_lookup_forget_finished();

} // namespace quodlet
