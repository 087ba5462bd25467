// A name server of the lab on UDP port 53: it answers the A and AAAA
// questions for the names it is given, each after its own delay, with one
// IPv4 address (and no IPv6 one), and never answers any other question: a
// resolver asking it for an unknown name waits its whole time out, as it does
// with a name server that has gone silent. use_name_server points the
// resolver of a child at it.
#pragma once
#include "tests/lab/fork_gate.h"
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace lab {

struct NameAnswer {
    std::string address; // IPv4 text
    double delay = 0;    // seconds before the answer goes out
};

class NameServer {
public:
    using Clock = std::chrono::steady_clock;

    explicit NameServer(std::map<std::string, NameAnswer> names = {},
                        const std::string &address = "127.0.0.53");
    ~NameServer();
    NameServer(const NameServer &) = delete;
    NameServer &operator=(const NameServer &) = delete;

    bool ready() const { return ready_; }
    const std::string &address() const { return address_; }
    // The names asked for so far, one per question, in arrival order.
    std::vector<std::string> questions() const;

private:
    struct Due {
        Clock::time_point when;
        std::vector<unsigned char> reply;
        struct sockaddr_storage to;
        socklen_t to_length;
    };
    void serve();
    void take_question(std::vector<Due> *due);

    std::map<std::string, NameAnswer> names_;
    std::string address_;
    int fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    bool ready_ = false;
    std::vector<std::string> questions_;
    mutable std::mutex lock_;
    LabThread server_;
};

// In a child (it makes a mount namespace of its own): the resolver reads a
// resolv.conf that names only server (with the C library's default time out
// of 5 s and two tries, 10 s for a name that is never answered), a hosts
// file with localhost alone and "hosts: files dns". False when the files
// cannot be put in place.
bool use_name_server(const std::string &server);

} // namespace lab
