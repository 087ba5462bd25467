/*
 * Runs one NTS key exchange, from name lookup to exported keys, against a single deadline handed
 * down through the calls. Control passes from nts_key_exchange to connect_and_run, which prepares
 * the credentials and the socket, and on to run_session, which does the handshake, request, answer
 * and key export. That order matters: the export needs the AEAD id that the answer brought. A
 * failure travels up as false with its text in cause, while what was heard of the server travels
 * in the deadline's mutable heard field. The socket is non-blocking, so waiting for it is left to
 * wait_for.
 */
#include "nts/nts_ke.h"
#include "nts/nts_ke_records.h"
#include "nts/nts_ke_trust.h"
#include "nts/tls_library.h"
#include "support/address_text.h"
#include "support/floor.h"
#include "support/name_lookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

namespace quodlet {
namespace {

// An array rather than a pointer, so that sizeof gives the length. It counts the terminating zero,
// hence the "- 1" at its uses: 8 - 1 = 7 bytes go on the wire. exporter_label works the same way.
constexpr char alpn_ntske[] = "ntske/1";
constexpr char exporter_label[] = "EXPORTER-network-time-security";
// TLS 1.3 only: the key exchange is defined over nothing older.
constexpr char tls_priority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr size_t answer_limit = 65536; // bytes: eight cookies and a few records fit many times over

// Monotonic rather than wall time, so that setting the system clock during an exchange neither
// stretches nor cuts the deadline.
long monotonic_ms() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// One deadline for the whole exchange: connect, handshake, records. It
// also remembers whether the server was ever heard: a time limit that ran
// out, or a network without a way there, heard nothing.
struct deadline {
    long end_ms;
    int total_ms;
    // Mutable because the deadline is passed as const, yet a step that fails deep down must still
    // record what was heard. connect_to overwrites it once its attempts are over; a later timeout
    // sets it to nothing again.
    mutable nts_ke_heard heard = nts_ke_heard::answer;
    // Never negative, because poll takes a negative timeout as "wait for ever". With end_ms 5000,
    // a clock at 4200 gives 800 and a clock at 5100 gives 0.
    int left_ms() const {
        long left = end_ms - monotonic_ms();
        return left > 0 ? static_cast<int>(left) : 0;
    }
    // Has a side effect beyond the text: it marks the server as not heard. Call it only when the
    // time limit is really the cause of the failure.
    std::string timed_out(const char *during) const {
        heard = nts_ke_heard::nothing;
        return std::string("no answer within ") + std::to_string(total_ms) + " ms (" + during + ")";
    }
};

// Waits for fd to become ready for events; false when the time is up.
bool wait_for(int fd, short events, const deadline &limit) {
    for (;;) {
        // Worked out anew on each round, so a poll interrupted by signals waits for the rest of
        // the time and not for the full span again.
        int left = limit.left_ms();
        if (left == 0)
            return false;
        struct pollfd entry {
            fd, events, 0
        };
        int ready = poll(&entry, 1, left);
        // An error or hang-up on the socket also makes poll return a positive count, so true means
        // "try the call again", not "data is there". The next socket or GnuTLS call then reports
        // the fault.
        if (ready > 0)
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

bool numeric_address(const std::string &host) {
    // Sized for the larger IPv6 address, so either family fits. The bytes are thrown away; only
    // whether the text parses counts.
    unsigned char any[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), any) == 1 || inet_pton(AF_INET6, host.c_str(), any) == 1;
}

// The looked-up address with the key-exchange port in place of NTP's.
struct sockaddr_storage with_port(const struct addrinfo *entry, uint16_t port) {
    struct sockaddr_storage address {};
    // The copy is capped at the size of the storage, and the rest stays zero. The list entry
    // itself is not changed, since it belongs to the run's lookups.
    memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof address));
    if (address.ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(&address)->sin_port = htons(port);
    else if (address.ss_family == AF_INET6)
        reinterpret_cast<struct sockaddr_in6 *>(&address)->sin6_port = htons(port);
    return address;
}

// Errors that no host answered with. Others, ECONNREFUSED above all, count as an answer from the
// server.
bool unreachable(int error) {
    return error == ENETUNREACH || error == EHOSTUNREACH || error == ENETDOWN || error == ETIMEDOUT;
}

// A non-blocking TCP connection to the first address that takes it. The
// name comes from the run's lookups, made beforehand for every server at
// once; a caller that made none has it looked up here within the deadline.
// The server counts as heard as soon as one address refused or took us.
int connect_to(const std::string &host, uint16_t port, int family, const deadline &limit,
               std::string *cause) {
    const struct addrinfo *found = nullptr;
    int lookup = name_lookup_result(host.c_str(), family, &found, limit.left_ms());
    if (lookup != 0) {
        *cause = std::string("can't find host: ") + name_lookup_error_text(lookup);
        limit.heard = nts_ke_heard::unresolved;
        return -1;
    }
    int fd = -1;
    bool answered = false;
    for (const struct addrinfo *entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
        fd = socket(entry->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *cause = std::string("can't open a socket: ") + strerror(errno);
            // This address was never tried, so answered keeps its value. fd is still -1, which
            // lets the loop go on to the next entry.
            continue;
        }
        struct sockaddr_storage address = with_port(entry, port);
        int error = connect(fd, reinterpret_cast<const struct sockaddr *>(&address), entry->ai_addrlen) == 0
                        ? 0
                        : errno;
        // A non-blocking connect usually ends here. The socket turns writable when the attempt is
        // decided, for good or ill, and SO_ERROR then holds the outcome: 0 for connected,
        // otherwise the errno of the failure.
        if (error == EINPROGRESS) {
            socklen_t length = sizeof error;
            if (!wait_for(fd, POLLOUT, limit))
                error = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
        }
        // Gathered over all tried addresses and stored in heard after the loop, replacing what
        // timed_out wrote there. If the first address refuses and the second runs into the
        // deadline, the cause names the timeout but heard is still answer.
        answered = answered || !unreachable(error);
        if (error != 0) {
            *cause =
                error == ETIMEDOUT && limit.left_ms() == 0
                    ? limit.timed_out("connecting")
                    : "can't connect to " + std::string(address_to_text(&address)) + ": " + strerror(error);
            close(fd);
            fd = -1;
            if (limit.left_ms() == 0)
                break;
        }
    }
    // The lookup's addresses belong to the run's lookups, not to us.
    limit.heard = answered ? nts_ke_heard::answer : nts_ke_heard::nothing;
    return fd;
}

// Waits for what GnuTLS asked for after GNUTLS_E_AGAIN.
bool wait_for_session(gnutls_session_t session, int fd, const deadline &limit) {
    // GnuTLS reports 0 when it was interrupted while reading and 1 while writing. Even a send can
    // need to read first, so the direction is asked for and not assumed.
    short events = tls_library.gnutls_record_get_direction(session) == 0 ? POLLIN : POLLOUT;
    return wait_for(fd, events, limit);
}

bool retry(int code) {
    return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED;
}

// Whether this thread's last key exchange was refused on the certificate's
// dates alone (each exchange of a run has a thread of its own).
thread_local bool refused_on_dates = false;

// GnuTLS sets GNUTLS_CERT_INVALID along with the specific reason, so that bit is masked out.
// INVALID with EXPIRED gives true; INVALID with EXPIRED and SIGNER_NOT_FOUND gives false, as a
// right clock would not help there.
bool dates_alone(unsigned status) {
    constexpr unsigned dates = GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED;
    return (status & dates) != 0 && (status & ~(dates | GNUTLS_CERT_INVALID)) == 0;
}

bool handshake(gnutls_session_t session, int fd, const std::string &host, const deadline &limit,
               std::string *cause) {
    int code;
    // The certificate is verified inside this call, because run_session asked for it with
    // gnutls_session_set_verify_cert. A refusal therefore arrives as a handshake error, before any
    // request is sent.
    while ((code = tls_library.gnutls_handshake(session)) < 0) {
        if (code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            unsigned status = tls_library.gnutls_session_get_verify_cert_status(session);
            refused_on_dates = dates_alone(status);
            *cause = certificate_refusal_text(status, host);
            return false;
        }
        // A code that is neither a retry nor fatal, such as a warning alert, passes both this test
        // and the wait below, and the handshake is simply called again.
        if (!retry(code) && tls_library.gnutls_error_is_fatal(code)) {
            *cause = std::string("TLS handshake failed: ") + tls_library.gnutls_strerror(code);
            const char *alert = code == GNUTLS_E_FATAL_ALERT_RECEIVED
                                    ? tls_library.gnutls_alert_get_name(tls_library.gnutls_alert_get(session))
                                    : nullptr;
            if (alert != nullptr)
                *cause += std::string(" (") + alert + ")";
            return false;
        }
        if (retry(code) && !wait_for_session(session, fd, limit)) {
            *cause = limit.timed_out("TLS handshake");
            return false;
        }
    }
    gnutls_datum_t chosen{};
    if (tls_library.gnutls_protocol_get_version(session) != GNUTLS_TLS1_3) {
        *cause = "server does not speak TLS 1.3";
        return false;
    }
    // The chosen name comes as a length and bytes without a terminating zero, so the length is
    // compared first and memcmp then reads no further than it.
    if (tls_library.gnutls_alpn_get_selected_protocol(session, &chosen) < 0 ||
        chosen.size != sizeof alpn_ntske - 1 || memcmp(chosen.data, alpn_ntske, chosen.size) != 0) {
        *cause = "server did not agree on the protocol ntske/1";
        return false;
    }
    return true;
}

bool send_request(gnutls_session_t session, int fd, const deadline &limit, std::string *cause) {
    std::vector<uint8_t> request = nts_ke_request();
    size_t sent = 0;
    while (sent < request.size()) {
        // After a retry code sent has not moved, so the call is repeated with the same pointer and
        // length, as GnuTLS requires. A partial send moves sent on and the rest follows.
        ssize_t code = tls_library.gnutls_record_send(session, request.data() + sent, request.size() - sent);
        if (code > 0) {
            sent += static_cast<size_t>(code);
        } else if (!retry(static_cast<int>(code))) {
            *cause =
                std::string("can't send the request: ") + tls_library.gnutls_strerror(static_cast<int>(code));
            return false;
        } else if (!wait_for_session(session, fd, limit)) {
            *cause = limit.timed_out("sending the request");
            return false;
        }
    }
    return true;
}

bool read_answer(gnutls_session_t session, int fd, const deadline &limit, nts_ke_result *result,
                 std::string *cause) {
    std::vector<uint8_t> answer;
    uint8_t chunk[4096];
    for (;;) {
        ssize_t code = tls_library.gnutls_record_recv(session, chunk, sizeof chunk);
        if (code > 0) {
            answer.insert(answer.end(), chunk, chunk + code);
            // Records may be split across reads at any byte, so the whole buffer is parsed again
            // after each chunk. The size limit is tested only after an incomplete parse, which
            // bounds both the memory and the repeated work.
            nts_ke_answer_status status = nts_ke_parse_answer(answer.data(), answer.size(), result, cause);
            if (status != nts_ke_answer_incomplete)
                return status == nts_ke_answer_complete;
            if (answer.size() > answer_limit) {
                *cause = "answer too long";
                return false;
            }
        } else if (code == 0 || code == GNUTLS_E_PREMATURE_TERMINATION) {
            *cause = "server closed the connection before the End of Message record";
            return false;
        } else if (!retry(static_cast<int>(code))) {
            *cause =
                std::string("can't read the answer: ") + tls_library.gnutls_strerror(static_cast<int>(code));
            // GnuTLS may already hold decrypted bytes that poll cannot see on the socket. Waiting
            // while some are pending could run out the deadline with the answer at hand.
            return false;
        } else if (tls_library.gnutls_record_check_pending(session) == 0 && !wait_for(fd, POLLIN, limit)) {
            *cause = limit.timed_out("waiting for the answer");
            return false;
        }
    }
}

// Context: Next Protocol id, AEAD id, then 0 for client-to-server, 1 for
// server-to-client.
bool export_keys(gnutls_session_t session, nts_ke_result *result, std::string *cause) {
    // Must run after read_answer, which fills in aead. For AEAD 15 the context is 00 00 00 0f 00
    // for c2s and 00 00 00 0f 01 for s2c; the last byte alone makes the two keys differ.
    for (uint8_t direction = 0; direction < 2; ++direction) {
        const char context[5] = {static_cast<char>(nts_next_protocol_ntpv4 >> 8),
                                 static_cast<char>(nts_next_protocol_ntpv4 & 0xff),
                                 static_cast<char>(result->aead >> 8), static_cast<char>(result->aead & 0xff),
                                 static_cast<char>(direction)};
        uint8_t *key = direction == 0 ? result->c2s : result->s2c;
        if (tls_library.gnutls_prf_rfc5705(session, sizeof exporter_label - 1, exporter_label, sizeof context,
                                           context, nts_key_length, reinterpret_cast<char *>(key)) < 0) {
            *cause = "can't export the keys from the TLS session";
            return false;
        }
    }
    return true;
}

// A certificate that ended between the build date and a kept floor is
// refused only once the run knows whether the kept floor stands: a floor
// written from a liar's time would otherwise lock out every honest server.
bool judge_times(gnutls_session_t session, gnutls_certificate_credentials_t credentials,
                 nts_ke_result *result, std::string *cause) {
    if (check_times_against_floor(session, credentials, run_floor(), cause))
        return true;
    std::string at_build_date;
    int64_t earliest = 0;
    // A second look makes sense only when a kept floor lies above the build date; otherwise the
    // first refusal stands. A certificate that fails against the build date as well is refused
    // outright, with the first cause left in place.
    if (run_floor() <= build_floor_seconds || run_floor_origin() == nullptr ||
        !check_times_against_floor(session, credentials, build_floor_seconds, &at_build_date, &earliest))
        return false;
    // The refusal is set aside in the result and the exchange goes on, so the caller must look at
    // expired_before_kept_floor even after a success.
    result->expired_before_kept_floor = earliest;
    result->refusal = *cause;
    cause->clear();
    return result->expired_before_kept_floor != 0;
}

// The TLS side, once connected.
bool run_session(int fd, const std::string &host, gnutls_certificate_credentials_t credentials,
                 bool before_build_date, const deadline &limit, nts_ke_result *result, std::string *cause) {
    gnutls_session_t session = nullptr;
    bool ok = false;
    // A loop that runs once: each break leads to the one gnutls_deinit below, whichever step
    // failed.
    do {
        // GNUTLS_NO_SIGNAL keeps a write to a connection the server has closed from raising
        // SIGPIPE, which would by default end the process.
        if (tls_library.gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL) < 0) {
            *cause = "can't set up TLS";
            session = nullptr;
            break;
        }
        gnutls_datum_t alpn{reinterpret_cast<unsigned char *>(const_cast<char *>(alpn_ntske)),
                            sizeof alpn_ntske - 1};
        // The server name extension carries DNS names only, so it is left out for a numeric
        // address. The certificate is still checked against host in either case.
        if (tls_library.gnutls_priority_set_direct(session, tls_priority, nullptr) < 0 ||
            tls_library.gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0 ||
            tls_library.gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY) < 0 ||
            (!numeric_address(host) &&
             tls_library.gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size()) < 0)) {
            *cause = "can't set up TLS";
            break;
        }
        tls_library.gnutls_session_set_verify_cert(session, host.c_str(), 0);
        tls_library.gnutls_transport_set_int2(session, fd, fd);
        if (!handshake(session, fd, host, limit, cause))
            break;
        // Comes before the request, so a server whose certificate times are refused is sent
        // nothing and its cookies are never read.
        if (before_build_date && !judge_times(session, credentials, result, cause))
            break;
        result->key_hash = server_key_hash(session);
        ok = send_request(session, fd, limit, cause) && read_answer(session, fd, limit, result, cause) &&
             export_keys(session, result, cause);
        if (ok)
            tls_library.gnutls_bye(session, GNUTLS_SHUT_WR); // best effort: nothing more is read
    } while (false);
    if (session != nullptr)
        tls_library.gnutls_deinit(session);
    return ok;
}

// The trust store is read, and the clock judged, before any connection, so
// that a store that can't be used is named whatever the network does.
bool connect_and_run(const std::string &host, uint16_t port, int family, const deadline &limit,
                     nts_ke_result *result, std::string *cause) {
    gnutls_certificate_credentials_t credentials = nullptr;
    if (tls_library.gnutls_certificate_allocate_credentials(&credentials) < 0) {
        *cause = "can't set up TLS";
        return false;
    }
    bool ok = load_trust_store(credentials, cause) != 0 && clock_within_tls_time(cause) != 0;
    if (ok) {
        bool before_build_date = apply_clock_policy(credentials, host) != 0;
        int fd = connect_to(host, port, family, limit, cause);
        // run_session leaves the socket open on success and failure alike; it is closed here, once
        // the session that used it is gone.
        ok = fd >= 0 && run_session(fd, host, credentials, before_build_date, limit, result, cause);
        if (fd >= 0)
            close(fd);
    }
    // The session keeps a pointer to the credentials and not a copy, so they are freed only after
    // run_session has released it.
    tls_library.gnutls_certificate_free_credentials(credentials);
    return ok;
}

} // namespace

bool nts_ke_refused_on_dates() {
    return refused_on_dates;
}

int nts_key_exchange(const std::string &host, uint16_t port, int family, int timeout_ms,
                     nts_ke_result *result, std::string *error, nts_ke_heard *heard) {
    // Cleared first, so that an earlier exchange on this thread cannot lend its verdict to a
    // failure that never got as far as a certificate.
    refused_on_dates = false;
    // A zero or negative timeout gives a deadline that has already passed: wait_for then returns
    // false without polling.
    deadline limit{monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0), timeout_ms};
    // Filled locally and moved out only on success, so a failed exchange leaves the caller's
    // result untouched. The host set here is the default that a server's own record may replace.
    nts_ke_result answer;
    answer.ntp_host = host;
    std::string cause;
    bool ok = load_tls_library(&cause) && connect_and_run(host, port, family, limit, &answer, &cause);
    if (heard != nullptr)
        *heard = ok ? nts_ke_heard::answer : limit.heard;
    if (!ok) {
        *error = "NTS key exchange with " + host + " port " + std::to_string(port) + " failed: " + cause;
        return 0;
    }
    *result = std::move(answer);
    return 1;
}

} // namespace quodlet
