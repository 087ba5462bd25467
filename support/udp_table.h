// Who else holds a UDP port, from the kernel's socket tables (/proc/net/udp
// and /proc/net/udp6). On Linux, SO_REUSEADDR lets a second socket bind a
// port that one already holds, and the two then take each other's
// datagrams; the bind alone never says so.
#pragma once
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace quodlet {

enum class udp_holder {
    none,    // no socket but our own
    other,   // another socket is bound there
    unknown, // the table cannot be read (a unit with ProcSubset=pid, no /proc)
};

// Whether a socket other than the one of inode own is bound to port on the
// wildcard address of family, or on one of the addresses given (of that
// family; their ports are not looked at). Sockets bound to any other
// address do not count: they take none of the datagrams sent to ours.
udp_holder udp_port_holder(int family, uint16_t port, ino_t own, const struct sockaddr_storage *addresses,
                           int address_count);

// The same on a table's text, as the kernel writes it.
udp_holder udp_table_holder(const char *table, int family, uint16_t port, ino_t own,
                            const struct sockaddr_storage *addresses, int address_count);

// The kernel's count of datagrams dropped at the socket of inode own (the
// table's last column), or -1 when the table cannot be read or lacks it.
long long udp_socket_drops(int family, ino_t own);

// The same on a table's text.
long long udp_table_drops(const char *table, ino_t own);

} // namespace quodlet
