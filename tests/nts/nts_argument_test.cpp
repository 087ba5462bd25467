// The nts:// form of a server argument, as a table of named rows.
#include "nts/nts_ke.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One row drives one run of the test below, which passes argument to the parser and compares the
// return value with is_nts. The host field has two uses: with is_nts 1 it is the expected host,
// with -1 the expected fault text. Rows with 0 leave it empty, and port is compared only when
// is_nts is 1.
struct ServerTextRow {
    const char *name;
    const char *argument;
    int is_nts;       // 1 parsed, 0 a plain server, -1 malformed
    std::string host; // parsed: the host; malformed: the fault
    uint16_t port;
};

// Rows without a port expect 4460, the default. PortFarTooLarge is 2^64 + 1, which would wrap
// round to 1 in a 64-bit sum, so the range has to be checked while the digits are read.
std::vector<ServerTextRow> server_text_rows() {
    return {
        {"HostOnly", "nts://time.example.org", 1, "time.example.org", 4460},
        {"HostAndPort", "nts://time.example.org:4461", 1, "time.example.org", 4461},
        {"Ipv4", "nts://127.0.0.2", 1, "127.0.0.2", 4460},
        {"Ipv6InBrackets", "nts://[::1]", 1, "::1", 4460},
        {"Ipv6InBracketsWithPort", "nts://[::1]:4460", 1, "::1", 4460},
        {"HighestPort", "nts://h:65535", 1, "h", 65535},
        {"PlainName", "time.example.org", 0, "", 0},
        {"PlainAddress", "127.0.0.2", 0, "", 0},
        {"OtherScheme", "ntp://time.example.org", 0, "", 0},
        {"SchemeOnly", "nts://", -1, "empty host", 0},
        {"EmptyHostWithPort", "nts://:4460", -1, "empty host", 0},
        {"EmptyBrackets", "nts://[]:4460", -1, "empty brackets", 0},
        {"EmptyBracketsAlone", "nts://[]", -1, "empty brackets", 0},
        {"UnclosedBracket", "nts://[::1:4460", -1, "no closing bracket", 0},
        {"Ipv6WithoutBrackets", "nts://::1", -1, "empty host", 0},
        {"PortZero", "nts://h:0", -1, "port 0", 0},
        {"PortZeros", "nts://h:000", -1, "port 0", 0},
        {"PortTooLarge", "nts://h:65536", -1, "port above 65535", 0},
        {"PortFarTooLarge", "nts://h:18446744073709551617", -1, "port above 65535", 0},
        {"PortNotANumber", "nts://h:port", -1, "port not a number", 0},
        {"PortDigitsThenLetters", "nts://h:44x", -1, "port not a number", 0},
        {"PortEmpty", "nts://h:", -1, "empty port", 0},
        {"PortSigned", "nts://h:+44", -1, "port not a number", 0},
        {"TrailingPath", "nts://h/", -1, "bad character in host", 0},
        {"SpaceInHost", "nts://a b", -1, "bad character in host", 0},
        {"JunkAfterBracket", "nts://[::1]x", -1, "text after the brackets", 0},
        {"NameInBrackets", "nts://[time.example.org]", -1, "not an IPv6 address in brackets", 0},
    };
}

class ParseNtsServer : public testing::TestWithParam<ServerTextRow> {};

TEST_P(ParseNtsServer, ReadsTheArgument) {
    const ServerTextRow &row = GetParam();
    // Marker values that no row expects, so a write to host or port shows up when the argument is
    // not parsed.
    std::string host = "untouched";
    uint16_t port = 1;
    std::string fault;
    // Fatal on a mismatch, because is_nts selects which outputs are checked below.
    ASSERT_EQ(quodlet::parse_nts_server(row.argument, &host, &port, &fault), row.is_nts);
    if (row.is_nts == 1) {
        EXPECT_EQ(host, row.host);
        EXPECT_EQ(port, row.port);
        EXPECT_EQ(fault, "");
    } else {
        // Both the plain (0) and the malformed (-1) results must leave host and port alone; only
        // -1 sets a fault.
        EXPECT_EQ(host, "untouched");
        EXPECT_EQ(port, 1);
        EXPECT_EQ(fault, row.is_nts < 0 ? row.host : "");
    }
}

// GoogleTest needs row names that are unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, ParseNtsServer, testing::ValuesIn(server_text_rows()),
                         [](const testing::TestParamInfo<ServerTextRow> &info) { return info.param.name; });

} // namespace
