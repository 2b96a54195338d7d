// The end-to-end suite's entry: GoogleTest's flags, then the suite's own
// settings, which say what program is under test.
#include <gtest/gtest.h>

#include "tool_run.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!test::TakeSettings(argc, argv)) {
        return 2;
    }
    return RUN_ALL_TESTS();
}
