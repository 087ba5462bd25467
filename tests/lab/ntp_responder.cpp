/*
 * Plays an NTP server that follows a script, wrong replies included, and seals its replies when
 * NTS is switched on. The constructor binds two sockets and starts serve(), which passes each
 * datagram to answer(); that records it, picks the step with its number and has build_reply() make
 * the header. Without NTS, finish_reply() adds what follows the header, and the reply goes out at
 * once or waits in pending_. With NTS, nts_replies() makes the datagrams to send. Callers and the
 * serving thread share requests_ under mutex_, while pending_, last_nts_reply_ and cookies_made_
 * are used by the thread alone.
 */
#include "tests/lab/ntp_responder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <nettle/md5.h>
#include <nettle/siv-cmac.h>
#include <poll.h>
#include <unistd.h>

namespace lab {
namespace {

constexpr uint16_t ntp_port = 123;
constexpr size_t header_length = 48;      // bytes
constexpr size_t largest_datagram = 1500; // bytes we read or send
// Seconds from 1900 to 1970: 70 years with 17 leap days are 25567 days of 86400 s.
constexpr uint64_t unix_epoch_in_ntp = 2208988800u;
constexpr double ntp_fraction_unit = 4294967296.0; // 2^32 per second
constexpr double reference_age = 10;               // seconds since our clock was "set"
// The longest sleep with no reply waiting; a request or the stop byte ends it sooner.
constexpr int idle_poll_ms = 1000;
constexpr int wait_step_ms = 10;

// Field offsets of the header, in bytes.
constexpr size_t at_stratum = 1, at_poll = 2, at_precision = 3, at_root_delay = 4, at_root_dispersion = 8,
                 at_refid = 12, at_ref_time = 16, at_org = 24, at_rec = 32, at_xmt = 40;

// A double of today's size has steps of about 0.24 microseconds, which bounds how fine the
// timestamps made from it can be.
double real_now() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void put_u32(uint8_t *out, uint32_t value) {
    uint32_t wire = htonl(value);
    memcpy(out, &wire, sizeof wire);
}

// Real-clock seconds since 1970 as an NTP timestamp (seconds, then fraction).
uint64_t to_ntp(double unix_seconds) {
    // 1.5 s becomes 2208988801 in the upper half and 0x80000000 in the lower. The shift drops what
    // exceeds 32 bits of seconds, which is how NTP time wraps in 2036. The argument must not be
    // negative, since it is converted to an unsigned number.
    double whole = std::floor(unix_seconds);
    auto fraction = static_cast<uint64_t>((unix_seconds - whole) * ntp_fraction_unit);
    return ((static_cast<uint64_t>(whole) + unix_epoch_in_ntp) << 32) + fraction;
}

void put_timestamp(uint8_t *out, uint64_t value) {
    put_u32(out, static_cast<uint32_t>(value >> 32));
    put_u32(out + 4, static_cast<uint32_t>(value));
}

uint64_t get_timestamp(const uint8_t *in) {
    uint32_t seconds, fraction;
    memcpy(&seconds, in, 4);
    memcpy(&fraction, in + 4, 4);
    return (uint64_t{ntohl(seconds)} << 32) | ntohl(fraction);
}

bool make_address(const std::string &text, uint16_t port, struct sockaddr_storage *address) {
    // Clearing the whole storage also zeroes the IPv6 flow and scope fields, which are not set
    // below.
    memset(address, 0, sizeof *address);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(address);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return true;
    }
    return false;
}

socklen_t length_of(const struct sockaddr_storage &address) {
    // The kernel is given the size that belongs to the family, not that of the larger storage.
    return address.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

// Like a real server, the responder shares its port with a client that binds
// the wildcard address (chronyd does the same).
int bound_socket(const std::string &address, uint16_t port) {
    // Port 0 lets the kernel choose a free port, which is how the second socket gets a port other
    // than 123.
    struct sockaddr_storage local {};
    if (!make_address(address, port, &local))
        return -1;
    int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // The option has to be set before bind, where the kernel checks it.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), length_of(local)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

void append_signature(std::vector<uint8_t> *reply, uint32_t key_id, const std::string &key_text) {
    uint8_t digest[MD5_DIGEST_SIZE];
    struct md5_ctx context;
    // The digest covers the key text and then the 48 header bytes. The key number is not covered.
    // The signed reply has 48 + 4 + 16 = 68 bytes.
    md5_init(&context);
    md5_update(&context, key_text.size(), reinterpret_cast<const uint8_t *>(key_text.data()));
    md5_update(&context, header_length, reply->data());
    md5_digest(&context, sizeof digest, digest);
    reply->resize(header_length + 4);
    put_u32(reply->data() + header_length, key_id);
    reply->insert(reply->end(), digest, digest + sizeof digest);
}

// ---- NTS (RFC 8915): fields, seal and opening, as a server does them ----

constexpr uint16_t field_unique_identifier = 0x0104, field_cookie = 0x0204, field_placeholder = 0x0304,
                   field_authenticator = 0x0404;
constexpr size_t nts_nonce_length = 16;
constexpr size_t siv_tag_length = 16;

uint16_t get_u16(const uint8_t *in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

void append_u16(std::vector<uint8_t> *out, size_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

void append_field(std::vector<uint8_t> *out, uint16_t type, const std::vector<uint8_t> &value) {
    // Rounds up to whole words of four bytes: a value of 5 bytes is padded to 8 and the length
    // field says 12, as it counts the type and length too. A reader cannot tell padding from
    // value, so the authenticator carries lengths of its own.
    size_t padded = (value.size() + 3) & ~size_t{3};
    append_u16(out, type);
    append_u16(out, 4 + padded);
    out->insert(out->end(), value.begin(), value.end());
    out->resize(out->size() + padded - value.size(), 0);
}

// Walks the fields behind the header. The caller makes sure that the request has at least the 48
// header bytes. A malformed field ends the walk, and what was read until then is returned.
NtsRequest read_nts_request(const std::vector<uint8_t> &request, const std::vector<uint8_t> &c2s) {
    NtsRequest read;
    int cookies = 0;
    size_t at = header_length;
    while (at + 4 <= request.size()) {
        uint16_t type = get_u16(&request[at]);
        size_t length = get_u16(&request[at + 2]);
        // A length below 4 could leave the walk standing still, and one past the end would read
        // outside the datagram.
        if (length < 4 || at + length > request.size())
            return read;
        std::vector<uint8_t> value(request.begin() + static_cast<long>(at) + 4,
                                   request.begin() + static_cast<long>(at + length));
        if (type == field_unique_identifier) {
            read.unique_identifier = value;
        } else if (type == field_cookie) {
            read.cookie = value;
            ++cookies;
        } else if (type == field_placeholder) {
            ++read.placeholders;
        } else if (type == field_authenticator && value.size() >= 4 && c2s.size() == 32) {
            // The value holds two lengths, the nonce and the ciphertext. A request is accepted
            // here only with nothing encrypted in it, so its ciphertext is the 16-byte tag alone.
            size_t nonce_length = get_u16(value.data());
            size_t cipher_length = get_u16(value.data() + 2);
            if (cipher_length != siv_tag_length || 4 + nonce_length + cipher_length > value.size())
                return read;
            struct siv_cmac_aes128_ctx context;
            siv_cmac_aes128_set_key(&context, c2s.data());
            // Somewhere to point for a message of length zero.
            uint8_t nothing[1];
            // The associated data are the first at bytes, that is, everything before this field.
            // Since nothing behind the field is covered by the tag, it must also be the last one.
            read.authentic =
                siv_cmac_aes128_decrypt_message(&context, nonce_length, value.data() + 4, at, request.data(),
                                                0, nothing, value.data() + 4 + nonce_length) == 1 &&
                at + length == request.size();
        }
        at += length;
    }
    // Each cookie field overwrites the one before it, so the count decides whether the one kept
    // may stand.
    if (cookies != 1)
        read.cookie.clear();
    return read;
}

// Appends the identifier field and the authenticator that seals plaintext
// with s2c over everything before it.
void seal_nts_reply(std::vector<uint8_t> *reply, const std::vector<uint8_t> &unique_identifier,
                    const std::vector<uint8_t> &plaintext, const std::vector<uint8_t> &s2c,
                    uint32_t nonce_seed) {
    // The identifier goes in before the sealing, because the tag covers the reply as it is at that
    // moment: header and identifier.
    append_field(reply, field_unique_identifier, unique_identifier);
    std::vector<uint8_t> nonce(nts_nonce_length);
    // The nonce follows from the seed alone: seed 2 gives the bytes 62 to 77.
    for (size_t i = 0; i < nonce.size(); ++i)
        nonce[i] = static_cast<uint8_t>(static_cast<size_t>(nonce_seed) * 31 + i);
    // SIV output is the plaintext's length plus the tag. One cookie of 100 bytes is a field of
    // 104, so 120 bytes here; the authenticator field is then 4 + 4 + 16 + 120 = 144, and with a
    // 32-byte identifier the reply has 48 + 36 + 144 = 228.
    std::vector<uint8_t> cipher(plaintext.size() + siv_tag_length);
    struct siv_cmac_aes128_ctx context;
    siv_cmac_aes128_set_key(&context, s2c.data());
    siv_cmac_aes128_encrypt_message(&context, nonce.size(), nonce.data(), reply->size(), reply->data(),
                                    cipher.size(), cipher.data(), plaintext.data());
    std::vector<uint8_t> value;
    append_u16(&value, nonce.size());
    append_u16(&value, cipher.size());
    value.insert(value.end(), nonce.begin(), nonce.end());
    value.insert(value.end(), cipher.begin(), cipher.end());
    append_field(reply, field_authenticator, value);
}

} // namespace

NtpResponder::NtpResponder(std::vector<Step> script, const ResponderOptions &options)
    : script_(std::move(script)), options_(options) {
    socket_ = bound_socket(options_.address, ntp_port);
    other_socket_ = bound_socket(options_.address, 0);
    if (socket_ < 0 || other_socket_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        fprintf(stderr, "test lab: responder cannot serve on %s: %s\n", options_.address.c_str(),
                strerror(errno));
        // Both sockets are closed and set back to -1, so that ready() is false and the destructor
        // does not close them a second time.
        for (int fd : {socket_, other_socket_})
            if (fd >= 0)
                close(fd);
        socket_ = other_socket_ = -1;
        return;
    }
    thread_ = LabThread([this] { serve(); });
}

NtpResponder::~NtpResponder() {
    if (thread_.joinable()) {
        char stop = 0;
        // The byte ends the thread's poll. Joining before closing keeps the thread from using a
        // closed descriptor.
        ssize_t n = write(stop_pipe_[1], &stop, 1);
        (void)n;
        thread_.join();
    }
    for (int fd : {socket_, other_socket_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
}

std::vector<Request> NtpResponder::requests() const {
    // The caller gets a copy, which stays as it is while the thread adds further requests.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t NtpResponder::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// Asks again every 10 ms, on the steady clock, so a change of the real clock does not alter the
// time out. True means that the requests are recorded; the last one may not be answered yet, as
// answer() records before it sends.
bool NtpResponder::wait_for_requests(size_t count, double seconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (request_count() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_step_ms));
    }
    return true;
}

int NtpResponder::poll_timeout_ms() const {
    if (pending_.empty())
        return idle_poll_ms;
    double first = pending_.front().due;
    // Each step has its own delay, so the reply added first need not be the first one due.
    for (const auto &p : pending_)
        first = std::min(first, p.due);
    // Rounding up turns 0.2 ms into 1; a time out of 0 would make the loop spin until the reply is
    // due. Overdue replies give a negative number, which poll would take as no limit, hence the 0.
    return std::max(0, static_cast<int>(std::ceil((first - real_now()) * 1000)));
}

void NtpResponder::serve() {
    for (;;) {
        struct pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        int timeout = poll_timeout_ms();
        int ready;
        {
            IdleWait idle;
            ready = poll(fds, 2, timeout);
        }
        if (ready < 0 && errno != EINTR)
            return;
        // Tested before anything is sent, so late replies still waiting are dropped when the
        // responder stops.
        if (fds[1].revents != 0)
            return;
        // Runs on every round, so late replies go out both after a time out and when another
        // request has woken the poll.
        send_due_replies();
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        uint8_t datagram[largest_datagram];
        struct sockaddr_storage from {};
        socklen_t from_length = sizeof from;
        ssize_t got = recvfrom(socket_, datagram, sizeof datagram, 0,
                               reinterpret_cast<struct sockaddr *>(&from), &from_length);
        // Read straight after the datagram and before any work on it, since this time becomes the
        // reply's rec. Late replies count their delay from it too.
        double arrival = real_now();
        if (got < 0)
            continue;
        // An empty datagram is passed on as well: it is recorded, and answer() then finds it too
        // short to reply to.
        std::vector<uint8_t> request(datagram, datagram + got);
        answer(request, from, arrival);
    }
}

void NtpResponder::send_due_replies() {
    double now = real_now();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        sendto(socket_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<struct sockaddr *>(&it->to),
               length_of(it->to));
        it = pending_.erase(it);
    }
}

std::vector<uint8_t> NtpResponder::build_reply(const Step &step, const std::vector<uint8_t> &request,
                                               double arrival) const {
    // The fields not set below stay zero. The request must have a full header, which answer() has
    // checked, as its first byte, poll and xmt are read here.
    std::vector<uint8_t> reply(header_length, 0);
    int version = step.reply == Reply::version5 ? 5 : (request[0] >> 3) & 7; // answered in the version asked
    int mode = step.reply == Reply::wrong_mode ? step.mode : 4;
    // The first byte holds leap bits, version and mode: a request with 0x23 is version 4, mode 3,
    // and its normal reply starts with 0x24. The leap bits are zero, meaning no warning.
    reply[0] = static_cast<uint8_t>((version << 3) | (mode & 7));
    int stratum = options_.stratum;
    if (step.reply == Reply::stratum0)
        stratum = 0;
    else if (step.reply == Reply::high_stratum)
        stratum = step.stratum;
    reply[at_stratum] = static_cast<uint8_t>(stratum);
    reply[at_poll] = request[at_poll];
    // A signed power of two in one byte: -20 is sent as 0xEC and stands for about a microsecond.
    reply[at_precision] =
        static_cast<uint8_t>(step.reply == Reply::odd_precision ? step.precision : options_.precision);
    put_u32(reply.data() + at_root_delay, options_.root_delay);
    put_u32(reply.data() + at_root_dispersion, options_.root_dispersion);
    // Four bytes, so the text's closing zero fills the field.
    memcpy(reply.data() + at_refid, "LAB", 4);
    put_timestamp(reply.data() + at_ref_time, to_ntp(arrival + options_.shift - reference_age));
    // The client's timestamp is carried as 64 bits and never as a double, which would lose its low
    // bits and make every origin wrong. One unit more is about 0.23 ns, enough for an exact
    // comparison to fail.
    uint64_t origin = get_timestamp(request.data() + at_xmt);
    put_timestamp(reply.data() + at_org, step.reply == Reply::wrong_origin ? origin + 1 : origin);
    uint64_t received = to_ntp(arrival + options_.shift);
    put_timestamp(reply.data() + at_rec, step.reply == Reply::rec_zero ? 0 : received);
    // Taken as late as possible, so that xmt lies close to the sending. For xmt_before_rec, 2^32
    // units of the fraction are one whole second.
    uint64_t sent = to_ntp(real_now() + options_.shift);
    put_timestamp(reply.data() + at_xmt,
                  step.reply == Reply::xmt_before_rec ? received - (uint64_t{1} << 32) : sent);
    return reply;
}

// What follows the header: the script's authenticator, our signature, or the
// script's length.
void NtpResponder::finish_reply(const Step &step, std::vector<uint8_t> *reply) const {
    // A script's authenticator takes the place of the signature, even when a key is set.
    if (step.reply == Reply::authenticator)
        reply->insert(reply->end(), step.authenticator.begin(), step.authenticator.end());
    else if (!options_.key_text.empty())
        append_signature(reply, options_.key_id, options_.key_text);
    // Comes after the signing, so the length counts the signature too. resize cuts or pads as
    // needed: 47 takes one byte off a bare header, and 100 adds 52 bytes of 0xA5.
    if (step.reply == Reply::short_length || step.reply == Reply::extra_bytes)
        reply->resize(static_cast<size_t>(step.length), 0xA5);
}

// The datagrams that answer an NTS request, in the order they are sent:
// the genuine reply last, after whatever the step puts before it.
std::vector<std::vector<uint8_t>> NtpResponder::nts_replies(const Step &step, const NtsRequest &request,
                                                            std::vector<uint8_t> reply) {
    // Comes before the check of authenticity, so the script can refuse a request that would verify
    // as well as one that would not.
    if (step.reply == Reply::nts_nak) {
        reply[at_stratum] = 0;
        memcpy(reply.data() + at_refid, "NTSN", 4);
        append_field(&reply, field_unique_identifier, request.unique_identifier);
        return {reply};
    }
    if (!request.authentic)
        return {}; // a server drops what it cannot authenticate
    std::vector<uint8_t> plaintext;
    // One cookie for the one spent and one for each placeholder: a request with 7 placeholders
    // gets 8, which makes 8 * 104 = 832 bytes of plaintext at the default cookie length.
    for (int i = 0; i < 1 + request.placeholders; ++i) {
        std::vector<uint8_t> cookie(options_.cookie_length);
        // Counting up first makes the first cookie run 7, 8, 9 and so on, and the second start at
        // 14.
        ++cookies_made_;
        for (size_t b = 0; b < cookie.size(); ++b)
            cookie[b] = static_cast<uint8_t>(static_cast<size_t>(cookies_made_) * 7 + b);
        append_field(&plaintext, field_cookie, cookie);
    }
    std::vector<uint8_t> genuine = reply;
    seal_nts_reply(&genuine, request.unique_identifier, plaintext, options_.s2c, cookies_made_);
    std::vector<std::vector<uint8_t>> out;
    if (step.reply == Reply::nts_altered) {
        std::vector<uint8_t> altered = genuine;
        // The remainder keeps any index inside the datagram. The default 1 is the stratum, so 2
        // becomes 3: the header lies under the seal, and changing it breaks the tag.
        altered[step.at % altered.size()] ^= 0x01;
        out.push_back(altered);
    } else if (step.reply == Reply::nts_other_request) {
        std::vector<uint8_t> other = reply;
        std::vector<uint8_t> identifier = request.unique_identifier;
        identifier[0] ^= 0xFF;
        // Sealed with the right key, so the tag verifies and the identifier alone shows that the
        // reply is not for this request. The shifted seed gives it a nonce different from the
        // genuine reply's.
        seal_nts_reply(&other, identifier, plaintext, options_.s2c, cookies_made_ + 1000);
        out.push_back(other);
    } else if (step.reply == Reply::nts_replay && !last_nts_reply_.empty()) {
        // Before the first sealed reply there is nothing to repeat, and the genuine one goes out
        // alone.
        out.push_back(last_nts_reply_);
    } else if (step.reply == Reply::nts_unsealed) {
        std::vector<uint8_t> unsealed = reply;
        append_field(&unsealed, field_unique_identifier, request.unique_identifier);
        out.push_back(unsealed);
    }
    out.push_back(genuine);
    // Stored only after the branches above, so that a replay repeats the reply before this one.
    // Refusals return earlier and are not kept.
    last_nts_reply_ = genuine;
    return out;
}

void NtpResponder::answer(const std::vector<uint8_t> &request, const struct sockaddr_storage &from,
                          double arrival) {
    size_t index;
    NtsRequest nts;
    // Done before the lock is taken, so the cryptography does not hold up callers of requests().
    if (options_.nts && request.size() >= header_length)
        nts = read_nts_request(request, options_.c2s);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The number of earlier requests picks the step. Silenced and too short datagrams are
        // recorded too, so each of them uses up a step of the script.
        index = requests_.size();
        requests_.push_back({request, from, arrival, nts});
    }
    Step step = index < script_.size() ? script_[index] : Step{};
    if (step.reply == Reply::silence || request.size() < header_length)
        return;
    std::vector<uint8_t> reply = build_reply(step, request, arrival);
    // This path passes by finish_reply() and pending_, so signatures, lengths, delays, duplicates
    // and the other port have no effect with NTS. Changes to the header made in build_reply() do
    // apply, and are sealed with it.
    if (options_.nts) {
        for (const auto &datagram : nts_replies(step, nts, reply))
            sendto(socket_, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const struct sockaddr *>(&from), length_of(from));
        return;
    }
    finish_reply(step, &reply);
    if (step.reply == Reply::late) {
        // The header is finished already, so xmt keeps the time at which it was built, not the
        // later time of sending.
        pending_.push_back({reply, from, arrival + step.delay});
        return;
    }
    int out = step.reply == Reply::other_port ? other_socket_ : socket_;
    int copies = step.reply == Reply::duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i)
        sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<const struct sockaddr *>(&from),
               length_of(from));
}

} // namespace lab
