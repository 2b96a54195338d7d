// The end-to-end suite's entry: GoogleTest's flags, then the suite's own
// settings, which say what program is under test.
#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

// Every case skips, saying why, where the program cannot be run here or the
// filesystem the run was given could not be had: the run is then visibly
// not made, rather than made somewhere else.
class RunCheck : public ::testing::Environment {
public:
    void SetUp() override {
        if (const auto why = test::ToolUnusable()) {
            GTEST_SKIP() << *why;
        }
        if (const auto why = test::WorkFolderUnusable()) {
            GTEST_SKIP() << *why;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!test::TakeSettings(argc, argv)) {
        return 2;
    }
    ::testing::AddGlobalTestEnvironment(new RunCheck);
    return RUN_ALL_TESTS();
}
