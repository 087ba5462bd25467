#pragma once
#include <sys/socket.h>

namespace quodlet {

// Numeric text of an IPv4 or IPv6 socket address; "" for other families.
const char *address_to_text(const struct sockaddr_storage *address);
// Host name from the resolver, or the numeric text when it finds none or
// has not answered within limit_ms (support/name_lookup.h: asked once per
// address, and waited for the first time only).
const char *address_to_name(const struct sockaddr_storage *address, int limit_ms);
// 16 for IPv4, 28 otherwise: the length the system calls are given.
unsigned address_length(const struct sockaddr_storage *address);

} // namespace quodlet
