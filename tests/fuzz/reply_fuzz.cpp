// Fuzzes the reply path: any datagram, of any length up to past the receive
// buffer, handed to receive as from a server whose exchange is under way,
// without and with a key. Checked beyond not crashing:
// - the record moves on only for a reply to the request outstanding that
//   passes the header checks, and holds a usable sample only when the
//   server's timestamps allow one;
// - with a key, the reply counts as authentic exactly when it carries our
//   key number and the digest that key gives;
// - the counts of a record never exceed the samples asked for;
// - no key text reaches any output, at the most talkative debug level.
// And from a server of NTS keys and cookies, the datagram as it came and
// sealed into a reply of its own making (extension fields of any type,
// length and count, outside and inside the authenticator):
// - the engine takes a reply exactly when the packet layer finds it
//   authentic and its header passes, and leaves the record, the cookies and
//   the request outstanding alone otherwise, a NAK included (only noted);
// - a sealed reply verifies exactly when its fields are framed;
// - the stock never holds more than eight cookies, each of a length kept;
// - no key or cookie bytes reach any output.
#include "engine/ntp_packet.h"
#include "nts/nts_packet.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/digest.h"
#include "support/key_table.h"
#include "support/log.h"
#include "support/recvbuf.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/fuzz_lab.h"
#include "tests/fuzz/output_sink.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <nettle/siv-cmac.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quodlet;

constexpr uint32_t run_key = 7;
constexpr const char *run_key_text = "Secret-Key-Text!";   // never to be printed
constexpr fixed64 outstanding_xmt{0xE5A1B2C3, 0x12345678}; // the request's t1; the corpus answers it
constexpr fixed64 arrival{0xE5A1B2C3, 0x2345678A};         // t4, about 0.07 s later
constexpr int talkative_debug_level = 4;
constexpr int samples_asked = 4;

// Where the exchange stands when the datagram arrives.
struct series_point {
    uint16_t sent;
    uint16_t stored;
};
constexpr series_point mid_series{2, 1};
constexpr series_point last_reply_due{samples_asked, samples_asked - 1};

server_rec *record = nullptr;

void set_up_server() {
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(ntp_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1); // 127.0.0.2
    record = add_server(reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    open_stub_endpoint();
    init_key_table();
    install_md5_key(run_key, run_key_text, static_cast<int>(strlen(run_key_text)));
    authtrust(run_key, 1);
}

void reset_record(series_point point) {
    server_rec *next = record->next;
    struct sockaddr_storage address = record->address;
    memset(static_cast<void *>(record), 0, sizeof *record);
    record->next = next;
    record->address = address;
    record->sent_count = point.sent;
    record->filter_count = point.stored;
    record->due_tick = 3;
    record->xmt = outstanding_xmt;
    current_tick = 2;
    server_count = 1;
    completed_count = 0;
    sample_count = samples_asked;
    nts_server_count = 0;
}

// The datagram in a buffer cut right after what was received, so that the
// address sanitizer sees any read past it.
recvbuf *received(const uint8_t *data, size_t size) {
    size_t length = std::min(size, static_cast<size_t>(recvbuf_packet_space));
    auto *buffer = static_cast<recvbuf *>(std::malloc(offsetof(recvbuf, packet) + length));
    FUZZ_CHECK(buffer != nullptr);
    buffer->link = nullptr;
    memset(&buffer->source, 0, sizeof buffer->source);
    memcpy(&buffer->source, &record->address, sizeof(struct sockaddr_in));
    buffer->receive_time = arrival;
    buffer->received_length = static_cast<int32_t>(length);
    memcpy(buffer->packet, data, length);
    return buffer;
}

// The header checks, read straight off the wire.
bool answers_outstanding_request(const uint8_t *data, size_t size) {
    if (size < static_cast<size_t>(ntp_header_length))
        return false;
    int version = (data[0] >> 3) & 7;
    int mode = data[0] & 7;
    bool usable = version >= 1 && version <= 4 && (mode == ntp_mode_server || mode == 2) && data[1] <= 15;
    return usable && get_u32(data + 24) == outstanding_xmt.seconds &&
           get_u32(data + 28) == outstanding_xmt.fraction;
}

// Our key number and the digest that our key gives over the header.
bool carries_our_digest(const uint8_t *data, size_t size) {
    // The reader takes at most a buffer's worth, and then wants exactly one authenticator.
    size_t read = std::min(size, static_cast<size_t>(ntp_buffer_length));
    if (read != static_cast<size_t>(ntp_header_length) + authenticator_length)
        return false;
    uint8_t signed_copy[ntp_buffer_length];
    memcpy(signed_copy, data, ntp_header_length);
    if (sign_packet(run_key, signed_copy, ntp_header_length) != authenticator_length)
        std::abort();
    return memcmp(signed_copy + ntp_header_length, data + ntp_header_length, authenticator_length) == 0;
}

bool timestamps_usable(const uint8_t *data) {
    fixed64 rec{get_u32(data + 32), get_u32(data + 36)};
    fixed64 xmt{get_u32(data + 40), get_u32(data + 44)};
    return !(rec == fixed64{}) && !fixed64_precedes(xmt, rec);
}

// ---- NTS: replies from a server whose keys and cookies are installed ----

constexpr fixed64 nts_outstanding_xmt{0xE9A1B2C3, 0x11223344}; // the NTS seed answers it
constexpr int nts_cookie_length = 100;
constexpr size_t field_header = 4;
constexpr size_t nonce_length = 16;
constexpr size_t largest_plaintext = 60000; // bytes: the ciphertext length must fit 16 bits

// Where the NTS exchange stands: the series, and the cookies on hand.
struct nts_point {
    series_point series;
    int cookies;
};
constexpr nts_point nts_mid_series{mid_series, 3};
constexpr nts_point nts_full_stock{last_reply_due, nts_max_cookies};

server_rec *nts_record = nullptr;
nts_ke_result nts_keys;
uint8_t nts_identifier[nts_unique_identifier_length];

void counting(uint8_t *out, size_t length, int from) {
    for (size_t i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(from + static_cast<int>(i));
}

// C2S 00..1f, S2C 20..3f and the identifier a0..bf are those of the packet
// layer's vectors, so that the seed of a sealed reply verifies as it is.
void set_up_nts_server() {
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(ntp_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2); // 127.0.0.3
    nts_record = add_server(reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    nts_keys.aead = nts_aead_aes_siv_cmac_256;
    counting(nts_keys.c2s, nts_key_length, 0x00);
    counting(nts_keys.s2c, nts_key_length, 0x20);
    for (int i = 0; i < nts_max_cookies; ++i)
        nts_keys.cookies.push_back(std::vector<uint8_t>(nts_cookie_length, static_cast<uint8_t>(0xC0 + i)));
    counting(nts_identifier, sizeof nts_identifier, 0xA0);
    nts_record->nts = static_cast<nts_state *>(std::calloc(1, sizeof(nts_state)));
    FUZZ_CHECK(nts_record->nts != nullptr);
}

void reset_nts_record(nts_point point) {
    nts_state *state = nts_record->nts;
    server_rec *next = nts_record->next;
    struct sockaddr_storage address = nts_record->address;
    memset(static_cast<void *>(nts_record), 0, sizeof *nts_record);
    nts_record->next = next;
    nts_record->address = address;
    nts_record->nts = state;
    FUZZ_CHECK(nts_install(state, nts_keys) == 1);
    state->cookie_count = point.cookies;
    memcpy(state->unique_identifier, nts_identifier, sizeof nts_identifier);
    state->outstanding = true;
    nts_record->sent_count = point.series.sent;
    nts_record->filter_count = point.series.stored;
    nts_record->due_tick = 3;
    nts_record->xmt = nts_outstanding_xmt;
    current_tick = 2;
    server_count = 1;
    completed_count = 0;
    sample_count = samples_asked;
    nts_server_count = 1;
}

void append_u16(std::vector<uint8_t> *out, size_t value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

void append_field(std::vector<uint8_t> *out, uint16_t type, const uint8_t *value, size_t length) {
    size_t padded = (length + 3) & ~size_t{3};
    append_u16(out, type);
    append_u16(out, field_header + padded);
    out->insert(out->end(), value, value + length);
    out->resize(out->size() + padded - length, 0);
}

// The fields as RFC 7822 frames them (lengths of 4 or more, multiples of 4,
// within the bytes), and the cookie fields the packet layer would keep.
struct framing {
    bool sound = true;
    bool has_identifier = false;
    bool has_authenticator = false;
    int cookies = 0;
};

framing read_framing(const uint8_t *bytes, size_t length) {
    framing found;
    size_t at = 0;
    while (at < length) {
        if (length - at < field_header) {
            found.sound = false;
            break;
        }
        uint16_t type = static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
        size_t field = static_cast<size_t>((bytes[at + 2] << 8) | bytes[at + 3]);
        if (field < field_header || field % 4 != 0 || field > length - at) {
            found.sound = false;
            break;
        }
        found.has_identifier |= type == nts_field_unique_identifier;
        found.has_authenticator |= type == nts_field_authenticator;
        if (type == nts_field_cookie && field > field_header && field - field_header <= nts_max_cookie_length)
            ++found.cookies;
        at += field;
    }
    return found;
}

// A reply of the input's making, sealed as the server would seal it: the
// input's header with its origin set to the request outstanding, the
// input's own fields (any type, length and count, framed or not), our
// identifier, and an authenticator whose plaintext is the rest of the
// input. The first byte after the header says where the input's own fields end.
struct sealed_reply {
    std::vector<uint8_t> bytes;
    bool predictable = false; // no field of the input's own carries an identifier
    bool verifies = false;    // what the packet layer must then find
    int cookies = 0;          // the cookie fields it keeps of an authentic one
};

sealed_reply seal(const uint8_t *data, size_t size) {
    sealed_reply reply;
    size_t header = std::min<size_t>(size, ntp_header_length);
    reply.bytes.assign(data, data + header);
    reply.bytes.resize(ntp_header_length, 0);
    put_u32(reply.bytes.data() + 24, nts_outstanding_xmt.seconds);
    put_u32(reply.bytes.data() + 28, nts_outstanding_xmt.fraction);
    const uint8_t *rest = data + header;
    size_t rest_length = size - header;
    size_t own = rest_length > 0 ? rest[0] % rest_length : 0;
    const uint8_t *own_fields = rest_length > 0 ? rest + 1 : rest;
    const uint8_t *plain = own_fields + own;
    size_t plain_length = std::min(rest_length > 0 ? rest_length - 1 - own : 0, largest_plaintext);
    framing outer = read_framing(own_fields, own);
    framing inner = read_framing(plain, plain_length);

    reply.bytes.insert(reply.bytes.end(), own_fields, own_fields + own);
    append_field(&reply.bytes, nts_field_unique_identifier, nts_identifier, sizeof nts_identifier);
    uint8_t nonce[nonce_length];
    counting(nonce, sizeof nonce, 0x60);
    std::vector<uint8_t> value;
    append_u16(&value, sizeof nonce);
    append_u16(&value, plain_length + SIV_DIGEST_SIZE);
    value.insert(value.end(), nonce, nonce + sizeof nonce);
    value.resize(value.size() + plain_length + SIV_DIGEST_SIZE);
    struct siv_cmac_aes128_ctx context;
    siv_cmac_aes128_set_key(&context, nts_keys.s2c);
    siv_cmac_aes128_encrypt_message(&context, sizeof nonce, nonce, reply.bytes.size(), reply.bytes.data(),
                                    plain_length + SIV_DIGEST_SIZE, value.data() + 4 + sizeof nonce, plain);
    append_field(&reply.bytes, nts_field_authenticator, value.data(), value.size());

    // An identifier field of the input's own comes first and decides whose
    // reply it is; an authenticator of its own is not the last field.
    reply.predictable = !outer.has_identifier;
    reply.verifies = outer.sound && !outer.has_authenticator && inner.sound &&
                     reply.bytes.size() <= static_cast<size_t>(recvbuf_packet_space);
    reply.cookies = inner.cookies;
    return reply;
}

bool version_known(const uint8_t *data) {
    int version = (data[0] >> 3) & 7;
    return version >= 1 && version <= 4;
}

bool mode_and_stratum_usable(const uint8_t *data) {
    int mode = data[0] & 7;
    return (mode == ntp_mode_server || mode == 2) && data[1] <= 15;
}

bool answers_nts_request(const uint8_t *data) {
    return get_u32(data + 24) == nts_outstanding_xmt.seconds &&
           get_u32(data + 28) == nts_outstanding_xmt.fraction;
}

// What the packet layer says of the datagram, on a copy of the state, so
// that the engine's handling of it can be checked against it; with the
// cookies the copy holds afterwards.
struct prediction {
    nts_reply_check check;
    int cookies_after;
};

prediction predict(const uint8_t *data, size_t size) {
    nts_state copy = *nts_record->nts;
    int length = static_cast<int>(std::min(size, static_cast<size_t>(recvbuf_packet_space)));
    nts_reply_check check = nts_check_reply(&copy, data, length);
    return {check, copy.cookie_count};
}

void expect_unchanged(nts_point point) {
    FUZZ_CHECK(nts_record->filter_count == point.series.stored &&
               nts_record->sent_count == point.series.sent);
    FUZZ_CHECK(nts_record->trust == 0 && completed_count == 0 && nts_record->due_tick == 3);
}

// The datagram from the NTS server, and what the packet layer makes of it.
void run_nts_once(const uint8_t *data, size_t size, nts_point point, prediction predicted) {
    nts_reply_check check = predicted.check;
    recvbuf *buffer = received(data, size);
    memcpy(&buffer->source, &nts_record->address, sizeof(struct sockaddr_in));
    {
        OutputSink output;
        receive(buffer);
        std::string_view text = output.text();
        FUZZ_CHECK(text.find(std::string_view(reinterpret_cast<const char *>(nts_keys.s2c), 8)) ==
                   std::string_view::npos);
        FUZZ_CHECK(text.find("2021222324252627") == std::string_view::npos);
        FUZZ_CHECK(text.find(std::string(8, '\xC0')) == std::string_view::npos);
    }
    std::free(buffer);

    const nts_state &state = *nts_record->nts;
    FUZZ_CHECK(state.cookie_count >= 0 && state.cookie_count <= nts_max_cookies);
    for (int i = 0; i < state.cookie_count; ++i)
        FUZZ_CHECK(state.cookies[i].length > 0 && state.cookies[i].length <= nts_max_cookie_length);
    FUZZ_CHECK(nts_record->filter_count <= sample_count && nts_record->sent_count <= sample_count);
    if (size < static_cast<size_t>(ntp_header_length) || !version_known(data) ||
        check == nts_reply_check::not_ours || check == nts_reply_check::malformed ||
        check == nts_reply_check::unauthentic) {
        expect_unchanged(point);
        FUZZ_CHECK(state.outstanding && state.cookie_count == point.cookies);
        return;
    }
    if (check == nts_reply_check::nak) {
        // Anyone may send one: nothing of the kiss is kept and the request
        // stays open for the protected reply; the NAK is only noted.
        expect_unchanged(point);
        FUZZ_CHECK(state.outstanding && state.nak_seen && state.cookie_count == point.cookies);
        return;
    }
    int kept = predicted.cookies_after;
    if (!mode_and_stratum_usable(data) || !answers_nts_request(data)) {
        expect_unchanged(point);
        FUZZ_CHECK(!state.outstanding && state.cookie_count == kept);
        return;
    }
    FUZZ_CHECK(nts_record->filter_count == point.series.stored + 1 && nts_record->trust == 0);
    FUZZ_CHECK(nts_record->filter_delay[point.series.stored] == 0 || timestamps_usable(data));
    if (nts_record->filter_count == sample_count) {
        FUZZ_CHECK(nts_record->due_tick == 0 && completed_count == 1 && state.cookie_count == kept);
    } else {
        // The next request went out with a cookie of the stock and a new identifier.
        FUZZ_CHECK(nts_record->sent_count == point.series.sent + 1 && state.outstanding);
        FUZZ_CHECK(state.cookie_count == kept - 1);
        FUZZ_CHECK(memcmp(state.unique_identifier, nts_identifier, sizeof nts_identifier) != 0);
    }
}

// The input as it came, and the input sealed into a reply that verifies
// whenever its fields are framed.
void run_nts(const uint8_t *data, size_t size, nts_point point) {
    auth_enabled = 0;
    sys_authkey = 0;
    reset_nts_record(point);
    run_nts_once(data, size, point, predict(data, size));

    sealed_reply reply = seal(data, size);
    reset_nts_record(point);
    prediction predicted = predict(reply.bytes.data(), reply.bytes.size());
    if (reply.predictable) {
        FUZZ_CHECK((predicted.check == nts_reply_check::authentic) == reply.verifies);
        if (reply.verifies)
            FUZZ_CHECK(predicted.cookies_after == std::min(point.cookies + reply.cookies, nts_max_cookies));
    }
    run_nts_once(reply.bytes.data(), reply.bytes.size(), point, predicted);
}

void run_once(const uint8_t *data, size_t size, bool with_key, series_point point) {
    reset_record(point);
    auth_enabled = with_key ? 1 : 0;
    sys_authkey = with_key ? run_key : 0;
    recvbuf *buffer = received(data, size);
    {
        OutputSink output;
        receive(buffer);
        FUZZ_CHECK(output.text().find(run_key_text) == std::string_view::npos);
    }
    std::free(buffer);

    FUZZ_CHECK(record->filter_count <= sample_count && record->sent_count <= sample_count);
    if (!answers_outstanding_request(data, size)) {
        FUZZ_CHECK(record->filter_count == point.stored && record->sent_count == point.sent);
        FUZZ_CHECK(record->trust == 0 && completed_count == 0 && record->due_tick == 3);
        return;
    }
    FUZZ_CHECK(record->filter_count == point.stored + 1);
    bool sample = record->filter_delay[point.stored] != 0;
    FUZZ_CHECK(!sample || timestamps_usable(data));
    if (with_key)
        FUZZ_CHECK((record->trust & 1) == (carries_our_digest(data, size) ? 0 : 1));
    else
        FUZZ_CHECK(record->trust == 0);
    if (record->filter_count == sample_count) {
        FUZZ_CHECK(record->due_tick == 0 && completed_count == 1 && record->sent_count == point.sent);
    } else {
        FUZZ_CHECK(record->due_tick != 0 && completed_count == 0 && record->sent_count == point.sent + 1);
        FUZZ_CHECK(!(record->xmt == outstanding_xmt)); // the next request has its own t1
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    enter_fuzz_lab();
    log_to_syslog = 0;
    set_up_server();
    set_up_nts_server();
    debug_level = talkative_debug_level;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run_once(data, size, false, mid_series);
    run_once(data, size, false, last_reply_due);
    run_once(data, size, true, mid_series);
    run_once(data, size, true, last_reply_due);
    run_nts(data, size, nts_mid_series);
    run_nts(data, size, nts_full_stock);
    return 0;
}
