// The end-to-end suite's entry: GoogleTest's flags, then the suite's own
// settings, which say what program is under test and where.
#include <cstdio>

#include <gtest/gtest.h>

#include "tool_run.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!test::TakeSettings(argc, argv)) {
        return 2;
    }
    // Where the program cannot be run here, or the filesystem the run was
    // given could not be had, the run is visibly not made (CTest reads the
    // line as a skip), rather than made somewhere else.
    if (!GTEST_FLAG_GET(list_tests)) {
        auto why = test::ToolUnusable();
        if (!why) {
            why = test::WorkFolderUnusable();
        }
        if (why) {
            std::printf("[  SKIPPED ] %s\n", why->c_str());
            return 0;
        }
    }
    return RUN_ALL_TESTS();
}
