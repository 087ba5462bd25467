// The lab itself: every test runs where the machine's clock cannot be changed.
#include "support/sysclock.h"
#include <cerrno>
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
