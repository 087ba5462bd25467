// Roughtime requests: 1024 bytes, so that no reply may be larger, offering
// the RFC's version and the drafts' that the public servers answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quodlet {

constexpr size_t rt_key_length = 32;   // bytes of an Ed25519 public key
constexpr size_t rt_nonce_length = 32; // bytes
constexpr size_t rt_hash_length = 32;  // bytes: SHA-512 cut to its first half
constexpr size_t rt_request_length = 1024;
constexpr uint32_t rt_version_rfc = 0x1;
constexpr uint32_t rt_version_draft = 0x8000000c; // drafts 12 to 19, which the public servers speak

// H(a || b || c): the first 32 bytes of SHA-512 over the parts.
void rt_hash(const uint8_t *a, size_t a_length, const uint8_t *b, size_t b_length, const uint8_t *c,
             size_t c_length, uint8_t out[rt_hash_length]);

// The nonce of a request that follows another server's reply in a chain:
// H(previous reply packet || blind).
void rt_chained_nonce(const uint8_t *previous_reply, size_t length, const uint8_t blind[rt_nonce_length],
                      uint8_t nonce[rt_nonce_length]);

// A framed request for the server of key: VER [0x1, 0x8000000c], SRV,
// NONC, TYPE 0, ZZZZ padding to 1024 bytes.
std::vector<uint8_t> rt_make_request(const uint8_t nonce[rt_nonce_length], const uint8_t key[rt_key_length]);

} // namespace quodlet
