// The lab's own Roughtime server, signing with Nettle's Ed25519 as a real
// one does: a long-term key from a seed, a delegation to an online key, and
// replies to every request of a batch under one Merkle root. It can lie
// (a shifted midpoint) or misbehave in one named way, for the replies no
// honest server sends. It serves from a thread of the test process.
#pragma once
#include "tests/lab/fork_gate.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace lab {

enum class RoughtimeFault {
    none,
    longer_reply,       // padded past its request's length
    type_zero,          // TYPE 0, as a request has
    index_bits,         // INDX with a bit set above its path
    wrong_version,      // VER (and VERS) 0x80000005, never offered
    signature_other,    // SIG over other bytes than SREP
    outside_delegation, // MIDP after the delegation's MAXT
    silence,            // no reply
};

struct RoughtimeServerOptions {
    std::string address = "127.0.0.20";
    uint16_t port = 2002;
    uint8_t seed = 1;         // the long-term private key is 32 bytes of this value
    double shift = 0;         // seconds added to the real clock for MIDP
    uint32_t radius = 3;      // seconds
    size_t batch = 1;         // requests signed together under one root
    double batch_wait = 0.05; // seconds a batch waits for more requests
    RoughtimeFault fault = RoughtimeFault::none;
};

// One reply for each request, all under one Merkle root (for tests of the
// reader that need no socket).
std::vector<std::vector<uint8_t>> roughtime_replies(const std::vector<std::vector<uint8_t>> &requests,
                                                    const RoughtimeServerOptions &options, double now,
                                                    size_t extra_path_steps = 0);
// The long-term public key of a seed.
std::vector<uint8_t> roughtime_public_key(uint8_t seed);

class RoughtimeServer {
public:
    explicit RoughtimeServer(const RoughtimeServerOptions &options = {});
    ~RoughtimeServer();
    RoughtimeServer(const RoughtimeServer &) = delete;
    RoughtimeServer &operator=(const RoughtimeServer &) = delete;

    bool ready() const { return socket_ >= 0; }
    std::vector<uint8_t> public_key() const { return roughtime_public_key(options_.seed); }
    size_t request_count() const;
    // A list entry for it in the ecosystem's JSON form.
    std::string list_entry(const std::string &name) const;

private:
    void serve();
    RoughtimeServerOptions options_;
    int socket_ = -1;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    size_t requests_ = 0;
    LabThread thread_;
};

} // namespace lab
