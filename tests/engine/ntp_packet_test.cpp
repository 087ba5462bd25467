// The NTP message on the wire: field positions and byte order over replies
// captured from chronyd, the length rules, and a datagram cut by a real read.
#include "engine/ntp_packet.h"
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using quodlet::fixed64;
using quodlet::ntp_packet;

// Takes two hex digits per byte, so "240206e7" gives 24 02 06 e7. Writing the bound as i + 1 <
// size keeps the empty string from wrapping the unsigned count, and leaves out an unpaired last
// digit.
std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// chronyd 4 ("local stratum 2") answering a version 4 client request whose
// transmit time was e1a2b3c4.12345678; the second reply is to the same
// request signed with key 5.
const std::string captured_header = "240206e700000000000000007f7f0101eed1acf9aa7d47cbe1a2b3c412345678"
                                    "eed1acfad56ea8cfeed1acfad57aa2f8";
// The 48 header bytes are followed by 20 more: the key number 00000005 in four bytes, then a
// 16-byte digest.
const std::string captured_signed =
    "240206e700000000000000007f7f0101eed1acf9aa7d47cbe1a2b3c412345678"
    "eed1acfad58a201feed1acfad5a083d6000000050b1ccb745e82cf916f20ce0e1c9236ff";

// Gives back the header alone, since the buffer holds exactly ntp_header_length bytes. Callers
// with a signed packet must therefore compare against the first 48 wire bytes only.
std::vector<uint8_t> encoded_header(const ntp_packet &packet) {
    std::vector<uint8_t> out(quodlet::ntp_header_length);
    quodlet::encode_ntp_header(packet, out.data());
    return out;
}

TEST(NtpPacketCaptured, DecodesEveryFieldOfARealReply) {
    std::vector<uint8_t> wire = from_hex(captured_header);
    ASSERT_EQ(48u, wire.size());
    ntp_packet packet;
    // The return value is the number of bytes after the header, here 48 - 48 = 0; a negative value
    // means the length was refused.
    ASSERT_EQ(0, quodlet::decode_ntp_packet(wire.data(), 48, &packet));
    // The first byte 0x24 is 00 100 100 in binary, which splits into leap 0, version 4 and mode 4.
    EXPECT_EQ(0, quodlet::packet_leap(packet));
    EXPECT_EQ(4, quodlet::packet_version(packet));
    EXPECT_EQ(quodlet::ntp_mode_server, quodlet::packet_mode(packet));
    EXPECT_EQ(2, packet.stratum);
    EXPECT_EQ(6, packet.poll);
    // The wire byte is 0xe7, which is 231 unsigned and 231 - 256 = -25 as a signed byte.
    EXPECT_EQ(-25, packet.precision);
    EXPECT_EQ(0, packet.root_delay);
    EXPECT_EQ(0, packet.root_dispersion);
    EXPECT_EQ(0, std::memcmp(packet.refid, "\x7f\x7f\x01\x01", 4)) << "refid stays in wire order";
    EXPECT_EQ((fixed64{0xeed1acf9, 0xaa7d47cb}), packet.ref_time);
    // A server copies the client's transmit time into the origin field, so this is the request's
    // e1a2b3c4.12345678 and not a time of the server.
    EXPECT_EQ((fixed64{0xe1a2b3c4, 0x12345678}), packet.org);
    EXPECT_EQ((fixed64{0xeed1acfa, 0xd56ea8cf}), packet.rec);
    EXPECT_EQ((fixed64{0xeed1acfa, 0xd57aa2f8}), packet.xmt);
    EXPECT_EQ(0u, packet.keyid);
    EXPECT_EQ(wire, encoded_header(packet)) << "re-encoding gives the captured bytes back";
}

TEST(NtpPacketCaptured, ReadsTheKeyNumberOfASignedReply) {
    std::vector<uint8_t> wire = from_hex(captured_signed);
    ASSERT_EQ(68u, wire.size());
    ntp_packet packet;
    // 68 - 48 = 20 bytes of authenticator, the four of the key number included.
    ASSERT_EQ(20, quodlet::decode_ntp_packet(wire.data(), 68, &packet));
    EXPECT_EQ(5u, packet.keyid);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 48), encoded_header(packet));
}

// One received length and what the decoder must make of it. In rejected rows the keyid is a
// filler, because the test returns before comparing it.
struct LengthRow {
    std::string name;
    int length;
    int authenticator_length; // -1: rejected
    uint32_t keyid;
};

class NtpPacketLength : public testing::TestWithParam<LengthRow> {};

TEST_P(NtpPacketLength, DecidesTheAuthenticator) {
    const LengthRow &row = GetParam();
    // The signed capture with four more bytes makes a full 72-byte buffer;
    // beyond it the bytes only exist for the row that overstates its length.
    std::vector<uint8_t> wire = from_hex(captured_signed + "a5a5a5a5");
    wire.resize(100, 0x5a);
    ntp_packet packet;
    packet.stratum = 99; // must survive a rejection
    EXPECT_EQ(row.authenticator_length, quodlet::decode_ntp_packet(wire.data(), row.length, &packet));
    // A rejected length must leave the caller's packet as it was, so the sentinel is checked and
    // the remaining fields are not.
    if (row.authenticator_length < 0) {
        EXPECT_EQ(99, packet.stratum);
        return;
    }
    EXPECT_EQ(2, packet.stratum);
    EXPECT_EQ(row.keyid, packet.keyid);
}

// An accepted length gives length - 48, counted up to 72 at most: 51 gives 3, and 100 gives 72 -
// 48 = 24. The key number needs all four of its bytes, so 51 still reports key 0 while 52 reports
// 5.
INSTANTIATE_TEST_SUITE_P(Rows, NtpPacketLength,
                         testing::Values(LengthRow{"empty", 0, -1, 0}, LengthRow{"one_short", 47, -1, 0},
                                         LengthRow{"header_only", 48, 0, 0},
                                         LengthRow{"stub_without_key_number", 51, 3, 0},
                                         LengthRow{"key_number_only", 52, 4, 5},
                                         LengthRow{"authenticated_with_md5", 68, 20, 5},
                                         LengthRow{"full_receive_buffer", 72, 24, 5},
                                         LengthRow{"longer_than_the_buffer_is_cut", 100, 24, 5}),
                         [](const auto &info) { return info.param.name; });

// A datagram read as the input handler reads it: at most 72 bytes.
TEST(NtpPacketLength, OversizedDatagramArrivesCutToTheBuffer) {
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialiser, so the kernel picks a free one and parallel
    // runs do not collide.
    ASSERT_EQ(0, bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address));
    socklen_t length = sizeof address;
    // Writes the chosen port back into address, which sendto then uses as its destination; without
    // this call the datagram would go to port 0.
    ASSERT_EQ(0, getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &length));

    std::vector<uint8_t> datagram = from_hex(captured_signed);
    datagram.resize(100, 0x77);
    ASSERT_EQ(100, sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&address),
                          sizeof address));
    uint8_t buffer[quodlet::ntp_buffer_length];
    // On a datagram socket the bytes that do not fit are discarded, and without MSG_TRUNC the
    // result is the count stored, 72 and not 100.
    ssize_t received = recv(receiver, buffer, sizeof buffer, 0);
    // Both sockets are closed before the assertion on the count, which would otherwise return
    // early and leave them open.
    close(sender);
    close(receiver);
    ASSERT_EQ(72, received);

    ntp_packet packet;
    EXPECT_EQ(24, quodlet::decode_ntp_packet(buffer, static_cast<int>(received), &packet));
    EXPECT_EQ(5u, packet.keyid);
}

// Sets one bit at a time, so a bit that is dropped, moved or copied into a second field shows up
// with its number. The round trip shows that decoder and encoder agree with each other; the
// captured replies tie the fields to their real positions.
TEST(NtpPacketRoundTrip, EverySingleBitSurvivesDecodeAndEncode) {
    for (int bit = 0; bit < 8 * quodlet::ntp_header_length; ++bit) {
        std::vector<uint8_t> wire(quodlet::ntp_header_length, 0);
        // Bits count from the most significant one of the first byte: bit 10 falls in byte 1 with
        // mask 0x80 >> 2 = 0x20.
        wire[bit / 8] = static_cast<uint8_t>(0x80 >> (bit % 8));
        ntp_packet packet;
        ASSERT_EQ(0, quodlet::decode_ntp_packet(wire.data(), 48, &packet));
        ASSERT_EQ(wire, encoded_header(packet)) << "bit " << bit;
    }
}

// Goes through all 256 values, unassigned versions and modes included. For example 0xE3, binary 11
// 100 011, gives leap 3, version 4 and mode 3, and the three parts must build 0xE3 again.
TEST(NtpPacketRoundTrip, FirstByteSplitsIntoLeapVersionAndMode) {
    for (int byte = 0; byte < 256; ++byte) {
        std::vector<uint8_t> wire(quodlet::ntp_header_length, 0);
        wire[0] = static_cast<uint8_t>(byte);
        ntp_packet packet;
        ASSERT_EQ(0, quodlet::decode_ntp_packet(wire.data(), 48, &packet));
        ASSERT_EQ(byte >> 6, quodlet::packet_leap(packet));
        ASSERT_EQ((byte >> 3) & 7, quodlet::packet_version(packet));
        ASSERT_EQ(byte & 7, quodlet::packet_mode(packet));
        ASSERT_EQ(byte, quodlet::make_leap_version_mode(byte >> 6, (byte >> 3) & 7, byte & 7));
    }
}

TEST(NtpPacketFields, SignedFieldsKeepTheirSign) {
    std::vector<uint8_t> wire(quodlet::ntp_header_length, 0);
    wire[2] = 0xFA;                        // poll -6
    wire[3] = 0x80;                        // precision -128
    // The other three bytes of the word are zero, so it reads 0x80000000, whose sign bit alone
    // makes the smallest 32-bit value.
    wire[4] = 0x80;                        // root delay: the fixed32 minimum
    std::memset(wire.data() + 8, 0xFF, 4); // root dispersion: -2^-16
    ntp_packet packet;
    ASSERT_EQ(0, quodlet::decode_ntp_packet(wire.data(), 48, &packet));
    EXPECT_EQ(-6, packet.poll);
    EXPECT_EQ(-128, packet.precision);
    EXPECT_EQ(quodlet::fixed32_min, packet.root_delay);
    // All 32 bits set is -1 as a signed word, and one unit of this format is 2^-16 second.
    EXPECT_EQ(-1, packet.root_dispersion);
}

// Offsets 1 and 3 lie two bytes apart, so at least one is not four-byte aligned wherever the array
// starts. The second word ends on the last of the seven bytes and overwrites part of the first, so
// the first must be read back before it is written.
TEST(NtpPacketFields, WordsAreBigEndianAtAnyAlignment) {
    uint8_t bytes[7] = {};
    quodlet::put_u32(bytes + 1, 0x01020304u);
    EXPECT_EQ(0, std::memcmp(bytes + 1, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0x01020304u, quodlet::get_u32(bytes + 1));
    quodlet::put_u32(bytes + 3, 0xFEDCBA98u);
    EXPECT_EQ(0xFEDCBA98u, quodlet::get_u32(bytes + 3));
}

} // namespace
