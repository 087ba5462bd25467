// A reply flood in the lab: datagrams shaped like server replies, sent as
// fast as the loopback takes them at the engine's socket on the NTP port,
// from addresses and ports that are none of the run's servers. It waits
// until that socket is bound, so that the whole flood lands during a run.
#pragma once
#include "tests/lab/fork_gate.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace lab {

struct FloodResult {
    size_t sent = 0;               // datagrams the kernel took
    bool bound_throughout = false; // the engine's socket was still bound after the last one
    bool started = false;          // the socket appeared before the wait ran out
    double seconds = 0;            // from the first datagram to the last
};

class FloodSender {
public:
    // Starts a thread that waits up to wait_seconds for a wildcard socket
    // on UDP port 123, then sends count datagrams at 127.0.0.1:123.
    explicit FloodSender(size_t count, double wait_seconds = 20);
    ~FloodSender();
    FloodSender(const FloodSender &) = delete;
    FloodSender &operator=(const FloodSender &) = delete;

    FloodResult finish(); // waits for the thread

private:
    void run(size_t count, double wait_seconds);

    FloodResult result_;
    std::atomic<bool> stop_{false};
    LabThread thread_;
};

// What a forger who knows only the server's address and the client's port
// (or, for the NTS shape, also sees the request) can send.
enum class Forged {
    random_bytes, // 1 to 400 random bytes
    plain_reply,  // a well-formed server reply (version 4, stratum 1) to no request of ours, 60 s off
    nts_reply,    // a server reply to the request itself, its NTS identifier echoed, and an
                  // authenticator of random bytes where the sealed cookie would be
};
const char *forged_name(Forged kind);

// The forged datagram number `number` of its kind; request is the client's
// request it pretends to answer (read only for the NTS shape). The same
// number and request give the same datagram.
std::vector<uint8_t> forged_datagram(Forged kind, uint32_t number, const std::vector<uint8_t> &request);

// Whether a UDP socket is bound to the wildcard address on port 123 in this
// network namespace (read from /proc/net/udp).
bool ntp_port_bound();

// The process that holds that socket (the engine under test), found by the
// socket's inode; -1 if none.
pid_t ntp_port_owner();

// Datagrams the kernel of this namespace dropped for want of room in a
// socket's receive buffer (the Udp RcvbufErrors counter), or -1.
long receive_buffer_errors();

} // namespace lab
