/*
 * Stands between an NTP client and its server and interferes with datagrams as a script tells it.
 * One thread polls a client socket, a server socket and a stop pipe; on_request() and on_reply()
 * pick their step by how many datagrams they have stored, with a default step once the script runs
 * out. Requests and replies are kept because later steps send earlier ones again. The mutex guards
 * these lists, which tests can query while the thread runs. The destructor stops and joins the
 * thread before it closes the sockets.
 */
#include "tests/lab/udp_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace lab {
namespace {

constexpr uint16_t ntp_port = 123;
// recvfrom cuts a longer datagram to this size without an error.
constexpr size_t largest_datagram = 1500; // bytes

bool ipv4_address(const std::string &text, uint16_t port, struct sockaddr_storage *address) {
    memset(address, 0, sizeof *address);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1;
}

int bound_socket(const std::string &address, uint16_t port) {
    struct sockaddr_storage local {};
    if (!ipv4_address(address, port, &local))
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(struct sockaddr_in)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> read_datagram(int fd, struct sockaddr_storage *from) {
    uint8_t datagram[largest_datagram];
    socklen_t from_length = sizeof *from;
    ssize_t got =
        recvfrom(fd, datagram, sizeof datagram, 0, reinterpret_cast<struct sockaddr *>(from), &from_length);
    // A failed read and an empty datagram both come out as an empty vector, which on_request() and
    // on_reply() ignore.
    if (got < 0)
        return {};
    return std::vector<uint8_t>(datagram, datagram + got);
}

// What anyone who sees an NTS request can send back: a kiss with the code
// NTSN, our transmit time as its origin and the request's Unique Identifier
// field, and no authenticator, as a server that cannot use the cookie does.
std::vector<uint8_t> forged_nak(const std::vector<uint8_t> &request) {
    constexpr size_t header_length = 48;
    constexpr uint16_t unique_identifier = 0x0104;
    std::vector<uint8_t> nak(header_length, 0);
    if (request.size() < header_length)
        return {};
    nak[0] = 0x24; // leap 0, version 4, mode 4 (server)
    nak[1] = 0;    // stratum 0: a kiss
    memcpy(nak.data() + 12, "NTSN", 4);
    memcpy(nak.data() + 24, request.data() + 40, 8); // origin: the request's transmit time
    // Walks the extension fields, which start with a two-byte type and a two-byte length in
    // network order; the length counts these four bytes too. A 36-byte field at 48 puts the next
    // one at 84. If no identifier is found, the kiss is the bare 48-byte header.
    for (size_t at = header_length; at + 4 <= request.size();) {
        uint16_t type = static_cast<uint16_t>((request[at] << 8) | request[at + 1]);
        size_t length = static_cast<size_t>((request[at + 2] << 8) | request[at + 3]);
        // A length of 0 would keep the walk on the same field forever, and one beyond the end
        // would copy bytes from outside the request.
        if (length < 4 || at + length > request.size())
            break;
        if (type == unique_identifier) {
            nak.insert(nak.end(), request.begin() + static_cast<long>(at),
                       request.begin() + static_cast<long>(at + length));
            break;
        }
        at += length;
    }
    return nak;
}

} // namespace

UdpRelay::UdpRelay(const std::string &address, const std::string &server, std::vector<RelayStep> script)
    : script_(std::move(script)) {
    client_socket_ = bound_socket(address, ntp_port);
    // Port 0 lets the kernel choose a free port; the server answers there, which keeps its replies
    // apart from the client's requests.
    server_socket_ = bound_socket(address, 0);
    if (!ipv4_address(server, ntp_port, &server_) || client_socket_ < 0 || server_socket_ < 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        fprintf(stderr, "test lab: relay cannot serve on %s: %s\n", address.c_str(), strerror(errno));
        for (int fd : {client_socket_, server_socket_})
            if (fd >= 0)
                close(fd);
        // Marks both as closed, so that the destructor does not close the same numbers again.
        client_socket_ = server_socket_ = -1;
        return;
    }
    thread_ = LabThread([this] { serve(); });
}

UdpRelay::~UdpRelay() {
    if (thread_.joinable()) {
        char stop = 0;
        ssize_t n = write(stop_pipe_[1], &stop, 1);
        (void)n;
        thread_.join();
    }
    for (int fd : {client_socket_, server_socket_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

size_t UdpRelay::requests_relayed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

std::vector<double> UdpRelay::held_seconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_seconds_;
}

size_t UdpRelay::replies_relayed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
}

void UdpRelay::serve() {
    for (;;) {
        struct pollfd fds[3] = {
            {client_socket_, POLLIN, 0}, {server_socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int ready;
        {
            IdleWait idle;
            ready = poll(fds, 3, -1);
        }
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[2].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) != 0)
            on_request();
        if ((fds[1].revents & POLLIN) != 0)
            on_reply();
    }
}

void UdpRelay::to_client(const std::vector<uint8_t> &datagram) {
    // client_ is the sender of the latest request, set by on_request(); the callers hold mutex_.
    sendto(client_socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&client_),
           sizeof(struct sockaddr_in));
}

void UdpRelay::to_server(const std::vector<uint8_t> &datagram) {
    sendto(server_socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<struct sockaddr *>(&server_),
           sizeof(struct sockaddr_in));
}

// A request that the script answers with another request's reply goes out
// after that earlier request, so that the server's answer to the earlier
// one reaches the client first, as a stale reply would.
void UdpRelay::on_request() {
    struct sockaddr_storage from {};
    std::vector<uint8_t> request = read_datagram(client_socket_, &from);
    if (request.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = from;
    size_t index = requests_.size();
    RelayStep step = index < script_.size() ? script_[index] : RelayStep{};
    // With other_request as step 1, the second request makes the relay send request 0 again and
    // then request 1. At step 0 there is no earlier request, so the step acts as a plain relay.
    if (step.relay == Relay::other_request && index > 0) {
        to_server(requests_[index - 1]);
        ++extra_replies_expected_;
    }
    // Stored whatever the step, even if the server is not to see it, so that the index stays in
    // line with the script.
    requests_.push_back(request);
    if (step.relay == Relay::nak_first || step.relay == Relay::nak_only)
        to_client(forged_nak(request));
    // Under nak_first the forged kiss has already been sent, so it leaves before the server even
    // has the request.
    if (step.relay != Relay::nak_only)
        to_server(request);
}

void UdpRelay::on_reply() {
    struct sockaddr_storage from {};
    std::vector<uint8_t> reply = read_datagram(server_socket_, &from);
    auto read_at = std::chrono::steady_clock::now();
    if (reply.empty())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (extra_replies_expected_ > 0) {
        // The first answer after a request sent again is the earlier one's:
        // the server answers in the order the requests came.
        --extra_replies_expected_;
        to_client(reply);
        return;
    }
    // Answers to requests sent again returned above without being stored, so they use up no step
    // and add no hold time.
    size_t index = replies_.size();
    RelayStep step = index < script_.size() ? script_[index] : RelayStep{};
    if (step.relay == Relay::altered) {
        std::vector<uint8_t> altered = reply;
        // The remainder keeps the offset inside the reply: at = 50 with a 48-byte reply flips the
        // lowest bit of byte 2.
        altered[step.at % altered.size()] ^= 0x01;
        to_client(altered);
    } else if (step.relay == Relay::replayed && index > 0) {
        to_client(replies_[index - 1]);
    } else if (step.relay == Relay::burst && !requests_.empty()) {
        // The number passed in runs on from reply to reply: with a count of 3, reply 2 gets 6, 7
        // and 8. The genuine reply follows the burst.
        for (size_t i = 0; i < step.count; ++i)
            to_client(forged_datagram(step.forged, static_cast<uint32_t>(index * step.count + i),
                                      requests_.back()));
    }
    // Stored as the server sent it, so a later replay does not carry the altered bit.
    replies_.push_back(reply);
    // Taken before the send: a pause of this thread can then only make the
    // hold seem shorter than it was, never longer.
    held_seconds_.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - read_at).count());
    to_client(reply);
}

} // namespace lab
