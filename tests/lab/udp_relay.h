// A small UDP relay of the lab between a client and an NTP server: requests
// that reach it on its own address (port 123) go on to the server, and the
// server's replies come back from port 123, so that the client takes the
// relay for the server. By a script indexed by the reply's number it can
// alter a reply, replay an earlier one, have the server answer an earlier
// request again, or send a burst of forged datagrams, each before the
// genuine reply is passed on; by a script indexed by the request's number it
// can answer an NTS request with a forged NAK, before the request goes on or
// instead of it.
#pragma once
#include "tests/lab/flood_sender.h"

#include "tests/lab/fork_gate.h"
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace lab {

enum class Relay {
    pass,          // the reply as it came
    altered,       // the reply with byte RelayStep::at flipped, then the reply itself
    replayed,      // the previous reply again, then the reply
    other_request, // the previous request sent again; the server's answer to it, then the reply
    burst,         // RelayStep::count forged datagrams from the relay's address, then the reply
    nak_first,     // a NAK forged from the request (its identifier, no authenticator), then the request on
    nak_only,      // a NAK forged from the request, and the request goes no further
};

struct RelayStep {
    Relay relay = Relay::pass;
    size_t at = 1;                       // altered: the byte flipped
    size_t count = 0;                    // burst: datagrams
    Forged forged = Forged::plain_reply; // burst: their shape
};

class UdpRelay {
public:
    UdpRelay(const std::string &address, const std::string &server, std::vector<RelayStep> script = {});
    ~UdpRelay(); // stops relaying and closes its sockets
    UdpRelay(const UdpRelay &) = delete;
    UdpRelay &operator=(const UdpRelay &) = delete;

    bool ready() const { return client_socket_ >= 0; }
    size_t requests_relayed() const;
    size_t replies_relayed() const; // genuine replies passed on, extras not counted
    // How long each genuine reply stayed in the relay, from its read to just
    // before its send (behind its burst, if any), in the order of the replies.
    std::vector<double> held_seconds() const;

private:
    void serve();
    void on_request();
    void on_reply();
    void to_client(const std::vector<uint8_t> &datagram);
    void to_server(const std::vector<uint8_t> &datagram);

    std::vector<RelayStep> script_;
    struct sockaddr_storage server_ {};
    struct sockaddr_storage client_ {};
    int client_socket_ = -1; // the relay's address, port 123
    int server_socket_ = -1; // towards the server, any port
    int stop_pipe_[2] = {-1, -1};
    std::vector<std::vector<uint8_t>> requests_, replies_;
    std::vector<double> held_seconds_;
    size_t extra_replies_expected_ = 0; // answers to requests sent again, still to come
    mutable std::mutex mutex_;
    LabThread thread_;
};

} // namespace lab
