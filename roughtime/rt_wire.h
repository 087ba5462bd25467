// Roughtime's wire form: little-endian integers on every architecture, and
// the tagged message (a tag count, offsets, ascending tags, then values).
// Every length is computed in 64 bits, so that a hostile count or offset
// can't wrap on a 32-bit device.
#pragma once
#include <cstddef>
#include <cstdint>

namespace quodlet {

// A tag's four ASCII bytes, read as the little-endian integer they sort by.
constexpr uint32_t rt_tag(const char (&name)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[3])) << 24;
}

constexpr uint32_t rt_tag_sig = rt_tag("SIG\0");
constexpr uint32_t rt_tag_ver = rt_tag("VER\0");
constexpr uint32_t rt_tag_srv = rt_tag("SRV\0");
constexpr uint32_t rt_tag_nonc = rt_tag("NONC");
constexpr uint32_t rt_tag_dele = rt_tag("DELE");
constexpr uint32_t rt_tag_type = rt_tag("TYPE");
constexpr uint32_t rt_tag_path = rt_tag("PATH");
constexpr uint32_t rt_tag_radi = rt_tag("RADI");
constexpr uint32_t rt_tag_pubk = rt_tag("PUBK");
constexpr uint32_t rt_tag_midp = rt_tag("MIDP");
constexpr uint32_t rt_tag_srep = rt_tag("SREP");
constexpr uint32_t rt_tag_vers = rt_tag("VERS");
constexpr uint32_t rt_tag_mint = rt_tag("MINT");
constexpr uint32_t rt_tag_root = rt_tag("ROOT");
constexpr uint32_t rt_tag_cert = rt_tag("CERT");
constexpr uint32_t rt_tag_maxt = rt_tag("MAXT");
constexpr uint32_t rt_tag_indx = rt_tag("INDX");
constexpr uint32_t rt_tag_zzzz = rt_tag("ZZZZ");

constexpr size_t rt_frame_length = 12; // bytes: "ROUGHTIM", then the message's length
extern const uint8_t rt_frame_magic[8];

inline uint32_t rt_get32(const uint8_t *in) {
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
           static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

inline uint64_t rt_get64(const uint8_t *in) {
    return static_cast<uint64_t>(rt_get32(in)) | static_cast<uint64_t>(rt_get32(in + 4)) << 32;
}

inline void rt_put32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void rt_put64(uint8_t *out, uint64_t value) {
    rt_put32(out, static_cast<uint32_t>(value));
    rt_put32(out + 4, static_cast<uint32_t>(value >> 32));
}

struct rt_value {
    const uint8_t *data = nullptr;
    size_t length = 0;
};

// A message whose header was found sound: count tags, each value inside it.
struct rt_message {
    const uint8_t *data = nullptr;
    size_t length = 0;
    uint32_t count = 0;
};

// True when the header holds: a length that is a multiple of four and
// holds the header, offsets that are multiples of four, ascending and
// inside the values, tags strictly ascending.
bool rt_message_read(const uint8_t *data, size_t length, rt_message *out);

// The value of tag, when the message holds it.
bool rt_find(const rt_message &message, uint32_t tag, rt_value *value);

// The message inside a framed packet, when the frame is "ROUGHTIM" and the
// length it gives is exactly what follows.
bool rt_unframe(const uint8_t *packet, size_t length, rt_value *message);

} // namespace quodlet
