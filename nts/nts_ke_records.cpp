/*
 * Builds the fixed key-exchange request and reads the server's answer from a byte buffer, with no
 * I/O of its own. The parsing loop frames one record at a time and hands its body to a per-record
 * check, which either stores a value in the result or refuses the whole answer. Flags shared
 * across one pass catch repeated records, and the End of Message record triggers the final test
 * for what must be present. Until that record has arrived the status is incomplete, and the result
 * may already be partly filled.
 */
#include "nts/nts_ke_records.h"

namespace quodlet {
namespace {

constexpr int record_header_length = 4; // bytes: type word, body length
// Top bit of the type word; the other 15 bits are the type. 0x8001 is thus a critical record of
// type 1.
constexpr uint16_t critical_bit = 0x8000;

enum record_type : uint16_t {
    end_of_message = 0,
    next_protocol = 1,
    error_record = 2,
    warning_record = 3,
    aead_algorithm = 4,
    new_cookie = 5,
    ntp_server = 6,
    ntp_port_record = 7,
};

// Big-endian, as on the wire. The caller must have made sure that two bytes are there.
uint16_t get_u16(const uint8_t *in) {
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

void put_record(std::vector<uint8_t> *out, uint16_t type, std::initializer_list<uint16_t> words) {
    auto push16 = [out](unsigned value) {
        out->push_back(static_cast<uint8_t>(value >> 8));
        out->push_back(static_cast<uint8_t>(value));
    };
    push16(type);
    // The length counts body bytes, not words: one word gives 2, an empty list gives 0 and a bare
    // header.
    push16(static_cast<unsigned>(2 * words.size()));
    for (uint16_t word : words)
        push16(word);
}

const char *error_code_text(uint16_t code) {
    switch (code) {
    case 0:
        return "unrecognized critical record";
    case 1:
        return "bad request";
    case 2:
        return "internal server error";
    default:
        return "unknown error";
    }
}

bool list_holds(const uint8_t *body, uint16_t length, uint16_t wanted) {
    // Testing at + 1 keeps both bytes of a word inside the body; an empty body holds nothing and
    // yields false.
    for (uint16_t at = 0; at + 1 < length; at += 2)
        if (get_u16(body + at) == wanted)
            return true;
    return false;
}

// A server name is the text of a host name or an address: printable ASCII.
bool printable_text(const uint8_t *body, uint16_t length) {
    for (uint16_t at = 0; at < length; ++at)
        if (body[at] <= ' ' || body[at] > '~')
            return false;
    return length > 0;
}

// What the answer holds so far, for the rules that span records.
struct answer_seen {
    // These start false on every parse, so reading the same bytes again from the start is not
    // taken for a repeated record.
    bool protocol = false, aead = false, server = false, port = false;
};

// One record. Returns false with *error set when it refuses the answer.
bool read_record(uint16_t type, bool critical, const uint8_t *body, uint16_t length, answer_seen *seen,
                 nts_ke_result *result, std::string *error) {
    auto fail = [error](const std::string &cause) {
        *error = cause;
        return false;
    };
    // The cases for these three types call get_u16 without a length check of their own and rely on
    // this one.
    bool fixed_word = type == error_record || type == warning_record || type == ntp_port_record;
    if (fixed_word && length != 2)
        return fail("malformed answer: record " + std::to_string(type) + " of " + std::to_string(length) +
                    " bytes");
    switch (type) {
    case next_protocol:
        if (seen->protocol)
            return fail("malformed answer: two Next Protocol records");
        seen->protocol = true;
        if (length % 2 != 0)
            return fail("malformed answer: Next Protocol record of odd length");
        if (!list_holds(body, length, nts_next_protocol_ntpv4))
            return fail("server offers no common next protocol (NTPv4)");
        return true;
    case error_record:
        return fail("server sent error " + std::to_string(get_u16(body)) + " (" +
                    error_code_text(get_u16(body)) + ")");
    case warning_record:
        result->warnings.push_back("code " + std::to_string(get_u16(body)));
        return true;
    case aead_algorithm:
        if (seen->aead)
            return fail("malformed answer: two AEAD records");
        seen->aead = true;
        // The answer must name exactly one algorithm, so a list of two (4 bytes) is refused even
        // if ours is in it. The length test comes first so that get_u16 never reads a short body.
        if (length != 2 || get_u16(body) != nts_aead_aes_siv_cmac_256)
            return fail("server offers no common AEAD algorithm (AES-SIV-CMAC-256)");
        result->aead = nts_aead_aes_siv_cmac_256;
        return true;
    case new_cookie:
        // Checked before the count, so a bad cookie refuses the answer even when the stock is
        // already full.
        if (length == 0 || length > nts_max_cookie_length)
            return fail("malformed answer: cookie of " + std::to_string(length) + " bytes");
        // More than we can use are read and left: none is ever sent twice anyway.
        if (result->cookies.size() < static_cast<size_t>(nts_max_cookies))
            result->cookies.emplace_back(body, body + length);
        return true;
    case ntp_server:
        if (seen->server)
            return fail("malformed answer: two NTPv4 Server records");
        seen->server = true;
        if (!printable_text(body, length))
            return fail("malformed answer: NTPv4 Server record is not a host name");
        // The body has no terminating zero, so the length must be passed.
        result->ntp_host.assign(reinterpret_cast<const char *>(body), length);
        return true;
    case ntp_port_record:
        if (seen->port)
            return fail("malformed answer: two NTPv4 Port records");
        seen->port = true;
        if (get_u16(body) == 0)
            return fail("malformed answer: NTPv4 Port 0");
        result->ntp_port = get_u16(body);
        return true;
    default:
        // An unknown record marked critical can't be ignored, since the server requires it to be
        // understood.
        if (critical)
            return fail("server sent an unknown critical record (type " + std::to_string(type) + ")");
        return true; // unknown and not critical: skipped
    }
}

// The rules that need the whole answer.
bool answer_usable(const answer_seen &seen, const nts_ke_result &result, std::string *error) {
    if (!seen.protocol)
        *error = "malformed answer: no Next Protocol record";
    else if (!seen.aead)
        *error = "malformed answer: no AEAD record";
    else if (result.cookies.empty())
        *error = "server sent no cookies";
    else
        return true;
    return false;
}

} // namespace

std::vector<uint8_t> nts_ke_request() {
    std::vector<uint8_t> out;
    put_record(&out, critical_bit | next_protocol, {nts_next_protocol_ntpv4});
    put_record(&out, aead_algorithm, {nts_aead_aes_siv_cmac_256});
    put_record(&out, critical_bit | end_of_message, {});
    return out;
}

nts_ke_answer_status nts_ke_parse_answer(const uint8_t *data, size_t length, nts_ke_result *result,
                                         std::string *error) {
    answer_seen seen;
    // A previous incomplete pass may have stored cookies and warnings; without this reset they
    // would be added twice. Host and port are left alone because they hold the caller's defaults.
    result->aead = 0;
    result->cookies.clear();
    result->warnings.clear();
    size_t at = 0;
    // at never passes length, so this unsigned subtraction can't wrap.
    while (length - at >= record_header_length) {
        uint16_t word = get_u16(data + at);
        uint16_t body_length = get_u16(data + at + 2);
        // A record is read only once its whole body is here. With 10 bytes received and at = 6,
        // the header fits but 0 bytes remain, so a body length of 2 means waiting for more.
        if (length - at - record_header_length < body_length)
            return nts_ke_answer_incomplete;
        const uint8_t *body = data + at + record_header_length;
        at += record_header_length + body_length;
        auto type = static_cast<uint16_t>(word & ~critical_bit);
        // Accepted with or without the critical bit. Parsing ends here, and bytes after this
        // record are not looked at.
        if (type == end_of_message) {
            if (body_length != 0) {
                *error = "malformed answer: End of Message with a body";
                return nts_ke_answer_refused;
            }
            return answer_usable(seen, *result, error) ? nts_ke_answer_complete : nts_ke_answer_refused;
        }
        if (!read_record(type, (word & critical_bit) != 0, body, body_length, &seen, result, error))
            return nts_ke_answer_refused;
    }
    return nts_ke_answer_incomplete;
}

} // namespace quodlet
