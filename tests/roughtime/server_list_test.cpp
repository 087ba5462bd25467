// The server list: the shipped list of the four public servers, the forms
// of "version" and of addresses, entries left out with their line, and a
// damaged list refused whole; the JSON library mapped only once a list is read.
#include "roughtime/server_list.h"
#include "tests/lab/child_run.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

namespace {

using quodlet::rt_server;

// Runs rt_parse_server_list over the shipped file and over small JSON texts put together here. The
// parser has two grades of failure, and each has its own table: an entry with an unusable field
// costs that server only and leaves one line in skipped, while a text without the right structure
// makes the whole call return false with an error. The last test starts this binary again to see
// when the JSON library enters the process.
std::string shipped_list() {
    std::ifstream in(std::string(ZORVEL_SOURCE_DIR) + "/dist/roughtime-servers.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Wraps the fields in a list of one server named "lab", the name that the expected skip lines
// repeat. The fields go in as raw JSON text without a trailing comma.
std::string one_server(const std::string &fields) {
    return R"({"servers": [{"name": "lab", )" + fields + "}]}";
}

// A sound key type and key, shared by the rows that are about something else, so that the key is
// never the reason they are skipped.
const char key_fields[] =
    R"("publicKeyType": "ed25519", "publicKey": "AW5uAoTSTDfG5NfY1bTh08GUnOqlRb+HVhbJ3ODJvsE=")";

TEST(server_list, ShippedListHoldsTheFourPublicServers) {
    std::vector<rt_server> servers;
    std::string error;
    std::vector<std::string> skipped;
    ASSERT_TRUE(quodlet::rt_parse_server_list(shipped_list(), &servers, &error, &skipped)) << error;
    EXPECT_TRUE(skipped.empty());
    ASSERT_EQ(servers.size(), 4u);
    EXPECT_EQ(servers[1].name, "int08h-Roughtime");
    EXPECT_EQ(servers[1].host, "roughtime.int08h.com");
    EXPECT_EQ(servers[1].port, 2002);
    // This is the number that a list may also write in decimal as 2147483660, as the row
    // DraftByNumber does.
    EXPECT_EQ(servers[1].version, 0x8000000cu);
    // The first and last bytes together show that the key was decoded at its full length and in
    // order.
    EXPECT_EQ(servers[1].key[0], 0x01);
    EXPECT_EQ(servers[1].key[31], 0xc1);
}

// One server's fields and what must become of it. The version is compared only when the server is
// kept, so skipped rows carry 0.
struct entry_case {
    const char *name;
    std::string fields;
    bool kept;
    std::string line_or_host; // the skipped line, or the host of a kept server
    uint32_t version;
};

std::string with_key(const std::string &rest) {
    return std::string(key_fields) + ", " + rest;
}

// Must stay above entries: both are built at run time when the program starts, in the order they
// stand in the file, and the rows copy this string.
const std::string udp = R"("addresses": [{"protocol": "udp", "address": "127.0.0.2:2002"}])";

// Each skipped row breaks one thing. "AAAA" is valid base64 but gives 3 bytes instead of 32; port
// 65536 is one above the highest; "::1:2002" without brackets doesn't tell where the address ends
// and the port begins.
const entry_case entries[] = {
    {"DraftByName", with_key(R"("version": "IETF-Roughtime", )" + udp), true, "127.0.0.2", 0x8000000c},
    {"DraftByNumber", with_key(R"("version": 2147483660, )" + udp), true, "127.0.0.2", 0x8000000c},
    {"RfcVersion", with_key(R"("version": 1, )" + udp), true, "127.0.0.2", 1},
    {"Ipv6InBrackets",
     with_key(R"("version": 1, "addresses": [{"protocol": "udp", "address": "[::1]:2002"}])"), true, "::1",
     1},
    {"TcpSkippedForUdp", with_key(R"("version": 1, "addresses": [{"protocol": "tcp", "address": "a:1"},
                  {"protocol": "udp", "address": "b:2"}])"),
     true, "b", 1},
    {"OtherKeyType", R"("publicKeyType": "rsa", "publicKey": "AAAA", "version": 1, )" + udp, false,
     "Roughtime server lab skipped: its key type is not ed25519", 0},
    {"KeyNotBase64", R"("publicKeyType": "ed25519", "publicKey": "not*base64", "version": 1, )" + udp, false,
     "Roughtime server lab skipped: its public key is not 32 bytes of base64", 0},
    {"KeyTooShort", R"("publicKeyType": "ed25519", "publicKey": "AAAA", "version": 1, )" + udp, false,
     "Roughtime server lab skipped: its public key is not 32 bytes of base64", 0},
    {"UnknownVersion", with_key(R"("version": 3000600613, )" + udp), false,
     "Roughtime server lab skipped: it speaks no version this program offers", 0},
    {"NoUdpAddress", with_key(R"("version": 1, "addresses": [{"protocol": "tcp", "address": "a:1"}])"), false,
     "Roughtime server lab skipped: it has no UDP address of the form host:port", 0},
    {"PortOutOfRange", with_key(R"("version": 1, "addresses": [{"protocol": "udp", "address": "a:65536"}])"),
     false, "Roughtime server lab skipped: it has no UDP address of the form host:port", 0},
    {"BareIpv6", with_key(R"("version": 1, "addresses": [{"protocol": "udp", "address": "::1:2002"}])"),
     false, "Roughtime server lab skipped: it has no UDP address of the form host:port", 0},
};

class server_entry : public ::testing::TestWithParam<entry_case> {};

// The call succeeds even when its only server is skipped, so a caller must be ready for true with
// an empty list.
TEST_P(server_entry, IsKeptOrSkippedWithItsLine) {
    std::vector<rt_server> servers;
    std::string error;
    std::vector<std::string> skipped;
    ASSERT_TRUE(quodlet::rt_parse_server_list(one_server(GetParam().fields), &servers, &error, &skipped))
        << error;
    if (GetParam().kept) {
        ASSERT_EQ(servers.size(), 1u);
        EXPECT_TRUE(skipped.empty());
        EXPECT_EQ(servers[0].host, GetParam().line_or_host);
        EXPECT_EQ(servers[0].version, GetParam().version);
    } else {
        EXPECT_TRUE(servers.empty());
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0], GetParam().line_or_host);
    }
}

INSTANTIATE_TEST_SUITE_P(server_list, server_entry, ::testing::ValuesIn(entries),
                         [](const auto &info) { return std::string(info.param.name); });

// A text that is refused as a whole, with the exact error expected.
struct damaged_case {
    const char *name;
    std::string text;
    std::string error;
};

// In "NoServers" the key is "server", without the final s. An entry that is no object at all, such
// as 7, refuses the list instead of being skipped, and the error counts entries from 1.
const damaged_case damaged[] = {
    {"NotJson", R"({"servers": [)", "not JSON"},
    {"Empty", "", "not JSON"},
    {"NoServers", R"({"server": []})", "no \"servers\" list"},
    {"ServersNotAList", R"({"servers": {}})", "no \"servers\" list"},
    {"TopNotAnObject", R"([1, 2])", "no \"servers\" list"},
    {"EntryNotAnObject", R"({"servers": [7]})", "server number 1 is not an object"},
};

class damaged_list : public ::testing::TestWithParam<damaged_case> {};

TEST_P(damaged_list, IsRefusedWhole) {
    std::vector<rt_server> servers;
    std::string error;
    std::vector<std::string> skipped;
    EXPECT_FALSE(quodlet::rt_parse_server_list(GetParam().text, &servers, &error, &skipped));
    // Nothing may be left in the list after a refusal.
    EXPECT_TRUE(servers.empty());
    EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(server_list, damaged_list, ::testing::ValuesIn(damaged),
                         [](const auto &info) { return std::string(info.param.name); });

// Looks for the library's file name among the mappings of this process, whatever version suffix
// follows it. If the maps file can't be opened, the answer is false.
bool jansson_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libjansson") != std::string::npos)
            return true;
    return false;
}

// In a fresh process of this binary, so that no earlier test has loaded it;
// the static build links it in and has no maps line for it.
TEST(json_library, IsMappedOnlyWhenAListIsRead) {
    // The variable marks the child. Without it this is the parent, which starts the child, passes
    // on its result and returns; a child that lacked the mark would start yet another one.
    if (getenv("ZORVEL_FRESH_PROCESS") == nullptr) {
        // The filter keeps the child to this one test, so no other test can read a list before it.
        lab::ChildResult run = lab::run_built_program(
            "/proc/self/exe", {"roughtime_tests", "--gtest_filter=json_library.IsMappedOnlyWhenAListIsRead"},
            {"ZORVEL_FRESH_PROCESS=1"});
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return;
    }
    // Has to come before the parse below, because that call is what brings the library in.
    EXPECT_FALSE(jansson_mapped());
    std::vector<rt_server> servers;
    std::string error;
    std::vector<std::string> skipped;
    ASSERT_TRUE(quodlet::rt_parse_server_list(shipped_list(), &servers, &error, &skipped)) << error;
    EXPECT_TRUE(jansson_mapped());
}

} // namespace
