// Engine settings and run state: process-wide, restored by engine_reset.
#pragma once
#include "support/engine_flags.h"
#include <csignal>
#include <cstdint>

namespace quodlet {

extern int query_only;
extern int unprivileged_port;
// What engine_reset gives unprivileged_port: set, for the process's every
// run, by a caller that has given up the right to bind the NTP port.
extern int unprivileged_port_default; // kept across runs
extern int verbose;
extern int always_step;
extern int always_slew;
extern int lookup_family; // kept across runs
extern int auth_enabled;
extern uint32_t sys_authkey;
extern uint32_t encryption_delay; // fraction of a second added to signed requests
extern const char *key_file_path; // kept across runs
extern int request_version;
extern int sample_count; // 1..8, kept across runs
extern int rate;
extern int reply_timeout; // ticks, kept across runs
extern int server_count;
extern int completed_count;
extern int nts_server_count;  // servers that came through the NTS key exchange
extern int nts_servers_named; // nts:// arguments of the run, whether or not their key exchange succeeded
extern int answered_count;    // datagrams or key exchanges in which a server of the run answered
extern int names_resolved;    // server names (and key-exchange hosts) the resolver found
extern volatile sig_atomic_t tick_pending;

constexpr int default_request_version = 4;
constexpr int max_samples = 8;
constexpr int max_rate = 3600;

void engine_reset();
// The part of engine_reset that a new attempt of the same run starts from:
// no servers, no ticks, nothing heard.
void engine_reset_series();

} // namespace quodlet
