#include "tests/lab/flood_sender.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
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
void build_reply(uint8_t *out, uint32_t number, uint32_t shift = flood_shift) {
    memset(out, 0, reply_length);
    out[0] = 0x24;
    out[1] = 1;
    uint32_t now = static_cast<uint32_t>(time(nullptr)) + ntp_era_offset + shift;
    put_u32(out + 24, now); // org: no request of ours had it
    put_u32(out + 28, number);
    put_u32(out + 32, now);
    put_u32(out + 40, now);
    put_u32(out + 44, number);
}

constexpr uint32_t forged_shift = 60;          // s: a forged reply taken would move the offset this much
constexpr size_t largest_random = 400;         // bytes
constexpr size_t header_length = 48;           // bytes
constexpr uint16_t unique_identifier = 0x0104; // NTS extension field types
constexpr uint16_t authenticator = 0x0404;
constexpr size_t sealed_cookie_length = 104; // bytes: a cookie field as chronyd seals it

// A small, fast generator (splitmix64): a burst is built while the genuine
// reply waits, so each datagram must cost next to nothing.
struct Random {
    uint64_t state;
    uint32_t operator()() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 16);
    }
};

uint16_t get_u16(const uint8_t *in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

void append_u16(std::vector<uint8_t> *out, size_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

// The request's Unique Identifier field, whole, or nothing.
std::vector<uint8_t> identifier_field(const std::vector<uint8_t> &request) {
    for (size_t at = header_length; at + 4 <= request.size();) {
        size_t length = get_u16(&request[at + 2]);
        if (length < 4 || at + length > request.size())
            break;
        if (get_u16(&request[at]) == unique_identifier)
            return std::vector<uint8_t>(request.begin() + static_cast<long>(at),
                                        request.begin() + static_cast<long>(at + length));
        at += length;
    }
    return {};
}

// To an NTS request, the reply echoes what an NTS reply echoes, the
// identifier and the transmit time as its origin, as a forger on the path
// sees them; a plain request has no identifier, and the reply then answers
// blindly, as an NTS-shaped datagram from off the path would.
std::vector<uint8_t> forged_nts_reply(uint32_t number, const std::vector<uint8_t> &request, Random *random) {
    std::vector<uint8_t> reply(header_length, 0);
    build_reply(reply.data(), number, forged_shift);
    std::vector<uint8_t> identifier = identifier_field(request);
    if (!identifier.empty())
        std::copy(request.begin() + 40, request.begin() + 48, reply.begin() + 24);
    reply.insert(reply.end(), identifier.begin(), identifier.end());
    size_t nonce = 16, sealed = 16 + sealed_cookie_length;
    append_u16(&reply, authenticator);
    append_u16(&reply, 4 + 4 + nonce + sealed);
    append_u16(&reply, nonce);
    append_u16(&reply, sealed);
    for (size_t i = 0; i < nonce + sealed; ++i)
        reply.push_back(static_cast<uint8_t>((*random)()));
    return reply;
}

} // namespace

const char *forged_name(Forged kind) {
    switch (kind) {
    case Forged::random_bytes:
        return "random_bytes";
    case Forged::plain_reply:
        return "plain_replies";
    case Forged::nts_reply:
        return "nts_shaped_replies";
    }
    return "?";
}

std::vector<uint8_t> forged_datagram(Forged kind, uint32_t number, const std::vector<uint8_t> &request) {
    Random random{(uint64_t{number} << 8) | static_cast<uint64_t>(kind)};
    switch (kind) {
    case Forged::random_bytes: {
        std::vector<uint8_t> bytes(1 + random() % largest_random);
        for (uint8_t &byte : bytes)
            byte = static_cast<uint8_t>(random());
        return bytes;
    }
    case Forged::plain_reply: {
        std::vector<uint8_t> reply(header_length, 0);
        build_reply(reply.data(), number, forged_shift);
        return reply;
    }
    case Forged::nts_reply:
        return forged_nts_reply(number, request, &random);
    }
    return {};
}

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

pid_t ntp_port_owner() {
    std::ifstream table("/proc/net/udp");
    std::string line, inode;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::vector<std::string> word;
        for (std::string one; words >> one;)
            word.push_back(one);
        if (word.size() > 9 && word[1] == "00000000:007B")
            inode = word[9];
    }
    if (inode.empty())
        return -1;
    const std::string wanted = "socket:[" + inode + "]";
    for (const auto &process : std::filesystem::directory_iterator("/proc")) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code error;
        for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
            std::error_code unreadable;
            if (std::filesystem::read_symlink(fd.path(), unreadable).string() == wanted)
                return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

long receive_buffer_errors() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Udp: ", 0) != 0)
            continue;
        std::istringstream name_words(names), value_words(values);
        std::string name, value;
        while (name_words >> name && value_words >> value)
            if (name == "RcvbufErrors")
                return std::stol(value);
    }
    return -1;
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
    {
        // Idle while it waits: the engine's child is forked in that time,
        // and the wait allocates nothing.
        IdleWait idle;
        while (!ntp_port_bound()) {
            if (stop_ || std::chrono::steady_clock::now() > deadline)
                return;
            usleep(1000);
        }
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
