// A TCP relay of the lab: each connection to its own address and port is
// passed on, byte for byte both ways, to a server's, and counted. A test
// sees from the count whether a run made a key exchange at all.
#pragma once
#include "tests/lab/fork_gate.h"
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace lab {

class TcpRelay {
public:
    // server_port: the server's, when it is not port.
    TcpRelay(const std::string &address, const std::string &server, int port, int server_port = 0);
    ~TcpRelay(); // stops relaying and closes every connection
    TcpRelay(const TcpRelay &) = delete;
    TcpRelay &operator=(const TcpRelay &) = delete;

    bool ready() const { return ready_; }
    int connections() const { return connections_.load(); }

private:
    void serve();

    std::string server_;
    int port_; // the server's
    int listening_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::vector<std::pair<int, int>> pairs_; // client, server
    std::atomic<int> connections_{0};
    bool ready_ = false;
    LabThread relay_;
};

} // namespace lab
