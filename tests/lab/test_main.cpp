// The shared main of the test binaries: into the lab before anything else.
#include "tests/lab/namespace.h"
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    if (!lab::enter_private_namespace())
        return 1;
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
