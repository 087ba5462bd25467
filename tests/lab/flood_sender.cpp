#include "tests/lab/flood_sender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lab {
namespace {

constexpr uint16_t ntp_port = 123;
constexpr size_t reply_length = 48;              // bytes: a bare reply header
constexpr uint32_t ntp_era_offset = 2208988800u; // s from 1900 to 1970
constexpr uint32_t flood_shift = 1000; // s: a flood reply that got through would move the offset this much

// One socket bound to address:port, or -1.
int bound_socket(const char *address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int on = 1; // the engine's wildcard socket holds the NTP port, and shares it
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    inet_pton(AF_INET, address, &local.sin_addr);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void put_u32(uint8_t *out, uint32_t value) {
    uint32_t wire = htonl(value);
    memcpy(out, &wire, sizeof wire);
}

// A well-formed server reply (version 4, mode 4, stratum 1) whose times are
// far off, varied by the datagram's number so that no two are alike.
void build_reply(uint8_t *out, uint32_t number) {
    memset(out, 0, reply_length);
    out[0] = 0x24;
    out[1] = 1;
    uint32_t now = static_cast<uint32_t>(time(nullptr)) + ntp_era_offset + flood_shift;
    put_u32(out + 24, now); // org: no request of ours had it
    put_u32(out + 28, number);
    put_u32(out + 32, now);
    put_u32(out + 40, now);
    put_u32(out + 44, number);
}

} // namespace

// Read without allocating: the sender asks while the test forks the engine's
// child, and a child forked while another thread is inside the allocator
// can hang on its lock under the address sanitizer.
bool ntp_port_bound() {
    int fd = open("/proc/net/udp", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char table[1 << 16];
    size_t used = 0;
    ssize_t got;
    while (used < sizeof table - 1 && (got = read(fd, table + used, sizeof table - 1 - used)) > 0)
        used += static_cast<size_t>(got);
    close(fd);
    table[used] = '\0';
    return strstr(table, " 00000000:007B ") != nullptr;
}

FloodSender::FloodSender(size_t count, double wait_seconds)
    : thread_([this, count, wait_seconds] { run(count, wait_seconds); }) {}

FloodSender::~FloodSender() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

FloodResult FloodSender::finish() {
    if (thread_.joinable())
        thread_.join();
    return result_;
}

void FloodSender::run(size_t count, double wait_seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_seconds);
    while (!ntp_port_bound()) {
        if (stop_ || std::chrono::steady_clock::now() > deadline)
            return;
        usleep(1000);
    }
    result_.started = true;
    // From the NTP port of an address that is no server, and from another
    // port of the server's own address: the engine must drop both.
    int sources[2] = {bound_socket("127.0.0.9", ntp_port), bound_socket("127.0.0.2", 40123)};
    struct sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(ntp_port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t reply[reply_length];
    auto first = std::chrono::steady_clock::now();
    for (size_t i = 0; i < count && !stop_ && sources[0] >= 0 && sources[1] >= 0;) {
        build_reply(reply, static_cast<uint32_t>(i));
        ssize_t n = sendto(sources[i % 2], reply, sizeof reply, 0,
                           reinterpret_cast<struct sockaddr *>(&target), sizeof target);
        if (n == static_cast<ssize_t>(sizeof reply)) {
            ++result_.sent;
            ++i;
        } else if (errno != EAGAIN && errno != ENOBUFS && errno != ECONNREFUSED) {
            break;
        }
    }
    result_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    result_.bound_throughout = result_.sent == count && ntp_port_bound();
    for (int fd : sources)
        if (fd >= 0)
            close(fd);
}

} // namespace lab
