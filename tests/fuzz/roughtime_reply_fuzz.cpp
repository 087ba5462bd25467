// Fuzzes the Roughtime reply reader against the recorded request, whose
// genuine reply (the seed) verifies: any bytes are read without going past
// them, a reading that holds is one the checks allow, and a second reading
// of the same bytes gives the same result.
#include "roughtime/rt_reply.h"
#include "roughtime/rt_wire.h"
#include "tests/fuzz/check.h"

#include <cstring>
#include <vector>

namespace {

// The recorded request: VER 0x8000000c, NONC, TYPE 0 and 940 bytes of ZZZZ.
std::vector<uint8_t> recorded_request() {
    static const uint8_t nonce[32] = {0x07, 0x10, 0x39, 0xe5, 0x72, 0x33, 0x23, 0x19, 0x1e, 0xaa, 0x74,
                                      0x49, 0xe6, 0x4e, 0x0b, 0x83, 0x9b, 0x7a, 0x11, 0x02, 0x8c, 0xbd,
                                      0x94, 0x3c, 0x31, 0xb2, 0x8b, 0xfb, 0x93, 0xfa, 0xdb, 0x32};
    std::vector<uint8_t> packet(1024, 0);
    std::memcpy(packet.data(), quodlet::rt_frame_magic, 8);
    quodlet::rt_put32(&packet[8], 1012);
    const uint32_t header[] = {4,
                               4,
                               36,
                               40,
                               quodlet::rt_tag_ver,
                               quodlet::rt_tag_nonc,
                               quodlet::rt_tag_type,
                               quodlet::rt_tag_zzzz,
                               quodlet::rt_version_draft};
    for (size_t i = 0; i < sizeof header / sizeof header[0]; ++i)
        quodlet::rt_put32(&packet[12 + 4 * i], header[i]);
    std::memcpy(&packet[12 + 36], nonce, sizeof nonce);
    return packet;
}

const uint8_t int08h_key[32] = {0x01, 0x6e, 0x6e, 0x02, 0x84, 0xd2, 0x4c, 0x37, 0xc6, 0xe4, 0xd7,
                                0xd8, 0xd5, 0xb4, 0xe1, 0xd3, 0xc1, 0x94, 0x9c, 0xea, 0xa5, 0x45,
                                0xbf, 0x87, 0x56, 0x16, 0xc9, 0xdc, 0xe0, 0xc9, 0xbe, 0xc1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<uint8_t> request = recorded_request();
    std::vector<uint8_t> reply(data, data + size); // exact size: the sanitizer sees any read past it
    quodlet::rt_reading first, second;
    auto status = quodlet::rt_check_reply(reply.data(), reply.size(), request.data(), request.size(),
                                          int08h_key, &first);
    FUZZ_CHECK(status != quodlet::rt_refusal::library);
    if (status == quodlet::rt_refusal::none) {
        FUZZ_CHECK(reply.size() <= request.size());
        FUZZ_CHECK(first.radius != 0);
        FUZZ_CHECK(first.valid_from <= first.midpoint && first.midpoint <= first.valid_until);
    }
    auto again = quodlet::rt_check_reply(reply.data(), reply.size(), request.data(), request.size(),
                                         int08h_key, &second);
    FUZZ_CHECK(again == status);
    if (status == quodlet::rt_refusal::none)
        FUZZ_CHECK(first.midpoint == second.midpoint && first.radius == second.radius);
    return 0;
}
