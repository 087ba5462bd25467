// MD5 authenticators of NTP packets: key number, then MD5(key text, header).
#pragma once
#include <cstdint>

namespace quodlet {

constexpr int digest_length = 16; // bytes
constexpr int authenticator_length = 4 + digest_length;

// packet has room for 20 bytes after length. Returns the bytes appended: 20, 4 or 0.
int sign_packet(uint32_t keyid, uint8_t *packet, int length);
// 1 authentic, 0 not. mac_length: the bytes received after length.
int verify_packet(uint32_t keyid, const uint8_t *packet, int length, int mac_length);

} // namespace quodlet
