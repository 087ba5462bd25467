// A reply flood in the lab: datagrams shaped like server replies, sent as
// fast as the loopback takes them at the engine's socket on the NTP port,
// from addresses and ports that are none of the run's servers. It waits
// until that socket is bound, so that the whole flood lands during a run.
#pragma once
#include <atomic>
#include <cstddef>
#include <thread>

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
    std::thread thread_;
};

// Whether a UDP socket is bound to the wildcard address on port 123 in this
// network namespace (read from /proc/net/udp).
bool ntp_port_bound();

} // namespace lab
