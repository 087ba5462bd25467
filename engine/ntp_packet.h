// The NTP message on the wire: a 48-byte big-endian header, optionally
// followed by a key number and an MD5 digest.
#pragma once
#include "support/fixed_point.h"
#include <cstdint>

namespace quodlet {

constexpr int ntp_header_length = 48; // bytes up to and including xmt
constexpr int ntp_buffer_length = 72; // requests are built, and replies read, in this much
constexpr int ntp_keyid_offset = 48;
constexpr int ntp_digest_offset = 52;

constexpr int ntp_mode_symmetric_passive = 2;
constexpr int ntp_mode_client = 3;
constexpr int ntp_mode_server = 4;
constexpr int leap_not_synchronised = 3;

struct ntp_packet {
    uint8_t leap_version_mode = 0;
    uint8_t stratum = 0;
    int8_t poll = 0;
    int8_t precision = 0;
    fixed32 root_delay = 0;
    fixed32 root_dispersion = 0;
    uint8_t refid[4] = {};
    fixed64 ref_time, org, rec, xmt;
    uint32_t keyid = 0; // only in authenticated packets
};

inline int packet_leap(const ntp_packet &p) {
    return p.leap_version_mode >> 6;
}
inline int packet_version(const ntp_packet &p) {
    return (p.leap_version_mode >> 3) & 7;
}
inline int packet_mode(const ntp_packet &p) {
    return p.leap_version_mode & 7;
}
inline uint8_t make_leap_version_mode(int leap, int version, int mode) {
    return static_cast<uint8_t>(((leap & 3) << 6) | ((version & 7) << 3) | (mode & 7));
}

// Writes the 48 header bytes.
void encode_ntp_header(const ntp_packet &packet, uint8_t *out);
// Reads a datagram of length bytes. Returns the authenticator length
// (length - 48, with keyid filled when it is 4 or more), or -1 when the
// datagram is shorter than a header.
int decode_ntp_packet(const uint8_t *data, int length, ntp_packet *packet);

// Big-endian field helpers shared by the packet and the digest.
void put_u32(uint8_t *out, uint32_t value);
uint32_t get_u32(const uint8_t *in);

} // namespace quodlet
