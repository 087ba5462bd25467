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
#include "engine/ntp_packet.h"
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
    return !(rec == fixed64{}) && !fixed64_earlier(xmt, rec);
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
    debug_level = talkative_debug_level;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run_once(data, size, false, mid_series);
    run_once(data, size, false, last_reply_due);
    run_once(data, size, true, mid_series);
    run_once(data, size, true, last_reply_due);
    return 0;
}
