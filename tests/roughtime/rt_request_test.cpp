// Our requests, read back with the same reader the replies pass: their
// size, tags and values, the key's hash, and the chained nonce.
#include "roughtime/rt_request.h"
#include "roughtime/rt_wire.h"
#include "support/random_bytes.h"

#include <cstring>
#include <gtest/gtest.h>
#include <nettle/sha2.h>

namespace {

using namespace quodlet;

// Builds requests with rt_make_request and takes them apart in the order the reader needs:
// rt_unframe yields the body, rt_message_read indexes it, and rt_find then fetches a value by its
// tag. Expected values are worked out apart from the request code, the key's hash directly with
// Nettle. The header table further down feeds hand-made words to rt_message_read, so the reader
// that the first test leans on is itself held to its rules.
TEST(rt_request, IsOneKilobyteWithTheOfferedVersionsAndTheKeysHash) {
    uint8_t nonce[rt_nonce_length], key[rt_key_length];
    // The nonce runs from 0x00 to 0x1f and the key from 0xa0 to 0xbf, so they share no byte and a
    // mix-up of the two would show.
    for (size_t i = 0; i < 32; ++i) {
        nonce[i] = static_cast<uint8_t>(i);
        key[i] = static_cast<uint8_t>(0xa0 + i);
    }
    auto packet = rt_make_request(nonce, key);
    ASSERT_EQ(packet.size(), 1024u);
    rt_value body;
    ASSERT_TRUE(rt_unframe(packet.data(), packet.size(), &body));
    rt_message message;
    ASSERT_TRUE(rt_message_read(body.data, body.length, &message));
    EXPECT_EQ(message.count, 5u);

    rt_value value;
    ASSERT_TRUE(rt_find(message, rt_tag_ver, &value));
    ASSERT_EQ(value.length, 8u);
    EXPECT_EQ(rt_get32(value.data), 0x1u);
    EXPECT_EQ(rt_get32(value.data + 4), 0x8000000cu);

    ASSERT_TRUE(rt_find(message, rt_tag_nonc, &value));
    ASSERT_EQ(value.length, 32u);
    EXPECT_EQ(std::memcmp(value.data, nonce, 32), 0);

    ASSERT_TRUE(rt_find(message, rt_tag_type, &value));
    ASSERT_EQ(value.length, 4u);
    EXPECT_EQ(rt_get32(value.data), 0u);

    uint8_t expected[SHA512_DIGEST_SIZE];
    sha512_ctx context;
    sha512_init(&context);
    // The hash covers a 0xff byte and then the key; of SHA-512's 64 bytes the value holds only the
    // first 32.
    uint8_t prefix = 0xff;
    sha512_update(&context, 1, &prefix);
    sha512_update(&context, 32, key);
    sha512_digest(&context, sizeof expected, expected);
    ASSERT_TRUE(rt_find(message, rt_tag_srv, &value));
    ASSERT_EQ(value.length, 32u);
    EXPECT_EQ(std::memcmp(value.data, expected, 32), 0);

    ASSERT_TRUE(rt_find(message, rt_tag_zzzz, &value));
    for (size_t i = 0; i < value.length; ++i)
        ASSERT_EQ(value.data[i], 0) << i;
}

TEST(rt_request, WireIntegersAreLittleEndianOnEveryProcessor) {
    const uint8_t in[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(rt_get32(in), 0x04030201u);
    EXPECT_EQ(rt_get64(in), 0x8807060504030201u);
    uint8_t out[8];
    rt_put64(out, 0x8807060504030201u);
    EXPECT_EQ(std::memcmp(in, out, 8), 0);
    // The first letter is the lowest byte: N gives 0x4e at the bottom, C gives 0x43 at the top. A
    // three-letter tag needs its zero byte, which ends up on top.
    EXPECT_EQ(rt_tag("NONC"), 0x434e4f4eu);
    EXPECT_EQ(rt_tag("VER\0"), 0x00524556u);
}

TEST(rt_request, ChainedNonceIsTheHashOfTheReplyAndTheBlind) {
    const uint8_t reply[5] = {1, 2, 3, 4, 5};
    uint8_t blind[32] = {};
    blind[0] = 9;
    uint8_t nonce[32], again[32];
    rt_chained_nonce(reply, sizeof reply, blind, nonce);
    // The same bytes in other pieces, 2 and 3 of the reply and then the blind, must give the same
    // hash: their order counts, not where they are cut.
    rt_hash(reply, 2, reply + 2, 3, blind, 32, again);
    EXPECT_EQ(std::memcmp(nonce, again, 32), 0);
    // Changing just the last byte shows that the blind is hashed to its end.
    blind[31] = 1;
    rt_chained_nonce(reply, sizeof reply, blind, again);
    EXPECT_NE(std::memcmp(nonce, again, 32), 0);
}

TEST(rt_request, FreshNoncesDiffer) {
    uint8_t a[32], b[32];
    ASSERT_TRUE(system_random(a, sizeof a));
    ASSERT_TRUE(system_random(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, 32), 0);
}

// One message as 32-bit words: the tag count n, n - 1 offsets, n tags, then the values. The header
// thus takes 8n bytes for n of 1 or more, and 4 for none.
struct header_case {
    const char *name;
    std::vector<uint32_t> words;
    bool sound;
};

// A count of 0x20000000 would need 2^32 header bytes, which is 0 in 32-bit arithmetic, so the
// count must be checked before it is multiplied.
const header_case headers[] = {
    {"Empty", {0}, true},
    {"OneTagNoOffsets", {1, rt_tag("NONC"), 0}, true},
    {"HugeCountDoesNotWrap", {0xffffffffu, 0, 0}, false},
    {"CountOfHalfTheAddressSpace", {0x20000000u, 0, 0}, false},
    {"OffsetNotAMultipleOfFour", {2, 2, rt_tag("NONC"), rt_tag("TYPE"), 0}, false},
    {"OffsetPastTheValues", {2, 8, rt_tag("NONC"), rt_tag("TYPE"), 0}, false},
    {"OffsetsDescending", {3, 4, 0, rt_tag("NONC"), rt_tag("PATH"), rt_tag("TYPE"), 0}, false},
    {"TagsEqual", {2, 0, rt_tag("NONC"), rt_tag("NONC")}, false},
    {"TagsDescending", {2, 0, rt_tag("TYPE"), rt_tag("NONC")}, false},
    {"ZeroLengthValues", {2, 0, rt_tag("NONC"), rt_tag("TYPE")}, true},
};

class header_table : public ::testing::TestWithParam<header_case> {};

TEST_P(header_table, IsReadAsItIs) {
    std::vector<uint8_t> data(GetParam().words.size() * 4);
    for (size_t i = 0; i < GetParam().words.size(); ++i)
        rt_put32(data.data() + 4 * i, GetParam().words[i]);
    rt_message message;
    EXPECT_EQ(rt_message_read(data.data(), data.size(), &message), GetParam().sound);
}

INSTANTIATE_TEST_SUITE_P(rt_wire, header_table, ::testing::ValuesIn(headers),
                         [](const auto &info) { return std::string(info.param.name); });

// The first four bytes alone would be a sound empty message, as in the row "Empty"; the fifth is
// what gets this one refused.
TEST(rt_wire, LengthNotAMultipleOfFourIsRefused) {
    const uint8_t data[5] = {0, 0, 0, 0, 0};
    rt_message message;
    EXPECT_FALSE(rt_message_read(data, sizeof data, &message));
}

} // namespace
