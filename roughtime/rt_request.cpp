/*
 * Builds the fixed-size request packet and holds the hash that the SRV value, chained nonces and
 * the Merkle check share. One table of fields drives the header and, at compile time, the padding
 * that fills the packet to its exact length. The values are written by hand after the header, so
 * their order and sizes must stay in step with that table.
 */
#include "roughtime/rt_request.h"
#include "roughtime/rt_wire.h"

#include <cstring>
#include <nettle/sha2.h>

namespace quodlet {
namespace {

constexpr uint8_t srv_prefix = 0xff; // what tells the key's hash from the tree's
constexpr uint32_t type_request = 0;

struct request_field {
    uint32_t tag;
    size_t length;
};

// In ascending tag order, as the header must list them.
constexpr request_field fields[] = {{rt_tag_ver, 8},
                                    {rt_tag_srv, rt_hash_length},
                                    {rt_tag_nonc, rt_nonce_length},
                                    {rt_tag_type, 4},
                                    {rt_tag_zzzz, 0}};
constexpr uint32_t field_count = sizeof fields / sizeof fields[0];
// Four bytes of count, four for each offset but the first, four for each tag: 8 bytes a field, 40
// for these five.
constexpr size_t header_length = size_t{8} * field_count;

constexpr size_t fixed_values() {
    size_t total = 0;
    for (const auto &field : fields)
        total += field.length;
    return total;
}
// 1024 - 12 - 40 - 76 leaves 896 bytes. ZZZZ stands in the table with length 0, so it doesn't
// count itself. The sum is unsigned: fields that outgrew the packet would wrap it.
constexpr size_t padding_length = rt_request_length - rt_frame_length - header_length - fixed_values();

} // namespace

void rt_hash(const uint8_t *a, size_t a_length, const uint8_t *b, size_t b_length, const uint8_t *c,
             size_t c_length, uint8_t out[rt_hash_length]) {
    sha512_ctx context;
    sha512_init(&context);
    sha512_update(&context, a_length, a);
    // Callers pass a null pointer with length 0 for a part they don't use; a has no such test and
    // is always hashed.
    if (b_length > 0)
        sha512_update(&context, b_length, b);
    if (c_length > 0)
        sha512_update(&context, c_length, c);
    sha512_digest(&context, rt_hash_length, out);
}

void rt_chained_nonce(const uint8_t *previous_reply, size_t length, const uint8_t blind[rt_nonce_length],
                      uint8_t nonce[rt_nonce_length]) {
    rt_hash(previous_reply, length, blind, rt_nonce_length, nullptr, 0, nonce);
}

std::vector<uint8_t> rt_make_request(const uint8_t nonce[rt_nonce_length], const uint8_t key[rt_key_length]) {
    // The zero fill also serves as the value of ZZZZ, which is not written again.
    std::vector<uint8_t> packet(rt_request_length, 0);
    uint8_t *out = packet.data();
    std::memcpy(out, rt_frame_magic, sizeof rt_frame_magic);
    rt_put32(out + 8, static_cast<uint32_t>(rt_request_length - rt_frame_length));
    uint8_t *message = out + rt_frame_length;
    rt_put32(message, field_count);
    size_t offset = 0;
    for (uint32_t i = 0; i < field_count; ++i) {
        // The first value's offset is 0 by definition and is not stored. The others are 8, 40, 72
        // and 76, at bytes 4 to 19 of the message; the tags follow from byte 20.
        if (i > 0)
            rt_put32(message + size_t{4} * i, static_cast<uint32_t>(offset));
        rt_put32(message + size_t{4} * field_count + size_t{4} * i, fields[i].tag);
        offset += fields[i].tag == rt_tag_zzzz ? padding_length : fields[i].length;
    }
    uint8_t *values = message + header_length;
    rt_put32(values, rt_version_rfc);
    rt_put32(values + 4, rt_version_draft);
    uint8_t prefix = srv_prefix;
    rt_hash(&prefix, 1, key, rt_key_length, nullptr, 0, values + 8);
    std::memcpy(values + 8 + rt_hash_length, nonce, rt_nonce_length);
    rt_put32(values + 8 + rt_hash_length + rt_nonce_length, type_request);
    return packet;
}

} // namespace quodlet
