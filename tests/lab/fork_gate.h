// Forking a test process whose lab threads (responders, relays, listeners)
// are running. A child forked while another thread holds a lock (the
// sanitizer's allocator, its thread registry, stdio) keeps that lock locked
// for ever, and hangs at its first malloc or printf. So every lab thread is
// counted as busy while it may take such a lock: from before it is created
// until it first waits in poll or sleep, and from its end until it is
// joined. Every fork of the process (the lab's, the window's, any other)
// waits until no lab thread is busy, and holds them back until it is done.
#pragma once
#include <thread>
#include <utility>

namespace lab {

// The calling lab thread is busy from here / no longer busy from here.
void fork_gate_busy();
void fork_gate_idle();

// A blocking wait of a busy lab thread: idle while it lasts.
struct IdleWait {
    IdleWait() { fork_gate_idle(); }
    ~IdleWait() { fork_gate_busy(); }
    IdleWait(const IdleWait &) = delete;
    IdleWait &operator=(const IdleWait &) = delete;
};

// A lab thread, busy from before it is created (its start takes the
// sanitizer's locks) until it first waits, and again from its end until it
// is joined (so is its teardown).
class LabThread {
public:
    LabThread() = default;
    template <class Body> explicit LabThread(Body body) {
        fork_gate_busy();
        thread_ = std::thread(std::move(body));
    }
    ~LabThread() { join(); }
    LabThread(LabThread &&other) noexcept : thread_(std::move(other.thread_)) {}
    LabThread &operator=(LabThread &&other) noexcept {
        join();
        thread_ = std::move(other.thread_);
        return *this;
    }
    bool joinable() const { return thread_.joinable(); }
    void join() {
        if (!thread_.joinable())
            return;
        thread_.join();
        fork_gate_idle();
    }

private:
    std::thread thread_;
};

} // namespace lab
