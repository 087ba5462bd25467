// The engine's record of one server address and the exchange with it.
#pragma once
#include "support/fixed_point.h"
#include "support/log.h"
#include "support/recvbuf.h"
#include <cstdint>
#include <sys/socket.h>

namespace quodlet {

constexpr int filter_stages = 8;
constexpr uint16_t ntp_port = 123;

struct nts_state;
struct nts_origin;

struct server_rec {
    server_rec *next;
    struct sockaddr_storage address;
    uint8_t leap;
    uint8_t stratum;
    int8_t precision;
    uint8_t trust; // bit 0 of each matched reply: it failed authentication
    fixed32 root_delay;
    fixed32 root_dispersion;
    uint8_t refid[4];
    fixed64 ref_time;
    uint32_t due_tick; // 0: the exchange is complete
    uint16_t sent_count;
    uint16_t filter_count;
    fixed32 filter_delay[filter_stages];
    fixed64 filter_offset[filter_stages];
    fixed32 filter_offset32[filter_stages];
    fixed32 filter_error[filter_stages];
    fixed64 org;
    fixed64 xmt;
    fixed32 delay;
    fixed32 dispersion;
    fixed64 offset;
    fixed32 offset32;
    nts_state *nts;             // null for a plain server; the keys and cookies of an nts:// one
    nts_origin *origin;         // with nts: where its keys came from, and the run's fresh key exchange
    repeat_count dropped_lines; // lines about its dropped replies, written or held back
    const char *given_name;     // the argument that named it; null for a server that made itself known
};

extern server_rec *server_list;

// A new zero-filled record for address, appended to server_list and due at
// the tick of its position in the run.
server_rec *add_server(const struct sockaddr *address, unsigned length);

void transmit(server_rec *record);
void receive(recvbuf *buffer);
void store_sample(server_rec *record, fixed32 delay, fixed64 offset, fixed32 error);
server_rec *lookup_server(const struct sockaddr_storage *address);

// At the end of a run, one line for each server whose lines about dropped
// replies were held back after the first three: how many more there were.
void log_ignored_replies();

} // namespace quodlet
