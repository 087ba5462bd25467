// NTS extension fields (RFC 7822 framing, RFC 8915 contents) and the
// AES-SIV-CMAC-256 seal over them (RFC 5297, Nettle's siv_cmac_aes128:
// two AES-128 keys, 32 bytes in all).
#include "nts/nts_packet.h"
#include "support/random_bytes.h"
#include "support/recvbuf.h"

#include <algorithm>
#include <cstring>
#include <nettle/memops.h>
#include <nettle/siv-cmac.h>

namespace quodlet {
namespace {

constexpr int field_header_length = 4;          // bytes: type, length
constexpr int authenticator_lengths_length = 4; // bytes: nonce length, ciphertext length
constexpr int offset_stratum = 1;
constexpr int offset_refid = 12;
constexpr uint8_t nak_refid[4] = {'N', 'T', 'S', 'N'};

static_assert(SIV_CMAC_AES128_KEY_SIZE == nts_key_length, "AES-SIV-CMAC-256 takes 32 bytes of key");

int padded(int length) {
    return (length + 3) & ~3;
}

uint16_t get_u16(const uint8_t *in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

void put_u16(uint8_t *out, int value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

// Bytes one cookie field takes, the cookie padded to a multiple of 4.
int cookie_field_length(int cookie_length) {
    return field_header_length + padded(cookie_length);
}

// A reply carrying our identifier and cookie_fields cookie fields, with a
// server nonce as long as ours.
int reply_length(int cookie_length, int cookie_fields) {
    return nts_fields_offset + field_header_length + nts_unique_identifier_length + field_header_length +
           authenticator_lengths_length + nts_nonce_length + SIV_DIGEST_SIZE +
           cookie_fields * cookie_field_length(cookie_length);
}

// Writes a field with value (zeros when value is null) and returns its length.
int put_field(uint8_t *out, uint16_t type, const uint8_t *value, int length) {
    int total = field_header_length + padded(length);
    memset(out, 0, static_cast<size_t>(total));
    put_u16(out, type);
    put_u16(out + 2, total);
    if (value != nullptr)
        memcpy(out + field_header_length, value, static_cast<size_t>(length));
    return total;
}

struct field {
    uint16_t type;
    int offset; // of the field's header in the packet
    int length; // whole field, header included
};

// The next field at *offset within [0, end), or false when the bytes left
// cannot be one: a length below the header, not a multiple of 4, or past the end.
bool next_field(const uint8_t *data, int end, int *offset, field *found) {
    if (end - *offset < field_header_length)
        return false;
    int length = get_u16(data + *offset + 2);
    if (length < field_header_length || length % 4 != 0 || length > end - *offset)
        return false;
    *found = {get_u16(data + *offset), *offset, length};
    *offset += length;
    return true;
}

struct reply_fields {
    const uint8_t *unique_identifier = nullptr;
    int unique_identifier_length = 0;
    int authenticator_offset = -1; // -1: none
    int authenticator_length = 0;
};

// Walks the fields after the header. The authenticator must be the last
// field: nothing after it would be covered by it.
bool read_reply_fields(const uint8_t *reply, int length, reply_fields *out) {
    int offset = nts_fields_offset;
    field found{};
    while (offset < length) {
        if (out->authenticator_offset >= 0 || !next_field(reply, length, &offset, &found))
            return false;
        if (found.type == nts_field_unique_identifier && out->unique_identifier == nullptr) {
            out->unique_identifier = reply + found.offset + field_header_length;
            out->unique_identifier_length = found.length - field_header_length;
        } else if (found.type == nts_field_authenticator) {
            out->authenticator_offset = found.offset;
            out->authenticator_length = found.length;
        }
    }
    return true;
}

bool identifier_matches(const nts_state &state, const reply_fields &fields) {
    return fields.unique_identifier != nullptr &&
           fields.unique_identifier_length == nts_unique_identifier_length &&
           memeql_sec(fields.unique_identifier, state.unique_identifier, nts_unique_identifier_length) != 0;
}

bool is_nak(const uint8_t *reply) {
    return reply[offset_stratum] == 0 && memcmp(reply + offset_refid, nak_refid, sizeof nak_refid) == 0;
}

// Keeps the cookies of the decrypted fields, as far as there is room. The
// fields are read whole first: a reply whose plaintext cannot be read
// leaves the stock as it was.
bool keep_cookies(nts_state *state, const uint8_t *plain, int length) {
    int offset = 0;
    field found{};
    while (offset < length)
        if (!next_field(plain, length, &offset, &found))
            return false;
    for (offset = 0; offset < length && next_field(plain, length, &offset, &found);) {
        int cookie_length = found.length - field_header_length;
        if (found.type != nts_field_cookie || cookie_length == 0 || cookie_length > nts_max_cookie_length ||
            state->cookie_count >= nts_max_cookies)
            continue;
        nts_cookie &cookie = state->cookies[state->cookie_count++];
        cookie.length = static_cast<uint16_t>(cookie_length);
        memcpy(cookie.bytes, plain + found.offset + field_header_length, static_cast<size_t>(cookie_length));
    }
    return true;
}

// The authenticator's value: nonce length, ciphertext length, the nonce and
// the ciphertext, each padded to 4; the associated data is everything before
// the field. Verified and opened with the server-to-client key.
nts_reply_check open_authenticator(nts_state *state, const uint8_t *reply, const reply_fields &fields) {
    const uint8_t *value = reply + fields.authenticator_offset + field_header_length;
    int value_length = fields.authenticator_length - field_header_length;
    if (value_length < authenticator_lengths_length)
        return nts_reply_check::malformed;
    int nonce_length = get_u16(value);
    int cipher_length = get_u16(value + 2);
    if (nonce_length < SIV_MIN_NONCE_SIZE || cipher_length < SIV_DIGEST_SIZE ||
        authenticator_lengths_length + padded(nonce_length) + padded(cipher_length) > value_length)
        return nts_reply_check::malformed;
    const uint8_t *nonce = value + authenticator_lengths_length;
    const uint8_t *cipher = nonce + padded(nonce_length);
    uint8_t plain[recvbuf_packet_space];
    int plain_length = cipher_length - SIV_DIGEST_SIZE;
    struct siv_cmac_aes128_ctx context;
    siv_cmac_aes128_set_key(&context, state->s2c);
    if (siv_cmac_aes128_decrypt_message(&context, static_cast<size_t>(nonce_length), nonce,
                                        static_cast<size_t>(fields.authenticator_offset), reply,
                                        static_cast<size_t>(plain_length), plain, cipher) == 0)
        return nts_reply_check::unauthentic;
    if (!keep_cookies(state, plain, plain_length))
        return nts_reply_check::malformed;
    return nts_reply_check::authentic;
}

} // namespace

bool (*nts_random_bytes)(uint8_t *out, size_t length) = system_random;

int nts_install(nts_state *state, const nts_ke_result &result) {
    memset(static_cast<void *>(state), 0, sizeof *state);
    if (result.aead != nts_aead_aes_siv_cmac_256 || result.cookies.empty())
        return 0;
    for (const auto &cookie : result.cookies) {
        if (cookie.empty() || cookie.size() > static_cast<size_t>(nts_max_cookie_length))
            return 0;
        if (state->cookie_count >= nts_max_cookies)
            break;
        nts_cookie &kept = state->cookies[state->cookie_count++];
        kept.length = static_cast<uint16_t>(cookie.size());
        memcpy(kept.bytes, cookie.data(), cookie.size());
    }
    memcpy(state->c2s, result.c2s, sizeof state->c2s);
    memcpy(state->s2c, result.s2c, sizeof state->s2c);
    state->cookie_length = state->cookies[0].length;
    return 1;
}

int nts_placeholders_wanted(const nts_state &state, int requests_after_next) {
    // The next request spends one cookie and its reply brings one back, so
    // each placeholder adds one to the stock.
    int wanted = std::min(requests_after_next, nts_max_cookies) - state.cookie_count;
    int fitting = 0;
    while (reply_length(state.cookie_length, fitting + 2) <= recvbuf_packet_space)
        ++fitting;
    return std::clamp(wanted, 0, fitting);
}

int nts_seal_request(nts_state *state, uint8_t *request, int placeholders) {
    if (state->cookie_count == 0 || placeholders < 0)
        return 0;
    const nts_cookie &cookie = state->cookies[state->cookie_count - 1];
    int length = nts_fields_offset + field_header_length + nts_unique_identifier_length +
                 (1 + placeholders) * cookie_field_length(cookie.length) + field_header_length +
                 authenticator_lengths_length + nts_nonce_length + SIV_DIGEST_SIZE;
    if (length > nts_request_space)
        return 0;
    uint8_t nonce[nts_nonce_length];
    if (!nts_random_bytes(state->unique_identifier, sizeof state->unique_identifier) ||
        !nts_random_bytes(nonce, sizeof nonce))
        return 0;

    uint8_t *at = request + nts_fields_offset;
    at += put_field(at, nts_field_unique_identifier, state->unique_identifier, nts_unique_identifier_length);
    at += put_field(at, nts_field_cookie, cookie.bytes, cookie.length);
    for (int i = 0; i < placeholders; ++i)
        at += put_field(at, nts_field_cookie_placeholder, nullptr, cookie.length);
    int associated_length = static_cast<int>(at - request);

    // The plaintext is empty: the ciphertext is the synthetic IV alone.
    uint8_t value[authenticator_lengths_length + nts_nonce_length + SIV_DIGEST_SIZE];
    put_u16(value, nts_nonce_length);
    put_u16(value + 2, SIV_DIGEST_SIZE);
    memcpy(value + authenticator_lengths_length, nonce, sizeof nonce);
    struct siv_cmac_aes128_ctx context;
    siv_cmac_aes128_set_key(&context, state->c2s);
    siv_cmac_aes128_encrypt_message(&context, sizeof nonce, nonce, static_cast<size_t>(associated_length),
                                    request, SIV_DIGEST_SIZE,
                                    value + authenticator_lengths_length + nts_nonce_length, nullptr);
    at += put_field(at, nts_field_authenticator, value, sizeof value);

    // A cookie goes out once only: sending it again would link our requests.
    --state->cookie_count;
    state->outstanding = true;
    state->nak_seen = false;
    return static_cast<int>(at - request);
}

nts_reply_check nts_check_reply(nts_state *state, const uint8_t *reply, int length) {
    if (!state->outstanding)
        return nts_reply_check::not_ours;
    reply_fields fields;
    if (length < nts_fields_offset || !read_reply_fields(reply, length, &fields))
        return nts_reply_check::malformed;
    if (!identifier_matches(*state, fields))
        return nts_reply_check::not_ours;
    nts_reply_check check = nts_reply_check::unauthentic;
    if (fields.authenticator_offset < 0) {
        if (is_nak(reply))
            check = nts_reply_check::nak;
    } else {
        check = open_authenticator(state, reply, fields);
    }
    // One reply per request: a copy of it must bring no cookies twice. A
    // NAK carries no authenticator, so anyone who saw the request can send
    // one: it is only noted, and the protected reply is still awaited.
    if (check == nts_reply_check::authentic) {
        state->outstanding = false;
        state->nak_seen = false;
    } else if (check == nts_reply_check::nak) {
        state->nak_seen = true;
    }
    return check;
}

const char *nts_check_text(nts_reply_check check) {
    switch (check) {
    case nts_reply_check::authentic:
        return "authentic";
    case nts_reply_check::nak:
        return "NTS NAK";
    case nts_reply_check::not_ours:
        return "not a reply to the request outstanding";
    case nts_reply_check::malformed:
        return "malformed extension fields";
    case nts_reply_check::unauthentic:
        return "NTS authenticator fails";
    }
    return "unknown";
}

} // namespace quodlet
