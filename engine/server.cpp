// One record per server address, and the exchange with it: a request goes
// out, the reply is checked step by step, and its four timestamps become one
// offset and delay sample.
#include "engine/server.h"
#include "engine/endpoint.h"
#include "engine/ntp_packet.h"
#include "engine/ntp_time.h"
#include "engine/nts_server.h"
#include "engine/run_state.h"
#include "nts/nts_packet.h"
#include "support/address_text.h"
#include "support/digest.h"
#include "support/engine_flags.h"
#include "support/fixed_text.h"
#include "support/log.h"
#include "support/memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

namespace quodlet {

static_assert(nts_fields_offset == ntp_header_length, "NTS fields follow the NTP header");

server_rec *server_list = nullptr;

namespace {

constexpr int request_poll = 4;                  // log2 s, what we tell the server we poll at
constexpr int request_precision = -6;            // log2 s, the precision we claim
constexpr fixed32 request_root_values = 0x10000; // 1 s: root delay and dispersion we claim
constexpr uint8_t max_usable_stratum = 15;
constexpr uint8_t unsynchronised_stratum = 16; // what a reply's stratum 0 means to us
constexpr fixed32 local_precision = 1679;      // about 0.0256 s: our own reading error
constexpr fixed32 min_delay = 1311;            // about 0.02 s as fixed32
constexpr int detail_debug_level = 3;          // above this the key check and the raw sample are shown

constexpr int org_offset = 24; // bytes: where the origin time sits in the header
constexpr int xmt_offset = 40; // bytes: where the transmit time sits in the header

bool is_zero(fixed64 value) {
    return value.seconds == 0 && value.fraction == 0;
}

void put_xmt(uint8_t *request, fixed64 xmt) {
    put_u32(request + xmt_offset, xmt.seconds);
    put_u32(request + xmt_offset + 4, xmt.fraction);
}

void append_record(server_rec *record) {
    server_rec **end = &server_list;
    while (*end != nullptr)
        end = &(*end)->next;
    *end = record;
}

// The request header: we are an unsynchronised client of the configured version.
void build_request(uint8_t *request) {
    ntp_packet packet;
    packet.leap_version_mode =
        make_leap_version_mode(leap_not_synchronised, request_version & 7, ntp_mode_client);
    packet.poll = request_poll;
    packet.precision = request_precision;
    packet.root_delay = request_root_values;
    packet.root_dispersion = request_root_values;
    encode_ntp_header(packet, request);
}

// The clock is read as the last thing before the send, so that building the
// packet stays out of the measured delay.
void send_plain(server_rec *record, uint8_t *request) {
    record->xmt = read_clock();
    put_xmt(request, record->xmt);
    send_packet(&record->address, request, ntp_header_length);
    if (debug_level > 1)
        printf("transmit to %s\n", address_to_text(&record->address));
}

// The transmit time is pushed ahead by the time signing takes, so that it
// says when the packet really leaves.
void send_signed(server_rec *record, uint8_t *request) {
    put_u32(request + ntp_keyid_offset, sys_authkey);
    record->xmt = fixed64_add(read_clock(), fixed64{0, encryption_delay});
    put_xmt(request, record->xmt);
    int appended = sign_packet(sys_authkey, request, ntp_header_length);
    send_packet(&record->address, request, ntp_header_length + appended);
    if (debug_level > 1)
        printf("transmit auth to %s\n", address_to_text(&record->address));
}

// The extension fields cover the transmit time, so the clock is read before
// sealing; sealing takes microseconds, far below what a sample can resolve.
// Returns false when no request can be made: the cookies are spent.
bool send_nts(server_rec *record, uint8_t *request) {
    int requests_after_next = sample_count - record->sent_count - 1;
    int placeholders = nts_placeholders_wanted(*record->nts, requests_after_next);
    record->xmt = read_clock();
    put_xmt(request, record->xmt);
    int length = nts_seal_request(record->nts, request, placeholders);
    if (length == 0)
        return false;
    send_packet(&record->address, request, length);
    if (debug_level > 1)
        printf("transmit nts to %s\n", address_to_text(&record->address));
    return true;
}

// A request of an NTS series that got no reply, though a NAK for it came.
void note_loss(server_rec *record) {
    if (record->nts != nullptr && record->nts->nak_seen && record->origin != nullptr)
        record->origin->lost_after_nak = true;
}

// A series that ended with requests lost after a NAK may have one fresh
// key exchange in the run; the new series starts as the record's first
// did, with its new keys and cookies. 1 when it does, -1 while the
// exchange runs, 0 when there is none.
int renew_series(server_rec *record) {
    if (record->nts == nullptr)
        return 0;
    int renewed = nts_renew_keys(record);
    if (renewed <= 0)
        return renewed;
    record->sent_count = 0;
    record->filter_count = 0;
    for (int i = 0; i < filter_stages; ++i) {
        record->filter_delay[i] = 0;
        record->filter_offset[i] = fixed64{};
        record->filter_offset32[i] = 0;
        record->filter_error[i] = 0;
    }
    return 1;
}

// The record waits for its fresh key exchange, looked at again every tick.
void await_renewal(server_rec *record) {
    record->due_tick = current_tick + 1;
}

void end_series(server_rec *record) {
    if (record->due_tick != 0) {
        record->due_tick = 0;
        ++completed_count;
    }
}

bool version_known(const ntp_packet &packet) {
    int version = packet_version(packet);
    return version >= 1 && version <= 4;
}

// Only a server (or a symmetric peer answering us) that is not itself
// unusable may set our clock.
bool mode_and_stratum_usable(const ntp_packet &packet) {
    int mode = packet_mode(packet);
    return (mode == ntp_mode_server || mode == ntp_mode_symmetric_passive) &&
           packet.stratum <= max_usable_stratum;
}

// 1 when the reply carries our key and a digest that matches it.
int reply_authentic(const recvbuf *buffer, const ntp_packet &packet, int mac_length) {
    if (!auth_enabled)
        return 1;
    int decrypt = verify_packet(sys_authkey, buffer->packet, ntp_header_length, mac_length);
    if (debug_level > detail_debug_level)
        printf("receive: rpkt keyid=%ld sys_authkey=%ld decrypt=%ld\n", static_cast<long>(packet.keyid),
               static_cast<long>(sys_authkey), static_cast<long>(decrypt));
    int authentic = mac_length > 0 && packet.keyid == sys_authkey && decrypt != 0;
    if (debug_level > 0)
        printf("receive: authentication %s\n", authentic ? "passed" : "failed");
    return authentic;
}

// What the server says about itself is kept even from an unauthentic reply;
// trust remembers the failure, and selection drops the server for it.
void record_reply(server_rec *record, const ntp_packet &packet, int authentic) {
    record->trust = static_cast<uint8_t>((record->trust << 1) | (authentic ? 0 : 1));
    record->leap = static_cast<uint8_t>(packet_leap(packet));
    record->precision = packet.precision;
    record->root_delay = packet.root_delay;
    record->root_dispersion = packet.root_dispersion;
    memcpy(record->refid, packet.refid, sizeof record->refid);
    record->ref_time = packet.ref_time;
    record->stratum = packet.stratum == 0 ? unsynchronised_stratum : packet.stratum;
    record->org = packet.xmt;
}

// The delay gets the server's reading error and ours on top. Summed in 64
// bits and held at the fixed32 maximum: a delay that is already saturated
// must not wrap around into a negative, that is missing, sample.
fixed32 corrected_delay(fixed32 delay, int precision) {
    int64_t sum = delay;
    sum += precision_to_fixed32(precision);
    sum += local_precision;
    return static_cast<fixed32>(std::min<int64_t>(sum, fixed32_max));
}

// t1 the request's transmit time, t2 the server's receive time, t3 its
// transmit time, t4 our arrival time.
void take_sample(server_rec *record, const ntp_packet &packet, fixed64 arrival) {
    fixed64 outbound = fixed64_sub(packet.rec, packet.org); // t2 - t1
    fixed64 inbound = fixed64_sub(packet.xmt, arrival);     // t3 - t4
    fixed64 offset = fixed64_add(fixed64_half(inbound), fixed64_half(outbound));
    fixed32 delay = fixed64_to_fixed32(fixed64_sub(outbound, inbound));
    if (debug_level > detail_debug_level)
        printf("offset: %s, delay %s\n", signed_fixed64_to_text(offset, 6), signed_fixed32_to_text(delay, 5));
    delay = corrected_delay(delay, packet.precision);
    if (delay <= 0) {
        delay = 0;
        offset = fixed64{};
    } else if (delay < min_delay) {
        delay = min_delay;
    }
    store_sample(record, delay, offset, 0);
}

// The port sits at the same place in both families' socket addresses.
uint16_t source_port(const struct sockaddr_storage *address) {
    return ntohs(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port);
}

bool is_multicast(const server_rec *record, int source_family) {
    if (record->address.ss_family != source_family)
        return false;
    if (source_family == AF_INET) {
        uint32_t first_octet =
            ntohl(reinterpret_cast<const struct sockaddr_in *>(&record->address)->sin_addr.s_addr) >> 24;
        return first_octet >= 224 && first_octet <= 239;
    }
    return reinterpret_cast<const struct sockaddr_in6 *>(&record->address)->sin6_addr.s6_addr[0] == 0xFF;
}

// A multicast server answers from its own unicast address: that address
// gets a record and an exchange of its own, and the multicast record stops.
void adopt_unicast_server(server_rec *candidate, const struct sockaddr_storage *source) {
    if (candidate->due_tick != 0) {
        candidate->due_tick = 0;
        ++completed_count;
    }
    server_rec *record = add_server(reinterpret_cast<const struct sockaddr *>(source), sizeof *source);
    transmit(record);
}

// A reply's origin time is our transmit time of the request it answers.
bool reply_org(const recvbuf *buffer, fixed64 *org) {
    if (buffer->received_length < ntp_header_length)
        return false;
    *org = fixed64{get_u32(buffer->packet + org_offset), get_u32(buffer->packet + org_offset + 4)};
    return true;
}

bool same_address(const struct sockaddr_storage *address, const server_rec *record) {
    size_t compared =
        address->ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    return memcmp(address, &record->address, compared) == 0;
}

// A reply refused for its header still came from the server: the network
// works, and a run that heard only such replies (a server that is not
// synchronised yet answers stratum 16) is not one to try again.
void note_refused_answer(const struct sockaddr_storage *source) {
    if (source_port(source) != ntp_port)
        return;
    for (const server_rec *record = server_list; record != nullptr; record = record->next)
        if (record->nts == nullptr && same_address(source, record)) {
            ++answered_count;
            return;
        }
}

// The NTS record that a datagram from exactly this address and port is for,
// without the side effects of lookup_server: an NTS reply never reveals a
// multicast server. One address may serve as a plain and as an NTS server
// of the same run, and then the origin time tells whose request was
// answered; a reply that answers none of them goes to the first NTS record,
// whose checks drop it.
server_rec *lookup_nts_server(const recvbuf *buffer) {
    if (nts_server_count == 0)
        return nullptr;
    fixed64 org{};
    bool has_org = reply_org(buffer, &org);
    server_rec *first = nullptr;
    for (server_rec *record = server_list; record != nullptr; record = record->next) {
        if (!same_address(&buffer->source, record))
            continue;
        if (has_org && !is_zero(record->xmt) && record->xmt == org)
            return record->nts != nullptr ? record : nullptr;
        if (first == nullptr && record->nts != nullptr)
            first = record;
    }
    return first;
}

// Every request carries a new transmit time, so late and duplicated
// replies to earlier requests stop here. A late or repeated answer to the
// last request of a finished exchange would store a sample too many and
// count the server complete twice, ending the run while other servers
// still wait for their replies.
bool answers_outstanding_request(const server_rec *record, const ntp_packet &packet) {
    if (!(packet.org == record->xmt)) {
        if (debug_level > 0)
            puts("receive: pkt.org and peer.xmt differ");
        return false;
    }
    return record->due_tick != 0;
}

// A reply that passed every check: its header and trust are kept, its
// sample stored when its timestamps make one, and the next request goes out.
void accept_reply(server_rec *record, const ntp_packet &packet, int authentic, fixed64 arrival) {
    record_reply(record, packet, authentic);
    if (!is_zero(packet.rec) && !fixed64_precedes(packet.xmt, packet.rec)) // the 2036 wrap may lie between
        take_sample(record, packet, arrival);
    transmit(record);
}

// The NTS checks come before the header's: a NAK is a stratum 0 kiss, and
// whatever a reply says counts for nothing until its authenticator verifies.
// A reply that fails is dropped and the request stays open, so that the
// genuine reply, should it still come, is taken.
void receive_nts(server_rec *record, recvbuf *buffer) {
    ntp_packet packet;
    if (decode_ntp_packet(buffer->packet, buffer->received_length, &packet) < 0) {
        if (debug_level > 0)
            printf("receive: packet length %d\n", static_cast<int>(buffer->received_length));
        return;
    }
    if (!version_known(packet))
        return;
    nts_reply_check check = nts_check_reply(record->nts, buffer->packet, buffer->received_length);
    switch (check) {
    case nts_reply_check::authentic:
        break;
    case nts_reply_check::nak:
        // It carries no authenticator: anyone who saw the request can send
        // one, so it ends nothing, and the protected reply is awaited until
        // the reply timeout.
        if (debug_level > 0)
            puts("receive: NTS NAK, the protected reply is still awaited");
        return;
    case nts_reply_check::unauthentic:
        // A forger can send these as fast as the network takes them: the
        // log gets the first few, -d gets every one.
        if (debug_level > 0)
            printf("receive: NTS %s\n", nts_check_text(check));
        log_repeated(&record->dropped_lines, 3, "%s: reply dropped: %s", address_to_text(&record->address),
                     nts_check_text(check));
        return;
    case nts_reply_check::malformed:
    case nts_reply_check::not_ours:
        if (debug_level > 0)
            printf("receive: NTS %s\n", nts_check_text(check));
        return;
    }
    if (debug_level > 0)
        puts("receive: NTS authentication passed");
    if (!mode_and_stratum_usable(packet)) {
        if (debug_level > 0)
            printf("receive: mode %d stratum %d\n", packet_mode(packet), packet.stratum);
        return;
    }
    if (!answers_outstanding_request(record, packet))
        return;
    accept_reply(record, packet, 1, buffer->receive_time);
}

} // namespace

server_rec *add_server(const struct sockaddr *address, unsigned length) {
    auto *record = static_cast<server_rec *>(alloc_or_exit(sizeof(server_rec)));
    memset(static_cast<void *>(record), 0, sizeof(server_rec));
    memcpy(&record->address, address, std::min<size_t>(length, sizeof record->address));
    ++server_count;
    record->due_tick = static_cast<uint32_t>(server_count);
    append_record(record);
    return record;
}

void transmit(server_rec *record) {
    if (record->nts != nullptr && nts_renewal_running(record)) {
        await_renewal(record);
        return;
    }
    if (debug_level > 0)
        printf("transmit(%s)\n", address_to_text(&record->address));
    if (record->filter_count < record->sent_count) {
        store_sample(record, 0, fixed64{}, 0); // the last request got no usable reply
        note_loss(record);
    }
    if (record->filter_count >= sample_count) {
        int renewed = renew_series(record);
        if (renewed < 0) {
            await_renewal(record);
            return;
        }
        if (renewed == 0) {
            record->due_tick = 0;
            ++completed_count;
            return;
        }
    }
    if (record->nts != nullptr) {
        uint8_t sealed[nts_request_space] = {};
        build_request(sealed);
        if (!send_nts(record, sealed)) {
            // NAKs bring no cookies: the lost requests may have spent them all.
            int renewed = renew_series(record);
            if (renewed < 0) {
                await_renewal(record);
                return;
            }
            if (renewed > 0) {
                transmit(record);
                return;
            }
            log_msg(3, "%s: no NTS cookie left, its exchange ends", address_to_text(&record->address));
            end_series(record);
            return;
        }
        ++record->sent_count;
        record->due_tick = current_tick + static_cast<uint32_t>(reply_timeout);
        return;
    }
    uint8_t request[ntp_buffer_length] = {};
    build_request(request);
    if (auth_enabled)
        send_signed(record, request);
    else
        send_plain(record, request);
    ++record->sent_count;
    record->due_tick = current_tick + static_cast<uint32_t>(reply_timeout);
}

void receive(recvbuf *buffer) {
    if (debug_level > 0)
        printf("receive(%s)\n", address_to_text(&buffer->source));
    server_rec *nts_record = lookup_nts_server(buffer);
    if (nts_record != nullptr) {
        ++answered_count;
        receive_nts(nts_record, buffer);
        return;
    }
    ntp_packet packet;
    // A plain reply is judged on the bytes it was always read into.
    int length = std::min<int>(buffer->received_length, ntp_buffer_length);
    int mac_length = decode_ntp_packet(buffer->packet, length, &packet);
    if (mac_length < 0) {
        if (debug_level > 0)
            printf("receive: packet length %d\n", static_cast<int>(buffer->received_length));
        return;
    }
    if (!version_known(packet)) {
        note_refused_answer(&buffer->source);
        return;
    }
    if (!mode_and_stratum_usable(packet)) {
        if (debug_level > 0)
            printf("receive: mode %d stratum %d\n", packet_mode(packet), packet.stratum);
        note_refused_answer(&buffer->source);
        return;
    }
    server_rec *record = lookup_server(&buffer->source);
    if (record == nullptr) {
        if (debug_level > 0)
            puts("receive: server not found");
        return;
    }
    ++answered_count;
    if (!answers_outstanding_request(record, packet))
        return;
    accept_reply(record, packet, reply_authentic(buffer, packet, mac_length), buffer->receive_time);
}

void store_sample(server_rec *record, fixed32 delay, fixed64 offset, fixed32 error) {
    int i = record->filter_count;
    if (i >= filter_stages)
        return;
    record->filter_delay[i] = delay;
    record->filter_offset[i] = offset;
    record->filter_offset32[i] = fixed64_to_fixed32(offset);
    record->filter_error[i] = error;
    record->filter_count = static_cast<uint16_t>(i + 1);
}

void log_ignored_replies() {
    for (const server_rec *record = server_list; record != nullptr; record = record->next)
        if (int more = repeats_ignored(record->dropped_lines); more > 0)
            log_msg(3, "%s: %d more such replies ignored", address_to_text(&record->address), more);
}

server_rec *lookup_server(const struct sockaddr_storage *address) {
    if (source_port(address) != ntp_port)
        return nullptr; // replies must come from the NTP port
    server_rec *candidate = nullptr;
    for (server_rec *record = server_list; record != nullptr; record = record->next) {
        // An NTS server's replies never take this road (see lookup_nts_server).
        if (record->nts == nullptr && same_address(address, record))
            return record;
        if (is_multicast(record, address->ss_family))
            candidate = record; // the last one wins
    }
    if (candidate != nullptr)
        adopt_unicast_server(candidate, address);
    return nullptr; // the datagram that revealed a multicast server is dropped
}

} // namespace quodlet
