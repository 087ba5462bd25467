// The floor of the static build: the least a static C++ program pays for the
// library calls a plain or keyed quodlet run makes. It resolves one numeric
// address, asks it once over UDP with a timer armed, signs and checks the
// request with MD5 and a constant-time compare, prints the server's transmit
// time with a dated line, and keeps its texts in std::string and its buffers
// in std::vector. quodlet's file size and peak memory are judged against it.
//
//   static_floor ADDRESS [KEYTEXT]
#include <nettle/md5.h>
#include <nettle/memops.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t ntp_header = 48;
constexpr int reply_wait_ms = 1000;
constexpr uint32_t unix_to_ntp_s = 2208988800u; // 1900 to 1970

volatile sig_atomic_t ticks = 0;
void on_alarm(int) {
    ticks = ticks + 1;
}

void log_line(const std::string &text) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char head[32];
    strftime(head, sizeof head, "%e %b %H:%M:%S", &local);
    printf("%s static_floor[%d]: %s\n", head, static_cast<int>(getpid()), text.c_str());
}

void sign(const std::string &key, const uint8_t *data, size_t length, uint8_t *digest) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, key.size(), reinterpret_cast<const uint8_t *>(key.data()));
    md5_update(&context, length, data);
    md5_digest(&context, MD5_DIGEST_SIZE, digest);
}

// One request to the server at to and its reply: 0 when it answered.
int exchange(int fd, const addrinfo *to, const std::string &key, const char *name) {
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigaction(SIGALRM, &action, nullptr);
    itimerval tick{{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &tick, nullptr);

    std::vector<uint8_t> request(ntp_header + 4 + MD5_DIGEST_SIZE, 0);
    request[0] = 0x23; // version 4, client
    timeval now{};
    gettimeofday(&now, nullptr);
    uint32_t seconds = htonl(static_cast<uint32_t>(now.tv_sec) + unix_to_ntp_s);
    uint32_t fraction = 0;
    if (getrandom(&fraction, sizeof fraction, 0) != sizeof fraction)
        fraction = static_cast<uint32_t>(now.tv_usec);
    memcpy(&request[40], &seconds, 4);
    memcpy(&request[44], &fraction, 4);
    size_t length = ntp_header;
    if (!key.empty()) {
        request[51] = 5; // key number
        sign(key, request.data(), ntp_header, &request[52]);
        uint8_t check[MD5_DIGEST_SIZE];
        sign(key, request.data(), ntp_header, check);
        if (!memeql_sec(check, &request[52], MD5_DIGEST_SIZE))
            return 1;
        length = request.size();
    }
    if (sendto(fd, request.data(), length, 0, to->ai_addr, to->ai_addrlen) < 0) {
        fprintf(stderr, "sendto: %s\n", strerror(errno));
        return 1;
    }

    std::vector<uint8_t> reply(1024);
    pollfd wait{fd, POLLIN, 0};
    // The timer's ticks interrupt the wait; the tenth ends it.
    while (poll(&wait, 1, reply_wait_ms) < 0 && errno == EINTR && ticks < 10) {
    }
    ssize_t got = recv(fd, reply.data(), reply.size(), MSG_DONTWAIT);
    if (got < static_cast<ssize_t>(ntp_header)) {
        log_line("no reply");
        return 1;
    }
    uint32_t transmit = 0;
    memcpy(&transmit, &reply[40], 4);
    char text[64];
    snprintf(text, sizeof text, "server %s, transmit %lu, %d ticks", name,
             static_cast<unsigned long>(ntohl(transmit) - unix_to_ntp_s), static_cast<int>(ticks));
    log_line(text);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s address [keytext]\n", argv[0]);
        return 2;
    }
    const std::string key = argc > 2 ? argv[2] : "";
    openlog("static_floor", LOG_PID, LOG_DAEMON);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (int error = getaddrinfo(argv[1], "123", &hints, &found); error != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], gai_strerror(error));
        return 1;
    }
    int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        return 1;
    }

    int status = exchange(fd, found, key, argv[1]);
    freeaddrinfo(found);
    close(fd);
    closelog();
    return status;
}
