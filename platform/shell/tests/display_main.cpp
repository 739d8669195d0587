// The entry point of the test programs that open windows: without a display they exit 77, which
// CTest reports as skipped.
#include "fixture.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no display; running them does.
    if (!::testing::GTEST_FLAG(list_tests) && shell_test::no_display())
        return 77;
    return RUN_ALL_TESTS();
}
