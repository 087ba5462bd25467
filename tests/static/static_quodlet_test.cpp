// The static build's quodlet: one program that needs no shared library, and
// its plain and keyed runs against a real chronyd, and its Roughtime.
#include "tests/lab/child_run.h"
#include "tests/lab/chrony_peer.h"
#include "tests/lab/name_server.h"
#include "tests/lab/roughtime_server.h"
#include "tests/lab/state_folder.h"
#include "tests/lab/temp_file.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The path is fixed at compile time. One test reads the file's bytes as ELF; the others run it as
// a child process and judge it by exit status and output alone.
const std::string program = QUODLET_BINARY;

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    // The search resumes after the end of each match, so overlaps count once: "aa" is found once
    // in "aaa". An empty part would never move the search forward, so callers must pass some text.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The program headers of an ELF file of this machine's class.
template <typename Ehdr, typename Phdr>
std::vector<Phdr> program_headers(const std::string &bytes, Ehdr *header) {
    std::vector<Phdr> headers;
    // Too short for a header: the list is empty and *header stays as the caller set it, which is
    // why the caller zeroes it first.
    if (bytes.size() < sizeof(Ehdr))
        return headers;
    memcpy(header, bytes.data(), sizeof(Ehdr));
    for (size_t i = 0; i < header->e_phnum; ++i) {
        // The stride is the entry size the file states, not sizeof(Phdr). With e_phoff 64 and
        // e_phentsize 56, entry 2 starts at 176.
        size_t at = header->e_phoff + i * header->e_phentsize;
        // A table that runs past the end of the file yields just the entries before the cut.
        if (at + sizeof(Phdr) > bytes.size())
            break;
        Phdr entry;
        // Copied rather than cast, since an offset into the string need not be aligned for Phdr.
        memcpy(&entry, bytes.data() + at, sizeof(Phdr));
        headers.push_back(entry);
    }
    return headers;
}

// static-pie: loaded at a random address like any PIE, yet with no program
// interpreter and no shared library to load.
TEST(StaticQuodlet, IsPositionIndependentWithNoInterpreterOrSharedLibrary) {
    std::ifstream file(program, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that can't be opened reads as empty and stops here, before memcmp would look at bytes
    // that aren't there.
    ASSERT_GE(bytes.size(), size_t{EI_NIDENT});
    ASSERT_EQ(0, memcmp(bytes.data(), ELFMAG, SELFMAG));
#if __SIZEOF_POINTER__ == 8
    using Ehdr = Elf64_Ehdr;
    using Phdr = Elf64_Phdr;
#else
    using Ehdr = Elf32_Ehdr;
    using Phdr = Elf32_Phdr;
#endif
    Ehdr header{};
    std::vector<Phdr> headers = program_headers<Ehdr, Phdr>(bytes, &header);
    EXPECT_EQ(ET_DYN, header.e_type);
    // Without this, an empty list would skip the loop and pass its checks unseen.
    ASSERT_FALSE(headers.empty());
    bool writable_and_executable = false;
    for (const Phdr &entry : headers) {
        EXPECT_NE(PT_INTERP, entry.p_type);
        if (entry.p_type == PT_LOAD && (entry.p_flags & PF_W) && (entry.p_flags & PF_X))
            writable_and_executable = true;
    }
    EXPECT_FALSE(writable_and_executable);
}

// It has no TLS, so nothing of NTS but the argument's check is in it: no
// name of the TLS library's functions (the table that would open them), no
// key exchange's protocol name, no library to open.
TEST(StaticQuodlet, HoldsNoTlsTableOrKeyExchange) {
    std::ifstream file(program, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty());
    for (const char *text : {"gnutls_", "libgnutls", "ntske/1"})
        EXPECT_EQ(std::string::npos, bytes.find(text)) << text;
}

// Of GMP it holds the few routines Ed25519 calls: its products are the
// program's own, so that none of the archive's methods for large numbers
// (Toom-Cook, FFT) is copied in. The names are the symbol table's.
TEST(StaticQuodlet, HoldsNoneOfGmpsLargeNumberMethods) {
    std::ifstream file(program, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_NE(std::string::npos, bytes.find("nettle_ed25519_sha512_verify"));
    for (const char *text : {"__gmpn_toom", "__gmpn_mul_fft", "__gmpn_nussbaumer_mul"})
        EXPECT_EQ(std::string::npos, bytes.find(text)) << text;
}

// Its server names are looked up at the same time too, under the one limit
// of three reply timeouts: four names a name server never answers cost the
// limit once, not once each.
TEST(StaticQuodlet, SilentNamesCostTheLimitOnce) {
    lab::NameServer server;
    ASSERT_TRUE(server.ready());
    auto start = std::chrono::steady_clock::now();
    lab::ChildResult result = lab::run_in_child([&server] {
        if (!lab::use_name_server(server.address()))
            return 99;
        const char *args[] = {"quodlet", "-q", "-t", "1", "a0.example", "a1.example", "a2.example", "a3.example",
                              nullptr};
        execv(program.c_str(), const_cast<char **>(args));
        return 98;
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(result.exited);
    ASSERT_NE(99, result.status) << "the resolver could not be pointed at the lab's name server";
    EXPECT_EQ(1, result.status) << result.err;
    EXPECT_EQ(4u, count_of(result.err, "Error : Name lookup timed out\n")) << result.err;
    EXPECT_LT(seconds, 2 * 3.0) << "one limit is three reply timeouts of 1 s";
}

class StaticQuodletWithPeer : public testing::Test {
protected:
    void SetUp() override { LAB_REQUIRE_CHRONYD(); }
};

TEST_F(StaticQuodletWithPeer, PlainQueryRunReportsTheServer) {
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    auto result = lab::run_program(program, {"quodlet", "-q", peer.address()}, {}, 30);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(0, result.status) << result.err;
    EXPECT_EQ("", result.err);
    std::string out = lab::strip_log_heads(result.out);
    EXPECT_THAT(out, StartsWith("server 127.0.0.2, stratum 1, offset "));
    EXPECT_THAT(out, HasSubstr("\nadjust time server 127.0.0.2 offset "));
}

TEST_F(StaticQuodletWithPeer, KeyedRunPassesEveryReply) {
    lab::ChronyOptions options;
    // Key number 5 and the text thekey must agree here, in the key file and with the -a option.
    options.key_line = "5 MD5 ASCII:thekey";
    lab::ChronyPeer peer(options);
    ASSERT_TRUE(peer.wait_ready());
    lab::TempFile keys("5 M thekey\n");
    auto result =
        lab::run_program(program, {"quodlet", "-d", "-a", "5", "-k", keys.path(), peer.address()}, {}, 30);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(0, result.status) << result.out << result.err;
    // The count is exact, so a missing reply fails the test just as a refused one does.
    EXPECT_EQ(4u, count_of(result.out, "receive: authentication passed\n")) << result.out;
    EXPECT_EQ(0u, count_of(result.out, "receive: authentication failed\n"));
    EXPECT_THAT(result.out, HasSubstr(", trust 000\n"));
}

// Ed25519 is linked in: a clock that reads before the floor (here a kept
// floor ten years ahead) asks the list's servers, and their replies verify.
TEST_F(StaticQuodletWithPeer, AsksRoughtimeWhenTheClockReadsBeforeTheFloor) {
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    std::vector<std::unique_ptr<lab::RoughtimeServer>> servers;
    std::string list = "{\"servers\": [";
    for (int i = 0; i < 3; ++i) {
        lab::RoughtimeServerOptions options;
        options.address = "127.0.0." + std::to_string(30 + i);
        options.seed = static_cast<uint8_t>(70 + i);
        servers.push_back(std::make_unique<lab::RoughtimeServer>(options));
        list += (i > 0 ? ", " : "") + servers.back()->list_entry("lab-" + std::to_string(i + 1));
    }
    lab::TempFile list_file(list + "]}");
    lab::StateFolder folder("static-roughtime");
    ASSERT_TRUE(folder.ok());
    {
        std::ofstream kept(folder.path() + "/floor");
        kept << "quodlet-floor 1\n" << time(nullptr) + 10LL * 365 * 86400 << "\n";
    }
    chmod((folder.path() + "/floor").c_str(), 0600);
    auto result =
        lab::run_program(program, {"quodlet", "-d", peer.address()},
                         {"QUODLET_STATE_DIR=" + folder.path(), "QUODLET_ROUGHTIME=" + list_file.path()}, 30);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Roughtime: 3 servers agree, the time is "))
        << result.out << result.err;
    for (const auto &server : servers)
        EXPECT_EQ(server->request_count(), 1u);
}

// No TLS library in this build: the nts:// server is one line and is
// dropped, as any server whose key exchange fails.
TEST(StaticQuodlet, NtsServerSaysTheBuildHasNoNts) {
    // A plain TEST without the chronyd fixture, since the run ends at the key exchange and needs
    // no peer.
    auto result = lab::run_program(program, {"quodlet", "-q", "nts://127.0.0.2"}, {}, 30);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(1, result.status);
    // The URL names no port, so 4460 is the default. Dropping the one server leaves none, hence
    // the second line and exit status 1.
    EXPECT_EQ("NTS key exchange with 127.0.0.2 port 4460 failed: NTS is not part of this build (a static "
              "build holds no TLS library)\nno servers can be used, exiting\n",
              lab::strip_log_heads(result.err));
    EXPECT_EQ("", result.out);
}

// An nts:// server names the run one that authenticated servers decide, as
// in every build: its exchange fails, and the plain server beside it is
// reported but sets nothing.
TEST_F(StaticQuodletWithPeer, NtsServerBesideAPlainOneLeavesNoServerToDecide) {
    lab::ChronyPeer peer;
    ASSERT_TRUE(peer.wait_ready());
    auto result = lab::run_program(program, {"quodlet", "-q", "nts://127.0.0.2", peer.address()}, {}, 30);
    ASSERT_TRUE(result.exited) << result.err;
    EXPECT_EQ(1, result.status);
    EXPECT_EQ("NTS key exchange with 127.0.0.2 port 4460 failed: NTS is not part of this build (a static "
              "build holds no TLS library)\nno server suitable for synchronization found\n",
              lab::strip_log_heads(result.err));
    EXPECT_THAT(lab::strip_log_heads(result.out), StartsWith("server 127.0.0.2, stratum 1, offset "));
}

} // namespace
