// Whole engine runs with an nts:// server against the lab's responder acting
// as an NTS server. The key exchange is the engine's test seam: a stand-in
// hands out the keys and cookies the responder holds, so these runs show the
// packet layer and the engine's handling of it, apart from TLS.
#include "engine/nts_server.h"
#include "nts/nts_ke.h"
#include "tests/lab/child_run.h"
#include "tests/lab/ntp_responder.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string nts_address = "127.0.0.2";
const std::string plain_address = "127.0.0.3";

std::vector<uint8_t> counting(int from, int length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(from + i);
    return bytes;
}

const std::vector<uint8_t> c2s = counting(0x00, 32);
const std::vector<uint8_t> s2c = counting(0x20, 32);

// What the stand-in key exchange hands out; set before each run (the run is
// a forked child, which sees the value of the moment).
int handed_cookies = 8;
uint16_t handed_aead = quodlet::nts_aead_aes_siv_cmac_256;
std::string refusal; // non-empty: the exchange fails with this cause
std::string warning; // non-empty: the exchange brings this warning text

int stand_in_exchange(const std::string &host, uint16_t port, int, int timeout_ms,
                      quodlet::nts_ke_result *result, std::string *error, quodlet::nts_ke_heard *) {
    printf("stand-in key exchange with %s port %u within %d ms\n", host.c_str(), static_cast<unsigned>(port),
           timeout_ms);
    if (!refusal.empty()) {
        *error = "NTS key exchange with " + host + " port " + std::to_string(port) + " failed: " + refusal;
        return 0;
    }
    result->ntp_host = host;
    result->ntp_port = 123;
    result->aead = handed_aead;
    memcpy(result->c2s, c2s.data(), c2s.size());
    memcpy(result->s2c, s2c.data(), s2c.size());
    for (int i = 0; i < handed_cookies; ++i)
        result->cookies.push_back(std::vector<uint8_t>(100, static_cast<uint8_t>(0xC0 + i)));
    if (!warning.empty())
        result->warnings.push_back(warning);
    return 1;
}

lab::ResponderOptions nts_options(double shift = 0) {
    lab::ResponderOptions options;
    options.address = nts_address;
    options.shift = shift;
    options.nts = true;
    options.c2s = c2s;
    options.s2c = s2c;
    return options;
}

class NtsExchange : public testing::Test {
protected:
    void SetUp() override {
        saved_ = quodlet::nts_key_exchange_call;
        quodlet::nts_key_exchange_call = stand_in_exchange;
        handed_cookies = 8;
        handed_aead = quodlet::nts_aead_aes_siv_cmac_256;
        refusal.clear();
        warning.clear();
    }
    void TearDown() override { quodlet::nts_key_exchange_call = saved_; }

    int (*saved_)(const std::string &, uint16_t, int, int, quodlet::nts_ke_result *, std::string *,
                  quodlet::nts_ke_heard *) = nullptr;
};

const std::string summary = R"(server (\S+), stratum (\d+), offset (-?\d+\.\d{6}), delay (\d+\.\d{5})\n)";

const std::regex adjusted_to_nts_server(R"(adjust time server 127\.0\.0\.2 offset 0\.2[45]\d{4} sec\n)");

double offset_of(const std::string &out, const std::string &server) {
    static const std::regex line(summary);
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        if ((*it)[1] == server)
            return std::stod((*it)[3]);
    return NAN;
}

// Every request was sealed with C2S and spent a cookie never sent before.
void expect_requests_sound(const lab::NtpResponder &responder, size_t count) {
    auto requests = responder.requests();
    ASSERT_EQ(count, requests.size());
    std::set<std::vector<uint8_t>> cookies, identifiers;
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_TRUE(requests[i].nts.authentic) << "request " << i;
        EXPECT_EQ(32u, requests[i].nts.unique_identifier.size()) << "request " << i;
        EXPECT_TRUE(cookies.insert(requests[i].nts.cookie).second) << "request " << i << " reuses a cookie";
        EXPECT_TRUE(identifiers.insert(requests[i].nts.unique_identifier).second) << "request " << i;
        // Requests are at least as long as the replies they ask for.
        EXPECT_GE(requests[i].bytes.size(), 48u + 36 + 40 + 104u * (1 + requests[i].nts.placeholders));
    }
}

TEST_F(NtsExchange, FourAuthenticatedSamplesGiveTheShift) {
    lab::NtpResponder responder({}, nts_options(0.25));
    ASSERT_TRUE(responder.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "-q", "nts://" + nts_address});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_NEAR(0.25, offset_of(out, nts_address), lab::offset_tolerance(out)) << out;
    EXPECT_TRUE(std::regex_search(out, adjusted_to_nts_server)) << out;
    expect_requests_sound(responder, 4);
}

TEST_F(NtsExchange, KeyExchangeTimeLimitFollowsTheReplyTimeout) {
    refusal = "connection refused";
    struct Row {
        std::vector<std::string> timeout;
        int limit_ms;
    };
    const Row rows[] = {
        {{}, 5000}, {{"-t", "2"}, 10000}, {{"-t", "0.2"}, 1000}, {{"-t", "100000"}, 32768000}};
    for (const Row &row : rows) {
        std::vector<std::string> args = {"quodlet", "-q"};
        args.insert(args.end(), row.timeout.begin(), row.timeout.end());
        args.push_back("nts://" + nts_address + ":4461");
        lab::ChildResult result = lab::run_engine(args);
        EXPECT_NE(std::string::npos,
                  result.out.find("stand-in key exchange with 127.0.0.2 port 4461 within " +
                                  std::to_string(row.limit_ms) + " ms\n"))
            << result.out;
    }
}

TEST_F(NtsExchange, FailedKeyExchangeIsOneMessageAndTheServerIsDropped) {
    refusal = "connection refused";
    lab::ChildResult result = lab::run_engine({"quodlet", "-q", "nts://" + nts_address});
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("NTS key exchange with 127.0.0.2 port 4460 failed: connection refused\n"
              "no servers can be used, exiting\n",
              lab::strip_log_heads(result.err));
    EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
}

// Text that a key-exchange server made up must not forge a log line or
// drive a terminal: each of its bytes outside printable ASCII is a '?'.
TEST_F(NtsExchange, ServerTextIsLoggedWithItsControlBytesAsQuestionMarks) {
    const std::string forged = "bad\n 7 Mar 14:03:09 quodlet[1]: step time server 6.6.6.6\x1b[0m\r";
    const std::string shown = "bad? 7 Mar 14:03:09 quodlet[1]: step time server 6.6.6.6?[0m?";
    refusal = forged;
    lab::ChildResult refused = lab::run_engine({"quodlet", "-q", "nts://" + nts_address});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("NTS key exchange with 127.0.0.2 port 4460 failed: " + shown +
                  "\nno servers can be used, exiting\n",
              lab::strip_log_heads(refused.err));

    refusal.clear();
    warning = forged;
    lab::NtpResponder responder({}, nts_options());
    ASSERT_TRUE(responder.ready());
    lab::ChildResult warned = lab::run_engine({"quodlet", "-q", "nts://" + nts_address});
    EXPECT_EQ(0, warned.status) << warned.err;
    std::string out = lab::strip_log_heads(warned.out);
    EXPECT_NE(std::string::npos,
              out.find("NTS key exchange with 127.0.0.2 port 4460: warning " + shown + "\n"))
        << out;
}

// What the exchange yields must be usable, or the server goes as if the
// exchange had failed.
TEST_F(NtsExchange, UnusableOutcomeIsRefusedLikeAFailedExchange) {
    struct Row {
        const char *name;
        int cookies;
        uint16_t aead;
        const char *cause;
    };
    const Row rows[] = {{"no cookie", 0, quodlet::nts_aead_aes_siv_cmac_256, "no cookie"},
                        {"another AEAD", 8, 30, "no usable AEAD or cookies"}};
    for (const Row &row : rows) {
        handed_cookies = row.cookies;
        handed_aead = row.aead;
        lab::ChildResult result = lab::run_engine({"quodlet", "-q", "nts://" + nts_address});
        EXPECT_EQ(1, result.status) << row.name;
        EXPECT_EQ(std::string("NTS key exchange with 127.0.0.2 port 4460 failed: ") + row.cause +
                      "\nno servers can be used, exiting\n",
                  lab::strip_log_heads(result.err))
            << row.name;
    }
}

TEST_F(NtsExchange, DebugRunShowsTheOutcomeOnLinesOfItsOwn) {
    lab::NtpResponder responder({}, nts_options());
    ASSERT_TRUE(responder.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "-d", "nts://" + nts_address});
    ASSERT_EQ(0, result.status) << result.err;
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_NE(std::string::npos, out.find("NTS key exchange with 127.0.0.2 port 4460\n"
                                          "stand-in key exchange with 127.0.0.2 port 4460 within 5000 ms\n"
                                          "NTS server 127.0.0.2 port 123, address 127.0.0.2\n"
                                          "NTS cookies 8\n"
                                          "NTS AEAD 15 (AEAD_AES_SIV_CMAC_256)\n"))
        << out;
    size_t passed = 0;
    for (size_t at = out.find("receive: NTS authentication passed\n"); at != std::string::npos;
         at = out.find("receive: NTS authentication passed\n", at + 1))
        ++passed;
    EXPECT_EQ(4u, passed) << out;
    EXPECT_NE(std::string::npos, out.find("stratum 2, precision -20, leap 00, trust 000\n")) << out;
    // Neither key nor cookie bytes are shown in any form.
    for (const std::string &secret : {std::string("000102030405"), std::string("202122232425"),
                                      std::string("c0c0c0c0"), std::string(8, '\xC0')})
        EXPECT_EQ(std::string::npos, out.find(secret)) << secret;
}

// A datagram that fails a check is dropped, and the genuine reply that
// follows it is still taken: every run ends with its four samples.
TEST_F(NtsExchange, ForgedAndStaleRepliesAreDroppedAndTheGenuineOnesUsed) {
    struct Row {
        const char *name;
        lab::Step step;
        const char *error; // the message the dropped datagram gives, or nullptr
    };
    const Row rows[] = {
        {"a header byte altered",
         {.reply = lab::Reply::nts_altered, .at = 1},
         "127.0.0.2: reply dropped: NTS authenticator fails\n"},
        {"a ciphertext byte altered",
         {.reply = lab::Reply::nts_altered, .at = 150},
         "127.0.0.2: reply dropped: NTS authenticator fails\n"},
        {"a receive time altered",
         {.reply = lab::Reply::nts_altered, .at = 33},
         "127.0.0.2: reply dropped: NTS authenticator fails\n"},
        {"no authenticator",
         {.reply = lab::Reply::nts_unsealed},
         "127.0.0.2: reply dropped: NTS authenticator fails\n"},
        {"the previous reply replayed", {.reply = lab::Reply::nts_replay}, nullptr},
        {"a sealed reply to another request", {.reply = lab::Reply::nts_other_request}, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab::NtpResponder responder({{}, row.step}, nts_options(0.25));
        ASSERT_TRUE(responder.ready());
        lab::ChildResult result = lab::run_engine({"quodlet", "-q", "nts://" + nts_address});
        ASSERT_EQ(0, result.status) << result.err;
        EXPECT_EQ(row.error == nullptr ? "" : row.error, lab::strip_log_heads(result.err));
        std::string out = lab::strip_log_heads(result.out);
        EXPECT_NEAR(0.25, offset_of(out, nts_address), lab::offset_tolerance(out)) << out;
        expect_requests_sound(responder, 4);
    }
}

TEST_F(NtsExchange, DroppedRepliesAreShownUnderDebug) {
    lab::NtpResponder responder({{}, {.reply = lab::Reply::nts_replay}}, nts_options());
    ASSERT_TRUE(responder.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "-d", "nts://" + nts_address});
    ASSERT_EQ(0, result.status) << result.err;
    EXPECT_NE(std::string::npos, result.out.find("receive: NTS not a reply to the request outstanding\n"))
        << result.out;
}

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A NAK ends nothing: anyone who saw the request can send one. When the
// protected reply does not follow, the request is lost at the reply
// timeout; a series that ended with such a loss gets one fresh key
// exchange and a new series with the new cookies, and no more.
TEST_F(NtsExchange, NaksBringOneFreshKeyExchange) {
    struct Row {
        const char *name;
        std::vector<lab::Step> script;
        size_t requests;  // that reached the server
        size_t exchanges; // key exchanges of the run
        int status;
        int cookies = 8; // that each key exchange hands out
    };
    const lab::Step nak{.reply = lab::Reply::nts_nak};
    const Row rows[] = {
        {"one NAK left alone: a new series after it", {nak}, 8, 2, 0},
        {"NAKs only: one fresh exchange, then no server", {nak, nak, nak, nak, nak, nak, nak, nak}, 8, 2, 1},
        {"no NAK, no exchange", {}, 4, 1, 0},
        {"one cookie spent on a NAK: the fresh exchange brings more", {nak}, 5, 2, 0, 1},
        {"a silent server without a NAK has no fresh exchange",
         {{.reply = lab::Reply::silence},
          {.reply = lab::Reply::silence},
          {.reply = lab::Reply::silence},
          {.reply = lab::Reply::silence}},
         4,
         1,
         1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        handed_cookies = row.cookies;
        lab::NtpResponder responder(row.script, nts_options());
        ASSERT_TRUE(responder.ready());
        lab::ChildResult result = lab::run_engine({"quodlet", "-d", "-t", "0.2", "nts://" + nts_address});
        ASSERT_TRUE(result.exited);
        EXPECT_EQ(row.status, result.status) << result.err;
        EXPECT_EQ(row.requests, responder.request_count());
        EXPECT_EQ(row.exchanges, count_of(result.out, "stand-in key exchange with 127.0.0.2 port 4460"))
            << result.out;
        size_t naks = 0;
        for (const lab::Step &step : row.script)
            naks += step.reply == lab::Reply::nts_nak ? 1 : 0;
        EXPECT_EQ(naks, count_of(result.out, "receive: NTS NAK, the protected reply is still awaited\n"));
        EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
    }
}

// One cookie from the key exchange: placeholders refill the stock, so that
// eight requests never run out and none reuses a cookie.
TEST_F(NtsExchange, PlaceholdersKeepEightRequestsGoing) {
    handed_cookies = 1;
    lab::NtpResponder responder({}, nts_options());
    ASSERT_TRUE(responder.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "-q", "-p", "8", "nts://" + nts_address});
    ASSERT_EQ(0, result.status) << result.err;
    expect_requests_sound(responder, 8);
    EXPECT_EQ(6, responder.requests()[0].nts.placeholders) << "seven cookies for the seven requests after it";
}

// Lost replies take their cookies with them; when none is left the series
// ends with one message and the samples taken so far stand.
TEST_F(NtsExchange, SpentCookiesEndTheSeries) {
    handed_cookies = 2;
    lab::NtpResponder responder({{.reply = lab::Reply::silence}, {.reply = lab::Reply::silence}},
                                nts_options());
    ASSERT_TRUE(responder.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "-q", "-t", "0.2", "nts://" + nts_address});
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos,
              lab::strip_log_heads(result.err).find("127.0.0.2: no NTS cookie left, its exchange ends\n"))
        << result.err;
    EXPECT_EQ(2u, responder.request_count());
}

// The plain server is asked and reported, but only the NTS server may decide.
TEST_F(NtsExchange, MixedWithAPlainServerTheNtsServerDecides) {
    lab::NtpResponder nts_responder({}, nts_options(0.25));
    lab::ResponderOptions plain;
    plain.address = plain_address;
    plain.stratum = 1; // better than the NTS server's 2, and it still does not decide
    lab::NtpResponder plain_responder({}, plain);
    ASSERT_TRUE(nts_responder.ready());
    ASSERT_TRUE(plain_responder.ready());
    lab::ChildResult result = lab::run_engine({"quodlet", "-q", plain_address, "nts://" + nts_address});
    ASSERT_EQ(0, result.status) << result.err;
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_NEAR(0, offset_of(out, plain_address), lab::offset_tolerance(out)) << out;
    EXPECT_NEAR(0.25, offset_of(out, nts_address), lab::offset_tolerance(out)) << out;
    EXPECT_TRUE(std::regex_search(out, adjusted_to_nts_server)) << out;
    EXPECT_EQ(4u, plain_responder.request_count());
    expect_requests_sound(nts_responder, 4);
}

} // namespace
