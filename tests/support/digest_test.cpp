// Packet authenticators: what signing appends, and which packets verify.
#include "support/digest.h"
#include "support/engine_flags.h"
#include "support/key_table.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace quodlet;

// A signed packet is laid out as header in bytes 0 to 47, key number in 48 to 51 and digest in 52
// to 67. The header length is a multiple of 4, as the packet part of the digest has to be.
constexpr int header_length = 48; // bytes of an NTP header
constexpr int keyid_offset = header_length;
constexpr int digest_offset = header_length + 4;
constexpr int signed_length = header_length + authenticator_length;

using Packet = std::array<uint8_t, signed_length>;

class Digest : public testing::Test {
protected:
    // The key table and debug_level are global, so both are reset before each test. Otherwise keys
    // installed by one test would still be found by the next.
    void SetUp() override {
        debug_level = 0;
        init_key_table();
    }
    // Text and trust are separate properties of a key, and signing needs both. Tests that want one
    // without the other call install_md5_key or authtrust on their own.
    static void trusted_key(uint32_t keyid, const std::string &text) {
        install_md5_key(keyid, text.c_str(), static_cast<int>(text.size()));
        authtrust(keyid, 1);
    }
    // A request-like header with every byte different.
    static Packet header() {
        // The bytes after the header start as zero, which lets a test see that a digest was not
        // written. The step of 7 is odd, so 48 values modulo 256 cannot repeat; byte 5, for
        // instance, is 227 + 35 - 256 = 6.
        Packet packet{};
        for (int i = 0; i < header_length; ++i)
            packet[i] = static_cast<uint8_t>(0xE3 + 7 * i);
        return packet;
    }
    // A failed signing is recorded as a test failure, but the packet is returned all the same and
    // the test goes on with it.
    static Packet signed_packet(uint32_t keyid) {
        Packet packet = header();
        EXPECT_EQ(authenticator_length, sign_packet(keyid, packet.data(), header_length));
        return packet;
    }
};

// Lowercase, two digits a byte, so the result can be compared with the published digests and is
// readable when a test fails.
std::string hex(const uint8_t *bytes, int count) {
    std::string out;
    char two[3];
    for (int i = 0; i < count; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// The RFC 1321 test suite. Each message is split into key text (at most 32
// bytes) and packet bytes (a multiple of 4), which the digest joins again.
struct Vector {
    std::string message;
    const char *md5;
};
const Vector rfc1321_suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// The longest key text that leaves a non-empty packet part (when there can be one).
size_t key_part(size_t length) {
    // Starting from the remainder keeps the packet part a multiple of 4 whatever is added
    // afterwards. A message of 62 bytes starts at 2 and grows to 30, leaving 32 for the packet;
    // one of 26 stops at 22, leaving 4. A message of 3 bytes goes wholly into the key.
    size_t key = length % 4;
    while (key + 4 <= static_cast<size_t>(key_text_max) && key + 8 <= length)
        key += 4;
    return key;
}

TEST_F(Digest, SignedDigestIsRfc1321Md5OfKeyTextThenPacket) {
    uint32_t keyid = 0x01020304;
    for (const auto &vector : rfc1321_suite) {
        size_t key = key_part(vector.message.size());
        int length = static_cast<int>(vector.message.size() - key);
        SCOPED_TRACE(vector.message + " as key of " + std::to_string(key) + " bytes");
        // Every message reuses the same key number, so the table is cleared to keep the previous
        // text out.
        init_key_table();
        trusted_key(keyid, vector.message.substr(0, key));
        std::vector<uint8_t> packet(vector.message.begin() + static_cast<long>(key), vector.message.end());
        // Makes room for the authenticator behind the message. The 0xAA filler ensures that the
        // key number and digest found there were really written.
        packet.resize(static_cast<size_t>(length) + authenticator_length, 0xAA);
        ASSERT_EQ(authenticator_length, sign_packet(keyid, packet.data(), length));
        // The key number is stored most significant byte first, whatever the byte order of the
        // host.
        EXPECT_EQ("01020304", hex(&packet[length], 4));
        EXPECT_EQ(vector.md5, hex(&packet[length + 4], digest_length));
        EXPECT_EQ(1, verify_packet(keyid, packet.data(), length, authenticator_length));
    }
}

// Key 2 differs from key 1 only in lacking the 32nd byte, so equal digests would mean that byte
// was dropped. Key 3 has 40 bytes and must act like its first 32.
TEST_F(Digest, FullLengthKeyIsDigestedWholeAndLongerKeysAreCut) {
    const std::string key32 = "0123456789abcdefghijklmnopqrstuv";
    trusted_key(1, key32);
    trusted_key(2, key32.substr(0, 31));
    trusted_key(3, key32 + "wxyz1234");
    // The packets carry different key numbers, yet their digests can be compared because the
    // digest does not cover that word.
    Packet whole = signed_packet(1), shorter = signed_packet(2), longer = signed_packet(3);
    EXPECT_NE(hex(&whole[digest_offset], digest_length), hex(&shorter[digest_offset], digest_length));
    EXPECT_EQ(hex(&whole[digest_offset], digest_length), hex(&longer[digest_offset], digest_length));
}

// The return value is the number of bytes appended. The key number is written even when that value
// is 0, so a caller must go by the return value and not by the packet's contents.
TEST_F(Digest, WhatSigningAppends) {
    trusted_key(5, "secret");
    // Installed but never passed to authtrust, so it has text and no trust.
    install_md5_key(6, "untrusted", 9);
    authtrust(7, 1); // trusted without key text
    struct Row {
        const char *name;
        uint32_t keyid;
        int appended;
        const char *keyid_bytes;
    } rows[] = {
        {"key number 0: the key number only", 0, 4, "00000000"},
        {"absent key", 8, 0, "00000008"},
        {"key not trusted", 6, 0, "00000006"},
        {"trusted without key text", 7, 0, "00000007"},
        {"trusted without key text, now current", 7, 0, "00000007"},
        {"trusted key with text", 5, 20, "00000005"},
        {"large key number, most significant byte first", 0xA1B2C3D4, 0, "a1b2c3d4"},
    };
    // The rows share one key table and their order matters: key 7 is asked for twice in
    // succession, so the second lookup meets a key that was just used.
    for (const auto &row : rows) {
        Packet packet = header();
        Packet before = packet;
        EXPECT_EQ(row.appended, sign_packet(row.keyid, packet.data(), header_length)) << row.name;
        EXPECT_EQ(row.keyid_bytes, hex(&packet[keyid_offset], 4)) << row.name;
        EXPECT_EQ(hex(before.data(), header_length), hex(packet.data(), header_length)) << row.name;
        // Without a full authenticator the digest field must keep the zeros that header() put
        // there.
        if (row.appended < authenticator_length) {
            EXPECT_EQ("00000000000000000000000000000000", hex(&packet[digest_offset], digest_length))
                << row.name;
        }
    }
}

TEST_F(Digest, SameKeyTextVerifies) {
    trusted_key(5, "secret");
    Packet packet = signed_packet(5);
    EXPECT_EQ(1, verify_packet(5, packet.data(), header_length, authenticator_length));
    // A second key with the same text checks the first one's packets: the
    // key number word itself is the caller's business.
    trusted_key(9, "secret");
    EXPECT_EQ(1, verify_packet(9, packet.data(), header_length, authenticator_length));
}

// Flips the lowest bit of one byte at a time, 48 in the header and 16 in the digest, starting each
// time from the good packet.
TEST_F(Digest, AnyChangedByteOfHeaderOrDigestFails) {
    trusted_key(5, "secret");
    const Packet good = signed_packet(5);
    for (int i = 0; i < signed_length; ++i) {
        if (i >= keyid_offset && i < digest_offset)
            continue; // the key number word is not covered by the digest
        Packet changed = good;
        changed[i] ^= 0x01;
        EXPECT_EQ(0, verify_packet(5, changed.data(), header_length, authenticator_length)) << "byte " << i;
    }
}

// Installing new text leaves the trust of the key in place: the last step puts the right text back
// without calling authtrust, and the packet verifies again.
TEST_F(Digest, ChangedKeyTextFails) {
    trusted_key(5, "secret");
    const Packet packet = signed_packet(5);
    for (const char *other : {"secreT", "secre", "secret!", ""}) {
        install_md5_key(5, other, static_cast<int>(std::string(other).size()));
        EXPECT_EQ(0, verify_packet(5, packet.data(), header_length, authenticator_length)) << other;
    }
    install_md5_key(5, "secret", 6);
    EXPECT_EQ(1, verify_packet(5, packet.data(), header_length, authenticator_length));
}

TEST_F(Digest, OnlyAWholeAuthenticatorVerifies) {
    trusted_key(5, "secret");
    const Packet packet = signed_packet(5);
    // The full length is 20. The list includes its neighbours 19 and 21, the bare key number with
    // 4, and the size of a digest alone with 16.
    for (int mac_length : {0, 1, 2, 3, 4, 12, 16, 19, 21, 24})
        EXPECT_EQ(0, verify_packet(5, packet.data(), header_length, mac_length))
            << "mac_length " << mac_length;
}

// The packet is properly signed with key 5, so each failure comes from the key that is asked to
// check it.
TEST_F(Digest, KeysThatCannotVerify) {
    trusted_key(5, "secret");
    // Same text as key 5, so the digest would match; missing trust alone has to make it fail.
    install_md5_key(6, "secret", 6);
    authtrust(7, 1);
    const Packet packet = signed_packet(5);
    struct Row {
        const char *name;
        uint32_t keyid;
    } rows[] = {
        {"key number 0", 0},
        {"absent key", 8},
        {"key not trusted", 6},
        {"trusted without key text", 7},
        {"trusted without key text, now current", 7},
    };
    // Key 7 comes twice in a row here too, so that a repeated lookup of a key without text is
    // refused like the first.
    for (const auto &row : rows)
        EXPECT_EQ(0, verify_packet(row.keyid, packet.data(), header_length, authenticator_length))
            << row.name;
}

} // namespace
