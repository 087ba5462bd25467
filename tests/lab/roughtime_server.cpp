/*
 * Builds Roughtime replies and answers UDP requests with them from a background thread.
 * roughtime_replies needs no socket: it hashes a batch of requests into a Merkle tree, signs the
 * root once with an online key, signs that key with the long-term one, and gives each request its
 * own path to the root. serve gathers datagrams until the batch is full or has waited long enough,
 * then sends reply i to sender i. Faults are worked in while a reply is built, except silence,
 * where serve sends nothing.
 */
#include "tests/lab/roughtime_server.h"
#include "roughtime/rt_request.h"
#include "roughtime/rt_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <nettle/base64.h>
#include <poll.h>
#include <unistd.h>

namespace lab {
namespace {

using bytes = std::vector<uint8_t>;
using namespace quodlet;

constexpr uint32_t wrong_version = 0x80000005;
// Both contexts are signed with their closing NUL, because the callers pass sizeof, which counts
// it.
constexpr char delegation_context[] = "RoughTime v1 delegation signature";
constexpr char response_context[] = "RoughTime v1 response signature";

double real_now() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct field {
    uint32_t tag;
    bytes value;
};

// A message of fields, which must come in ascending tag order.
bytes message(const std::vector<field> &fields) {
    // The header takes 8 bytes a field: a count, an offset for each field but the first, and the
    // tags. With two fields the count is at 0, the offset at 4, the tags at 8 and 12, and the
    // values start at 16, from where offsets are counted. At least one field is needed.
    bytes out(8 * fields.size());
    rt_put32(out.data(), static_cast<uint32_t>(fields.size()));
    size_t offset = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            rt_put32(&out[4 * i], static_cast<uint32_t>(offset));
        rt_put32(&out[4 * fields.size() + 4 * i], fields[i].tag);
        offset += fields[i].value.size();
    }
    for (const auto &f : fields)
        out.insert(out.end(), f.value.begin(), f.value.end());
    return out;
}

bytes framed(const bytes &body) {
    bytes out(rt_frame_magic, rt_frame_magic + 8);
    out.resize(12);
    rt_put32(&out[8], static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes u32(uint32_t value) {
    bytes out(4);
    rt_put32(out.data(), value);
    return out;
}

bytes u64(uint64_t value) {
    bytes out(8);
    rt_put64(out.data(), value);
    return out;
}

// Opened as the program opens it, so that a test binary maps the library
// only once a test signs or checks (the lazy load is itself under test).
// (Nettle's own declarations need GMP's header, which a cross build's
// root keeps where the compiler doesn't look.)
struct signing_functions {
    void (*public_key)(uint8_t *key, const uint8_t *secret) = nullptr;
    void (*sign)(const uint8_t *key, const uint8_t *secret, size_t length, const uint8_t *message,
                 uint8_t *signature) = nullptr;
};

// The static is filled once, on the first call, and the handle is never closed, so the pointers
// stay good. Without the library or either symbol the process aborts, so callers need no null
// check.
const signing_functions &signing() {
    static const signing_functions functions = [] {
        signing_functions loaded;
        void *handle = dlopen("libhogweed.so.6", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            fprintf(stderr, "test lab: no libhogweed.so.6 to sign with: %s\n", dlerror());
            std::abort();
        }
        loaded.public_key =
            reinterpret_cast<decltype(loaded.public_key)>(dlsym(handle, "nettle_ed25519_sha512_public_key"));
        loaded.sign = reinterpret_cast<decltype(loaded.sign)>(dlsym(handle, "nettle_ed25519_sha512_sign"));
        if (loaded.public_key == nullptr || loaded.sign == nullptr)
            std::abort();
        return loaded;
    }();
    return functions;
}

struct key_pair {
    uint8_t secret[32];
    uint8_t public_key[32];
};

key_pair make_key(uint8_t seed) {
    key_pair pair;
    std::memset(pair.secret, seed, sizeof pair.secret);
    signing().public_key(pair.public_key, pair.secret);
    return pair;
}

bytes sign(const key_pair &key, const char *context, size_t context_size, const bytes &value) {
    bytes signed_bytes(context, context + context_size);
    signed_bytes.insert(signed_bytes.end(), value.begin(), value.end());
    bytes signature(64);
    signing().sign(key.public_key, key.secret, signed_bytes.size(), signed_bytes.data(), signature.data());
    return signature;
}

bytes hash_node(const bytes &left, const bytes &right) {
    uint8_t prefix = 1;
    bytes out(rt_hash_length);
    rt_hash(&prefix, 1, left.data(), left.size(), right.data(), right.size(), out.data());
    return out;
}

// A request that can't be parsed, or whose nonce has another length, gets zeros, so a batch still
// yields one reply for each request.
bytes nonce_of(const bytes &request) {
    rt_value body, nonce;
    rt_message m;
    if (rt_unframe(request.data(), request.size(), &body) && rt_message_read(body.data, body.length, &m) &&
        rt_find(m, rt_tag_nonc, &nonce) && nonce.length == rt_nonce_length)
        return bytes(nonce.data, nonce.data + nonce.length);
    return bytes(rt_nonce_length, 0);
}

} // namespace

std::vector<uint8_t> roughtime_public_key(uint8_t seed) {
    key_pair pair = make_key(seed);
    return bytes(pair.public_key, pair.public_key + 32);
}

// requests must hold at least one entry: an empty list would still make one padding leaf, which
// reads requests.front(). Replies keep the order of the requests, and serve relies on that.
std::vector<std::vector<uint8_t>> roughtime_replies(const std::vector<std::vector<uint8_t>> &requests,
                                                    const RoughtimeServerOptions &options, double now,
                                                    size_t extra_path_steps) {
    key_pair long_term = make_key(options.seed);
    // Adding 0x80 flips only the top bit of the byte, so the online key's seed differs from the
    // long-term one's for every value: 1 gives 0x81, 0x90 wraps to 0x10.
    key_pair online = make_key(static_cast<uint8_t>(options.seed + 0x80));
    uint64_t midpoint = static_cast<uint64_t>(std::llround(now + options.shift));

    // The tree: leaves padded to a power of two with hashes of nothing.
    size_t width = 1;
    // Three requests give width 4 and levels of 4, 2 and 1 hashes; a single request gives one
    // level and an empty path.
    while (width < requests.size())
        width *= 2;
    std::vector<std::vector<bytes>> levels(1);
    for (size_t i = 0; i < width; ++i) {
        uint8_t prefix = 0;
        bytes leaf(rt_hash_length);
        const bytes &request = i < requests.size() ? requests[i] : requests.front();
        rt_hash(&prefix, 1, request.data(), i < requests.size() ? request.size() : 0, nullptr, 0,
                leaf.data());
        levels[0].push_back(leaf);
    }
    while (levels.back().size() > 1) {
        std::vector<bytes> up;
        const auto &below = levels.back();
        for (size_t i = 0; i < below.size(); i += 2)
            up.push_back(hash_node(below[i], below[i + 1]));
        levels.push_back(up);
    }
    bytes root = levels.back().front();
    // Each extra step hashes the root with a made-up right sibling, which the reply loop also
    // appends to the path. The index bits at those heights are 0, so the longer path still leads
    // to this root.
    for (size_t i = 0; i < extra_path_steps; ++i)
        root = hash_node(root, bytes(rt_hash_length, 0x5a));

    uint32_t version = options.fault == RoughtimeFault::wrong_version ? wrong_version : rt_version_draft;
    bytes versions =
        options.fault == RoughtimeFault::wrong_version ? u32(wrong_version) : u32(rt_version_rfc);
    if (options.fault != RoughtimeFault::wrong_version) {
        bytes draft = u32(rt_version_draft);
        versions.insert(versions.end(), draft.begin(), draft.end());
    }
    bytes srep = message({{rt_tag_ver, u32(version)},
                          {rt_tag_radi, u32(options.radius)},
                          {rt_tag_midp, u64(midpoint)},
                          {rt_tag_vers, versions},
                          {rt_tag_root, root}});
    // For this fault MAXT is one second before the midpoint; otherwise it is the largest 64-bit
    // value, so with MINT 0 the delegation covers every midpoint.
    uint64_t maxt = options.fault == RoughtimeFault::outside_delegation ? midpoint - 1 : ~uint64_t{0};
    bytes dele = message({{rt_tag_pubk, bytes(online.public_key, online.public_key + 32)},
                          {rt_tag_mint, u64(0)},
                          {rt_tag_maxt, u64(maxt)}});
    bytes cert = message({{rt_tag_sig, sign(long_term, delegation_context, sizeof delegation_context, dele)},
                          {rt_tag_dele, dele}});
    bytes signed_srep = srep;
    // Only the copy is changed: the signature covers a root with its last bit flipped, while the
    // reply carries srep as built.
    if (options.fault == RoughtimeFault::signature_other)
        signed_srep.back() ^= 1;
    bytes signature = sign(online, response_context, sizeof response_context, signed_srep);

    std::vector<bytes> replies;
    for (size_t i = 0; i < requests.size(); ++i) {
        bytes path;
        size_t index = i;
        // index ^ 1 is the other child of the same parent, and halving moves up a level. Request 2
        // of 3 takes leaf 3, which is padding, then node 0 of the next level. The top level is
        // left out, as the root has no sibling.
        for (size_t level = 0; level + 1 < levels.size(); ++level, index /= 2) {
            const bytes &sibling = levels[level][index ^ 1];
            path.insert(path.end(), sibling.begin(), sibling.end());
        }
        for (size_t step = 0; step < extra_path_steps; ++step)
            path.insert(path.end(), rt_hash_length, 0x5a);
        uint32_t indx = static_cast<uint32_t>(i);
        // A path of n steps uses the n lowest index bits, and this sets the next one: with two
        // steps index 2 becomes 6, with an empty path 0 becomes 1.
        if (options.fault == RoughtimeFault::index_bits)
            indx |= 1u << (path.size() / rt_hash_length);
        std::vector<field> fields = {{rt_tag_sig, signature},
                                     {rt_tag_nonc, nonce_of(requests[i])},
                                     {rt_tag_type, u32(options.fault == RoughtimeFault::type_zero ? 0 : 1)},
                                     {rt_tag_path, path},
                                     {rt_tag_srep, srep},
                                     {rt_tag_cert, cert},
                                     {rt_tag_indx, u32(indx)}};
        if (options.fault == RoughtimeFault::longer_reply) {
            size_t plain = framed(message(fields)).size();
            // The new field costs 8 header bytes besides its value. A 1024-byte request and a
            // plain reply of 400 give 620 bytes of padding and a reply of 1028, 4 over the
            // request. The subtraction is unsigned, so the request must be at least 4 bytes longer
            // than the plain reply.
            size_t padding = requests[i].size() + 4 - plain - 8;
            fields.push_back({rt_tag_zzzz, bytes((padding + 3) & ~size_t{3}, 0)});
        }
        replies.push_back(framed(message(fields)));
    }
    return replies;
}

RoughtimeServer::RoughtimeServer(const RoughtimeServerOptions &options) : options_(options) {
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(options_.port);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // pipe2 comes last, so on a failure only fd needs closing; socket_ stays -1, ready() is false
    // and no thread starts.
    if (fd < 0 || inet_pton(AF_INET, options_.address.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        fprintf(stderr, "test lab: Roughtime server cannot serve on %s: %s\n", options_.address.c_str(),
                strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    socket_ = fd;
    thread_ = LabThread([this] { serve(); });
}

RoughtimeServer::~RoughtimeServer() {
    if (thread_.joinable()) {
        // One byte on the pipe wakes poll at once. The join comes before the closes, so that the
        // thread never polls a closed descriptor.
        char stop = 0;
        ssize_t n = write(stop_pipe_[1], &stop, 1);
        (void)n;
        thread_.join();
    }
    for (int fd : {socket_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

size_t RoughtimeServer::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string RoughtimeServer::list_entry(const std::string &name) const {
    bytes key = public_key();
    // 32 bytes encode to 44 characters; base64_encode_raw writes no terminator, so the zeroed
    // extra byte ends the string.
    char text[BASE64_ENCODE_RAW_LENGTH(32) + 1] = {};
    base64_encode_raw(text, key.size(), key.data());
    return "{\"name\": \"" + name + "\", \"version\": \"IETF-Roughtime\", \"publicKeyType\": \"ed25519\", " +
           "\"publicKey\": \"" + text + "\", \"addresses\": [{\"protocol\": \"udp\", \"address\": \"" +
           options_.address + ":" + std::to_string(options_.port) + "\"}]}";
}

void RoughtimeServer::serve() {
    std::vector<bytes> batch;
    std::vector<struct sockaddr_in> senders;
    double batch_start = 0;
    for (;;) {
        int timeout = 1000;
        // The wait runs from the batch's first request: 20 ms into a 50 ms wait leaves about 30.
        // max keeps the timeout from going negative, which poll would take as no limit.
        if (!batch.empty())
            timeout = std::max(0, static_cast<int>((batch_start + options_.batch_wait - real_now()) * 1000));
        struct pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int ready;
        {
            IdleWait idle;
            ready = poll(fds, 2, timeout);
        }
        if (ready < 0 && errno != EINTR)
            return;
        // Stopping comes first; a batch still being gathered is dropped unanswered.
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) != 0) {
            uint8_t datagram[2048];
            struct sockaddr_in from {};
            socklen_t length = sizeof from;
            ssize_t got = recvfrom(socket_, datagram, sizeof datagram, 0,
                                   reinterpret_cast<struct sockaddr *>(&from), &length);
            if (got > 0) {
                {
                    // The lock is for request_count, which other threads may call; the batch
                    // itself belongs to this thread alone.
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++requests_;
                }
                if (batch.empty())
                    batch_start = real_now();
                batch.emplace_back(datagram, datagram + got);
                senders.push_back(from);
            }
        }
        bool full = batch.size() >= options_.batch;
        bool waited = !batch.empty() && real_now() >= batch_start + options_.batch_wait;
        if (batch.empty() || (!full && !waited))
            continue;
        // Under silence the requests have still been counted, and the batch is cleared below as
        // usual.
        if (options_.fault != RoughtimeFault::silence) {
            auto replies = roughtime_replies(batch, options_, real_now());
            for (size_t i = 0; i < replies.size(); ++i)
                sendto(socket_, replies[i].data(), replies[i].size(), 0,
                       reinterpret_cast<struct sockaddr *>(&senders[i]), sizeof senders[i]);
        }
        batch.clear();
        senders.clear();
    }
}

} // namespace lab
