// TCP listeners of the lab that take connections and never say a word: key
// exchange servers that have gone silent. Each connection's arrival time is
// kept, so that a test can tell connections made side by side from
// connections made one after another.
#pragma once
#include "tests/lab/fork_gate.h"
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace lab {

class SilentListener {
public:
    using Clock = std::chrono::steady_clock;

    SilentListener(const std::vector<std::string> &addresses, int port);
    ~SilentListener(); // stops listening and closes every connection
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    bool ready() const { return ready_; }
    // The arrival of each connection taken so far, in arrival order, with the
    // index of the address it came to.
    std::vector<std::pair<size_t, Clock::time_point>> arrivals() const;

private:
    void serve();

    std::vector<int> listening_;
    std::vector<int> taken_;
    std::vector<std::pair<size_t, Clock::time_point>> arrivals_;
    mutable std::mutex lock_;
    int stop_pipe_[2] = {-1, -1};
    bool ready_ = false;
    LabThread server_;
};

} // namespace lab
