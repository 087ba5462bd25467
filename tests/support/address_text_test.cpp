// Numeric and resolved text of socket addresses.
#include "support/address_text.h"
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>

namespace {

// Checks the text, the length and the name that the address functions give for socket addresses
// built here. Three helpers fill a zeroed sockaddr_storage, which is large enough for every
// family, and the table's rows pair such an address with its expected text and length. The two
// name tests at the end use the same helpers for a lookup that succeeds and one that can't.
struct sockaddr_storage ipv4_address(const char *text, uint16_t port) {
    struct sockaddr_storage storage {};
    auto *ipv4 = reinterpret_cast<struct sockaddr_in *>(&storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    EXPECT_EQ(1, inet_pton(AF_INET, text, &ipv4->sin_addr));
    return storage;
}

struct sockaddr_storage ipv6_address(const char *text, uint16_t port) {
    struct sockaddr_storage storage {};
    auto *ipv6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(port);
    EXPECT_EQ(1, inet_pton(AF_INET6, text, &ipv6->sin6_addr));
    return storage;
}

// Sets nothing but the family, for addresses that have no numeric host to print.
struct sockaddr_storage family_only(sa_family_t family) {
    struct sockaddr_storage storage {};
    storage.ss_family = family;
    return storage;
}

// The length is the size of the family's own structure, not of the storage: 16 bytes for IPv4 and
// 28 for IPv6. Rows of other families expect 28 too.
struct AddressRow {
    std::string name;
    struct sockaddr_storage address;
    std::string text;
    unsigned length;
};

class AddressText : public testing::TestWithParam<AddressRow> {};

TEST_P(AddressText, NumericFormWithoutPort) {
    EXPECT_EQ(GetParam().text, quodlet::address_to_text(&GetParam().address));
    EXPECT_EQ(GetParam().length, quodlet::address_length(&GetParam().address));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AddressText,
    testing::Values(AddressRow{"ipv4", ipv4_address("192.0.2.1", 123), "192.0.2.1", sizeof(sockaddr_in)},
                    AddressRow{"ipv4_loopback", ipv4_address("127.0.0.2", 0), "127.0.0.2", 16},
                    AddressRow{"ipv6_compressed", ipv6_address("2001:db8:0:0::1", 123), "2001:db8::1", 28},
                    AddressRow{"ipv6_loopback", ipv6_address("::1", 123), "::1", sizeof(sockaddr_in6)},
                    AddressRow{"ipv6_longest",
                               ipv6_address("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 1),
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 28},
                    AddressRow{"ipv4_mapped", ipv6_address("::ffff:192.0.2.7", 123), "::ffff:192.0.2.7", 28},
                    AddressRow{"local_family", family_only(AF_UNIX), "", 28},
                    AddressRow{"no_family", family_only(AF_UNSPEC), "", 28}),
    [](const auto &info) { return info.param.name; });

TEST(AddressName, ResolvesAnAddressOfTheHostsFile) {
    struct sockaddr_storage loopback = ipv4_address("127.0.0.1", 123);
    EXPECT_STREQ("localhost", quodlet::address_to_name(&loopback, 3000));
}

TEST(AddressName, FallsBackToTheNumericTextWhenTheResolverFails) {
    // Without a family there is no host to look up; the text expected is the one address_to_text
    // gives in the row "no_family".
    struct sockaddr_storage unknown = family_only(AF_UNSPEC);
    EXPECT_STREQ("", quodlet::address_to_name(&unknown, 3000));
}

} // namespace
