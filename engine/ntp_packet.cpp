// The NTP message in network byte order. Fields are read and written byte by
// byte, so the code neither depends on the host's byte order nor on the
// alignment of the buffer it is handed.
#include "engine/ntp_packet.h"
#include <cstring>

namespace quodlet {
namespace {

// Header field offsets, in bytes.
constexpr int offset_leap_version_mode = 0;
constexpr int offset_stratum = 1;
constexpr int offset_poll = 2;
constexpr int offset_precision = 3;
constexpr int offset_root_delay = 4;
constexpr int offset_root_dispersion = 8;
constexpr int offset_refid = 12;
constexpr int offset_ref_time = 16;
constexpr int offset_org = 24;
constexpr int offset_rec = 32;
constexpr int offset_xmt = 40;

constexpr int keyid_length = 4; // bytes

void put_fixed64(uint8_t *out, fixed64 value) {
    put_u32(out, value.seconds);
    put_u32(out + 4, value.fraction);
}

fixed64 get_fixed64(const uint8_t *in) {
    return {get_u32(in), get_u32(in + 4)};
}

} // namespace

void put_u32(uint8_t *out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t get_u32(const uint8_t *in) {
    return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}

void encode_ntp_header(const ntp_packet &packet, uint8_t *out) {
    out[offset_leap_version_mode] = packet.leap_version_mode;
    out[offset_stratum] = packet.stratum;
    out[offset_poll] = static_cast<uint8_t>(packet.poll);
    out[offset_precision] = static_cast<uint8_t>(packet.precision);
    put_u32(out + offset_root_delay, static_cast<uint32_t>(packet.root_delay));
    put_u32(out + offset_root_dispersion, static_cast<uint32_t>(packet.root_dispersion));
    std::memcpy(out + offset_refid, packet.refid, sizeof packet.refid);
    put_fixed64(out + offset_ref_time, packet.ref_time);
    put_fixed64(out + offset_org, packet.org);
    put_fixed64(out + offset_rec, packet.rec);
    put_fixed64(out + offset_xmt, packet.xmt);
}

int decode_ntp_packet(const uint8_t *data, int length, ntp_packet *packet) {
    if (length < ntp_header_length)
        return -1;
    // A datagram is read into at most 72 bytes, so a longer length can only
    // be a caller's mistake; trusting it would send the digest check past
    // the end of the buffer.
    if (length > ntp_buffer_length)
        length = ntp_buffer_length;

    ntp_packet decoded;
    decoded.leap_version_mode = data[offset_leap_version_mode];
    decoded.stratum = data[offset_stratum];
    decoded.poll = static_cast<int8_t>(data[offset_poll]);
    decoded.precision = static_cast<int8_t>(data[offset_precision]);
    decoded.root_delay = static_cast<fixed32>(get_u32(data + offset_root_delay));
    decoded.root_dispersion = static_cast<fixed32>(get_u32(data + offset_root_dispersion));
    std::memcpy(decoded.refid, data + offset_refid, sizeof decoded.refid);
    decoded.ref_time = get_fixed64(data + offset_ref_time);
    decoded.org = get_fixed64(data + offset_org);
    decoded.rec = get_fixed64(data + offset_rec);
    decoded.xmt = get_fixed64(data + offset_xmt);

    int authenticator_length = length - ntp_header_length;
    // A key number that was not received stays 0, never a stale one.
    if (authenticator_length >= keyid_length)
        decoded.keyid = get_u32(data + ntp_keyid_offset);
    *packet = decoded;
    return authenticator_length;
}

} // namespace quodlet
