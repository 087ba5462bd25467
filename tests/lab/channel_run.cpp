#include "tests/lab/channel_run.h"
#include "tests/lab/launcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lab {

ChannelRun::ChannelRun(const std::string &path, const std::vector<std::string> &args,
                       const std::vector<std::string> &extra_env, bool host) {
    int channel[2], out[2], err[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
        pipe2(err, O_CLOEXEC) != 0)
        return;
    // Everything the child needs is made before the fork: a child of a
    // threaded test process only duplicates descriptors and execs. A build
    // for another processor starts the program through its emulator.
    std::vector<std::string> program_args{path};
    program_args.insert(program_args.end(), args.begin(), args.end());
    std::vector<std::string> command = host ? program_args : launch_command(path, program_args);
    std::vector<char *> argv;
    for (auto &word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_words(extra_env);
    for (char **entry = environ; *entry != nullptr; ++entry)
        environment_words.emplace_back(*entry);
    std::vector<char *> envp;
    for (auto &word : environment_words)
        envp.push_back(word.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(channel[1], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(channel[1]);
    close(out[1]);
    close(err[1]);
    channel_ = channel[0];
    out_fd_ = out[0];
    err_fd_ = err[0];
}

ChannelRun::~ChannelRun() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {channel_, out_fd_, err_fd_})
        if (fd >= 0)
            close(fd);
}

std::string ChannelRun::reports(size_t count, double seconds) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Bytes are taken singly, so a report beyond count stays in the socket for the next call.
    while (got.size() < count && channel_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd fd = {channel_, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char byte;
        if (read(channel_, &byte, 1) != 1)
            break;
        got += byte;
    }
    return got;
}

void ChannelRun::hang_up() {
    if (channel_ >= 0)
        close(channel_);
    channel_ = -1;
}

int ChannelRun::wait(double seconds) {
    if (pid_ <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int wstatus = 0;
    pid_t got;
    while ((got = waitpid(pid_, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // On a timeout pid_ is kept, and the destructor kills the program.
    if (got != pid_)
        return -1;
    // The pid is reaped and may be reused, so the destructor must no longer signal it.
    pid_ = -1;
    for (auto [fd, sink] : {std::pair{&out_fd_, &out}, std::pair{&err_fd_, &err}}) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(*fd, buffer, sizeof buffer)) > 0)
            sink->append(buffer, static_cast<size_t>(n));
        close(*fd);
        *fd = -1;
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

std::string process_status(pid_t pid, const std::string &name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) {
            // For "State:\tS (sleeping)" and the name "State", the search starts at index 6, skips
            // the tab and returns "S (sleeping)".
            const size_t value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    return "";
}

} // namespace lab
