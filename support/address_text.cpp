// Text of server addresses for messages and the report. The port is left
// out: every server is on port 123.
#include "support/address_text.h"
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

const char *address_to_name(const struct sockaddr_storage *address) {
    char *text = get_text_buffer();
    if (getnameinfo(reinterpret_cast<const struct sockaddr *>(address), address_length(address), text,
                    text_buffer_length, nullptr, 0, 0) == 0)
        return text;
    return address_to_text(address);
}

unsigned address_length(const struct sockaddr_storage *address) {
    // Records only ever hold IPv4 or IPv6 addresses; the larger length is
    // the safe one for anything else.
    if (address->ss_family == AF_INET)
        return sizeof(struct sockaddr_in);
    return sizeof(struct sockaddr_in6);
}

} // namespace quodlet
