// The records of the key exchange: our request byte for byte, and the
// server's answers, genuine and odd, as a table of named rows.
#include "nts/nts_ke_records.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Appends value in network byte order, high byte first: 0x8001 becomes 80 01. Bits above the lower
// 16 are dropped without notice.
void put16(bytes *out, unsigned value) {
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

// Builds one record: type word, body length, body. The top bit of type_word (0x8000) is the
// critical flag, so callers pass it as part of the type. The length leaves out the four header
// bytes: record(0x8001, words({0})) gives 80 01 00 02 00 00. A body above 65535 bytes would get a
// truncated length.
bytes record(unsigned type_word, const bytes &body) {
    bytes out;
    put16(&out, type_word);
    put16(&out, static_cast<unsigned>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Builds a record body of 16-bit values; an empty list gives an empty body.
bytes words(std::initializer_list<unsigned> values) {
    bytes out;
    for (unsigned v : values)
        put16(&out, v);
    return out;
}

bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}

// Cuts an answer short, as if the rest had not arrived yet. count must not exceed the size of
// whole, since nothing checks it here.
bytes first(const bytes &whole, size_t count) {
    return bytes(whole.begin(), whole.begin() + static_cast<long>(count));
}

// Concatenates the parts in the order given, which is the order of the records on the wire.
bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The well-formed records most answers are built from. Protocol 0 is NTPv4 and AEAD 15 is
// AES-SIV-CMAC-256, the same values our own request offers. The AEAD record is sent without the
// critical bit, the other two with it.
const bytes protocol = record(0x8001, words({0}));
const bytes aead = record(0x0004, words({15}));
const bytes end = record(0x8000, {});
// Every body byte equals fill, so a test can tell which cookie it got back and in what position.
// With the default length the whole record takes 104 bytes, header included.
bytes cookie(uint8_t fill, size_t length = 100) {
    return record(0x0005, bytes(length, fill));
}

// The expected bytes are written out by hand instead of built with record(), so a mistake in the
// helpers can't hide one in the request.
TEST(NtsKeRequest, NextProtocolNtpv4AeadSivCmacEndOfMessage) {
    bytes expected = {0x80, 0x01, 0x00, 0x02, 0x00, 0x00, // critical Next Protocol: NTPv4
                      0x00, 0x04, 0x00, 0x02, 0x00, 0x0f, // AEAD: AES-SIV-CMAC-256
                      0x80, 0x00, 0x00, 0x00};            // critical End of Message
    EXPECT_EQ(quodlet::nts_ke_request(), expected);
}

// The error is compared in every row, so complete and incomplete answers must leave it empty.
struct AnswerRow {
    const char *name;
    bytes answer;
    quodlet::nts_ke_answer_status status;
    std::string error; // when refused
};

// CutInsideARecord keeps 20 bytes: 12 for the protocol and AEAD records, then the cookie's header
// and four bytes of its body, so the parser must wait for more. The two unknown types differ only
// in the critical bit: 0x4321 is skipped, while 0xc321 is refused and reported without that bit,
// as 0x4321 = 17185. ErrorRecordBeforeTheEnd has no End of Message, yet is refused at once and not
// reported as incomplete.
std::vector<AnswerRow> answer_rows() {
    bytes two_cookies = join({cookie(1), cookie(2)});
    return {
        {"Minimal", join({protocol, aead, cookie(1), end}), quodlet::nts_ke_answer_complete, ""},
        {"RecordsInAnyOrder", join({cookie(1), aead, protocol, end}), quodlet::nts_ke_answer_complete, ""},
        {"NoEndOfMessageYet", join({protocol, aead, cookie(1)}), quodlet::nts_ke_answer_incomplete, ""},
        {"CutInsideARecord", first(join({protocol, aead, cookie(1), end}), 20),
         quodlet::nts_ke_answer_incomplete, ""},
        {"Empty", {}, quodlet::nts_ke_answer_incomplete, ""},
        {"UnknownNonCriticalSkipped", join({protocol, record(0x4321, text("xyz")), aead, cookie(1), end}),
         quodlet::nts_ke_answer_complete, ""},
        {"UnknownCritical", join({protocol, record(0xc321, text("xyz")), aead, cookie(1), end}),
         quodlet::nts_ke_answer_refused, "server sent an unknown critical record (type 17185)"},
        {"ErrorRecordBadRequest", join({record(0x8002, words({1})), end}), quodlet::nts_ke_answer_refused,
         "server sent error 1 (bad request)"},
        {"ErrorRecordBeforeTheEnd", join({protocol, record(0x8002, words({2}))}),
         quodlet::nts_ke_answer_refused, "server sent error 2 (internal server error)"},
        {"ErrorRecordUnknownCode", join({record(0x8002, words({77})), end}), quodlet::nts_ke_answer_refused,
         "server sent error 77 (unknown error)"},
        {"NoCommonProtocol", join({record(0x8001, {}), aead, cookie(1), end}), quodlet::nts_ke_answer_refused,
         "server offers no common next protocol (NTPv4)"},
        {"OtherProtocolOnly", join({record(0x8001, words({5})), aead, cookie(1), end}),
         quodlet::nts_ke_answer_refused, "server offers no common next protocol (NTPv4)"},
        {"NoCommonAead", join({protocol, record(0x0004, {}), cookie(1), end}), quodlet::nts_ke_answer_refused,
         "server offers no common AEAD algorithm (AES-SIV-CMAC-256)"},
        {"OtherAead", join({protocol, record(0x0004, words({30})), cookie(1), end}),
         quodlet::nts_ke_answer_refused, "server offers no common AEAD algorithm (AES-SIV-CMAC-256)"},
        {"NoProtocolRecord", join({aead, cookie(1), end}), quodlet::nts_ke_answer_refused,
         "malformed answer: no Next Protocol record"},
        {"NoAeadRecord", join({protocol, cookie(1), end}), quodlet::nts_ke_answer_refused,
         "malformed answer: no AEAD record"},
        {"NoCookies", join({protocol, aead, end}), quodlet::nts_ke_answer_refused, "server sent no cookies"},
        {"EmptyCookie", join({protocol, aead, record(0x0005, {}), end}), quodlet::nts_ke_answer_refused,
         "malformed answer: cookie of 0 bytes"},
        {"OverlongCookie", join({protocol, aead, cookie(1, 513), end}), quodlet::nts_ke_answer_refused,
         "malformed answer: cookie of 513 bytes"},
        {"TwoProtocolRecords", join({protocol, protocol, aead, cookie(1), end}),
         quodlet::nts_ke_answer_refused, "malformed answer: two Next Protocol records"},
        {"OddProtocolList", join({record(0x8001, bytes{0, 0, 0}), aead, cookie(1), end}),
         quodlet::nts_ke_answer_refused, "malformed answer: Next Protocol record of odd length"},
        {"ShortWarning", join({protocol, aead, record(0x8003, bytes{1}), cookie(1), end}),
         quodlet::nts_ke_answer_refused, "malformed answer: record 3 of 1 bytes"},
        {"PortZero", join({protocol, aead, record(0x8007, words({0})), cookie(1), end}),
         quodlet::nts_ke_answer_refused, "malformed answer: NTPv4 Port 0"},
        {"ServerNameWithControlBytes", join({protocol, aead, record(0x8006, text("a\nb")), cookie(1), end}),
         quodlet::nts_ke_answer_refused, "malformed answer: NTPv4 Server record is not a host name"},
        {"EmptyServerName", join({protocol, aead, record(0x8006, {}), cookie(1), end}),
         quodlet::nts_ke_answer_refused, "malformed answer: NTPv4 Server record is not a host name"},
        {"EndOfMessageWithBody", join({protocol, aead, cookie(1), record(0x8000, words({0}))}),
         quodlet::nts_ke_answer_refused, "malformed answer: End of Message with a body"},
        {"TwoCookies", join({protocol, aead, two_cookies, end}), quodlet::nts_ke_answer_complete, ""},
    };
}

class NtsKeAnswer : public testing::TestWithParam<AnswerRow> {};

// Compares only the status and the error text; what a complete answer leaves in the result is
// checked by the NtsKeAnswerContent tests. The Empty row passes a length of 0, for which data()
// may be a null pointer.
TEST_P(NtsKeAnswer, IsReadAsExpected) {
    const AnswerRow &row = GetParam();
    quodlet::nts_ke_result result;
    std::string error;
    EXPECT_EQ(quodlet::nts_ke_parse_answer(row.answer.data(), row.answer.size(), &result, &error),
              row.status);
    EXPECT_EQ(error, row.error);
}

INSTANTIATE_TEST_SUITE_P(Rows, NtsKeAnswer, testing::ValuesIn(answer_rows()),
                         [](const testing::TestParamInfo<AnswerRow> &info) { return info.param.name; });

TEST(NtsKeAnswerContent, ServerPortCookiesAndWarningsAreKept) {
    // Port 10123 is 0x278b and travels as 27 8b, two different bytes, so a swapped byte order
    // would fail the check below.
    bytes answer = join({protocol, aead, record(0x8003, words({4})), record(0x8006, text("ntp.example.org")),
                         record(0x8007, words({10123})), cookie(1, 80), cookie(2, 80), end});
    quodlet::nts_ke_result result;
    // Stands for the host the key exchange was made with; the server record in the answer must
    // replace it.
    result.ntp_host = "ke.example.org";
    std::string error;
    ASSERT_EQ(quodlet::nts_ke_parse_answer(answer.data(), answer.size(), &result, &error),
              quodlet::nts_ke_answer_complete)
        << error;
    EXPECT_EQ(result.ntp_host, "ntp.example.org");
    EXPECT_EQ(result.ntp_port, 10123);
    EXPECT_EQ(result.aead, 15);
    // Fatal on a mismatch, because the next lines index both cookies.
    ASSERT_EQ(result.cookies.size(), 2u);
    EXPECT_EQ(result.cookies[0], bytes(80, 1));
    EXPECT_EQ(result.cookies[1], bytes(80, 2));
    // The warning's code 4 is kept as text, and the records after it are still read: a warning
    // does not end the exchange.
    EXPECT_EQ(result.warnings, std::vector<std::string>{"code 4"});
}

// The parser must leave the caller's ntp_host alone when no record names a server. The port is
// never set here, so 123 has to come from the result's own default or from the parser.
TEST(NtsKeAnswerContent, WithoutServerAndPortRecordsTheDefaultsStay) {
    bytes answer = join({protocol, aead, cookie(1), end});
    quodlet::nts_ke_result result;
    result.ntp_host = "127.0.0.2";
    std::string error;
    ASSERT_EQ(quodlet::nts_ke_parse_answer(answer.data(), answer.size(), &result, &error),
              quodlet::nts_ke_answer_complete);
    EXPECT_EQ(result.ntp_host, "127.0.0.2");
    EXPECT_EQ(result.ntp_port, 123);
}

TEST(NtsKeAnswerContent, AtMostEightCookiesAreKept) {
    bytes answer = join({protocol, aead});
    // Ten cookies filled with 0 to 9, two more than are kept. The surplus must not make the answer
    // fail.
    for (uint8_t i = 0; i < 10; ++i) {
        bytes one = cookie(i);
        answer.insert(answer.end(), one.begin(), one.end());
    }
    answer.insert(answer.end(), end.begin(), end.end());
    quodlet::nts_ke_result result;
    std::string error;
    ASSERT_EQ(quodlet::nts_ke_parse_answer(answer.data(), answer.size(), &result, &error),
              quodlet::nts_ke_answer_complete);
    ASSERT_EQ(result.cookies.size(), 8u);
    // Fill 7 in the last place shows that the first eight are kept; keeping the last eight would
    // put fill 9 here.
    EXPECT_EQ(result.cookies[7], bytes(100, 7));
}

// The caller hands over the bytes received so far each time; a second
// reading of a grown buffer must not keep the first one's cookies twice.
TEST(NtsKeAnswerContent, ReadingAgainFromTheStartCountsEachCookieOnce) {
    bytes answer = join({protocol, aead, cookie(1), cookie(2), end});
    quodlet::nts_ke_result result;
    std::string error;
    // End of Message has no body, so it is exactly the four bytes left off here. The first reading
    // therefore sees both cookies whole but can't call the answer complete.
    EXPECT_EQ(quodlet::nts_ke_parse_answer(answer.data(), answer.size() - 4, &result, &error),
              quodlet::nts_ke_answer_incomplete);
    EXPECT_EQ(quodlet::nts_ke_parse_answer(answer.data(), answer.size(), &result, &error),
              quodlet::nts_ke_answer_complete);
    // Both readings used the same result, so a parser that appended without clearing first would
    // leave four cookies here.
    EXPECT_EQ(result.cookies.size(), 2u);
}

} // namespace
