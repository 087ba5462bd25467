// NTP packets with Network Time Security (RFC 8915, section 5): the
// extension fields of a request, sealed with the client-to-server key, and
// the check of a reply against the request outstanding and the
// server-to-client key, with the cookies it brings kept for the next request.
#pragma once
#include "nts/nts_ke.h"
#include "nts/nts_ke_records.h"
#include <cstddef>
#include <cstdint>

namespace quodlet {

constexpr uint16_t nts_field_unique_identifier = 0x0104;
constexpr uint16_t nts_field_cookie = 0x0204;
constexpr uint16_t nts_field_cookie_placeholder = 0x0304;
constexpr uint16_t nts_field_authenticator = 0x0404;

constexpr int nts_unique_identifier_length = 32; // bytes, new for every request
constexpr int nts_nonce_length = 16;             // bytes, new for every request
constexpr int nts_request_space = 1000;          // bytes a sealed request may take
// The extension fields follow the NTP header; the engine checks that its
// header length agrees.
constexpr int nts_fields_offset = 48; // bytes

struct nts_cookie {
    uint16_t length;
    uint8_t bytes[nts_max_cookie_length];
};

// One NTS server's keys and unused cookies, and the identifier of the
// request outstanding. Fixed in size, so that no datagram allocates.
struct nts_state {
    uint8_t c2s[nts_key_length];
    uint8_t s2c[nts_key_length];
    nts_cookie cookies[nts_max_cookies];
    int cookie_count;
    uint16_t cookie_length; // of the key exchange's cookies: placeholders take this size
    uint8_t unique_identifier[nts_unique_identifier_length];
    bool outstanding; // a request was sent and no reply to it has been taken yet
    bool nak_seen;    // a NAK carrying the outstanding request's identifier came
};

// Fills state from a key exchange's result. 0 when the result is unusable:
// another AEAD, no cookie, or a cookie empty or longer than nts_max_cookie_length.
int nts_install(nts_state *state, const nts_ke_result &result);

// Placeholders to ask for in the next request, so that the cookies on hand
// cover the requests still to come after it (up to nts_max_cookies), held
// to what lets the reply fit a receive buffer whole.
int nts_placeholders_wanted(const nts_state &state, int requests_after_next);

// request holds the 48-byte header (with its transmit time, which the
// authenticator covers) and has nts_request_space bytes. Appends a new
// Unique Identifier, one unused cookie, the placeholders and the
// Authenticator. Returns the request's whole length, or 0 when no cookie is
// left, the fields do not fit, or no random bytes can be had.
int nts_seal_request(nts_state *state, uint8_t *request, int placeholders);

enum class nts_reply_check {
    authentic,   // identifier matches, authenticator verifies; new cookies kept
    nak,         // a NTSN kiss carrying our identifier: the server cannot use our cookie, or
                 // someone on the path says so; the request stays outstanding
    not_ours,    // no request outstanding, or another request's identifier
    malformed,   // extension fields that cannot be read
    unauthentic, // our identifier, but no authenticator or one that fails
};

// Test seam: the source of the identifiers and nonces, getrandom(2) unless a
// test puts a fixed sequence in its place to compare requests with vectors.
extern bool (*nts_random_bytes)(uint8_t *out, size_t length);

nts_reply_check nts_check_reply(nts_state *state, const uint8_t *reply, int length);
const char *nts_check_text(nts_reply_check check);

} // namespace quodlet
