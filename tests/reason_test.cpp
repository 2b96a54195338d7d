// Why a file failed, told on standard error in the tool's own words, with
// the system's after them where the system gave an error; the report on
// standard output stays as it always was.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

const std::string LongName(253, 'n');  // with ".ts", one more than a name may have

void MakeRecording(const TempDir& dir) { WriteFile(dir / "rec", Recording(1, 2)); }

struct ReasonCase {
    const char* name;
    std::string path;  // as given and as shown
    // Makes the files in dir and sets what the run needs.
    std::function<void(const TempDir&, RunOptions&)> make;
    std::vector<std::string> report;
    std::string reason;  // the tool's own words
    int systemError;     // whose text follows them; 0: none
    bool needsFaults = false;
    const char* notOnWindows = nullptr;
    const char* needsOwnProcess = nullptr;        // why a runner cannot show it
    std::optional<Feature> needs = std::nullopt;  // of the filesystem
};

std::vector<std::string> Opened(const std::string& path) { return {"Convert:", "convert file:  " + path}; }

std::vector<std::string> Found(const std::string& path, const std::string& then) {
    return Join({Opened(path), {"  first TS-Packet found at 188", then}});
}

// Fails the first call of that name with error.
std::function<void(const TempDir&, RunOptions&)> Failing(const std::string& call, int error) {
    return [call, error](const TempDir& dir, RunOptions& options) {
        MakeRecording(dir);
        options.faults["FAULT_AT"] = call + "#1:" + std::to_string(error);
    };
}

std::vector<ReasonCase> ReasonCases() {
    return {
        {"ReadError", "rec", Failing("pread", EIO), Join({Opened("rec"), {"  [ERR]: cant read file"}}),
         "read error", EIO, true},
        {"WriteError", "rec", Failing("pwrite", EIO), Found("rec", "  [ERR]: cant write file"), "write error",
         EIO, true},
        {"DiskFull", "rec",
         [](const TempDir& dir, RunOptions& options) {
             MakeRecording(dir);
             options.faults["FAULT_AT"] = "pwrite#1:short";
         },
         Found("rec", "  [ERR]: cant write file"), "write error", ENOSPC, true},
        {"SyncError", "rec", Failing("fdatasync", EIO), Found("rec", "  [ERR]: cant write file"),
         "sync error", EIO, true},
        {"NewNameTaken", "rec",
         [](const TempDir& dir, RunOptions&) {
             MakeRecording(dir);
             WriteFile(dir / "rec.ts", "an older file");
         },
         Found("rec", "  [ERR]: cant rename file to \"rec.ts\""), "rename refused", EEXIST},
        {"FolderNotWritable", "rec",
         [](const TempDir& dir, RunOptions& options) {
             MakeRecording(dir);
             ASSERT_EQ(chmod((dir / "rec").c_str(), 0666), 0);
             ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
             options.asNobody = true;
         },
         Found("rec", "  [ERR]: cant rename file to \"rec.ts\""), "rename refused", EACCES, false,
         "wine runs only as the owner of its prefix", nullptr, Feature::PermissionBits},
        {"NewNameTooLong", LongName,
         [](const TempDir& dir, RunOptions&) { WriteFile(dir / LongName, Recording(1, 2)); },
         Found(LongName, "  [ERR]: cant rename file to \"" + LongName + ".ts\""), "rename refused",
         ENAMETOOLONG},
        {"NewNameNotSynced", "rec",
         [](const TempDir& dir, RunOptions& options) {
             MakeRecording(dir);
             options.faults["FAULT_AT"] = "close:late:" + std::to_string(EIO);
         },
         Found("rec", "  [ERR]: cant sync new name \"rec.ts\""), "new name not synced", EIO, true},
        {"TooManyOpenFiles",
         "rec",
         [](const TempDir& dir, RunOptions& options) {
             MakeRecording(dir);
             // Room for the loader's opens, one at a time, and the look at
             // the file; none for /proc.
             options.beforeExec = [] {
                 const rlimit four{4, 4};
                 return setrlimit(RLIMIT_NOFILE, &four) == 0;
             };
         },
         {"Convert:", "  [ERR]: cant open file to convert"},
         "too many open files",
         0,
         false,
         "wine needs descriptors of its own",
         "a runner needs descriptors of its own"},
    };
}

class Reasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(Reasons, AreGivenOnStandardErrorAfterTheReport) {
    const ReasonCase& c = GetParam();
    SKIP_FOR_WINDOWS_IF(c.notOnWindows);
    if (c.needsFaults) {
        SKIP_UNLESS_FAULTS_REACH();
    }
    if (c.needsOwnProcess != nullptr && ToolHasRunner()) {
        GTEST_SKIP() << c.needsOwnProcess;
    }
    if (c.needs) {
        SKIP_UNLESS_FILESYSTEM_HAS(*c.needs);
    }
    TempDir dir;
    RunOptions options;
    c.make(dir, options);
    // The program's two outputs to one file, as "> log 2>&1" makes them.
    options.output = Output::File;
    options.errorsWithOutput = true;

    const RunResult run = RunIn(dir, {c.path}, options);
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);

    EXPECT_EQ(run.exitStatus, 0);
    const std::string report = Lines(c.report);
    ASSERT_TRUE(run.out.starts_with(report)) << run.out;
    const std::string said = run.out.substr(report.size());
    const std::string words = "tsleadin: " + c.path + ": " + c.reason;
    if (c.systemError == 0) {
        EXPECT_EQ(said, ReasonLine(c.path, c.reason));
    } else if (ToolIsWindows()) {
        // Windows' own texts are in the system's language.
        EXPECT_TRUE(said.starts_with(words + ": ") && said.ends_with("\r\n") &&
                    std::count(said.begin(), said.end(), '\n') == 1)
            << said;
    } else {
        EXPECT_EQ(said, ReasonLine(c.path, c.reason + ": " + std::strerror(c.systemError)));
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, Reasons, ::testing::ValuesIn(ReasonCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
