// The lab itself: every test runs where the machine's clock cannot be changed.
#include "support/sysclock.h"
#include "tests/lab/chrony_peer.h"
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/time.h>

TEST(Lab, RealClockChangeIsRefusedInsideTheNamespace) {
    quodlet::sysclock_use_system();
    struct timeval now {};
    ASSERT_EQ(0, quodlet::sysclock.get_time(&now));
    errno = 0;
    EXPECT_EQ(-1, quodlet::sysclock.set_time(&now, nullptr));
    EXPECT_EQ(EPERM, errno);
    struct timeval nothing {};
    errno = 0;
    EXPECT_EQ(-1, quodlet::sysclock.adjust(&nothing, nullptr));
    EXPECT_EQ(EPERM, errno);
    errno = 0;
    EXPECT_EQ(-1, quodlet::sysclock.set_seconds(now.tv_sec));
    EXPECT_EQ(EPERM, errno);
}

// The lab's NTP server is chronyd as the setup unpacked it into the project's
// cache, so that the tests never need chrony installed as this machine's
// time service (installing it would remove systemd-timesyncd).
TEST(Lab, ChronydIsTheOneUnpackedIntoTheProjectCache) {
    const char *chosen = getenv("ZORVEL_CHRONYD");
    if (chosen == nullptr || *chosen == '\0') {
        EXPECT_EQ(ZORVEL_SOURCE_DIR "/.cache/chrony/usr/sbin/chronyd", lab::chronyd_path());
    }
    EXPECT_TRUE(lab::chronyd_available()) << lab::chronyd_path();
}
