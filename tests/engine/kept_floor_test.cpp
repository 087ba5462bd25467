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

constexpr long day = 24L * 3600;        // seconds
constexpr long one_1970_day = 10 * day; // a clock that a board without a hardware clock boots with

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

} // namespace
