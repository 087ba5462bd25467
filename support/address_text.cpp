// Text of server addresses for messages and the report. The port is left
// out: every server is on port 123.
#include "support/address_text.h"
#include "support/name_lookup.h"
#include "support/text_ring.h"
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace quodlet {

const char *address_to_text(const struct sockaddr_storage *address) {
    char *text = get_text_buffer();
    if (address->ss_family == AF_INET) {
        const auto *ipv4 = reinterpret_cast<const struct sockaddr_in *>(address);
        inet_ntop(AF_INET, &ipv4->sin_addr, text, text_buffer_length);
    } else if (address->ss_family == AF_INET6) {
        const auto *ipv6 = reinterpret_cast<const struct sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &ipv6->sin6_addr, text, text_buffer_length);
    }
    return text;
}

// The resolver's reverse lookup cannot be cancelled either: under a name
// server that never answers it would hold every message that names a
// server for the resolver's whole wait, so it runs where the forward
// lookups run, under a limit.
const char *address_to_name(const struct sockaddr_storage *address, int limit_ms) {
    const char *numeric = address_to_text(address);
    char *text = get_text_buffer();
    if (name_lookup_reverse(address, address_length(address), numeric, text, text_buffer_length, limit_ms))
        return text;
    return numeric;
}

unsigned address_length(const struct sockaddr_storage *address) {
    // Records only ever hold IPv4 or IPv6 addresses; the larger length is
    // the safe one for anything else.
    if (address->ss_family == AF_INET)
        return sizeof(struct sockaddr_in);
    return sizeof(struct sockaddr_in6);
}

} // namespace quodlet
