/*
 * Runs a private chronyd as a time server for tests, with its files in a temporary folder and, on
 * request, a clock shifted by libfaketime. The constructor writes the configuration, prepares the
 * arguments and environment, and forks; the child then execs the daemon. Starting does not mean
 * serving, so a test calls wait_ready, which probes over NTP until the daemon answers, exits or
 * runs out of time. The pid is shared state: wait_ready clears it when it has reaped the daemon,
 * and the destructor kills what is still running before it removes the folder.
 */
#include "tests/lab/chrony_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace lab {

// chronyd is unpacked from its package into the project's cache by the setup,
// never installed as this machine's time service; ZORVEL_CHRONYD overrides it.
std::string chronyd_path() {
    // An empty variable counts as unset, so the cached copy is used then too.
    const char *chosen = getenv("ZORVEL_CHRONYD");
    return chosen && *chosen ? chosen : ZORVEL_SOURCE_DIR "/.cache/chrony/usr/sbin/chronyd";
}

namespace {

constexpr uint16_t ntp_port = 123;
constexpr int retry_ms = 100;               // between readiness probes
constexpr uint32_t probe_cookie = 0x5a0e1c; // transmit fraction we look for in the reply's origin

// libfaketime lives in a multiarch folder whose name depends on the machine.
std::string faketime_library() {
    // The structure starts zeroed and is freed on each path, whether or not glob found a match. An
    // empty result means that the library is absent.
    glob_t found{};
    std::string path;
    if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    else if (access("/usr/lib/faketime/libfaketime.so.1", R_OK) == 0)
        path = "/usr/lib/faketime/libfaketime.so.1";
    globfree(&found);
    return path;
}

void write_text(const std::string &path, const std::string &text) {
    // The stream closes when the function returns, so the text is in the file before the
    // constructor forks.
    std::ofstream file(path);
    file << text;
}

std::string read_text(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every path chronyd would use is pointed into our own folder (or switched
// off), so that several peers and several test binaries never share a file.
std::string config_text(const ChronyOptions &options, const std::string &dir) {
    std::string text;
    // With a stratum of 0 or less the line is left out, and chronyd does not offer its own clock
    // as a reference.
    if (options.stratum > 0)
        text += "local stratum " + std::to_string(options.stratum) + "\n";
    // Port 0 and the path "/" switch off chronyd's command sockets, over UDP and in the file
    // system, so peers cannot collide on them.
    text += "allow all\nport 123\ncmdport 0\nbindcmdaddress /\n";
    text += "bindaddress " + options.address + "\n";
    text += "pidfile " + dir + "/chronyd.pid\n";
    if (!options.key_line.empty())
        text += "keyfile " + dir + "/keys\n";
    // One process serves the key exchange, so that killing chronyd leaves no
    // helper behind; the server keys are kept in our folder.
    if (!options.nts_cert.empty())
        text += "ntsservercert " + options.nts_cert + "\nntsserverkey " + options.nts_key + "\nntsport " +
                std::to_string(options.nts_port) + "\nntsdumpdir " + dir + "\nntsprocesses 0\n";
    if (!options.nts_ntp_server.empty())
        text += "ntsntpserver " + options.nts_ntp_server + "\n";
    return text;
}

// "+3.25" with an explicit sign, as libfaketime's relative offsets want it.
std::string shift_text(double shift) {
    char text[32];
    // The plus flag writes the sign for positive numbers too: 3.25 becomes "+3.250000" and -0.5
    // becomes "-0.500000".
    snprintf(text, sizeof text, "%+.6f", shift);
    return text;
}

// Everything the child needs is made before fork, so that the child only
// makes system calls (the test binary may have threads running).
struct Launch {
    std::string program, conf, log;
    std::vector<std::string> env;
    // The pointers lead into the strings of env, so a Launch must not be copied, nor env changed,
    // once they are set.
    std::vector<char *> envp;
};

void prepare_launch(const ChronyOptions &options, const std::string &dir, Launch *launch) {
    launch->program = chronyd_path();
    launch->conf = dir + "/chronyd.conf";
    launch->log = dir + "/log";
    bool shifted = options.shift != 0;
    // With a shift, inherited preload and faketime settings are dropped so that the ones added
    // below are the only ones. The prefix "FAKETIME" has no equals sign and so also covers names
    // such as FAKETIME_DONT_FAKE_MONOTONIC. Without a shift the environment passes through
    // unchanged.
    for (char **e = environ; *e != nullptr; ++e)
        if (!shifted || (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "FAKETIME", 8) != 0))
            launch->env.emplace_back(*e);
    if (shifted) {
        launch->env.push_back("LD_PRELOAD=" + faketime_library());
        launch->env.push_back("FAKETIME=" + shift_text(options.shift));
        // Only the time of day is shifted; the monotonic clock, which measures intervals, stays
        // real.
        launch->env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    }
    // Pointers are taken once env is complete, because a growing vector moves its strings.
    for (auto &e : launch->env)
        launch->envp.push_back(e.data());
    launch->envp.push_back(nullptr);
}

[[noreturn]] void exec_chronyd(const Launch &launch, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died between the
    // fork and that call, the child already has another parent and must leave by itself.
    if (getppid() != parent)
        _exit(127);
    int log = open(launch.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int nothing = open("/dev/null", O_RDONLY);
    if (log >= 0 && nothing >= 0) {
        dup2(nothing, 0);
        dup2(log, 1);
        dup2(log, 2);
    }
    // -x keeps chronyd from adjusting the system clock, and -d keeps it in the foreground, so the
    // forked pid remains the daemon's own and its messages reach the log.
    const char *argv[] = {"chronyd", "-x", "-d", "-u", "root", "-f", launch.conf.c_str(), nullptr};
    execve(launch.program.c_str(), const_cast<char **>(argv), launch.envp.data());
    _exit(127);
}

bool parse_address(const std::string &text, struct sockaddr_storage *address, socklen_t *length) {
    memset(address, 0, sizeof *address);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(address);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(ntp_port);
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(ntp_port);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

// A bare mode 3 request; the transmit fraction carries our cookie so that
// only chronyd's answer to it counts.
void send_probe(int fd, const struct sockaddr_storage &to, socklen_t length) {
    // 0x1b is 00 011 011 in binary: no leap warning, version 3, mode 3 (client). The remaining
    // bytes are zero.
    unsigned char request[48] = {0x1b};
    uint32_t cookie = htonl(probe_cookie);
    // The transmit timestamp fills bytes 40 to 47, seconds first, so its fraction starts at byte
    // 44.
    memcpy(request + 44, &cookie, sizeof cookie);
    sendto(fd, request, sizeof request, 0, reinterpret_cast<const struct sockaddr *>(&to), length);
}

bool is_answer(const unsigned char *reply, ssize_t length) {
    uint32_t origin_fraction = 0;
    // The length is signed, so the -1 of a failed recv is refused here before any byte is looked
    // at. Mode 4 marks a server's reply.
    if (length < 48 || (reply[0] & 0x7) != 4)
        return false;
    // A server returns the request's transmit timestamp as the origin timestamp in bytes 24 to 31,
    // which puts the cookie at byte 28.
    memcpy(&origin_fraction, reply + 28, sizeof origin_fraction);
    return ntohl(origin_fraction) == probe_cookie;
}

// The key-exchange port takes a TCP connection.
bool accepts_connection(const struct sockaddr_storage &to, socklen_t length, int port) {
    // The port is changed in a copy, since the caller's address must keep the NTP port.
    struct sockaddr_storage address = to;
    if (address.ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(&address)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected = connect(fd, reinterpret_cast<const struct sockaddr *>(&address), length) == 0;
    close(fd);
    return connected;
}

bool has_exited(pid_t pid) {
    int status = 0;
    // A true result also reaps the process. Its pid must not be waited for or signalled after
    // that.
    return waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

ChronyPeer::ChronyPeer(const ChronyOptions &options) : options_(options) {
    char folder[] = "/tmp/zorvel-chrony-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        perror("test lab: mkdtemp");
        return;
    }
    dir_ = folder;
    // The configuration and keys must be on disk before the fork, as chronyd may read them at
    // once.
    write_text(dir_ + "/chronyd.conf", config_text(options_, dir_));
    if (!options_.key_line.empty())
        write_text(dir_ + "/keys", options_.key_line + "\n");
    Launch launch;
    prepare_launch(options_, dir_, &launch);
    pid_t parent = getpid();
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0)
        exec_chronyd(launch, parent);
}

ChronyPeer::~ChronyPeer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (dir_.empty())
        return;
    // rmdir removes only an empty folder, so a new file that chronyd or this class leaves there
    // must be added to this list.
    for (const char *name : {"/chronyd.conf", "/keys", "/log", "/chronyd.pid", "/ntskeys"})
        unlink((dir_ + name).c_str());
    rmdir(dir_.c_str());
}

bool ChronyPeer::wait_ready(double seconds) {
    struct sockaddr_storage to {};
    socklen_t length = 0;
    if (pid_ <= 0 || !parse_address(options_.address, &to, &length))
        return false;
    int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool ready = false;
    bool exited = false;
    // The exit check comes last, so it runs only when another probe is due, and its true result
    // ends the loop before the reaped pid is asked about again.
    while (!ready && std::chrono::steady_clock::now() < deadline && !(exited = has_exited(pid_))) {
        // Each pass sends a new probe, because one sent before chronyd has opened its port is
        // lost.
        send_probe(fd, to, length);
        struct pollfd wait_for {
            fd, POLLIN, 0
        };
        if (poll(&wait_for, 1, retry_ms) <= 0)
            continue;
        unsigned char reply[128];
        ready = is_answer(reply, recv(fd, reply, sizeof reply, 0));
    }
    // An NTP answer does not prove that the key-exchange port is open, so with a certificate
    // configured that port is tried too, under the same deadline.
    while (ready && !options_.nts_cert.empty() && !accepts_connection(to, length, options_.nts_port)) {
        if (std::chrono::steady_clock::now() >= deadline || (exited = has_exited(pid_)))
            ready = false;
        else
            poll(nullptr, 0, retry_ms);
    }
    close(fd);
    if (exited)
        pid_ = -1; // reaped already: nothing left for the destructor to kill
    // The log is printed here because the destructor deletes it with the folder.
    if (!ready)
        fprintf(stderr, "test lab: chronyd on %s did not answer; its log:\n%s\n", options_.address.c_str(),
                read_text(dir_ + "/log").c_str());
    return ready;
}

bool chronyd_available() {
    return access(chronyd_path().c_str(), X_OK) == 0;
}

bool faketime_available() {
    return !faketime_library().empty();
}

} // namespace lab
