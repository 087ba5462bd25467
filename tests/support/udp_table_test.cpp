// The kernel's UDP socket tables read for the holders of a port: lines as
// /proc/net/udp and udp6 write them.
#include "support/udp_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <string>

namespace {

using quodlet::udp_holder;

// The heading names tx_queue and rx_queue, and tr and tm->when, as separate columns, but a data
// line joins each pair with a colon. The inode is therefore the twelfth heading but the tenth
// field of a line.
const std::string v4_head =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode ref pointer drops\n";
const std::string v6_head =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

// The local argument is the address in hexadecimal, a colon, and the port as four hexadecimal
// digits; inode and drops are written in decimal.
std::string v4_line(const std::string &local, unsigned long inode, unsigned long drops = 0) {
    return " 3852: " + local + " 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 " +
           std::to_string(inode) + " 2 0000000043895abd " + std::to_string(drops) + "\n";
}

std::string v6_line(const std::string &local, unsigned long inode) {
    return " 3852: " + local + " 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 " +
           "00000000     0        0 " + std::to_string(inode) + " 2 000000002c96ce2c 0\n";
}

// Our own socket is inode 100 on the IPv4 wildcard; replies come back to 127.0.0.1.
constexpr ino_t own = 100;

struct sockaddr_storage loopback_v4() {
    struct sockaddr_storage address {};
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&address);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &v4->sin_addr);
    return address;
}

struct sockaddr_storage loopback_v6() {
    struct sockaddr_storage address {};
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::1", &v6->sin6_addr);
    return address;
}

// 127.0.0.1 as this processor's kernel writes it, and as one of the other byte order does.
std::string own_order_loopback() {
    char text[9];
    // htonl lays the bytes out in memory as 7F 00 00 01. Printed as a number, that word reads
    // 0100007F on a little-endian machine and 7F000001 on a big-endian one.
    uint32_t word = htonl(INADDR_LOOPBACK);
    snprintf(text, sizeof text, "%08X", word);
    return text;
}
std::string other_order_loopback() {
    char text[9];
    // The swapped word gives the spelling that own_order_loopback does not, so the two rows
    // together cover both on whichever machine runs the test.
    snprintf(text, sizeof text, "%08X", __builtin_bswap32(htonl(INADDR_LOOPBACK)));
    return text;
}

struct TableRow {
    const char *name;
    int family;
    std::string table;
    udp_holder holder;
};
void PrintTo(const TableRow &row, std::ostream *out) {
    *out << row.name;
}

// Port 007B is 7 * 16 + 11 = 123, the port the test asks about. Keep this above table_rows: these
// objects are initialised in the order they are defined.
const std::string own_wildcard = v4_line("00000000:007B", own);

const TableRow table_rows[] = {
    {"only_our_own", AF_INET, v4_head + own_wildcard, udp_holder::none},
    {"another_on_the_wildcard", AF_INET, v4_head + own_wildcard + v4_line("00000000:007B", 101),
     udp_holder::other},
    {"another_on_the_reply_address", AF_INET,
     v4_head + own_wildcard + v4_line(own_order_loopback() + ":007B", 101), udp_holder::other},
    {"reply_address_in_the_other_byte_order", AF_INET,
     v4_head + own_wildcard + v4_line(other_order_loopback() + ":007B", 101), udp_holder::other},
    {"a_lab_server_on_its_own_address", AF_INET, v4_head + own_wildcard + v4_line("0200007F:007B", 101),
     udp_holder::none},
    {"the_wildcard_on_another_port", AF_INET, v4_head + own_wildcard + v4_line("00000000:007C", 101),
     udp_holder::none},
    {"ipv6_wildcard", AF_INET6, v6_head + v6_line("00000000000000000000000000000000:007B", 101),
     udp_holder::other},
    {"ipv6_reply_address", AF_INET6, v6_head + v6_line("00000000000000000000000001000000:007B", 101),
     udp_holder::other},
    {"ipv6_our_own", AF_INET6, v6_head + v6_line("00000000000000000000000000000000:007B", own),
     udp_holder::none},
    {"cut_short", AF_INET, v4_head + " 3852: 00000000:007B 00000000:0000 07", udp_holder::none},
};

class UdpTable : public testing::TestWithParam<TableRow> {};

TEST_P(UdpTable, NamesAnotherSocketOnlyWhereOurDatagramsArrive) {
    const TableRow &row = GetParam();
    struct sockaddr_storage reply = row.family == AF_INET ? loopback_v4() : loopback_v6();
    EXPECT_EQ(row.holder, quodlet::udp_table_holder(row.table.c_str(), row.family, 123, own, &reply, 1));
}

INSTANTIATE_TEST_SUITE_P(Rows, UdpTable, testing::ValuesIn(table_rows),
                         [](const auto &info) { return std::string(info.param.name); });

// The last column is the socket's count of dropped datagrams, the one the
// engine falls back on where the socket cannot be asked.
TEST(UdpTableDrops, AreReadFromTheLineOfOurInode) {
    // Our line comes second and has the same address and port as the first, so the lookup has to
    // go by inode; going by port could return 7 for our socket.
    std::string table = v4_head + v4_line("00000000:007B", 101, 7) + v4_line("00000000:007B", own, 139233);
    EXPECT_EQ(139233, quodlet::udp_table_drops(table.c_str(), own));
    EXPECT_EQ(7, quodlet::udp_table_drops(table.c_str(), 101));
    // An inode without a line gives -1, which cannot be taken for a socket that has dropped 0
    // datagrams.
    EXPECT_EQ(-1, quodlet::udp_table_drops(table.c_str(), 102));
    EXPECT_EQ(-1, quodlet::udp_table_drops(v4_head.c_str(), own));
}

} // namespace
