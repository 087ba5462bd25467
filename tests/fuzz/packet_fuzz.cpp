// Fuzzes the datagram decoder: any length is handled without reading past
// the receive buffer, the authenticator length follows the length rules,
// and a decoded header encodes back to the very bytes it came from.
#include "engine/ntp_packet.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Like the input handler, read at most a receive buffer's worth; the copy
    // lets the address sanitizer catch any read past what was received.
    size_t received = std::min(size, static_cast<size_t>(quodlet::ntp_buffer_length));
    std::vector<uint8_t> buffer(data, data + received);
    quodlet::ntp_packet packet;
    int authenticator_length = quodlet::decode_ntp_packet(buffer.data(), static_cast<int>(received), &packet);
    if (received < static_cast<size_t>(quodlet::ntp_header_length)) {
        if (authenticator_length != -1)
            std::abort();
        return 0;
    }
    if (authenticator_length != static_cast<int>(received) - quodlet::ntp_header_length)
        std::abort();
    uint32_t expected_keyid =
        authenticator_length >= 4 ? quodlet::get_u32(buffer.data() + quodlet::ntp_keyid_offset) : 0;
    if (packet.keyid != expected_keyid)
        std::abort();
    uint8_t header[quodlet::ntp_header_length];
    quodlet::encode_ntp_header(packet, header);
    if (std::memcmp(header, buffer.data(), sizeof header) != 0)
        std::abort();
    return 0;
}
