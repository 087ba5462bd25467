// The floor kept in the state folder: the time of the last authenticated
// correction raises the next run's floor, against chronyd serving NTS.
#include "support/floor.h"
#include "tests/lab/child_run.h"
#include "tests/lab/nts_lab.h"
#include "tests/lab/state_folder.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long day = 24L * 3600;                 // seconds
constexpr long one_1970_day = 10 * day;          // a clock that a board without a hardware clock boots with
constexpr double year_ahead = 365.0 * 24 * 3600; // seconds, the shift of the servers far ahead

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    chmod(path.c_str(), 0600);
}

class KeptFloor : public lab::NtsLabTest {
protected:
    void SetUp() override {
        lab::NtsLabTest::SetUp();
        state_ = std::make_unique<lab::StateFolder>("zorvel-floor");
        ASSERT_TRUE(state_->ok());
        folder_ = state_->path();
    }
    void TearDown() override {
        state_.reset();
        lab::NtsLabTest::TearDown();
    }
    std::string floor_path() const { return folder_ + "/floor"; }

    // chronyd serving NTS with the lab's genuine certificate, its clock
    // shifted by shift seconds.
    static std::unique_ptr<lab::ChronyPeer> shifted_chronyd(const std::string &address, double shift,
                                                            int nts_port = 4460) {
        lab::ChronyOptions options;
        options.address = address;
        options.nts_port = nts_port;
        options.shift = shift;
        options.nts_cert = certificates->genuine.cert;
        options.nts_key = certificates->genuine.key;
        auto peer = std::make_unique<lab::ChronyPeer>(options);
        EXPECT_TRUE(peer->wait_ready());
        return peer;
    }

    std::unique_ptr<lab::StateFolder> state_;
    std::string folder_;
};

// The lab's certificate runs out in 30 days: after the build date, before a
// floor kept at 60 days from now. Under a clock at 1970 the certificate is
// checked against the floor, and the refusal names the file; without the
// file, or with a damaged one, the build date is the floor and it passes.
TEST_F(KeptFloor, CertificateThatExpiredBeforeTheKeptFloorIsRefused) {
    LAB_REQUIRE_CHRONYD();
    auto peer = start_chronyd(certificates->genuine);
    long later = static_cast<long>(time(nullptr)) + 60 * day;
    struct Row {
        const char *name;
        const char *file; // null: no file
        int status;
        std::string err_part;
    };
    const std::string floor_text = "quodlet-floor 1\n" + std::to_string(later) + "\n";
    const Row rows[] = {
        {"a kept floor", floor_text.c_str(), 1, ", before the floor kept in " + floor_path() + "\n"},
        {"no floor kept", nullptr, 0, ""},
        {"a damaged floor", "quodlet-floor 1\nsoon\n", 0,
         floor_path() + " is damaged: the floor is the build date\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        unlink(floor_path().c_str());
        if (row.file != nullptr)
            write_file(floor_path(), row.file);
        lab::ChildOptions options;
        options.clock.fixed_start = true;
        options.clock.start_sec = one_1970_day;
        lab::ChildResult result = lab::run_engine({"quodlet", "-q", "nts://127.0.0.2"}, options);
        EXPECT_EQ(row.status, result.status) << result.err << result.out;
        std::string all = lab::strip_log_heads(result.err) + lab::strip_log_heads(result.out);
        if (!row.err_part.empty()) {
            EXPECT_NE(std::string::npos, all.find(row.err_part)) << all;
        }
        if (row.status == 1) {
            EXPECT_NE(std::string::npos, all.find("NTS key exchange with 127.0.0.2 port 4460 failed: "
                                                  "certificate expired on "))
                << all;
        }
    }
}

long kept_floor(const std::string &path) {
    std::string text = read_file(path);
    const std::string head = "quodlet-floor 1\n";
    if (text.compare(0, head.size(), head) != 0)
        return -1;
    return std::stol(text.substr(head.size()));
}

// One authenticated server a year ahead: the clock is stepped, but the
// floor moves 30 days past the build date and no further. Two that agree
// take the floor along to the corrected time. (-u: a run bound to port 123
// of every address would take the replies meant for chronyd on ::1.)
TEST_F(KeptFloor, OneServerFarAheadMovesTheFloorByAtMost30Days) {
    LAB_REQUIRE_CHRONYD();
    LAB_REQUIRE_FAKETIME();
    auto ahead = shifted_chronyd("127.0.0.2", year_ahead);
    lab::ChildResult single = lab::run_engine({"quodlet", "-u", "-p", "2", "nts://127.0.0.2"});
    ASSERT_EQ(0, single.status) << single.err;
    EXPECT_NE(std::string::npos, single.out.find("step time server 127.0.0.2")) << single.out;
    EXPECT_EQ(quodlet::build_floor_seconds + 30 * day, kept_floor(floor_path()));

    // The next run starts from that floor and moves it 30 days more.
    lab::ChildResult again = lab::run_engine({"quodlet", "-u", "-p", "2", "nts://127.0.0.2"});
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_EQ(quodlet::build_floor_seconds + 60 * day, kept_floor(floor_path()));

    // Removing the file clears the floor: two months past the build date it
    // is past the lab certificate's end, and the real clock reads before it.
    ASSERT_EQ(0, unlink(floor_path().c_str()));
    // Its own key-exchange port: chronyd's listens on every IPv6 address.
    auto second = shifted_chronyd("::1", year_ahead, 4461);
    lab::ChildResult two =
        lab::run_engine({"quodlet", "-u", "-p", "2", "nts://127.0.0.2", "nts://[::1]:4461"});
    ASSERT_EQ(0, two.status) << two.err;
    double corrected = static_cast<double>(time(nullptr)) + year_ahead;
    EXPECT_NEAR(corrected, static_cast<double>(kept_floor(floor_path())), 30.0) << two.out << two.err;
}

} // namespace
