// Main of the window tests: into the lab, then one offscreen application
// object of the phone platform, as the program itself makes.
#include "platform/zapplication.h"
#include "tests/lab/namespace.h"
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    if (!lab::enter_private_namespace())
        return 1;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZApplication app(argc, argv, ZApplication::GuiClient);
    return RUN_ALL_TESTS();
}
