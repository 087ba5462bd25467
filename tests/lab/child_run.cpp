/*
 * Forks a child with its streams on pipes, runs a function or a program in it, and gathers what it
 * wrote and how it ended. Both run_in_child and run_program make the pipes, fork, let become_child
 * rewire the child, and hand the parent's side to collect, which reads until the pipes close or
 * the time limit passes. A fourth pipe carries the fake clock's records apart from ordinary
 * output. The text helpers at the end work on output captured this way.
 */
#include "tests/lab/child_run.h"

#include "engine/engine.h"
#include "tests/lab/launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set in a child forked by the lab, which never leaves it.
volatile sig_atomic_t forked_child = 0;

} // namespace

// The leak sanitizer asks this before its check at exit. A forked child of a
// test process with threads (an NTP responder, a flood sender) must skip
// it: the check locks the whole allocator, and a lock another thread held
// at the fork stays locked in the child for ever, which hangs it. The test
// processes themselves are still checked.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the sanitizer names its hook
extern "C" int __lsan_is_turned_off() {
    return forked_child;
}

namespace lab {
namespace {

// Index 0 is the reading end and 1 the writing end. The child writes to out, err and clock, and
// reads from in.
struct Pipes {
    int out[2], err[2], clock[2], in[2];
};

void split_lines(const std::string &text, std::vector<std::string> *lines) {
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines->push_back(line);
}

// Reads the three pipes until all are closed, then reaps the child.
ChildResult collect(pid_t pid, Pipes &p, const std::string &stdin_text, double hang_limit) {
    ChildResult result;
    // The parent drops the child's ends first; a writing end left open here would keep the loop
    // below from seeing end of file.
    close(p.out[1]);
    close(p.err[1]);
    close(p.clock[1]);
    close(p.in[0]);
    if (!stdin_text.empty()) {
        ssize_t n = write(p.in[1], stdin_text.data(), stdin_text.size());
        (void)n;
    }
    // Closing the writing end gives the child end of file after the text, or at once when there is
    // none.
    close(p.in[1]);
    std::string clock_text;
    // Entry i of fds feeds entry i of sinks, so the two arrays must keep the same order.
    struct pollfd fds[3] = {{p.out[0], POLLIN, 0}, {p.err[0], POLLIN, 0}, {p.clock[0], POLLIN, 0}};
    std::string *sinks[3] = {&result.out, &result.err, &clock_text};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(hang_limit);
    int open_count = 3;
    while (open_count > 0) {
        // The time left is worked out anew on each pass, so a child that keeps printing cannot
        // extend its limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.err += "\n[test lab: child killed as hung]\n";
            break;
        }
        int n = poll(fds, 3, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            // A closed pipe also sets revents, and the read then returns 0, which is how the end
            // of a stream is noticed.
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores entries with a negative descriptor, so a finished stream can keep
                // its place in the array.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(wstatus);
    // A child killed as hung comes out as exited false and status 9, the number of SIGKILL.
    result.status = result.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    // Lines are split after the last read, since one line may arrive in two pieces.
    split_lines(clock_text, &result.clock_calls);
    return result;
}

bool make_pipes(Pipes &p) {
    return pipe(p.out) == 0 && pipe(p.err) == 0 && pipe(p.clock) == 0 && pipe(p.in) == 0;
}

// The writing end of the clock pipe stays open here: run_in_child passes it to the fake clock,
// while run_program closes it.
void become_child(Pipes &p) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(p.in[0], 0);
    dup2(p.out[1], 1);
    dup2(p.err[1], 2);
    close(p.out[0]);
    close(p.err[0]);
    close(p.clock[0]);
    close(p.in[1]);
}

} // namespace

ChildResult run_in_child(const std::function<int()> &body, const ChildOptions &options) {
    Pipes p{};
    if (!make_pipes(p))
        return {};
    // Text still buffered at the fork would be copied into the child and printed a second time
    // from there.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // This is set before body runs, because body may end the process itself and so reach the
        // leak check.
        forked_child = 1;
        become_child(p);
        if (options.fake_clock)
            install_fake_clock(options.clock, p.clock[1]);
        int status = body();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers copied from the test process, so the streams are flushed
        // by hand just before.
        _exit(status);
    }
    return collect(pid, p, options.stdin_text, options.hang_limit);
}

ChildResult run_engine(const std::vector<std::string> &args, const ChildOptions &options) {
    return run_in_child(
        [&args]() {
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            return quodlet::engine_main(static_cast<int>(args.size()), argv.data());
        },
        options);
}

ChildResult run_program(const std::string &path, const std::vector<std::string> &args,
                        const std::vector<std::string> &extra_env, double hang_limit) {
    Pipes p{};
    if (!make_pipes(p))
        return {};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        become_child(p);
        close(p.clock[1]);
        // putenv replaces an inherited entry of the same name and keeps the pointer it gets; the
        // strings last until the exec.
        for (const auto &e : extra_env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // The message goes to the captured standard error, so the test sees why the program did
        // not start.
        perror("execv");
        _exit(127);
    }
    return collect(pid, p, "", hang_limit);
}

ChildResult run_built_program(const std::string &path, const std::vector<std::string> &args,
                              const std::vector<std::string> &extra_env, double hang_limit) {
    // The first word of the launch command is the file to execute, and the whole command, that
    // word included, becomes its arguments.
    std::vector<std::string> command = launch_command(path, args);
    return run_program(command[0], command, extra_env, hang_limit);
}

std::string strip_log_heads(const std::string &text) {
    static const std::regex head(
        R"(^([ 0-9][0-9] [A-Z][a-z][a-z] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]|-- --- --:--:--) [^ \[]+\[[0-9]+\]: )",
        std::regex::multiline);
    return std::regex_replace(text, head, "");
}

double offset_tolerance(const std::string &out) {
    static const std::regex delay(R"(, delay (-?[0-9]+\.[0-9]+))");
    // Starting from 0 means that negative delays never lower the bound. Delays of 0.000250 and
    // 0.004000 give 0.001 + 0.002 = 0.003; output without a delay gives 0.001.
    double largest = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), delay), end; it != end; ++it)
        largest = std::max(largest, std::stod((*it)[1]));
    return 0.001 + largest / 2;
}

} // namespace lab
