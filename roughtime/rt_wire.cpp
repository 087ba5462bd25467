/*
 * Takes a packet apart in place: the frame is removed, the message header is checked once, and
 * values are then looked up by tag. rt_find tests no bounds of its own, so it must only be given a
 * message that rt_message_read accepted. What comes out points into the caller's buffer, which has
 * to outlive it.
 */
#include "roughtime/rt_wire.h"

namespace quodlet {

const uint8_t rt_frame_magic[8] = {'R', 'O', 'U', 'G', 'H', 'T', 'I', 'M'};

namespace {

// Offset i of the message's values (i from 1; the first value starts at 0).
uint64_t offset_at(const rt_message &message, uint32_t i) {
    return i == 0 ? 0 : rt_get32(message.data + 4 + 4 * static_cast<uint64_t>(i - 1));
}

uint32_t tag_at(const rt_message &message, uint32_t i) {
    // Needs a count of at least 1, or the subtraction wraps. With five tags they start at byte 20.
    uint64_t tags = 4 + 4 * (static_cast<uint64_t>(message.count) - 1);
    return rt_get32(message.data + tags + 4 * static_cast<uint64_t>(i));
}

uint64_t header_length(uint32_t count) {
    // An empty message is its count alone; the general formula would give 0.
    return count == 0 ? 4 : 8 * static_cast<uint64_t>(count);
}

} // namespace

bool rt_message_read(const uint8_t *data, size_t length, rt_message *out) {
    uint64_t total = length;
    if (total < 4 || total % 4 != 0)
        return false;
    rt_message message{data, length, rt_get32(data)};
    uint64_t header = header_length(message.count);
    // Must come before the loop: it bounds the count, so that the offsets and tags read there lie
    // inside the data.
    if (header > total)
        return false;
    uint64_t values = total - header;
    uint64_t previous = 0;
    for (uint32_t i = 1; i < message.count; ++i) {
        uint64_t offset = offset_at(message, i);
        // Equal offsets are allowed and mean an empty value, as does a last offset equal to the
        // length of the values.
        if (offset % 4 != 0 || offset < previous || offset > values)
            return false;
        // Strictly ascending also rules out a tag that appears twice, so rt_find's first match is
        // the only one.
        if (tag_at(message, i) <= tag_at(message, i - 1))
            return false;
        previous = offset;
    }
    *out = message;
    return true;
}

bool rt_find(const rt_message &message, uint32_t tag, rt_value *value) {
    uint64_t header = header_length(message.count);
    uint64_t values = message.length - header;
    for (uint32_t i = 0; i < message.count; ++i) {
        if (tag_at(message, i) != tag)
            continue;
        uint64_t start = offset_at(message, i);
        // A value ends where the next begins; the last one runs to the end of the message.
        uint64_t end = i + 1 < message.count ? offset_at(message, i + 1) : values;
        value->data = message.data + header + start;
        value->length = static_cast<size_t>(end - start);
        return true;
    }
    return false;
}

bool rt_unframe(const uint8_t *packet, size_t length, rt_value *message) {
    uint64_t total = length;
    if (total < rt_frame_length)
        return false;
    for (size_t i = 0; i < sizeof rt_frame_magic; ++i)
        if (packet[i] != rt_frame_magic[i])
            return false;
    if (rt_get32(packet + 8) != total - rt_frame_length)
        return false;
    message->data = packet + rt_frame_length;
    message->length = length - rt_frame_length;
    return true;
}

} // namespace quodlet
