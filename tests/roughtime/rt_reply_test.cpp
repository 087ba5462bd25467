// The reply reader against a recorded exchange with a public server, which
// this program did not write: the genuine reply holds, and each single
// changed byte is refused with the reason its place calls for.
#include "roughtime/ed25519_library.h"
#include "roughtime/rt_reply.h"
#include "roughtime/rt_wire.h"
#include "tests/lab/child_run.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using quodlet::rt_refusal;

// Replays one recorded request and reply through rt_check_reply, whole and then damaged. The
// fixture class reads both packets anew for each test, so a test may alter them freely before
// check() judges their present state. The parameter tables pair a changed byte with its refusal,
// found by tag path inside the messages or by plain offset in the frame and header. A file that
// can't be read gives an empty packet, which the size test reports. The last test runs apart, in a
// process of its own, to see when the Ed25519 library is mapped.
bytes fixture(const std::string &name) {
    std::ifstream in(std::string(ZORVEL_SOURCE_DIR) + "/tests/roughtime/data/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// AW5uAoTSTDfG5NfY1bTh08GUnOqlRb+HVhbJ3ODJvsE=
const uint8_t int08h_key[32] = {0x01, 0x6e, 0x6e, 0x02, 0x84, 0xd2, 0x4c, 0x37, 0xc6, 0xe4, 0xd7,
                                0xd8, 0xd5, 0xb4, 0xe1, 0xd3, 0xc1, 0x94, 0x9c, 0xea, 0xa5, 0x45,
                                0xbf, 0x87, 0x56, 0x16, 0xc9, 0xdc, 0xe0, 0xc9, 0xbe, 0xc1};

struct recorded : ::testing::Test {
    bytes request = fixture("request.071039e5.bin");
    bytes reply = fixture("response.071039e5.bin");

    // Callers that want only the verdict pass nothing, and the reading goes to a local that is
    // dropped.
    rt_refusal check(quodlet::rt_reading *reading = nullptr) {
        quodlet::rt_reading ignored;
        return quodlet::rt_check_reply(reply.data(), reply.size(), request.data(), request.size(), int08h_key,
                                       reading != nullptr ? reading : &ignored);
    }

    // Where the value of a path of tags starts in packet ("CERT", "DELE", "PUBK").
    static size_t place(const bytes &packet, std::initializer_list<uint32_t> tags) {
        quodlet::rt_value value;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function must
        // return one.
        EXPECT_TRUE(quodlet::rt_unframe(packet.data(), packet.size(), &value));
        // Each value found is read as a message in its turn, so every tag but the last must name a
        // nested message.
        for (uint32_t tag : tags) {
            quodlet::rt_message message;
            EXPECT_TRUE(quodlet::rt_message_read(value.data, value.length, &message));
            EXPECT_TRUE(quodlet::rt_find(message, tag, &value));
        }
        // The values point into the packet itself, so the difference is an offset that can be used
        // to change it.
        return static_cast<size_t>(value.data - packet.data());
    }
};

TEST_F(recorded, FixturesAreTheRecordedBytes) {
    ASSERT_EQ(request.size(), 1024u);
    ASSERT_EQ(reply.size(), 420u);
}

TEST_F(recorded, GenuineReplyYieldsItsMidpointAndRadius) {
    quodlet::rt_reading reading;
    ASSERT_EQ(check(&reading), rt_refusal::none) << quodlet::rt_refusal_text(check());
    EXPECT_EQ(reading.midpoint, 1747944450u);
    EXPECT_EQ(reading.radius, 5u);
    EXPECT_EQ(reading.version, 0x8000000cu);
    EXPECT_EQ(reading.valid_from, 0u);
    // This delegation is valid for all times, so the recording can't produce the
    // outside_delegation refusal.
    EXPECT_EQ(reading.valid_until, ~uint64_t{0});
}

// The long-term key signs only the delegation, so one wrong bit in it shows there.
TEST_F(recorded, AnotherKeyRefusesTheDelegation) {
    quodlet::rt_reading reading;
    uint8_t other[32];
    std::copy(std::begin(int08h_key), std::end(int08h_key), other);
    other[5] ^= 1;
    EXPECT_EQ(
        quodlet::rt_check_reply(reply.data(), reply.size(), request.data(), request.size(), other, &reading),
        rt_refusal::delegation_signature);
}

struct byte_change {
    const char *name;
    bool in_request;
    std::initializer_list<uint32_t> tags; // where the changed byte lies
    // Counted from 0, so 31 is the last byte of a 32-byte root or nonce.
    size_t extra;                         // bytes into that value
    rt_refusal expected;
};

// Many changes would break several checks, and the expected reason shows which comes first. A
// changed delegated key would also spoil the response signature, but the delegation is verified
// before it. The request is hashed into the tree, so changed padding gives another root; a changed
// request nonce or version is caught before the root is compared. The flipped index bit is one for
// which the path has no step.
const byte_change changes[] = {
    {"ResponseSignature", false, {quodlet::rt_tag_sig}, 10, rt_refusal::response_signature},
    {"DelegationSignature",
     false,
     {quodlet::rt_tag_cert, quodlet::rt_tag_sig},
     3,
     rt_refusal::delegation_signature},
    {"DelegatedKey",
     false,
     {quodlet::rt_tag_cert, quodlet::rt_tag_dele, quodlet::rt_tag_pubk},
     0,
     rt_refusal::delegation_signature},
    {"DelegationValidity",
     false,
     {quodlet::rt_tag_cert, quodlet::rt_tag_dele, quodlet::rt_tag_maxt},
     7,
     rt_refusal::delegation_signature},
    {"SignedMidpoint",
     false,
     {quodlet::rt_tag_srep, quodlet::rt_tag_midp},
     0,
     rt_refusal::response_signature},
    {"SignedRadius", false, {quodlet::rt_tag_srep, quodlet::rt_tag_radi}, 0, rt_refusal::response_signature},
    {"SignedRoot", false, {quodlet::rt_tag_srep, quodlet::rt_tag_root}, 31, rt_refusal::response_signature},
    {"SignedVersion", false, {quodlet::rt_tag_srep, quodlet::rt_tag_ver}, 0, rt_refusal::response_signature},
    {"ReplyNonce", false, {quodlet::rt_tag_nonc}, 0, rt_refusal::nonce},
    {"ReplyType", false, {quodlet::rt_tag_type}, 0, rt_refusal::type},
    {"ReplyIndex", false, {quodlet::rt_tag_indx}, 0, rt_refusal::index_bits},
    {"RequestNonce", true, {quodlet::rt_tag_nonc}, 31, rt_refusal::nonce},
    {"RequestPadding", true, {quodlet::rt_tag_zzzz}, 500, rt_refusal::root},
    {"RequestVersion", true, {quodlet::rt_tag_ver}, 0, rt_refusal::version_not_offered},
};

// recorded already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class single_byte : public recorded, public ::testing::WithParamInterface<byte_change> {};

TEST_P(single_byte, IsRefusedWithItsReason) {
    const byte_change &change = GetParam();
    bytes &packet = change.in_request ? request : reply;
    // The place is found while the packet is still intact. An exclusive or with a nonzero value
    // changes the byte whatever it held.
    packet[place(packet, change.tags) + change.extra] ^= 0x01;
    rt_refusal got = check();
    EXPECT_EQ(got, change.expected) << quodlet::rt_refusal_text(got);
}

INSTANTIATE_TEST_SUITE_P(recorded, single_byte, ::testing::ValuesIn(changes),
                         [](const auto &info) { return std::string(info.param.name); });

struct frame_change {
    const char *name;
    size_t offset;
    uint8_t flip;
    rt_refusal expected;
};

// Offsets count from the packet's start: magic at 0, length at 8, tag count at 12, six value
// offsets from 16, seven tags from 40. Flipping 0x40 makes the count 7 into 71, whose header alone
// would need 568 of the message's 408 bytes. The first offset, 64, becomes 65 or 4160. SIG's last
// byte turns from 0 to 0x40, which still sorts below NONC, so the header holds and the tag is
// simply missing.
const frame_change frame_changes[] = {
    {"Magic", 0, 0x01, rt_refusal::frame},
    {"Length", 8, 0x01, rt_refusal::frame},
    {"TagCountBeyondTheMessage", 12, 0x40, rt_refusal::header},
    {"OffsetNotAMultipleOfFour", 16, 0x01, rt_refusal::header},
    {"OffsetBeyondTheValues", 17, 0x10, rt_refusal::header},
    {"TagsOutOfOrder", 12 + 4 + 4 * 6 + 4 * 2 + 3, 0x40, rt_refusal::header}, // TYPE below NONC
    {"UnknownTagInsteadOfSIG", 12 + 4 + 4 * 6 + 3, 0x40, rt_refusal::missing_tag},
};

class frame_byte : public recorded, public ::testing::WithParamInterface<frame_change> {};

TEST_P(frame_byte, IsRefusedWithItsReason) {
    reply[GetParam().offset] ^= GetParam().flip;
    rt_refusal got = check();
    EXPECT_EQ(got, GetParam().expected) << quodlet::rt_refusal_text(got);
}

INSTANTIATE_TEST_SUITE_P(recorded, frame_byte, ::testing::ValuesIn(frame_changes),
                         [](const auto &info) { return std::string(info.param.name); });

// Covers the bytes the tables don't name; any refusal will do. The copy is put back each time, so
// exactly one byte differs.
TEST_F(recorded, EveryByteOfTheReplyMatters) {
    for (size_t i = 0; i < reply.size(); ++i) {
        bytes kept = reply;
        reply[i] ^= 0x80;
        EXPECT_NE(check(), rt_refusal::none) << "byte " << i;
        reply = kept;
    }
}

TEST_F(recorded, ReplyLongerThanItsRequestIsRefused) {
    // The frame's length field no longer fits either, so the expected reason also shows that the
    // sizes are compared before the frame is read.
    reply.resize(request.size() + 4);
    EXPECT_EQ(check(), rt_refusal::longer_than_request);
}

TEST_F(recorded, ReasonsAreDistinct) {
    std::set<std::string> texts;
    // Counts on version_not_listed being the last value; a refusal added after it would go
    // untested. Equal texts merge in the set and make it too small.
    for (int i = 0; i <= static_cast<int>(rt_refusal::version_not_listed); ++i)
        texts.insert(quodlet::rt_refusal_text(static_cast<rt_refusal>(i)));
    EXPECT_EQ(texts.size(), static_cast<size_t>(rt_refusal::version_not_listed) + 1);
}

} // namespace

namespace {

// Searches the process's own memory map by part of the file name, so the library's version suffix
// doesn't matter.
bool hogweed_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libhogweed") != std::string::npos)
            return true;
    return false;
}

// In a fresh process of this binary (through the build's launcher, so under
// an emulator too), so that no earlier test has loaded it yet.
TEST(ed25519_library, IsMappedOnlyWhenAReplyIsChecked) {
    // The variable tells the two roles apart: the parent starts this same test again with it set,
    // and the child, seeing it, goes on to the checks below instead of starting another.
    if (getenv("ZORVEL_FRESH_PROCESS") == nullptr) {
        lab::ChildResult run = lab::run_built_program(
            "/proc/self/exe",
            {"roughtime_tests", "--gtest_filter=ed25519_library.IsMappedOnlyWhenAReplyIsChecked"},
            {"ZORVEL_FRESH_PROCESS=1"});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return;
    }
    // Must come before load_ed25519, or the check after it would prove nothing about what brought
    // the library in.
    EXPECT_FALSE(hogweed_mapped());
    std::string error;
    EXPECT_NE(quodlet::load_ed25519(&error), nullptr) << error;
    EXPECT_TRUE(hogweed_mapped());
}

} // namespace
