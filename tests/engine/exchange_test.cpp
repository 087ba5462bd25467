// The exchange with one server: the request on the wire, every check a reply
// goes through, the record's life from the first request to completion, and
// finding the server of a datagram. Replies come from the lab's responder
// over real loopback sockets.
#include "engine/endpoint.h"
#include "engine/ntp_packet.h"
#include "engine/ntp_time.h"
#include "engine/run_state.h"
#include "engine/server.h"
#include "engine/tick_timer.h"
#include "support/engine_flags.h"
#include "support/key_table.h"
#include "tests/engine/exchange_drive.h"
#include "tests/engine/record_builder.h"
#include "tests/lab/ntp_responder.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>

using namespace quodlet;
using exchange_drive::records;
using record_builder::address_of;

namespace {

constexpr uint32_t key_number = 5;
constexpr const char *key_text = "thekey";

server_rec *add(const std::string &text, uint16_t port = ntp_port) {
    sockaddr_storage address = address_of(text, port);
    return add_server(reinterpret_cast<sockaddr *>(&address), sizeof address);
}

// Seconds in the upper half make plain integer comparison follow time order, which lets a test
// bracket a stamp between two clock readings: 1.5 s becomes 0x180000000.
uint64_t as_u64(fixed64 value) {
    return (uint64_t{value.seconds} << 32) | value.fraction;
}

class Exchange : public testing::Test {
protected:
    void SetUp() override { exchange_drive::fresh_run(); }
    void TearDown() override { exchange_drive::fresh_run(); }
};

// ---- The request ----

struct RequestRow {
    const char *name;
    int version;        // -o
    uint8_t first_byte; // leap 3, the version's low three bits, mode 3
};

class RequestLayout : public Exchange, public testing::WithParamInterface<RequestRow> {};

// One hand-made tick sends the first request within the call, so the two clock readings around it
// bound the record's xmt. The responder stays silent, which leaves the record as the request made
// it.
TEST_P(RequestLayout, CarriesTheClientHeaderAndTheRecordsTransmitTime) {
    lab::NtpResponder silent({{.reply = lab::Reply::silence}});
    request_version = GetParam().version;
    exchange_drive::start({"127.0.0.2"});
    server_rec *record = server_list;
    fixed64 before = read_clock();
    timer_tick();
    fixed64 after = read_clock();
    ASSERT_TRUE(silent.wait_for_requests(1));

    const std::vector<uint8_t> bytes = silent.requests()[0].bytes;
    ASSERT_EQ(48u, bytes.size());
    // After the first byte come stratum 0, poll 4 and precision -6 (0xFA), then root delay and
    // root dispersion, each 1.0 in 16.16 fixed point.
    const uint8_t head[12] = {GetParam().first_byte, 0, 4, 0xFA, 0, 1, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(0, memcmp(head, bytes.data(), sizeof head));
    // The reference id and the reference, origin and receive times, 4 + 3 * 8 = 28 bytes, are
    // zero; the transmit time starts at byte 40.
    EXPECT_EQ(std::vector<uint8_t>(28, 0), std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 40));
    EXPECT_EQ(record->xmt.seconds, get_u32(&bytes[40]));
    EXPECT_EQ(record->xmt.fraction, get_u32(&bytes[44]));
    EXPECT_LE(as_u64(before), as_u64(record->xmt));
    EXPECT_LE(as_u64(record->xmt), as_u64(after));
    EXPECT_EQ(1, record->sent_count);
    EXPECT_EQ(1u + 5u, record->due_tick);
}

// Leap 3 and mode 3 give binary 11vvv011. Version 9 is 1001, whose low three bits are 001, hence
// 11001011 or 0xCB.
INSTANTIATE_TEST_SUITE_P(Versions, RequestLayout,
                         testing::Values(RequestRow{"Version4ByDefault", 4, 0xE3},
                                         RequestRow{"Version9SendsItsLowBits", 9, 0xCB},
                                         RequestRow{"Version0", 0, 0xC3}),
                         [](const auto &info) { return std::string(info.param.name); });

struct SignedRow {
    const char *name;
    bool key_has_text;
    size_t length; // bytes on the wire
};

class SignedRequest : public Exchange, public testing::WithParamInterface<SignedRow> {};

// A signed packet is the 48-byte header, a 4-byte key number and a 16-byte MD5 digest, 68 in all.
// With a key that is trusted but has no text the packet goes out as the bare 48 bytes, though the
// transmit time is still advanced by encryption_delay.
TEST_P(SignedRequest, CarriesTheKeyAndDigestAndAnAdvancedTransmitTime) {
    lab::NtpResponder silent({{.reply = lab::Reply::silence}});
    init_key_table();
    if (GetParam().key_has_text)
        install_md5_key(key_number, key_text, static_cast<int>(strlen(key_text)));
    authtrust(key_number, 1);
    auth_enabled = 1;
    sys_authkey = key_number;
    encryption_delay = 0x40000000; // 0.25 s
    debug_level = 2;
    exchange_drive::start({"127.0.0.2"});
    server_rec *record = server_list;
    fixed64 before = fixed64_add(read_clock(), fixed64{0, encryption_delay});
    std::string out = exchange_drive::printed([] { timer_tick(); });
    fixed64 after = fixed64_add(read_clock(), fixed64{0, encryption_delay});
    ASSERT_TRUE(silent.wait_for_requests(1));

    // Both rows print the auth line, so it shows which path was taken, not that a digest was
    // attached; the length check tells that.
    EXPECT_EQ("transmit(127.0.0.2)\ntransmit auth to 127.0.0.2\n", out);
    const std::vector<uint8_t> bytes = silent.requests()[0].bytes;
    ASSERT_EQ(GetParam().length, bytes.size());
    EXPECT_EQ(record->xmt.seconds, get_u32(&bytes[40]));
    EXPECT_EQ(record->xmt.fraction, get_u32(&bytes[44]));
    EXPECT_LE(as_u64(before), as_u64(record->xmt));
    EXPECT_LE(as_u64(record->xmt), as_u64(after));
    if (bytes.size() == 68) {
        EXPECT_EQ(key_number, get_u32(&bytes[48]));
        // The digest is worked out from the received header, transmit time included, so a stamp
        // changed after signing would show here. The key number at bytes 48 to 51 is not covered.
        EXPECT_EQ(exchange_drive::md5_of(key_text, bytes.data(), 48),
                  std::vector<uint8_t>(bytes.begin() + 52, bytes.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, SignedRequest,
                         testing::Values(SignedRow{"KeyWithText", true, 68},
                                         SignedRow{"KeyWithoutText", false, 48}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Exchange, PlainRequestIsAnnouncedAtDebugLevelTwoOnly) {
    lab::NtpResponder silent({{.reply = lab::Reply::silence}, {.reply = lab::Reply::silence}});
    exchange_drive::start({"127.0.0.2"});
    debug_level = 1;
    EXPECT_EQ("transmit(127.0.0.2)\n", exchange_drive::printed([] { timer_tick(); }));
    // Without this the record would stay quiet until its time-out; moved to the next tick, it
    // sends its second request at once under level 2.
    server_list->due_tick = current_tick + 1;
    debug_level = 2;
    EXPECT_EQ("transmit(127.0.0.2)\ntransmit to 127.0.0.2\n", exchange_drive::printed([] { timer_tick(); }));
}

// ---- The checks of a reply, against the responder ----

struct CheckRow {
    const char *name;
    std::vector<lab::Step> script; // the replies to the first requests; the later ones are normal
    const char *line;              // the debug line it shows, or "" for none
    unsigned missing;              // bit i: sample i is missing
    // Separate from the mask, because a reply with bad times can be taken as the answer: the
    // sample is stored empty and the run moves on without a time-out.
    bool waits;                    // the check leaves the request to time out
    int version = 4;               // -o
};

class ReplyCheck : public Exchange, public testing::WithParamInterface<CheckRow> {};

TEST_P(ReplyCheck, ShowsItsLineAndLeavesTheRightSamples) {
    const CheckRow &row = GetParam();
    lab::NtpResponder responder(row.script);
    request_version = row.version;
    debug_level = 1;
    exchange_drive::start({"127.0.0.2"});
    bool completed = false;
    std::string out = exchange_drive::printed([&] { completed = exchange_drive::run_exchange(); });
    ASSERT_TRUE(completed) << out;

    server_rec *record = server_list;
    // A lost sample still takes its slot, with a delay of 0, so both counts reach 4 even when
    // nothing usable came; due_tick 0 marks the record finished.
    EXPECT_EQ(4, record->sent_count);
    EXPECT_EQ(4, record->filter_count);
    EXPECT_EQ(0u, record->due_tick);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ((row.missing >> i & 1) != 0, record->filter_delay[i] == 0) << "sample " << i;
    if (*row.line != '\0')
        EXPECT_NE(std::string::npos, out.find(row.line)) << out;
    else
        EXPECT_EQ(std::string::npos, out.find("receive: ")) << out;
    // A time-out costs reply_timeout ticks; a reply that is handled at once does not.
    EXPECT_EQ(row.waits, current_tick > static_cast<uint32_t>(reply_timeout)) << "tick " << current_tick;
}

using lab::Reply;
// Version0 needs no script since its version applies to the whole run, and all four samples are
// lost. In Late the first answer arrives after its request was given up; it echoes the old
// transmit time, so it fails against the newer xmt, and the silent second step loses sample 1 too,
// giving 1 + 2 = 3. In Duplicate the first copy supplies the sample, so the refused second copy
// costs neither a sample nor a wait. RecZero and XmtBeforeRec are taken as answers but leave
// sample 0 empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplyCheck,
    testing::Values(
        CheckRow{"Normal", {}, "", 0, false},
        CheckRow{"ShortLength",
                 {{.reply = Reply::short_length, .length = 47}},
                 "receive: packet length 47\n",
                 1,
                 true},
        CheckRow{"LongerThanHeaderWithoutAuthentication",
                 {{.reply = Reply::extra_bytes, .length = 100}},
                 "",
                 0,
                 false},
        CheckRow{"Version5", {{.reply = Reply::version5}}, "", 1, true},
        CheckRow{"Version0", {}, "", 0xF, true, 0},
        CheckRow{
            "ModeClient", {{.reply = Reply::wrong_mode, .mode = 3}}, "receive: mode 3 stratum 2\n", 1, true},
        CheckRow{"ModeBroadcast",
                 {{.reply = Reply::wrong_mode, .mode = 5}},
                 "receive: mode 5 stratum 2\n",
                 1,
                 true},
        CheckRow{"ModeSymmetricPassive", {{.reply = Reply::wrong_mode, .mode = 2}}, "", 0, false},
        CheckRow{"Stratum16",
                 {{.reply = Reply::high_stratum, .stratum = 16}},
                 "receive: mode 4 stratum 16\n",
                 1,
                 true},
        CheckRow{"Stratum0", {{.reply = Reply::stratum0}}, "", 0, false},
        CheckRow{"OtherPort", {{.reply = Reply::other_port}}, "receive: server not found\n", 1, true},
        CheckRow{"WrongOrigin",
                 {{.reply = Reply::wrong_origin}},
                 "receive: pkt.org and peer.xmt differ\n",
                 1,
                 true},
        CheckRow{"Late",
                 {{.reply = Reply::late, .delay = 1.5}, {.reply = Reply::silence}},
                 "receive: pkt.org and peer.xmt differ\n",
                 3,
                 true},
        CheckRow{
            "Duplicate", {{.reply = Reply::duplicate}}, "receive: pkt.org and peer.xmt differ\n", 0, false},
        CheckRow{"RecZero", {{.reply = Reply::rec_zero}}, "", 1, false},
        CheckRow{"XmtBeforeRec", {{.reply = Reply::xmt_before_rec}}, "", 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A record's life ----

struct SilenceRow {
    const char *name;
    int samples;
    int timeout; // ticks
};

class SilentServer : public Exchange, public testing::WithParamInterface<SilenceRow> {};

// Calls timer_tick in a bare loop, so the test need not wait out real time and the tick numbers
// are exact. With 4 samples and a time-out of 5 the requests go out at ticks 1, 6, 11 and 16, and
// tick 21 stores the last empty sample and completes the record.
TEST_P(SilentServer, GetsItsRequestsTimeoutTicksApartAndEndsWithMissingSamples) {
    const SilenceRow &row = GetParam();
    lab::NtpResponder silent(std::vector<lab::Step>(10, {.reply = Reply::silence}));
    sample_count = row.samples;
    reply_timeout = row.timeout;
    exchange_drive::start({"127.0.0.2"});
    server_rec *record = server_list;
    std::vector<uint32_t> sent_at;
    uint32_t completed_at = 0;
    while (completed_count == 0 && current_tick < 100) {
        int before = record->sent_count;
        timer_tick();
        if (record->sent_count != before)
            sent_at.push_back(current_tick);
        if (record->due_tick == 0)
            completed_at = current_tick;
    }
    std::vector<uint32_t> expected;
    for (int i = 0; i < row.samples; ++i)
        expected.push_back(1 + static_cast<uint32_t>(i * row.timeout));
    EXPECT_EQ(expected, sent_at);
    EXPECT_EQ(1 + static_cast<uint32_t>(row.samples * row.timeout), completed_at);
    EXPECT_EQ(row.samples, record->filter_count);
    for (int i = 0; i < row.samples; ++i)
        EXPECT_EQ(0, record->filter_delay[i]);
    ASSERT_TRUE(silent.wait_for_requests(static_cast<size_t>(row.samples)));
    // Gives a surplus request time to reach the responder before the count is taken.
    exchange_drive::receive_for(0.2);
    EXPECT_EQ(static_cast<size_t>(row.samples), silent.request_count());
}

INSTANTIATE_TEST_SUITE_P(Rows, SilentServer,
                         testing::Values(SilenceRow{"Defaults", 4, 5},
                                         SilenceRow{"TwoSamplesHalfSecond", 2, 3},
                                         SilenceRow{"OneSample", 1, 5},
                                         SilenceRow{"EightSamplesOneTick", 8, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Exchange, StoreSampleKeepsAtMostEight) {
    server_rec *record = add("127.0.0.2");
    // Sample i carries the value i, so slot 7 holding 8 proves that the ninth call was ignored,
    // neither overwriting the last slot nor shifting the others down.
    for (int i = 1; i <= 9; ++i)
        store_sample(record, i, fixed64{static_cast<uint32_t>(i), 0}, 0);
    EXPECT_EQ(8, record->filter_count);
    EXPECT_EQ(8, record->filter_delay[7]);
    EXPECT_EQ((fixed64{8, 0}), record->filter_offset[7]);
    EXPECT_EQ(8 << 16, record->filter_offset32[7]);
}

// The duplicate (or late answer) to a finished server's last request must not
// count that server complete a second time and so end the run early.
struct FinishedRow {
    const char *name;
    lab::Step last; // the reply to the fourth request
};

class FinishedServer : public Exchange, public testing::WithParamInterface<FinishedRow> {};

// The silent server must use up its four time-outs, which keeps the loop running while the extra
// reply to the first server comes in. If that reply were counted, completed_count would reach
// server_count, 2, early and run_exchange would stop with some of the silent server's requests
// unsent, which the sent_count check reveals. In the late case the fourth sample was filled by a
// time-out, so filter_count is 4 in both rows.
TEST_P(FinishedServer, LetsTheOtherServersFinishTheirExchange) {
    lab::NtpResponder finished({{}, {}, {}, GetParam().last}, {.address = "127.0.0.2"});
    lab::NtpResponder silent(std::vector<lab::Step>(10, {.reply = Reply::silence}), {.address = "127.0.0.3"});
    exchange_drive::start({"127.0.0.2", "127.0.0.3"});
    ASSERT_TRUE(exchange_drive::run_exchange());
    std::vector<server_rec *> list = records();
    EXPECT_EQ(4, list[0]->filter_count);
    EXPECT_EQ(4, list[1]->sent_count) << "the run ended before the silent server was done";
    EXPECT_EQ(2, completed_count);
}

INSTANTIATE_TEST_SUITE_P(Rows, FinishedServer,
                         testing::Values(FinishedRow{"DuplicateOfTheLastReply", {.reply = Reply::duplicate}},
                                         FinishedRow{"LateLastReply", {.reply = Reply::late, .delay = 1.5}}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Finding the server of a datagram ----

TEST_F(Exchange, LookupMatchesAddressAndPort123Only) {
    server_rec *v4 = add("127.0.0.2");
    server_rec *v6 = add("::1");
    sockaddr_storage from = address_of("127.0.0.2");
    EXPECT_EQ(v4, lookup_server(&from));
    from = address_of("::1");
    EXPECT_EQ(v6, lookup_server(&from));
    from = address_of("127.0.0.2", 124);
    EXPECT_EQ(nullptr, lookup_server(&from));
    from = address_of("127.0.0.3");
    EXPECT_EQ(nullptr, lookup_server(&from));
    EXPECT_EQ(2, server_count) << "no multicast server, no new record";
}

struct MulticastRow {
    const char *name;
    std::vector<std::string> servers; // in list order
    std::string source;
    int completed; // the candidate that stops, by index
};

class Multicast : public Exchange, public testing::WithParamInterface<MulticastRow> {};

// Works through lookup_server's side effects alone, with no responder. A datagram from an unknown
// address is taken as the answer to a multicast record: the lookup appends a record for the
// source, sends its first request, completes the multicast candidate and returns null for that
// datagram.
TEST_P(Multicast, AnswerFromAUnicastAddressGetsARecordOfItsOwn) {
    const MulticastRow &row = GetParam();
    unprivileged_port = 1;
    // Opened before the lookup, because the adopted record's request is sent from inside it.
    open_endpoint();
    for (const auto &server : row.servers)
        add(server);
    sockaddr_storage from = address_of(row.source);
    EXPECT_EQ(nullptr, lookup_server(&from)) << "the revealing datagram is dropped";

    std::vector<server_rec *> list = records();
    ASSERT_EQ(row.servers.size() + 1, list.size());
    server_rec *adopted = list.back();
    EXPECT_EQ(0, memcmp(&from, &adopted->address, sizeof from));
    EXPECT_EQ(1, adopted->sent_count) << "its first request goes out at once";
    EXPECT_EQ(static_cast<int>(list.size()), server_count);
    // The candidate is done and the adopted record takes its place in the run: in the IPv4 row
    // server_count is 3 and completed_count 1, leaving two to finish.
    EXPECT_EQ(1, completed_count);
    for (size_t i = 0; i + 1 < list.size(); ++i)
        EXPECT_EQ(static_cast<int>(i) == row.completed, list[i]->due_tick == 0) << row.servers[i];
    EXPECT_EQ(adopted, lookup_server(&from)) << "its replies now match";
}

// With two candidates of the source's family the later in the list stops and the earlier stays in
// the run. Family decides first: in the last row the IPv6 record at index 0 is chosen although an
// IPv4 candidate follows it.
INSTANTIATE_TEST_SUITE_P(
    Rows, Multicast,
    testing::Values(MulticastRow{"IPv4", {"127.0.0.2", "239.1.2.3"}, "127.0.0.7", 1},
                    MulticastRow{
                        "LaterCandidateWins", {"224.0.1.1", "239.1.2.3", "127.0.0.2"}, "127.0.0.7", 1},
                    MulticastRow{"IPv6", {"ff02::101"}, "::1", 0},
                    MulticastRow{"IPv4CandidateIgnoredForIPv6Source", {"ff05::101", "239.1.2.3"}, "::1", 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Exchange, CompleteMulticastCandidateIsNotCountedAgain) {
    unprivileged_port = 1;
    open_endpoint();
    server_rec *candidate = add("239.1.2.3");
    candidate->due_tick = 0;
    completed_count = 1;
    sockaddr_storage from = address_of("127.0.0.7");
    lookup_server(&from);
    // The source still gets its record, making server_count 2. A second count of the candidate
    // would bring completed_count to 2 as well and end the run before the new server was heard.
    EXPECT_EQ(1, completed_count);
    EXPECT_EQ(2, server_count);
}

} // namespace
