// The NTS key exchange (RFC 8915, section 4): TLS 1.3 with ALPN "ntske/1"
// over TCP to the key-exchange port of an nts:// server. It yields the
// address of the NTP server to ask, the two keys exported from the TLS
// session and the cookies the server handed out.
#pragma once
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace quodlet {

constexpr uint16_t nts_ke_default_port = 4460;
constexpr uint16_t nts_aead_aes_siv_cmac_256 = 15;
constexpr int nts_key_length = 32; // bytes, each direction, for AES-SIV-CMAC-256
constexpr int nts_max_cookies = 8;

struct nts_ke_result {
    std::string ntp_host;    // the Server Negotiation record's text, or the key-exchange host
    uint16_t ntp_port = 123; // the Port Negotiation record, or 123
    uint16_t aead = 0;       // the algorithm the server chose
    uint8_t c2s[nts_key_length] = {};
    uint8_t s2c[nts_key_length] = {};
    std::vector<std::vector<uint8_t>> cookies; // at most nts_max_cookies
    std::vector<std::string> warnings;         // one text per Warning record: "code N"
    std::string key_hash; // SHA-256 of the server certificate's SubjectPublicKeyInfo; empty: not known
    // Non-zero: a certificate of the chain expired on this date (seconds
    // since 1970), after the build date but before the floor kept in the
    // state folder; refusal is the whole line that refuses it. The exchange
    // is otherwise complete, so that the server can still show, beside
    // others, that the kept floor is wrong.
    int64_t expired_before_kept_floor = 0;
    std::string refusal;
};

// "nts://host" or "nts://host:port" (IPv6 literals in brackets). Returns 1 and
// fills host and port (default nts_ke_default_port) for such a text, 0 for an
// argument that does not begin with nts:// (a plain server, as always), and -1
// for one that begins so and does not parse, with the fault in one short text
// ("empty host", "port 0", ...) when fault is given; host and port are then
// left as they were.
int parse_nts_server(const char *argument, std::string *host, uint16_t *port, std::string *fault = nullptr);

// What a failed exchange heard of its server: whether the network brought
// anything back. A refused connection, a TLS alert or a refused certificate
// is an answer; a name that did not resolve, an unreachable network or a
// time limit that ran out is not.
enum class nts_ke_heard { answer, unresolved, nothing };

// The whole exchange (connect, handshake, records, export) within timeout_ms.
// Returns 1 and fills result, or 0 with *error holding one line naming the
// cause (never key or cookie bytes), without a newline:
// "NTS key exchange with HOST port PORT failed: CAUSE". family is the
// engine's lookup_family. The first call loads GnuTLS (dlopen); the trust
// store is SSL_CERT_FILE when set, else the system's. A clock that reads
// before the build date is logged (LOG_WARNING) and the certificate times
// are then checked against the build date instead (or the kept floor, see
// expired_before_kept_floor). heard, when given, says what a failure heard
// (answer after a success).
int nts_key_exchange(const std::string &host, uint16_t port, int family, int timeout_ms,
                     nts_ke_result *result, std::string *error, nts_ke_heard *heard = nullptr);

// After a failed nts_key_exchange on the same thread: whether the server's
// certificate was refused on its dates alone (expired or not yet valid, the
// chain and name sound), which a wrong clock explains.
bool nts_ke_refused_on_dates();

} // namespace quodlet
