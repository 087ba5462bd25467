// receive with replies made by hand, where exact timestamps matter: the
// sample arithmetic and its delay corrections, what a reply records about its
// server, and the authentication check.
#include "engine/endpoint.h"
#include "engine/ntp_packet.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "support/engine_flags.h"
#include "support/key_table.h"
#include "tests/engine/exchange_drive.h"
#include "tests/lab/ntp_responder.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace quodlet;
using lab::Reply;

namespace {

constexpr uint32_t key_number = 5;
constexpr const char *key_text = "thekey";

// Tests fill this with designated initializers, so the order of the fields is part of its use: an
// initializer that names them out of order does not compile. A field left out keeps its default,
// and the default precision of -20 is a sixteenth of 1/65536 s, too fine to show in a stored
// delay.
struct HandReply {
    uint8_t leap_version_mode = make_leap_version_mode(0, 4, ntp_mode_server);
    uint8_t stratum = 2;
    int8_t precision = -20;
    fixed64 rec, xmt; // the server's timestamps
    fixed64 arrival;  // ours
    std::vector<uint8_t> authenticator = {};
};

// A reply to the record's outstanding request (org = its xmt), from its address.
void fill_buffer(const server_rec *record, const HandReply &hand, recvbuf *buffer) {
    ntp_packet packet;
    packet.leap_version_mode = hand.leap_version_mode;
    packet.stratum = hand.stratum;
    packet.precision = hand.precision;
    packet.root_delay = 0x00012345;
    packet.root_dispersion = 0x00006789;
    memcpy(packet.refid, "GPS", 4);
    packet.ref_time = (fixed64{900, 0x11111111});
    // The request's transmit time comes back as org, which ties the reply to that request. The
    // record's xmt must therefore hold its final value before this runs.
    packet.org = record->xmt;
    packet.rec = hand.rec;
    packet.xmt = hand.xmt;
    // Clearing has to come before the header is encoded, or it would wipe it. It also leaves zeros
    // behind the data, so that a short authenticator is followed by nothing left over from the
    // stack.
    memset(static_cast<void *>(buffer), 0, sizeof *buffer);
    encode_ntp_header(packet, buffer->packet);
    if (!hand.authenticator.empty())
        memcpy(buffer->packet + 48, hand.authenticator.data(), hand.authenticator.size());
    // The length alone tells how much authenticator there is: 48 without one, 68 with a key number
    // and a full MD5 digest, 60 when it is cut to 12 bytes.
    buffer->received_length = static_cast<int32_t>(48 + hand.authenticator.size());
    buffer->source = record->address;
    buffer->receive_time = hand.arrival;
}

class HandMade : public testing::Test {
protected:
    void SetUp() override { exchange_drive::fresh_run(); }
    void TearDown() override { exchange_drive::fresh_run(); }

    // Scripted silence keeps the follow-up request that receive sends from bringing in a reply of
    // the responder's own beside the hand-made one.
    lab::NtpResponder silent_{std::vector<lab::Step>(20, {.reply = Reply::silence})};

    // One record with one request out, its transmit time at 1000 s.
    server_rec *outstanding() {
        exchange_drive::start({"127.0.0.2"});
        server_rec *record = server_list;
        // This overwrites whatever start left there, so that t1 is exactly 1000 s and the expected
        // values can be worked out by hand.
        record->xmt = fixed64{1000, 0};
        record->sent_count = 1;
        record->due_tick = 6;
        return record;
    }

    // Hands the buffer straight to receive without a socket, so the arrival time is the chosen one
    // and not a reading of the clock.
    void deliver(server_rec *record, const HandReply &hand) {
        recvbuf buffer;
        fill_buffer(record, hand, &buffer);
        receive(&buffer);
    }
};

struct SampleRow {
    const char *name;
    int8_t precision;
    fixed64 rec, xmt, arrival; // t2, t3, t4; t1 is 1000 s
    // Zero stands for a missing sample; the rows that expect it also expect a zero offset.
    fixed32 delay;             // stored
    fixed64 offset;            // stored
};

class Sample : public HandMade, public testing::WithParamInterface<SampleRow> {};

TEST_P(Sample, IsStoredWithTheDelayCorrected) {
    const SampleRow &row = GetParam();
    server_rec *record = outstanding();
    deliver(record, {.precision = row.precision, .rec = row.rec, .xmt = row.xmt, .arrival = row.arrival});
    // A missing sample takes a filter slot too, so the count is 1 in the rows with a zero delay as
    // well. Slot 0 is read only once this holds.
    ASSERT_EQ(1, record->filter_count);
    EXPECT_EQ(row.delay, record->filter_delay[0]);
    EXPECT_EQ(row.offset, record->filter_offset[0]);
    EXPECT_EQ(fixed64_to_fixed32(row.offset), record->filter_offset32[0]);
    EXPECT_EQ(0, record->filter_error[0]);
    // The record started with one request sent; receive itself sends the second, even when the
    // sample was missing.
    EXPECT_EQ(2, record->sent_count) << "the next request goes out at once";
}

// t2 - t1 = 1 s and t3 - t4 = 0.5 s: offset 0.75 s, delay 0.5 s (0x8000) before the corrections.
constexpr fixed64 t2 = {1001, 0}, t3 = {1001, 0}, t4 = {1000, 0x80000000};
constexpr fixed64 three_quarters = {0, 0xC0000000};
constexpr fixed32 half_second = 0x8000;
// Added to the raw delay on top of the precision term, both in units of 1/65536 s. With precision
// -6, which is 1/64 s or 1024 units, the stored delay is 32768 + 1024 + 1679 = 35471.
constexpr fixed32 ours = 1679;
// t2 = t1, and t3 - t4 = 679/65536 s: a raw delay of -679, corrected to 1000.
constexpr fixed64 t4_ahead = {999, 0xFD590000};

// The edge rows turn on the corrected delay. An arrival fraction of 0xF971 is 1679 units short of
// a second, so the raw delay of -1679 is corrected to exactly 0 and the sample is missing, while
// the -679 of t4_ahead becomes 1000 and is raised to 1311. In the saturated row t2 - t1 is 40000
// s, beyond what a signed 16.16 value holds; adding corrections to the clamped maximum must not
// wrap to a negative delay, which would count as missing. The offset there is still 40000 / 2 =
// 20000 s.
INSTANTIATE_TEST_SUITE_P(
    Rows, Sample,
    testing::Values(
        SampleRow{"PrecisionFinerThan16BitsAddsNothing", -20, t2, t3, t4, half_second + ours, three_quarters},
        SampleRow{"PrecisionMinus6Adds1024", -6, t2, t3, t4, half_second + 1024 + ours, three_quarters},
        SampleRow{"PrecisionMinus16AddsOne", -16, t2, t3, t4, half_second + 1 + ours, three_quarters},
        SampleRow{"PrecisionZeroAddsOneSecond", 0, t2, t3, t4, half_second + 65536 + ours, three_quarters},
        SampleRow{"PositivePrecisionAddsNothing", 1, t2, t3, t4, half_second + ours, three_quarters},
        SampleRow{"SmallDelayIsRaisedTo1311", -20, {1000, 0}, {1000, 0}, t4_ahead, 1311, {0, 679u << 15}},
        SampleRow{"DelayCorrectedToZeroIsMissing", -20, {1000, 0}, {1000, 0}, {999, 0xF9710000}, 0, {}},
        SampleRow{"NegativeDelayIsMissing", -20, {1000, 0}, {1002, 0}, {1000, 0}, 0, {}},
        SampleRow{"SaturatedDelayDoesNotWrapIntoAMissingSample",
                  -6,
                  {41000, 0},
                  {41000, 0},
                  {41000, 0},
                  fixed32_max,
                  {20000, 0}},
        SampleRow{"RecZeroIsMissing", -20, {0, 0}, t3, t4, 0, {}},
        SampleRow{"XmtBeforeRecIsMissing", -20, {1001, 1}, {1001, 0}, t4, 0, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandMade, RawSampleIsShownAboveDebugLevelThree) {
    server_rec *record = outstanding();
    debug_level = 4;
    std::string out =
        exchange_drive::printed([&] { deliver(record, {.rec = t2, .xmt = t3, .arrival = t4}); });
    // The printed delay is the raw one: with the correction of 1679 units it would read 0.52562.
    EXPECT_NE(std::string::npos, out.find("offset: 0.750000, delay 0.50000\n")) << out;
}

TEST_F(HandMade, ReplyRecordsWhatTheServerSaysAboutItself) {
    server_rec *record = outstanding();
    deliver(record, {.leap_version_mode = make_leap_version_mode(2, 3, ntp_mode_server),
                     .stratum = 0,
                     .precision = -18,
                     .rec = t2,
                     .xmt = t3,
                     .arrival = t4});
    EXPECT_EQ(2, record->leap);
    // A stratum of 0 in the packet is stored as 16.
    EXPECT_EQ(16, record->stratum);
    EXPECT_EQ(-18, record->precision);
    EXPECT_EQ(0x00012345, record->root_delay);
    EXPECT_EQ(0x00006789, record->root_dispersion);
    EXPECT_EQ(0, memcmp(record->refid, "GPS", 4));
    EXPECT_EQ((fixed64{900, 0x11111111}), record->ref_time);
    // The record's org takes the server's transmit time from the reply, not the packet's own org,
    // which is the 1000 s of our request.
    EXPECT_EQ(t3, record->org);
    EXPECT_EQ(0, record->trust);
}

TEST_F(HandMade, MatchedReplyToACompleteRecordIsIgnored) {
    // With one sample wanted, the first reply completes the record: its due_tick drops to 0 and
    // completed_count rises to 1. A second matching reply must not count it again.
    sample_count = 1;
    server_rec *record = outstanding();
    fixed64 xmt = record->xmt;
    deliver(record, {.rec = t2, .xmt = t3, .arrival = t4});
    ASSERT_EQ(0u, record->due_tick);
    ASSERT_EQ(1, completed_count);
    record->xmt = xmt; // the completing transmit sent nothing, so the same reply still matches
    deliver(record, {.stratum = 7, .rec = t2, .xmt = t3, .arrival = t4});
    EXPECT_EQ(1, completed_count);
    EXPECT_EQ(1, record->filter_count);
    EXPECT_EQ(2, record->stratum) << "nothing of the second reply is recorded";
}

// ---- Authentication of replies ----

struct AuthRow {
    const char *name;
    // Apart from none, these start from the same valid authenticator, and authenticator_for spoils
    // one thing in it.
    enum { none, good, bad_digest, other_key, short_mac } authenticator;
    bool passes;
    const char *key_line; // what debug level 4 shows of the key check
};

class Authentication : public HandMade, public testing::WithParamInterface<AuthRow> {
protected:
    void SetUp() override {
        // The base set-up comes first because it starts a fresh run; the key table is then
        // initialised before a key is installed and marked as trusted.
        HandMade::SetUp();
        init_key_table();
        install_md5_key(key_number, key_text, static_cast<int>(strlen(key_text)));
        authtrust(key_number, 1);
        auth_enabled = 1;
        sys_authkey = key_number;
    }

    // Builds the same reply once without an authenticator, to compute the MD5 digest over the key
    // text and the 48 header bytes. The times here must equal those of the reply the test
    // delivers, and the record's xmt must not change in between, or even the good digest would
    // fail.
    static std::vector<uint8_t> authenticator_for(const server_rec *record, const AuthRow &row) {
        if (row.authenticator == AuthRow::none)
            return {};
        recvbuf buffer;
        fill_buffer(record, {.rec = t2, .xmt = t3, .arrival = t4}, &buffer);
        std::vector<uint8_t> bytes(4);
        // For other_key just the number changes; the digest is still made with the text of key 5.
        // That row therefore expects decrypt=1 and yet a failure, caused by the number alone.
        put_u32(bytes.data(), row.authenticator == AuthRow::other_key ? key_number + 1 : key_number);
        std::vector<uint8_t> digest = exchange_drive::md5_of(key_text, buffer.packet, 48);
        if (row.authenticator == AuthRow::bad_digest)
            digest[7] ^= 0x40;
        bytes.insert(bytes.end(), digest.begin(), digest.end());
        if (row.authenticator == AuthRow::short_mac)
            bytes.resize(12);
        return bytes;
    }
};

TEST_P(Authentication, DecidesTrustButKeepsTheSample) {
    const AuthRow &row = GetParam();
    server_rec *record = outstanding();
    // Trust is a history of eight bits, shifted left by one for a reply, with the lowest bit set
    // on failure. 0x81 shifts to 0x102, of which 0x02 remains; a failure makes that 0x03.
    record->trust = 0x81; // the oldest failure drops out, the next shifts up
    debug_level = 4;
    HandReply hand{.rec = t2, .xmt = t3, .arrival = t4, .authenticator = authenticator_for(record, row)};
    std::string out = exchange_drive::printed([&] { deliver(record, hand); });

    EXPECT_NE(std::string::npos, out.find(row.key_line)) << out;
    EXPECT_NE(std::string::npos,
              out.find(row.passes ? "receive: authentication passed\n" : "receive: authentication failed\n"))
        << out;
    EXPECT_EQ(row.passes ? 0x02 : 0x03, record->trust);
    EXPECT_EQ(1, record->filter_count);
    // Since a zero delay would mean a missing sample, this shows that a failed check marks the
    // server through trust and does not discard the measurement.
    EXPECT_NE(0, record->filter_delay[0]) << "an unauthentic reply still leaves its sample";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Authentication,
    testing::Values(
        AuthRow{"Good", AuthRow::good, true, "receive: rpkt keyid=5 sys_authkey=5 decrypt=1\n"},
        AuthRow{"NoAuthenticator", AuthRow::none, false, "receive: rpkt keyid=0 sys_authkey=5 decrypt=0\n"},
        AuthRow{"BadDigest", AuthRow::bad_digest, false, "receive: rpkt keyid=5 sys_authkey=5 decrypt=0\n"},
        AuthRow{"OtherKey", AuthRow::other_key, false, "receive: rpkt keyid=6 sys_authkey=5 decrypt=1\n"},
        AuthRow{"TwelveBytes", AuthRow::short_mac, false, "receive: rpkt keyid=5 sys_authkey=5 decrypt=0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The trust history moves on even when nothing is checked: 0x01 shifts to 0x02 with no new failure
// bit, as if the reply had passed.
TEST_F(HandMade, WithoutAuthenticationAReplyIsAuthenticSilently) {
    server_rec *record = outstanding();
    record->trust = 0x01;
    debug_level = 4;
    std::string out =
        exchange_drive::printed([&] { deliver(record, {.rec = t2, .xmt = t3, .arrival = t4}); });
    EXPECT_EQ(std::string::npos, out.find("authentication")) << out;
    EXPECT_EQ(0x02, record->trust);
}

} // namespace
