// Name resolution, the UDP endpoint, datagram input and output.
#pragma once
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>

namespace quodlet {

constexpr int endpoint_max = 2;

extern int endpoint_count;
extern int endpoint_family[endpoint_max];
extern struct pollfd endpoint_poll[endpoint_max];

void resolve_server(const char *name);
int address_usable(const struct sockaddr_storage *address);
void open_endpoint();
// Closes the endpoint's sockets, so that a new attempt can open them again.
void close_endpoint();
void send_packet(const struct sockaddr_storage *address, const uint8_t *data, int length);
void read_input();

} // namespace quodlet
