/*
 * Starts gnutls-serv as a child process with fork and execv, and learns that it is up by
 * connecting to its port. The options become command-line arguments before the fork. pid_ ties the
 * methods together: it is -1 if fork failed, and then wait_ready() returns false at once and the
 * destructor has nothing to kill.
 */
#include "tests/lab/tls_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lab {
namespace {

constexpr char gnutls_serv_path[] = "/usr/bin/gnutls-serv";
constexpr int retry_ms = 50;

bool accepts_connection(int port) {
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

} // namespace

bool gnutls_serv_available() {
    return access(gnutls_serv_path, X_OK) == 0;
}

TlsPeer::TlsPeer(const TlsPeerOptions &options) : options_(options) {
    // Made before fork, so that the child only makes system calls.
    std::vector<std::string> args = {"gnutls-serv",
                                     "--quiet",
                                     "--disable-client-cert",
                                     "--port=" + std::to_string(options.port),
                                     "--x509certfile=" + options.cert,
                                     "--x509keyfile=" + options.key};
    if (!options.priority.empty())
        args.push_back("--priority=" + options.priority);
    for (const std::string &protocol : options.alpn)
        args.push_back("--alpn=" + protocol);
    if (options.alpn_fatal)
        args.emplace_back("--alpn-fatal");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // execv finds the end of the list by this null; the pointers lead into args, which must not
    // change from here on.
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl; if it died before, the
        // child already has another parent and leaves here.
        if (getppid() != parent)
            _exit(127);
        int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(nothing, 1);
        dup2(nothing, 2);
        execv(gnutls_serv_path, argv.data());
        // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from
        // the test process.
        _exit(127);
    }
}

TlsPeer::~TlsPeer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool TlsPeer::wait_ready(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        if (accepts_connection(options_.port))
            return true;
        // No descriptors, so this is only a sleep of 50 ms between attempts: at most about 1200 of
        // them in the default 60 seconds.
        poll(nullptr, 0, retry_ms);
    }
    return false;
}

} // namespace lab
