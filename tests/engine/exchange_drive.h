// Driving the exchange in the test process, without engine_main: a fresh run
// state, real sockets, and a loop like the engine's whose ticks come from
// the steady clock instead of the interval timer, so that nothing is
// signalled and every record can be inspected afterwards.
#pragma once
#include "engine/server.h"
#include "support/recvbuf.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace exchange_drive {

// engine_reset plus the settings a run keeps (samples, time-out, family),
// and no endpoint: the sockets of an earlier test are closed.
void fresh_run();
// Records for the addresses, and the endpoint, without binding port 123.
void start(const std::vector<std::string> &addresses);
// What body prints on standard output (the engine's debug lines).
std::string printed(const std::function<void()> &body);
// Closes the endpoint's sockets.
void close_endpoint();
// The records in list order.
std::vector<quodlet::server_rec *> records();
// Hands every queued buffer to receive, as the engine's loop does.
void receive_queued();
// The engine's loop until every record is complete; false after seconds.
bool run_exchange(double seconds = 30);
// Waits up to seconds for datagrams and receives them; stops early once
// completed_count reaches until_completed.
void receive_for(double seconds, int until_completed = -1);

// In a child only: a private mount namespace in which /etc/hosts holds
// hosts_text and names are looked up in that file alone (no DNS at all).
bool use_hosts_file(const std::string &hosts_text);

// MD5 of key then data: the digest of an authenticated packet.
std::vector<uint8_t> md5_of(const std::string &key, const uint8_t *data, size_t length);

// The number of lines of text that are exactly line.
int count_lines(const std::string &text, const std::string &line);

} // namespace exchange_drive
