// Running code in a child process with its standard streams captured:
// engine runs (which may end the process), fatal paths, clock-call records.
#pragma once
#include "tests/lab/fake_clock.h"
#include <functional>
#include <string>
#include <vector>

namespace lab {

struct ChildResult {
    bool exited = false;                  // ended by exit (else by a signal)
    int status = -1;                      // exit status, or the signal number
    std::string out;                      // standard output
    std::string err;                      // standard error
    std::vector<std::string> clock_calls; // the fake clock's lines, in order
};

struct ChildOptions {
    bool fake_clock = true; // false: the real system calls (EPERM in the lab)
    FakeClockOptions clock;
    double hang_limit = 60; // seconds before the child is killed as hung
    std::string stdin_text; // fed to the child's standard input
};

// Runs body in a forked child; its result is the exit status.
ChildResult run_in_child(const std::function<int()> &body, const ChildOptions &options = {});
// engine_main(args) in a child; args[0] is the program name.
ChildResult run_engine(const std::vector<std::string> &args, const ChildOptions &options = {});
// Runs a program (execv) with args, capturing its streams.
ChildResult run_program(const std::string &path, const std::vector<std::string> &args,
                        const std::vector<std::string> &extra_env = {}, double hang_limit = 60);
// The same for a program of this build (quodlet, /proc/self/exe): through
// the launcher (tests/lab/launcher.h) where the build names one.
ChildResult run_built_program(const std::string &path, const std::vector<std::string> &args,
                              const std::vector<std::string> &extra_env = {}, double hang_limit = 60);

// Removes the " 7 Mar 14:03:09 name[212]: " heads of log lines (also the
// "-- --- --:--:--" head of a line logged while the clock cannot be read).
std::string strip_log_heads(const std::string &text);

// How far a reported offset may stray from the true one: a sample is off by
// at most half its delay (the whole delay spent on one way), and a busy
// machine stretches loopback delays past a millisecond. The bound is 1 ms
// plus half the largest delay a -q or -d run printed (", delay D").
double offset_tolerance(const std::string &out);

} // namespace lab
