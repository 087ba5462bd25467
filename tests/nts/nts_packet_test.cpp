// The NTS fields of NTP packets: a sealed request and an opened reply
// compared with vectors computed from RFC 5297's S2V and CTR steps (checked
// against its appendix A.1 and an independent AES-SIV), the reply checks one
// by one, and the cookie stock a run of requests keeps.
#include "engine/ntp_packet.h"
#include "nts/nts_packet.h"
#include "support/recvbuf.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <nettle/siv-cmac.h>
#include <string>
#include <vector>

namespace {

using quodlet::nts_reply_check;
using quodlet::nts_state;

std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<uint8_t> pattern(int length, int step, int start) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * step + start);
    return bytes;
}

std::vector<uint8_t> counting(int from, int length) {
    return pattern(length, 1, from);
}

// C2S 00..1f, S2C 20..3f, one cookie of 100 bytes (i * 7 + 1); the request
// asks for one placeholder; identifier a0..bf, nonce 40..4f; the header of a
// version 4 client with transmit time e9a1b2c3.11223344.
const std::string vector_request =
    "e30004fa000100000001000000000000000000000000000000000000000000000000000000000000e9a1b2c311223344"
    "01040024a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf0204006801080f161d242b32"
    "3940474e555c636a71787f868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d747b82"
    "8990979ea5acb3bac1c8cfd6dde4ebf2f900070e151c232a31383f464d545b626970777e858c939aa1a8afb603040068"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000404002800100010404142434445464748494a4b4c4d4e4f766b27f3d8c3ece200769719ee806ea6";

// The server's answer: the identifier echoed, nonce 60..6f, and sealed with
// S2C two cookie fields of 100 bytes, (i * 5 + 3) and (i * 11 + 9).
const std::string vector_reply =
    "240104ec00000000000000104c4f434ce9a1b2c000000000e9a1b2c311223344e9a1b2c321223344e9a1b2c331223344"
    "01040024a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf040400f8001000e060616263"
    "6465666768696a6b6c6d6e6f9884facc20d92a28d5216c0a178ae19612ff961390539512a6365b824e77a553d5aca13e"
    "45e70963fe9ab6e3f265bca28816e3f5daf48e648490eeba6f0954b49684bc0b0708461f355fdeb923bd66db899ee9a6"
    "eb05cb03742c516f6eb4e94af13623640a598bf88cadc315bee49535d23233de4659abd035ead6a2611f1cdc3f31e7b6"
    "93541e3d20549c2b02ac77acabc97905b949b1c476377dfafd7339a9a7695340023d033da7d9d4189699692adbef4297"
    "35d4fcee2caa929bd409853e0890b3cc5b188e039d1808535cff4dbb457817ad6d91df826b44a9b40cf951ec";

std::deque<uint8_t> random_queue;

bool queued_random(uint8_t *out, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (random_queue.empty())
            return false;
        out[i] = random_queue.front();
        random_queue.pop_front();
    }
    return true;
}

quodlet::nts_ke_result vector_exchange() {
    quodlet::nts_ke_result result;
    result.ntp_host = "127.0.0.2";
    result.aead = quodlet::nts_aead_aes_siv_cmac_256;
    auto c2s = counting(0x00, 32);
    auto s2c = counting(0x20, 32);
    memcpy(result.c2s, c2s.data(), 32);
    memcpy(result.s2c, s2c.data(), 32);
    result.cookies.push_back(pattern(100, 7, 1));
    return result;
}

class NtsPacket : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(1, quodlet::nts_install(&state, vector_exchange()));
        saved_random = quodlet::nts_random_bytes;
    }
    void TearDown() override { quodlet::nts_random_bytes = saved_random; }

    // The vector's request, sealed through the fixed random sequence.
    int seal_vector_request(uint8_t *request) {
        auto bytes = from_hex(vector_request);
        memcpy(request, bytes.data(), quodlet::ntp_header_length);
        random_queue.clear();
        for (uint8_t b : counting(0xA0, 32))
            random_queue.push_back(b);
        for (uint8_t b : counting(0x40, 16))
            random_queue.push_back(b);
        quodlet::nts_random_bytes = queued_random;
        return quodlet::nts_seal_request(&state, request, 1);
    }

    nts_state state{};
    bool (*saved_random)(uint8_t *, size_t) = nullptr;
};

TEST_F(NtsPacket, SealedRequestEqualsTheVector) {
    uint8_t request[quodlet::nts_request_space] = {};
    int length = seal_vector_request(request);
    auto expected = from_hex(vector_request);
    ASSERT_EQ(static_cast<int>(expected.size()), length);
    EXPECT_EQ(expected, std::vector<uint8_t>(request, request + length));
    EXPECT_EQ(0, state.cookie_count) << "the cookie sent is spent";
    EXPECT_TRUE(state.outstanding);
}

TEST_F(NtsPacket, VectorReplyIsAuthenticAndItsCookiesAreKept) {
    uint8_t request[quodlet::nts_request_space] = {};
    ASSERT_GT(seal_vector_request(request), 0);
    auto reply = from_hex(vector_reply);
    EXPECT_EQ(nts_reply_check::authentic,
              quodlet::nts_check_reply(&state, reply.data(), static_cast<int>(reply.size())));
    ASSERT_EQ(2, state.cookie_count);
    EXPECT_EQ(pattern(100, 5, 3), std::vector<uint8_t>(state.cookies[0].bytes, state.cookies[0].bytes + 100));
    EXPECT_EQ(pattern(100, 11, 9),
              std::vector<uint8_t>(state.cookies[1].bytes, state.cookies[1].bytes + 100));
    EXPECT_FALSE(state.outstanding);
    // The same reply again, as a replay would bring it, is no longer ours
    // and brings no cookie twice.
    EXPECT_EQ(nts_reply_check::not_ours,
              quodlet::nts_check_reply(&state, reply.data(), static_cast<int>(reply.size())));
    EXPECT_EQ(2, state.cookie_count);
}

// Whatever byte changes, the reply is refused and brings no cookie; the
// request stays outstanding for the genuine reply.
TEST_F(NtsPacket, EveryAlteredByteOfTheReplyIsRefused) {
    auto genuine = from_hex(vector_reply);
    for (size_t i = 0; i < genuine.size(); ++i) {
        uint8_t request[quodlet::nts_request_space] = {};
        ASSERT_EQ(1, quodlet::nts_install(&state, vector_exchange()));
        ASSERT_GT(seal_vector_request(request), 0);
        auto altered = genuine;
        altered[i] ^= 0x01;
        nts_reply_check check =
            quodlet::nts_check_reply(&state, altered.data(), static_cast<int>(altered.size()));
        EXPECT_NE(nts_reply_check::authentic, check) << "byte " << i;
        EXPECT_EQ(0, state.cookie_count) << "byte " << i;
        EXPECT_TRUE(state.outstanding) << "byte " << i;
        EXPECT_EQ(nts_reply_check::authentic,
                  quodlet::nts_check_reply(&state, genuine.data(), static_cast<int>(genuine.size())))
            << "byte " << i;
    }
}

// A sealed request opens with C2S as the server opens it: the associated
// data is everything before the authenticator, the plaintext is empty.
TEST_F(NtsPacket, RequestOpensWithTheClientToServerKey) {
    uint8_t request[quodlet::nts_request_space] = {};
    memset(request, 0xE3, quodlet::ntp_header_length);
    int length = quodlet::nts_seal_request(&state, request, 3);
    ASSERT_GE(length, 40);
    int authenticator = length - 40;
    ASSERT_EQ(0x04, request[authenticator]);
    ASSERT_EQ(0x04, request[authenticator + 1]);
    EXPECT_EQ(length, quodlet::ntp_header_length + 36 + 4 * 104 + 40) << "identifier, cookie, 3 placeholders";
    struct siv_cmac_aes128_ctx context;
    auto c2s = counting(0x00, 32);
    siv_cmac_aes128_set_key(&context, c2s.data());
    uint8_t nothing[1];
    EXPECT_EQ(1, siv_cmac_aes128_decrypt_message(&context, 16, request + authenticator + 8,
                                                 static_cast<size_t>(authenticator), request, 0, nothing,
                                                 request + authenticator + 24));
    auto s2c = counting(0x20, 32);
    siv_cmac_aes128_set_key(&context, s2c.data());
    EXPECT_EQ(0, siv_cmac_aes128_decrypt_message(&context, 16, request + authenticator + 8,
                                                 static_cast<size_t>(authenticator), request, 0, nothing,
                                                 request + authenticator + 24));
}

TEST_F(NtsPacket, EveryRequestHasItsOwnIdentifier) {
    quodlet::nts_ke_result result = vector_exchange();
    result.cookies.push_back(pattern(100, 3, 2));
    ASSERT_EQ(1, quodlet::nts_install(&state, result));
    uint8_t first[quodlet::nts_request_space] = {};
    uint8_t second[quodlet::nts_request_space] = {};
    ASSERT_GT(quodlet::nts_seal_request(&state, first, 0), 0);
    ASSERT_GT(quodlet::nts_seal_request(&state, second, 0), 0);
    EXPECT_NE(0, memcmp(first + 52, second + 52, 32));
    EXPECT_NE(0, memcmp(first + 88, second + 88, 100)) << "no cookie goes out twice";
    EXPECT_EQ(0, quodlet::nts_seal_request(&state, first, 0)) << "no cookie left";
}

// A NAK carries no authenticator, so anyone who saw the request can send
// one: it is told apart and noted, but the request stays outstanding and the
// protected reply after it is still taken.
TEST_F(NtsPacket, NakCarryingOurIdentifierIsNotedAndTheRequestStaysOpen) {
    uint8_t request[quodlet::nts_request_space] = {};
    ASSERT_GT(seal_vector_request(request), 0);
    auto reply = from_hex(vector_reply);
    reply.resize(quodlet::ntp_header_length + 36); // header and identifier, no authenticator
    reply[1] = 0;                                  // stratum 0: a kiss
    memcpy(reply.data() + 12, "NTSN", 4);
    auto other = reply;
    other[60] ^= 0xFF;
    EXPECT_EQ(nts_reply_check::not_ours,
              quodlet::nts_check_reply(&state, other.data(), static_cast<int>(other.size())));
    auto plain_kiss = reply;
    memcpy(plain_kiss.data() + 12, "RATE", 4);
    EXPECT_EQ(nts_reply_check::unauthentic,
              quodlet::nts_check_reply(&state, plain_kiss.data(), static_cast<int>(plain_kiss.size())));
    EXPECT_FALSE(state.nak_seen);
    EXPECT_EQ(nts_reply_check::nak,
              quodlet::nts_check_reply(&state, reply.data(), static_cast<int>(reply.size())));
    EXPECT_TRUE(state.outstanding);
    EXPECT_TRUE(state.nak_seen);
    auto genuine = from_hex(vector_reply);
    EXPECT_EQ(nts_reply_check::authentic,
              quodlet::nts_check_reply(&state, genuine.data(), static_cast<int>(genuine.size())));
    EXPECT_FALSE(state.outstanding);
    EXPECT_FALSE(state.nak_seen) << "the protected reply came after all";
}

// Field framings that cannot be read, each refused before any key is used.
TEST_F(NtsPacket, UnreadableFieldsAreRefused) {
    struct Row {
        const char *name;
        size_t at; // byte of the vector reply to set
        uint8_t value;
        size_t cut; // 0: whole reply, else its length
    };
    const Row rows[] = {
        {"identifier field length 0", 51, 0x00, 0},
        {"identifier field length not a multiple of 4", 51, 0x25, 0},
        {"authenticator length past the end", 87, 0xFC, 0},
        {"nonce length 0", 89, 0x00, 0},
        {"ciphertext length below the tag", 91, 0x0F, 0},
        {"ciphertext length past the field", 90, 0x01, 0},
        {"bytes after the last field", 0, 0x24, 334},
        {"a field cut short", 0, 0x24, 90},
    };
    for (const Row &row : rows) {
        uint8_t request[quodlet::nts_request_space] = {};
        ASSERT_EQ(1, quodlet::nts_install(&state, vector_exchange()));
        ASSERT_GT(seal_vector_request(request), 0);
        auto reply = from_hex(vector_reply);
        reply[row.at] = row.value;
        if (row.cut != 0)
            reply.resize(row.cut, 0);
        EXPECT_EQ(nts_reply_check::malformed,
                  quodlet::nts_check_reply(&state, reply.data(), static_cast<int>(reply.size())))
            << row.name;
        EXPECT_EQ(0, state.cookie_count) << row.name;
    }
}

// The vector reply's header and identifier, sealed with S2C over plaintext.
std::vector<uint8_t> sealed_over(const std::vector<uint8_t> &plaintext) {
    auto reply = from_hex(vector_reply);
    reply.resize(quodlet::ntp_header_length + 36);
    auto nonce = counting(0x60, 16);
    std::vector<uint8_t> cipher(plaintext.size() + 16);
    struct siv_cmac_aes128_ctx context;
    auto s2c = counting(0x20, 32);
    siv_cmac_aes128_set_key(&context, s2c.data());
    siv_cmac_aes128_encrypt_message(&context, 16, nonce.data(), reply.size(), reply.data(), cipher.size(),
                                    cipher.data(), plaintext.data());
    size_t field = 4 + 4 + 16 + ((cipher.size() + 3) & ~size_t{3});
    const uint8_t head[] = {
        0x04, 0x04, static_cast<uint8_t>(field >> 8),         static_cast<uint8_t>(field),
        0x00, 0x10, static_cast<uint8_t>(cipher.size() >> 8), static_cast<uint8_t>(cipher.size())};
    reply.insert(reply.end(), head, head + sizeof head);
    reply.insert(reply.end(), nonce.begin(), nonce.end());
    reply.insert(reply.end(), cipher.begin(), cipher.end());
    reply.resize(reply.size() + ((4 - cipher.size() % 4) % 4), 0);
    return reply;
}

// Sealed by the server, but its plaintext cannot be read to the end: the
// reply is refused and the cookie before the broken field is not kept.
TEST_F(NtsPacket, UnreadablePlaintextKeepsNoCookie) {
    uint8_t request[quodlet::nts_request_space] = {};
    ASSERT_GT(seal_vector_request(request), 0);
    std::vector<uint8_t> plaintext = {0x02, 0x04, 0x00, 0x08, 1, 2, 3, 4}; // a cookie of 4 bytes
    auto readable = sealed_over(plaintext);
    plaintext.insert(plaintext.end(), {0x02, 0x04, 0x00, 0x03}); // a field length below its header
    auto broken = sealed_over(plaintext);
    EXPECT_EQ(nts_reply_check::malformed,
              quodlet::nts_check_reply(&state, broken.data(), static_cast<int>(broken.size())));
    EXPECT_EQ(0, state.cookie_count);
    EXPECT_TRUE(state.outstanding);
    EXPECT_EQ(nts_reply_check::authentic,
              quodlet::nts_check_reply(&state, readable.data(), static_cast<int>(readable.size())));
    EXPECT_EQ(1, state.cookie_count);
}

TEST_F(NtsPacket, AuthenticatorMustBeTheLastField) {
    uint8_t request[quodlet::nts_request_space] = {};
    ASSERT_GT(seal_vector_request(request), 0);
    auto reply = from_hex(vector_reply);
    const uint8_t trailing[] = {0x01, 0x04, 0x00, 0x04};
    reply.insert(reply.end(), trailing, trailing + 4);
    EXPECT_EQ(nts_reply_check::malformed,
              quodlet::nts_check_reply(&state, reply.data(), static_cast<int>(reply.size())));
}

TEST_F(NtsPacket, NoRequestOutstandingMeansNoReplyIsOurs) {
    auto reply = from_hex(vector_reply);
    EXPECT_EQ(nts_reply_check::not_ours,
              quodlet::nts_check_reply(&state, reply.data(), static_cast<int>(reply.size())));
}

TEST(NtsInstall, RefusesWhatItCannotUse) {
    struct Row {
        const char *name;
        void (*change)(quodlet::nts_ke_result *);
    };
    const Row rows[] = {
        {"another AEAD", [](quodlet::nts_ke_result *r) { r->aead = 30; }},
        {"no cookie", [](quodlet::nts_ke_result *r) { r->cookies.clear(); }},
        {"empty cookie", [](quodlet::nts_ke_result *r) { r->cookies[0].clear(); }},
        {"cookie longer than kept",
         [](quodlet::nts_ke_result *r) { r->cookies[0].resize(quodlet::nts_max_cookie_length + 1); }},
    };
    for (const Row &row : rows) {
        quodlet::nts_ke_result result = vector_exchange();
        row.change(&result);
        nts_state state{};
        EXPECT_EQ(0, quodlet::nts_install(&state, result)) << row.name;
    }
}

// Placeholders refill the stock for the requests still to come, never past
// eight cookies, and never so many that the reply would not fit a buffer.
TEST(NtsPlaceholders, CoverTheRequestsStillToCome) {
    struct Row {
        const char *name;
        int cookies;
        int cookie_length;
        int requests_after_next;
        int expected;
    };
    const Row rows[] = {
        {"eight cookies, seven to come", 8, 100, 7, 0},
        {"two cookies, seven to come", 2, 100, 7, 5},
        {"one cookie, none to come", 1, 100, 0, 0},
        {"one cookie, many to come: at most eight in stock", 1, 100, 20, 7},
        {"long cookies: as many as fit a reply", 1, 400, 7, 1},
        {"longest cookies: none fit beside the one", 1, 512, 7, 0},
    };
    for (const Row &row : rows) {
        nts_state state{};
        state.cookie_count = row.cookies;
        state.cookie_length = static_cast<uint16_t>(row.cookie_length);
        EXPECT_EQ(row.expected, quodlet::nts_placeholders_wanted(state, row.requests_after_next)) << row.name;
    }
}

} // namespace
