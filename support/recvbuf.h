// Receive buffers: a free pool and a first-in-first-out queue of filled ones,
// between the network input handler and the packet receiver.
#pragma once
#include "support/fixed_point.h"
#include <cstdint>
#include <sys/socket.h>

namespace quodlet {

constexpr int recvbuf_packet_space = 1000; // bytes

struct recvbuf {
    recvbuf *link;
    struct sockaddr_storage source;
    fixed64 receive_time;
    int32_t received_length;
    uint8_t packet[recvbuf_packet_space];
};

void init_recvbufs(int count);
unsigned long free_recvbuf_count();
recvbuf *get_free_recvbuf();
void add_full_recvbuf(recvbuf *buffer);
recvbuf *getrecvbufs();
void free_recvbuf(recvbuf *buffer);

// Bookkeeping, for tests and the debug report.
unsigned long total_recvbuf_count();
unsigned long recvbuf_enlargements();

} // namespace quodlet
