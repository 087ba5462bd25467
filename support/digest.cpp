// Packet authenticators: the key number in network order, then MD5 over the
// current key's text followed by the packet bytes it covers.
#include "support/digest.h"
#include "support/key_table.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quodlet {
namespace {

constexpr int keyid_length = 4; // bytes of the key number before the digest

// One context for the whole process, so that a packet costs no allocation.
EVP_MD_CTX *md5_context() {
    static EVP_MD_CTX *context = EVP_MD_CTX_new();
    return context;
}

// MD5(current key text || packet[0, length)) into out; false when MD5 is unavailable.
bool packet_digest(const uint8_t *packet, int length, uint8_t out[digest_length]) {
    EVP_MD_CTX *context = md5_context();
    if (context == nullptr || length < 0)
        return false;
    unsigned int made = 0;
    bool ok =
        EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 &&
        EVP_DigestUpdate(context, current_key.key_text, static_cast<size_t>(current_key.key_length)) == 1 &&
        EVP_DigestUpdate(context, packet, static_cast<size_t>(length)) == 1 &&
        EVP_DigestFinal_ex(context, out, &made) == 1 && made == digest_length;
    EVP_MD_CTX_reset(context);
    return ok;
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
    return CRYPTO_memcmp(computed, packet + length + keyid_length, digest_length) == 0;
}

} // namespace quodlet
