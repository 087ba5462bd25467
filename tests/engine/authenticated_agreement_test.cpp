// Servers that authenticate but lie, against real chronyd servers on their
// own addresses, each NTS one with a key and certificate of its own, shifted
// with libfaketime. The floor moves only when independent servers agree, a
// wrong kept floor heals, and a run naming nts:// servers corrects only by
// a majority. Steps succeed through the clock seam, so every run starts from
// the true time again. (-u: a run bound to port 123 of every address would
// take the replies meant for chronyd on ::1 or 127.0.0.1.)
#include "engine/engine.h"
#include "engine/nts_server.h"
#include "nts/nts_ke.h"
#include "support/floor.h"
#include "tests/lab/child_run.h"
#include "tests/lab/ntp_responder.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/state_folder.h"
#include "tests/lab/tcp_relay.h"
#include "tests/lab/temp_file.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr double year = 365.0 * 24 * 3600;       // seconds: the liars' shift
constexpr double three_weeks = 21.0 * 24 * 3600; // seconds
constexpr int servers = 3;                       // 127.0.0.2 and on, each with its own key and port
const char *const chrony_key = "5 MD5 ASCII:thekey";

std::string address_of(int index) {
    return "127.0.0." + std::to_string(2 + index);
}

std::string nts_argument(int index) {
    return "nts://" + address_of(index) + ":" + std::to_string(4460 + index);
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    chmod(path.c_str(), 0600);
}

std::string all_of(const lab::ChildResult &result) {
    return lab::strip_log_heads(result.err) + lab::strip_log_heads(result.out);
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class AgreementLab : public lab::NtsLabTest {
protected:
    static void SetUpTestSuite() {
        lab::NtsLabTest::SetUpTestSuite();
        own = new std::vector<lab::IssuedCertificate>(servers);
        for (int i = 0; i < servers && certificates != nullptr; ++i) {
            lab::CertificateOptions names;
            names.ip_addresses = {address_of(i)};
            names.dns_names = {};
            if (!certificates->authority.issue(names, &(*own)[static_cast<size_t>(i)]))
                own->clear();
        }
    }
    static void TearDownTestSuite() {
        delete own;
        own = nullptr;
        lab::NtsLabTest::TearDownTestSuite();
    }
    void SetUp() override {
        lab::NtsLabTest::SetUp();
        LAB_REQUIRE_CHRONYD();
        LAB_REQUIRE_FAKETIME();
        ASSERT_EQ(static_cast<size_t>(servers), own->size());
        state_ = std::make_unique<lab::StateFolder>("zorvel-agreement");
        ASSERT_TRUE(state_->ok());
    }
    void TearDown() override {
        state_.reset();
        lab::NtsLabTest::TearDown();
    }

    // chronyd number index: NTS with its own certificate on its own port, or
    // keyed (key 5).
    static std::unique_ptr<lab::ChronyPeer> peer(int index, bool nts, double shift, int stratum = 1) {
        lab::ChronyOptions options;
        options.address = address_of(index);
        options.shift = shift;
        options.stratum = stratum;
        if (nts) {
            options.nts_cert = (*own)[static_cast<size_t>(index)].cert;
            options.nts_key = (*own)[static_cast<size_t>(index)].key;
            options.nts_port = 4460 + index;
        } else {
            options.key_line = chrony_key;
        }
        auto started = std::make_unique<lab::ChronyPeer>(options);
        EXPECT_TRUE(started->wait_ready());
        return started;
    }

    // A run that may set the clock, on the given servers: nts:// arguments,
    // or keyed ones under -a; with hosts, names are looked up there.
    lab::ChildResult run(const std::vector<std::string> &arguments, bool keyed = false,
                         const std::string &hosts = "") {
        std::vector<std::string> args = {"quodlet", "-u", "-p", "2"};
        if (keyed)
            args.insert(args.end(), {"-a", "5", "-k", keys_.path()});
        args.insert(args.end(), arguments.begin(), arguments.end());
        return hosts.empty() ? lab::run_engine(args) : with_hosts(args, hosts);
    }

    // An engine run whose /etc/hosts is the file hosts, in a mount namespace
    // of its own: a name with two addresses, without touching this machine.
    static lab::ChildResult with_hosts(const std::vector<std::string> &args, const std::string &hosts) {
        return lab::run_in_child([&args, &hosts]() {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
                perror("private /etc/hosts");
                return 99;
            }
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            return quodlet::engine_main(static_cast<int>(args.size()), argv.data());
        });
    }

    std::string floor_path() const { return state_->path() + "/floor"; }

    // The kept floor in seconds since 1970; -1 without one.
    long long kept_floor() const {
        std::string text = lab::read_file(floor_path());
        const std::string head = "quodlet-floor 1\n";
        if (text.compare(0, head.size(), head) != 0)
            return -1;
        return std::stoll(text.substr(head.size()));
    }

    static std::vector<lab::IssuedCertificate> *own;
    std::unique_ptr<lab::StateFolder> state_;
    lab::TempFile keys_{"5 M thekey\n"};
    lab::TempFile hosts_{"127.0.0.1 localhost\n127.0.0.2 twice.lab\n127.0.0.3 twice.lab\n"};
};

std::vector<lab::IssuedCertificate> *AgreementLab::own = nullptr;

// The clock was stepped (to wherever the server chose) and told the kernel.
void expect_corrected(const lab::ChildResult &result) {
    EXPECT_EQ(0, result.status) << all_of(result);
    ASSERT_FALSE(result.clock_calls.empty()) << all_of(result);
}

// One server a year ahead, asked run after run from one state folder: it
// sets the clock every time, as one authenticated server may, and the floor
// never moves; the correct server beside it is taken in every run between.
TEST_F(AgreementLab, OneServerFarAheadNeverMovesTheFloor) {
    struct Row {
        const char *name;
        bool nts;
    };
    const Row rows[] = {{"keyed", false}, {"NTS", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(floor_path().c_str());
        auto liar = peer(0, row.nts, year);
        auto honest = peer(1, row.nts, 0);
        std::string liar_argument = row.nts ? nts_argument(0) : address_of(0);
        std::string honest_argument = row.nts ? nts_argument(1) : address_of(1);
        for (int round = 0; round < 15; ++round) {
            SCOPED_TRACE("run " + std::to_string(round + 1));
            lab::ChildResult lied = run({liar_argument}, !row.nts);
            expect_corrected(lied);
            EXPECT_NE(std::string::npos, lied.out.find("step time server " + address_of(0))) << lied.out;
            EXPECT_LE(kept_floor(), static_cast<long long>(time(nullptr)));
            lab::ChildResult told = run({honest_argument}, !row.nts);
            expect_corrected(told);
            EXPECT_NE(std::string::npos, told.out.find("adjust time server " + address_of(1)))
                << all_of(told);
        }
        EXPECT_EQ(-1, kept_floor()) << "no floor written at all";
    }
}

// One server reached twice is one voice, however it is named: the floor
// stays where it was although the server is a year ahead. NTS rows run
// twice, with a fresh key exchange and then on kept cookies.
TEST_F(AgreementLab, OneServerUnderTwoNamesOrAddressesIsOneServer) {
    struct Row {
        const char *name;
        bool nts;
        std::vector<std::string> arguments;
        int answered; // records that answered: a plain argument given twice makes a record no reply matches
    };
    const Row rows[] = {
        {"the same keyed argument twice", false, {"127.0.0.2", "127.0.0.2"}, 1},
        {"one keyed name with two addresses", false, {"twice.lab"}, 2},
        {"the same nts:// argument twice", true, {"nts://127.0.0.2", "nts://127.0.0.2"}, 2},
        {"a name beside its address", true, {"nts://localhost", "nts://127.0.0.2"}, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<lab::ChronyPeer> first, second;
        std::unique_ptr<lab::TcpRelay> relay;
        if (row.nts) {
            // The lab's genuine certificate holds 127.0.0.2 and localhost;
            // localhost's key exchange reaches it through a relay on
            // 127.0.0.1, and names 127.0.0.2 as the NTP server.
            lab::ChronyOptions options;
            options.address = "127.0.0.2";
            options.shift = year;
            options.nts_cert = certificates->genuine.cert;
            options.nts_key = certificates->genuine.key;
            options.nts_ntp_server = "127.0.0.2";
            first = std::make_unique<lab::ChronyPeer>(options);
            ASSERT_TRUE(first->wait_ready());
            relay = std::make_unique<lab::TcpRelay>("127.0.0.1", "127.0.0.2", 4460);
            ASSERT_TRUE(relay->ready());
        } else {
            lab::ChronyOptions options;
            options.address = "127.0.0.2";
            options.shift = year;
            options.key_line = chrony_key;
            first = std::make_unique<lab::ChronyPeer>(options);
            ASSERT_TRUE(first->wait_ready());
            if (row.arguments[0] == "twice.lab") {
                options.address = "127.0.0.3";
                second = std::make_unique<lab::ChronyPeer>(options);
                ASSERT_TRUE(second->wait_ready());
            }
        }
        for (int again = 0; again < (row.nts ? 2 : 1); ++again) {
            SCOPED_TRACE(again == 0 ? "first run" : "on kept cookies");
            std::vector<std::string> arguments = row.arguments;
            if (row.nts)
                arguments.insert(arguments.begin(), "-4");
            lab::ChildResult result = run(arguments, !row.nts, hosts_.path());
            expect_corrected(result);
            std::string out = lab::strip_log_heads(result.out);
            EXPECT_NE(std::string::npos, out.find("step time server ")) << all_of(result);
            EXPECT_EQ(-1, kept_floor()) << all_of(result);
            // Two records, both answering: one server all the same.
            std::vector<std::string> query = {"quodlet", "-q"};
            if (!row.nts)
                query.insert(query.end(), {"-a", "5", "-k", keys_.path()});
            query.insert(query.end(), arguments.begin(), arguments.end());
            std::string report = lab::strip_log_heads(with_hosts(query, hosts_.path()).out);
            // A year ahead, give or take the rounding of a busy machine's samples.
            static const std::regex answered(R"(server \S+, stratum 1, offset 3153(5999|6000)\.)");
            EXPECT_EQ(row.answered,
                      std::distance(std::sregex_iterator(report.begin(), report.end(), answered),
                                    std::sregex_iterator()))
                << report;
        }
        if (row.nts) {
            EXPECT_EQ(row.arguments[0] == "nts://localhost" ? 1 : 0, relay->connections())
                << "the second run used kept cookies";
        }
    }
}

// Two independent servers agree three weeks ahead: the floor moves to the
// earliest point of their common interval, with fresh keys and on kept ones
// (kept keys are judged by the later of clock and floor: past four weeks
// they would need a new exchange).
TEST_F(AgreementLab, TwoIndependentAgreeingServersMoveTheFloor) {
    struct Row {
        const char *name;
        bool nts;
        int runs;
    };
    const Row rows[] = {{"keyed", false, 1}, {"NTS, fresh and kept", true, 2}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(floor_path().c_str());
        auto one = peer(0, row.nts, three_weeks);
        auto other = peer(1, row.nts, three_weeks);
        std::vector<std::string> arguments = row.nts
                                                 ? std::vector<std::string>{nts_argument(0), nts_argument(1)}
                                                 : std::vector<std::string>{address_of(0), address_of(1)};
        long long before = -1;
        for (int i = 0; i < row.runs; ++i) {
            lab::ChildResult result = run(arguments, !row.nts);
            expect_corrected(result);
            double ahead = static_cast<double>(time(nullptr)) + three_weeks;
            // Below the truth by the servers' error bounds, a few ms here.
            EXPECT_LE(static_cast<double>(kept_floor()), ahead) << all_of(result);
            EXPECT_GE(static_cast<double>(kept_floor()), ahead - 10) << all_of(result);
            EXPECT_GE(kept_floor(), before);
            before = kept_floor();
        }
    }
}

// Each kept entry holds the hash of its key-exchange server's public key, so
// that runs on kept cookies still tell servers apart. An entry of an earlier
// version, without it, is still used, but its server is not independent:
// two such servers agreeing move nothing.
TEST_F(AgreementLab, KeptEntriesWithoutTheKeyHashAreNotIndependent) {
    auto one = peer(0, true, three_weeks);
    auto other = peer(1, true, three_weeks);
    std::vector<std::string> arguments = {nts_argument(0), nts_argument(1)};
    expect_corrected(run(arguments));
    ASSERT_NE(-1, kept_floor());
    static const std::regex hash_line("\nspki [0-9a-f]{64}\n");
    std::vector<std::string> hashes;
    for (int i = 0; i < 2; ++i) {
        std::string path = state_->path() + "/nts-" + address_of(i) + "-" + std::to_string(4460 + i);
        std::string text = lab::read_file(path);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, hash_line)) << text;
        hashes.push_back(found[0]);
        write_file(path, std::regex_replace(text, std::regex("spki [0-9a-f]{64}\n"), ""));
    }
    EXPECT_NE(hashes[0], hashes[1]) << "each server has a key of its own";
    ASSERT_EQ(0, unlink(floor_path().c_str()));
    lab::ChildResult kept = run(arguments);
    expect_corrected(kept);
    EXPECT_EQ(std::string::npos, all_of(kept).find("NTS: the clock reads")) << "no key exchange";
    EXPECT_EQ(-1, kept_floor()) << all_of(kept);
}

// A kept floor a year ahead (written by hand, or by an older version that
// believed one server): two agreeing correct servers lower it, with one
// warning naming the file, and the run corrects the clock. For NTS the
// servers' certificates end within 30 days, before that floor: they are
// judged against the build date until the floor is known to be wrong.
TEST_F(AgreementLab, AWrongFloorHeals) {
    struct Row {
        const char *name;
        bool nts;
    };
    const Row rows[] = {{"keyed", false}, {"NTS", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        long long ahead = static_cast<long long>(time(nullptr)) + static_cast<long long>(year);
        write_file(floor_path(), "quodlet-floor 1\n" + std::to_string(ahead) + "\n");
        auto one = peer(0, row.nts, 0);
        auto other = peer(1, row.nts, 0);
        std::vector<std::string> arguments = row.nts
                                                 ? std::vector<std::string>{nts_argument(0), nts_argument(1)}
                                                 : std::vector<std::string>{address_of(0), address_of(1)};
        lab::ChildResult result = run(arguments, !row.nts);
        expect_corrected(result);
        std::string all = all_of(result);
        static const std::regex warning(
            R"((\S+) is ahead of two agreeing servers: lowered to (\d{4}-\d\d-\d\d)\n)");
        std::smatch found;
        ASSERT_TRUE(std::regex_search(all, found, warning)) << all;
        EXPECT_EQ(floor_path(), found[1]);
        EXPECT_EQ(quodlet::day_text(kept_floor()), found[2]);
        EXPECT_EQ(all.find("is ahead of"), all.rfind("is ahead of")) << "once";
        EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(kept_floor()), 10) << all;
        EXPECT_NE(std::string::npos, all.find("adjust time server 127.0.0.")) << all;
    }
}

// Two NTS servers a year apart: whichever has the lower stratum, neither
// sets the clock, and the floor stays. A query run still reports both.
TEST_F(AgreementLab, TwoNtsServersAYearApartSetNothing) {
    struct Row {
        const char *name;
        int liar_stratum, honest_stratum;
    };
    const Row rows[] = {{"the liar nearer the source", 1, 2}, {"the honest one nearer", 2, 1}};
    const std::string failure =
        "authenticated servers disagree: no majority\nno server suitable for synchronization found\n";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto liar = peer(0, true, year, row.liar_stratum);
        auto honest = peer(1, true, 0, row.honest_stratum);
        lab::ChildResult result = run({nts_argument(0), nts_argument(1)});
        EXPECT_EQ(1, result.status);
        std::string err = lab::strip_log_heads(result.err);
        EXPECT_TRUE(ends_with(err, failure)) << err;
        EXPECT_EQ(std::vector<std::string>{}, result.clock_calls);
        EXPECT_EQ(-1, kept_floor());
        lab::ChildResult query = lab::run_engine({"quodlet", "-q", nts_argument(0), nts_argument(1)});
        EXPECT_EQ(1, query.status);
        std::string out = lab::strip_log_heads(query.out);
        EXPECT_NE(std::string::npos, out.find("server 127.0.0.2, stratum ")) << out;
        EXPECT_NE(std::string::npos, out.find("server 127.0.0.3, stratum ")) << out;
        EXPECT_TRUE(ends_with(lab::strip_log_heads(query.err), failure)) << query.err;
    }
}

// Three NTS servers, the one nearest the source a year off: the two that
// agree decide, and the floor follows them.
TEST_F(AgreementLab, TwoOfThreeNtsServersDecide) {
    auto liar = peer(0, true, year, 1);
    auto honest = peer(1, true, 0, 2);
    auto other = peer(2, true, 0, 2);
    lab::ChildResult result = run({nts_argument(0), nts_argument(1), nts_argument(2)});
    expect_corrected(result);
    static const std::regex chosen(R"(adjust time server 127\.0\.0\.[34] offset -?0\.\d{6} sec\n)");
    EXPECT_TRUE(std::regex_search(lab::strip_log_heads(result.out), chosen)) << all_of(result);
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(kept_floor()), 10);
}

// An NTS server that claims seconds of error could agree with anything:
// past 3 s of root distance it is dropped, and the correct server beside it
// decides although it is a stratum further from the source. chronyd can't
// be made to claim such errors, so the lab's responder does, sealed as an
// NTS server (the key exchange's seam hands out its keys).
std::vector<uint8_t> counting(int from) {
    std::vector<uint8_t> bytes(32);
    for (int i = 0; i < 32; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(from + i);
    return bytes;
}

int responder_or_real_exchange(const std::string &host, uint16_t port, int family, int timeout_ms,
                               quodlet::nts_ke_result *result, std::string *error,
                               quodlet::nts_ke_heard *heard) {
    if (host != "127.0.0.4")
        return quodlet::nts_key_exchange(host, port, family, timeout_ms, result, error, heard);
    result->ntp_host = host;
    result->ntp_port = 123;
    result->aead = quodlet::nts_aead_aes_siv_cmac_256;
    memcpy(result->c2s, counting(0x00).data(), 32);
    memcpy(result->s2c, counting(0x20).data(), 32);
    for (int i = 0; i < 8; ++i)
        result->cookies.push_back(std::vector<uint8_t>(100, static_cast<uint8_t>(0xC0 + i)));
    return 1;
}

TEST_F(AgreementLab, NtsServerWithALargeRootDistanceIsDropped) {
    struct Row {
        const char *name;
        uint32_t root_dispersion; // 16.16 seconds
        const char *line;
    };
    const Row rows[] = {
        {"16 s", 16u << 16, "127.0.0.4: Server dropped: root distance 16.004 s too large\n"},
        {"1000 s", 1000u << 16, "127.0.0.4: Server dropped: root distance 1000.004 s too large\n"},
    };
    auto honest = peer(0, true, 0, 2);
    auto saved = quodlet::nts_key_exchange_call;
    quodlet::nts_key_exchange_call = responder_or_real_exchange;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lab::ResponderOptions options;
        options.address = "127.0.0.4";
        options.stratum = 1;
        options.shift = 100;
        options.root_dispersion = row.root_dispersion;
        options.nts = true;
        options.c2s = counting(0x00);
        options.s2c = counting(0x20);
        lab::NtpResponder responder({}, options);
        ASSERT_TRUE(responder.ready());
        lab::ChildResult debug = lab::run_engine({"quodlet", "-d", nts_argument(0), "nts://127.0.0.4"});
        EXPECT_EQ(0, debug.status) << all_of(debug);
        std::string out = lab::strip_log_heads(debug.out);
        EXPECT_NE(std::string::npos, out.find(row.line)) << out;
        lab::ChildResult result = run({nts_argument(0), "nts://127.0.0.4"});
        expect_corrected(result);
        EXPECT_NE(std::string::npos, result.out.find("adjust time server 127.0.0.2")) << all_of(result);
    }
    quodlet::nts_key_exchange_call = saved;
}

} // namespace
