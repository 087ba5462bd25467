// The engine's way onto the network: server names into records, the UDP
// sockets every request leaves by and every reply arrives at, and the input
// handler that drains them into receive buffers with their arrival times.
#include "engine/endpoint.h"
#include "engine/ntp_packet.h"
#include "engine/ntp_time.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/address_text.h"
#include "support/engine_flags.h"
#include "support/log.h"
#include "support/name_lookup.h"
#include "support/recvbuf.h"
#include "support/sysclock.h"
#include "support/udp_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace quodlet {

int endpoint_count = 0;
int endpoint_family[endpoint_max] = {};
struct pollfd endpoint_poll[endpoint_max] = {};

namespace {

// What the kernel dropped at each socket for want of room, as it last said.
uint32_t endpoint_drops[endpoint_max] = {};

constexpr const char *ntp_service = "ntp";
constexpr const char *ntp_port_text = "123"; // when the system has no services table
constexpr int spare_recvbufs = 2;            // beyond one per server
constexpr size_t scratch_length = 100;       // bytes read and dropped when no buffer is free

const struct sockaddr *as_sockaddr(const struct sockaddr_storage *address) {
    return reinterpret_cast<const struct sockaddr *>(address);
}

// The resolver's address in a zero-filled storage, the shape records keep.
struct sockaddr_storage to_storage(const struct addrinfo *entry) {
    struct sockaddr_storage address {};
    memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof address));
    return address;
}

// The service is looked up by its name, as always; a minimal system without
// a services table (no netbase) does not know the name, and the NTP port
// is the same everywhere.
int lookup_ntp(const char *name, struct addrinfo *hints, struct addrinfo **found) {
    int error = getaddrinfo(name, ntp_service, hints, found);
    if (error != EAI_SERVICE)
        return error;
    hints->ai_flags |= AI_NUMERICSERV;
    return getaddrinfo(name, ntp_port_text, hints, found);
}

bool family_unsupported(int error) {
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EPFNOSUPPORT;
}

// Without -d, -q or -u we answer from port 123, as a server expects of a
// peer; otherwise the system picks a free port and no privilege is needed.
bool binds_ntp_port() {
    return debug_level <= 0 && !query_only && !unprivileged_port;
}

constexpr const char *receive_limit_file = "/proc/sys/net/core/rmem_max";

// The most an unprivileged socket may ask for as its receive buffer, in
// bytes, or 0 when the system does not say.
int receive_buffer_limit() {
    FILE *file = fopen(receive_limit_file, "re");
    if (file == nullptr)
        return 0;
    char text[32] = {};
    bool read = fgets(text, sizeof text, file) != nullptr;
    fclose(file);
    char *end = nullptr;
    long limit = read ? strtol(text, &end, 10) : 0;
    if (!read || end == text || limit < 0)
        return 0;
    return limit > INT_MAX ? INT_MAX : static_cast<int>(limit);
}

// Replies wait in the socket's buffer while we judge what came before
// them; the larger it is, the larger a burst of forged datagrams that
// cannot push a genuine reply out. No privilege is needed up to the
// system's limit, and a refusal leaves the default, which still works.
void raise_receive_buffer(int fd) {
    int wanted = receive_buffer_limit();
    int current = 0;
    socklen_t length = sizeof current;
    if (wanted <= 0 || getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) != 0 || current >= wanted)
        return;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
}

// The local addresses the replies of the run's servers of family come
// back to: the ones the system sends from to reach them.
std::vector<struct sockaddr_storage> reply_addresses(int family) {
    std::vector<struct sockaddr_storage> addresses;
    for (const server_rec *record = server_list; record != nullptr; record = record->next) {
        if (record->address.ss_family != family)
            continue;
        int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage local {};
        socklen_t length = sizeof local;
        if (fd >= 0 && connect(fd, as_sockaddr(&record->address), address_length(&record->address)) == 0 &&
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length) == 0)
            addresses.push_back(local);
        if (fd >= 0)
            close(fd);
    }
    return addresses;
}

// With SO_REUSEADDR the bind succeeds although another socket holds the
// port (a second run, a local server), and the two would take each
// other's replies; the kernel's table tells. What counts is a socket on
// the wildcard address or on the address our replies come back to; one on
// any other address takes none of them, nor do the sockets of a family
// that no server of the run uses. Where the table cannot be read, the
// bind's word is all there is.
bool port_held_by_another(int fd, int family) {
    std::vector<struct sockaddr_storage> addresses = reply_addresses(family);
    struct stat own {};
    if (addresses.empty() || fstat(fd, &own) != 0)
        return false;
    return udp_port_holder(family, ntp_port, own.st_ino, addresses.data(),
                           static_cast<int>(addresses.size())) == udp_holder::other;
}

// One socket of the wildcard entry into the table. Returns false when the
// family is not offered here; every other failure ends the process.
bool open_socket(const struct addrinfo *entry) {
    int fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
    if (fd < 0) {
        if (family_unsupported(errno))
            return false;
        log_msg(3, "socket() failed: %m");
        exit(1);
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        log_msg(3, "setsockopt() SO_REUSEADDR failed: %m");
        exit(1);
    }
    endpoint_family[endpoint_count] = entry->ai_family;
    struct sockaddr_storage wildcard = to_storage(entry);
    if (binds_ntp_port() && bind(fd, as_sockaddr(&wildcard), address_length(&wildcard)) != 0) {
        if (errno == EADDRINUSE)
            log_msg(3, "the NTP socket is in use, exiting");
        else
            log_msg(3, "bind() fails: %m");
        exit(1);
    }
    if (binds_ntp_port() && port_held_by_another(fd, entry->ai_family)) {
        log_msg(3, "the NTP socket is in use, exiting");
        exit(1);
    }
    raise_receive_buffer(fd);
    // The kernel's arrival stamp: a reply that waits in the buffer behind
    // others still gets the time it arrived. Without it the time of reading serves.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Every read then says how many datagrams the kernel dropped so far,
    // genuine replies among them, when the buffer was full.
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    endpoint_drops[endpoint_count] = 0;
    endpoint_poll[endpoint_count] = {fd, POLLIN, 0};
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        log_msg(3, "fcntl(FNDELAY|FASYNC) fails: %m");
        exit(1);
    }
    // cppcheck-suppress resourceLeak // the socket stays open for the run, in endpoint_poll
    return true;
}

// The first entry whose returned events say a datagram is waiting, or -1.
int readable_descriptor(const struct pollfd *entries) {
    for (int i = 0; i < endpoint_count; ++i)
        if ((entries[i].revents & POLLIN) != 0)
            return entries[i].fd;
    return -1;
}

void drop_datagram(int fd) {
    char scratch[scratch_length];
    ssize_t dropped = recv(fd, scratch, sizeof scratch, 0);
    (void)dropped;
}

// A plain reply is read into the bytes a header and an MD5 authenticator
// take, as always; an NTS reply must reach its check whole.
size_t read_length() {
    return nts_server_count > 0 ? recvbuf_packet_space : ntp_buffer_length;
}

constexpr long nanoseconds_per_second = 1000000000;

// The socket's count of dropped datagrams, from the control message of a
// read, when the kernel sent one.
void note_drops(const struct msghdr &message, int fd) {
    for (struct cmsghdr *control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<struct msghdr *>(&message), control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SO_RXQ_OVFL ||
            control->cmsg_len < CMSG_LEN(sizeof(uint32_t)))
            continue;
        uint32_t drops = 0;
        memcpy(&drops, CMSG_DATA(control), sizeof drops);
        for (int i = 0; i < endpoint_count; ++i)
            if (endpoint_poll[i].fd == fd)
                endpoint_drops[i] = std::max(endpoint_drops[i], drops);
    }
}

// The kernel's own count at the end, which includes what it dropped after
// our last read. Where it cannot be asked (an emulator that passes neither
// option on), the socket table has the same count; failing both, the
// count seen while reading.
uint32_t socket_drops(int i) {
    uint32_t meminfo[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof meminfo;
    if (getsockopt(endpoint_poll[i].fd, SOL_SOCKET, SO_MEMINFO, meminfo, &length) == 0 &&
        length > SK_MEMINFO_DROPS * sizeof(uint32_t))
        return std::max(endpoint_drops[i], meminfo[SK_MEMINFO_DROPS]);
    struct stat own {};
    long long listed =
        fstat(endpoint_poll[i].fd, &own) == 0 ? udp_socket_drops(endpoint_family[i], own.st_ino) : -1;
    if (listed > static_cast<long long>(endpoint_drops[i]) && listed <= UINT32_MAX)
        return static_cast<uint32_t>(listed);
    return endpoint_drops[i];
}

// How long the datagram waited since the kernel stamped it, from the
// control message of its read, or false when that cannot be told. A wait
// of a second or more is no wait in a buffer: a clock stepped meanwhile.
bool waited(const struct msghdr &message, const struct timespec &now, fixed64 *wait) {
    for (struct cmsghdr *control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<struct msghdr *>(&message), control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        struct timespec stamp {};
        memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        long long age = (static_cast<long long>(now.tv_sec) - stamp.tv_sec) * nanoseconds_per_second +
                        (now.tv_nsec - stamp.tv_nsec);
        if (age < 0 || age >= nanoseconds_per_second)
            return false;
        *wait = {
            0, static_cast<uint32_t>((static_cast<unsigned long long>(age) << 32) / nanoseconds_per_second)};
        return true;
    }
    return false;
}

// The clocks are read before the datagram is, so that our own handling of
// it does not count as network delay; the kernel's stamp then takes off
// the time it waited in the socket's buffer before we came to it.
void queue_datagram(int fd, fixed64 arrival, const struct timespec &kernel_now, bool kernel_now_known) {
    recvbuf *buffer = get_free_recvbuf();
    if (buffer == nullptr) {
        drop_datagram(fd);
        return;
    }
    struct iovec data = {buffer->packet, read_length()};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct timespec)) + CMSG_SPACE(sizeof(uint32_t))];
    struct msghdr message {};
    message.msg_name = &buffer->source;
    message.msg_namelen = sizeof buffer->source;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    buffer->received_length = static_cast<int32_t>(recvmsg(fd, &message, 0));
    if (buffer->received_length == -1) {
        free_recvbuf(buffer);
        return;
    }
    note_drops(message, fd);
    fixed64 wait;
    if (kernel_now_known && waited(message, kernel_now, &wait))
        arrival = fixed64_sub(arrival, wait);
    buffer->receive_time = arrival;
    add_full_recvbuf(buffer);
}

} // namespace

void report_unresolved(const char *name, int error) {
    journal_priority(stderr, 3);
    fprintf(stderr, "Error : %s\n", name_lookup_error_text(error));
    log_msg(3, "can't find host %s\n", name);
}

void resolve_server(const char *name) {
    if (debug_level > 0)
        printf("Looking for host %s and service %s\n", name, ntp_service);
    const struct addrinfo *found = nullptr;
    int error = name_lookup_result(name, lookup_family, &found, name_lookup_limit_ms(reply_timeout));
    if (error != 0) {
        report_unresolved(name, error);
        return;
    }
    ++names_resolved;
    if (debug_level > 0) {
        struct sockaddr_storage first = to_storage(found);
        fprintf(stderr, "host found : %s\n", address_to_name(&first, name_lookup_limit_ms(reply_timeout)));
    }
    for (const struct addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        struct sockaddr_storage address = to_storage(entry);
        if (address_usable(&address))
            add_server(entry->ai_addr, entry->ai_addrlen);
    }
}

int address_usable(const struct sockaddr_storage *address) {
    int fd = socket(address->ss_family, SOCK_DGRAM, 0);
    if (fd < 0)
        return 0;
    int connected = connect(fd, as_sockaddr(address), address_length(address));
    close(fd);
    return connected == 0 ? 1 : 0;
}

void open_endpoint() {
    init_recvbufs(server_count + spare_recvbufs);
    struct addrinfo hints {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC; // every family the system offers, whatever -4 or -6 asked of names
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *wildcard = nullptr;
    if (lookup_ntp(nullptr, &hints, &wildcard) != 0) {
        log_msg(3, "getaddrinfo() failed: %m");
        exit(1);
    }
    endpoint_count = 0;
    for (const struct addrinfo *entry = wildcard; entry != nullptr && endpoint_count < endpoint_max;
         entry = entry->ai_next)
        if (open_socket(entry))
            ++endpoint_count;
    freeaddrinfo(wildcard);
}

void log_kernel_drops() {
    unsigned long dropped = 0;
    for (int i = 0; i < endpoint_count; ++i)
        dropped += socket_drops(i);
    if (dropped > 0)
        log_msg(4, "%lu datagrams dropped by the kernel: receive buffer full", dropped);
}

void close_endpoint() {
    for (int i = 0; i < endpoint_count; ++i)
        close(endpoint_poll[i].fd);
    endpoint_count = 0;
}

void send_packet(const struct sockaddr_storage *address, const uint8_t *data, int length) {
    int fd = -1;
    for (int i = 0; i < endpoint_count && fd < 0; ++i)
        if (endpoint_family[i] == address->ss_family)
            fd = endpoint_poll[i].fd;
    if (fd < 0) {
        log_msg(3, "cannot find family compatible socket to send ntp packet");
        exit(1);
    }
    if (sendto(fd, data, static_cast<size_t>(length), 0, as_sockaddr(address), address_length(address)) >= 0)
        return;
    if (errno == EAGAIN || errno == ENOBUFS)
        return; // counts as a lost reply; the time-out sends the next request
    // The name lookup may touch errno, and the message must show the send's error.
    int send_error = errno;
    // The series waits meanwhile: the lookups' limit (three reply timeouts)
    // once for each address that fails, then its numeric text at once.
    const char *name = address_to_name(address, name_lookup_limit_ms(reply_timeout));
    errno = send_error;
    log_msg(3, "sendto(%s): %m", name);
}

int read_input() {
    struct pollfd entries[endpoint_max];
    memcpy(entries, endpoint_poll, sizeof entries);
    int ready = poll(entries, static_cast<nfds_t>(endpoint_count), 0);
    if (ready == 0)
        return 0;
    if (ready < 0) {
        if (errno != EINTR)
            log_msg(3, "poll() error: %m");
        return 0;
    }
    int fd = readable_descriptor(entries);
    if (fd < 0)
        return 0;
    fixed64 arrival = read_clock();
    struct timespec kernel_now {};
    bool kernel_now_known = sysclock.kernel_time != nullptr && sysclock.kernel_time(&kernel_now) == 0;
    if (free_recvbuf_count() == 0)
        drop_datagram(fd);
    else
        queue_datagram(fd, arrival, kernel_now, kernel_now_known);
    return 1;
}

} // namespace quodlet
