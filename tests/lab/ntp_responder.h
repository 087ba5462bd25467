// The lab's own small NTP server, for the replies no real server sends. It
// answers each client request by a script indexed by the request's number
// (0 for the first); requests past the script's end get normal replies. A
// normal reply is built from the request: org = the request's xmt, rec its
// arrival and xmt the sending time on the responder's clock (the real clock
// plus the shift). It serves from a thread of the test process, so engine
// runs in forked children talk to it as to any server.
#pragma once
#include "tests/lab/fork_gate.h"
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace lab {

enum class Reply {
    normal,
    wrong_mode,     // mode Step::mode
    version5,       // version field 5
    stratum0,       // mode 4, stratum 0
    high_stratum,   // stratum Step::stratum
    wrong_origin,   // org one fraction unit off the request's xmt
    late,           // a normal reply, sent Step::delay seconds later
    duplicate,      // a normal reply, sent twice
    other_port,     // a normal reply from another port of the same address
    short_length,   // the first Step::length bytes of a normal reply
    extra_bytes,    // a normal reply padded to Step::length bytes
    rec_zero,       // rec is zero
    xmt_before_rec, // xmt one second before rec
    odd_precision,  // precision Step::precision
    authenticator,  // Step::authenticator after the header, instead of any signature
    silence,        // no reply at all
    // With ResponderOptions::nts:
    nts_nak,           // a NTSN kiss carrying the request's identifier, no authenticator
    nts_altered,       // the sealed reply with byte Step::at flipped, then the genuine one
    nts_other_request, // a sealed reply under another identifier, then the genuine one
    nts_replay,        // the previous reply again, then the genuine one
    nts_unsealed,      // the identifier echoed but no authenticator, then the genuine one
};

struct Step {
    Reply reply = Reply::normal;
    int mode = 1;                            // wrong_mode: the mode sent
    int stratum = 16;                        // high_stratum: the stratum sent
    int precision = -20;                     // odd_precision: the exponent sent
    int length = 47;                         // short_length: bytes sent; extra_bytes: bytes sent in all
    double delay = 1.5;                      // late: seconds before the reply goes out
    std::vector<uint8_t> authenticator = {}; // authenticator: the bytes after the header
    size_t at = 1;                           // nts_altered: the byte flipped
};

struct ResponderOptions {
    std::string address = "127.0.0.2"; // 127.0.0.2 and above, or an IPv6 loopback address
    int stratum = 2;
    int precision = -20;
    uint32_t root_delay = 0x00000200;      // 16.16 seconds: about 8 ms
    uint32_t root_dispersion = 0x00000100; // about 4 ms
    double shift = 0;                      // seconds added to the real clock for rec and xmt
    uint32_t key_id = 0;                   // with key_text: replies carry key_id and MD5(key_text, header)
    std::string key_text = {};
    // With nts, requests are read as NTS requests: their authenticator is
    // checked with c2s, and replies echo the identifier and bring, sealed
    // with s2c, a new cookie of cookie_length bytes for every cookie and
    // placeholder the request carried.
    bool nts = false;
    std::vector<uint8_t> c2s = {}, s2c = {};
    size_t cookie_length = 100;
};

// What the responder read from an NTS request.
struct NtsRequest {
    bool authentic = false; // the authenticator verified with c2s
    std::vector<uint8_t> unique_identifier;
    std::vector<uint8_t> cookie; // the one cookie it carried (empty: none or more than one)
    int placeholders = 0;
};

struct Request {
    std::vector<uint8_t> bytes;
    struct sockaddr_storage source;
    double arrival; // seconds since 1970 on the real clock
    NtsRequest nts; // with ResponderOptions::nts
};

class NtpResponder {
public:
    explicit NtpResponder(std::vector<Step> script = {}, const ResponderOptions &options = {});
    ~NtpResponder(); // stops serving and closes its sockets
    NtpResponder(const NtpResponder &) = delete;
    NtpResponder &operator=(const NtpResponder &) = delete;

    bool ready() const { return socket_ >= 0; } // false: the address could not be bound
    const std::string &address() const { return options_.address; }
    std::vector<Request> requests() const;
    size_t request_count() const;
    // True once count requests have arrived; false after seconds without them.
    bool wait_for_requests(size_t count, double seconds = 60) const;

private:
    struct Pending {
        std::vector<uint8_t> bytes;
        struct sockaddr_storage to;
        double due; // real-clock seconds
    };
    void serve();
    void answer(const std::vector<uint8_t> &request, const struct sockaddr_storage &from, double arrival);
    std::vector<uint8_t> build_reply(const Step &step, const std::vector<uint8_t> &request,
                                     double arrival) const;
    void finish_reply(const Step &step, std::vector<uint8_t> *reply) const;
    std::vector<std::vector<uint8_t>> nts_replies(const Step &step, const NtsRequest &request,
                                                  std::vector<uint8_t> reply);
    void send_due_replies();
    int poll_timeout_ms() const;

    std::vector<Step> script_;
    ResponderOptions options_;
    int socket_ = -1;
    int other_socket_ = -1; // replies from another port
    int stop_pipe_[2] = {-1, -1};
    std::vector<Pending> pending_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<uint8_t> last_nts_reply_;
    uint32_t cookies_made_ = 0;
    LabThread thread_;
};

} // namespace lab
