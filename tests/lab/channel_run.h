// A program started as the window starts the synchronisation program: its
// standard input one end of a socket pair that the test holds (reports come
// in there, and closing it asks the program to stop), its standard output
// and error collected.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace lab {

class ChannelRun {
public:
    // extra_env: "NAME=VALUE" entries added to the test's environment.
    // host: path is a program of the host (a stand-in script), started as it
    // is even where this build's programs go through an emulator.
    ChannelRun(const std::string &path, const std::vector<std::string> &args,
               const std::vector<std::string> &extra_env = {}, bool host = false);
    ~ChannelRun(); // kills a program still running
    ChannelRun(const ChannelRun &) = delete;
    ChannelRun &operator=(const ChannelRun &) = delete;

    pid_t pid() const { return pid_; }
    // Reads reports until count bytes have come or seconds have passed.
    std::string reports(size_t count, double seconds);
    // Closes our end (the program is asked to stop) and waits for its end.
    void hang_up();
    // Waits for its end (at most seconds); its exit status, -1 when it did
    // not end by itself; the streams are read.
    int wait(double seconds = 60);

    std::string out;
    std::string err;

private:
    pid_t pid_ = -1;
    int channel_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
};

// The line "NAME:\tVALUE" of /proc/PID/status, its value; "" when absent.
std::string process_status(pid_t pid, const std::string &name);

} // namespace lab
