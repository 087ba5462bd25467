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

// Adds a record for every usable address of name, from the run's lookups
// (see support/name_lookup.h), or reports it with report_unresolved.
void resolve_server(const char *name);
// The two lines of a name that did not resolve: the resolver's error (or
// that the lookup timed out) on standard error, then "can't find host".
void report_unresolved(const char *name, int error);
int address_usable(const struct sockaddr_storage *address);
void open_endpoint();
// One line when the kernel dropped datagrams at the endpoint's sockets in
// this run because their buffers were full: genuine replies may be among them.
void log_kernel_drops();
// Closes the endpoint's sockets, so that a new attempt can open them again.
void close_endpoint();
void send_packet(const struct sockaddr_storage *address, const uint8_t *data, int length);
// Reads the next waiting datagram, with its arrival time, into a receive
// buffer queued for the main loop (or drops it when no buffer is free).
// Returns 1 when it read one, 0 when none was waiting. One at a time, so that
// each is judged before the next is read and a burst of forged datagrams can
// never fill the pool that the genuine reply needs.
int read_input();

} // namespace quodlet
