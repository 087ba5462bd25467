// Packet authenticators: the key number in network order, then MD5 over the
// current key's text followed by the packet bytes it covers.
#include "support/digest.h"
#include "support/key_table.h"

#include <arpa/inet.h>
#include <cstring>
#include <nettle/md5.h>
#include <nettle/memops.h>

namespace quodlet {
namespace {

constexpr int keyid_length = 4; // bytes of the key number before the digest

static_assert(MD5_DIGEST_SIZE == digest_length, "an MD5 digest is 16 bytes");

// MD5(current key text || packet[0, length)) into out; false for a negative length.
// Nettle's context lives on the stack, so a packet costs no allocation.
bool packet_digest(const uint8_t *packet, int length, uint8_t out[digest_length]) {
    if (length < 0)
        return false;
    struct md5_ctx context;
    md5_init(&context);
    md5_update(&context, static_cast<size_t>(current_key.key_length), current_key.key_text);
    md5_update(&context, static_cast<size_t>(length), packet);
    md5_digest(&context, digest_length, out);
    return true;
}

bool current_key_has_text() {
    return (current_key.flags & key_flag_has_md5_key) != 0;
}

} // namespace

int sign_packet(uint32_t keyid, uint8_t *packet, int length) {
    uint32_t wire_keyid = htonl(keyid);
    memcpy(packet + length, &wire_keyid, keyid_length);
    if (keyid == 0)
        return keyid_length;
    if (!select_key(keyid) || !current_key_has_text())
        return 0;
    if (!packet_digest(packet, length, packet + length + keyid_length))
        return 0;
    return authenticator_length;
}

int verify_packet(uint32_t keyid, const uint8_t *packet, int length, int mac_length) {
    if (keyid == 0 || !select_key(keyid))
        return 0;
    // Anything but a key number and one whole digest cannot be ours.
    if (mac_length != authenticator_length || !current_key_has_text())
        return 0;
    uint8_t computed[digest_length];
    if (!packet_digest(packet, length, computed))
        return 0;
    // Constant time, so that the time to refuse tells nothing about the digest.
    return memeql_sec(computed, packet + length + keyid_length, digest_length) != 0;
}

} // namespace quodlet
