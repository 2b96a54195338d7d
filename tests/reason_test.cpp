// Why a file failed, told on standard error in the tool's own words, with
// the system's after them where the system gave an error; the report on
// standard output stays as it always was.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

const std::string LongName(253, 'n');  // with ".ts", one more than a name may have

void MakeRecording(const TempDir& dir) { WriteFile(dir / "rec", Recording(1, 5)); }

const std::string RunOutOfFiles =
    "this run may hold no more open files: raise its limit (ulimit -n 4096 in the shell that runs the tool) "
    "and run again";

// A symbolic link named rec that says target.
std::function<void(const TempDir&, RunOptions&)> LinkTo(const std::string& target) {
    return [target](const TempDir& dir, RunOptions&) { fs::create_symlink(target, dir / "rec"); };
}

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

// Fails the n-th call of that name (the first where not given) with error.
std::function<void(const TempDir&, RunOptions&)> Failing(const std::string& call, int error, int n = 1) {
    return [call, error, n](const TempDir& dir, RunOptions& options) {
        MakeRecording(dir);
        options.faults["FAULT_AT"] = call + "#" + std::to_string(n) + ":" + std::to_string(error);
    };
}

std::vector<ReasonCase> ReasonCases() {
    return {
        {.name = "ReadError",
         .path = "rec",
         .make = Failing("pread", EIO),
         .report = Join({Opened("rec"), {"  [ERR]: cant read file"}}),
         .reason = "read error",
         .systemError = EIO,
         .needsFaults = true},
        {.name = "WriteError",
         .path = "rec",
         .make = Failing("pwrite", EIO),
         .report = Found("rec", "  [ERR]: cant write file"),
         .reason = "write error",
         .systemError = EIO,
         .needsFaults = true},
        {.name = "DiskFull",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions& options) {
                 MakeRecording(dir);
                 options.faults["FAULT_AT"] = "pwrite#1:short";
             },
         .report = Found("rec", "  [ERR]: cant write file"),
         .reason = "write error",
         .systemError = ENOSPC,
         .needsFaults = true},
        {.name = "SystemOutOfFiles",
         .path = "rec",
         .make = Failing("openat", ENFILE),
         .report = CantOpenLines,
         .reason = "the system as a whole has too many files open: close some programs and run again",
         .systemError = ENFILE,
         .needsFaults = true},
        // What the link says, shown as names are.
        {.name = "DanglingLinkToAMissingFile",
         .path = "rec",
         .make = LinkTo("gone.rec"),
         .report = CantOpenLines,
         .reason = "a link to something missing: gone.rec",
         .systemError = 0,
         .notOnWindows = "wine follows a POSIX link as Windows follows none",
         .needs = Feature::SymbolicLink},
        {.name = "DanglingLinkThroughAMissingFolder",
         .path = "rec",
         .make = LinkTo("no\nfolder/film.rec"),
         .report = CantOpenLines,
         .reason = "a link to something missing: no%0Afolder/film.rec",
         .systemError = 0,
         .notOnWindows = "wine follows a POSIX link as Windows follows none",
         .needs = Feature::SymbolicLink},
        // The last link of a chain names what is missing.
        {.name = "DanglingLinkAtTheEndOfAChain",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions&) {
                 fs::create_symlink("b.rec", dir / "rec");
                 fs::create_symlink("gone.rec", dir / "b.rec");
             },
         .report = CantOpenLines,
         .reason = "a link to something missing: gone.rec",
         .systemError = 0,
         .notOnWindows = "wine follows a POSIX link as Windows follows none",
         .needs = Feature::SymbolicLink},
        // A file where the link's target needs a folder.
        {.name = "DanglingLinkIntoAFile",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions&) {
                 WriteFile(dir / "file", "a plain file");
                 fs::create_symlink("file/x.rec", dir / "rec");
             },
         .report = CantOpenLines,
         .reason = "a link to something missing: file/x.rec",
         .systemError = 0,
         .notOnWindows = "wine follows a POSIX link as Windows follows none",
         .needs = Feature::SymbolicLink},
        // A name that ends in a slash is looked up: what it names is told.
        {.name = "SlashAfterAFile",
         .path = "rec/",
         .make = [](const TempDir& dir, RunOptions&) { MakeRecording(dir); },
         .report = CantOpenLines,
         .reason = "not a folder",
         .systemError = 0,
         .notOnWindows = "Windows reads a slash at the end of a name as it will"},
        {.name = "SlashAfterNothing",
         .path = "nothing/",
         .make = [](const TempDir&, RunOptions&) {},
         .report = CantOpenLines,
         .reason = "no such file",
         .systemError = 0,
         .notOnWindows = "Windows reads a slash at the end of a name as it will"},
        {.name = "SlashAfterAFolder",
         .path = "sub/",
         .make = [](const TempDir& dir, RunOptions&) { fs::create_directory(dir / "sub"); },
         .report = CantOpenLines,
         .reason = "is a folder",
         .systemError = 0},
        // A folder that may not be written, which Windows marks read-only:
        // a folder all the same.
        {.name = "ReadOnlyFolder",
         .path = "sub",
         .make =
             [](const TempDir& dir, RunOptions&) {
                 fs::create_directory(dir / "sub");
                 ASSERT_EQ(chmod((dir / "sub").c_str(), 0555), 0);
             },
         .report = CantOpenLines,
         .reason = "is a folder",
         .systemError = 0},
        // A /proc that is a link, as a chroot's may be.
        {.name = "ProcIsALink",
         .path = "rec",
         .make = Failing("open", ELOOP),
         .report = CantOpenLines,
         .reason = "/proc is not the kernel's",
         .systemError = 0,
         .needsFaults = true},
        // fs.protected_hardlinks, read before the first file: where it cannot
        // be read, the file is refused, with the system's error and its
        // advice.
        {.name = "HardLinkSettingUnreadable",
         .path = "rec",
         .make = Failing("read", EMFILE),
         .report = CantOpenLines,
         .reason = RunOutOfFiles,
         .systemError = EMFILE,
         .needsFaults = true},
        {.name = "HardLinkSettingCannotBeOpened",
         .path = "rec",
         .make = Failing("openat", EIO),
         .report = CantOpenLines,
         .reason = "cannot open",
         .systemError = EIO,
         .needsFaults = true},
        // The folder that holds another user's link, whose owner the rule
        // asks for, cannot be looked at.
        {.name = "LinksFolderUnseen",
         .path = "home/rec",
         .make =
             [](const TempDir& dir, RunOptions& options) {
                 fs::create_directory(dir / "home");
                 WriteFile(dir / "home/own.rec", Recording(1, 5));
                 fs::create_symlink("own.rec", dir / "home/rec");
                 for (const char* name : {"home", "home/own.rec", "home/rec"}) {
                     ASSERT_EQ(lchown((dir / name).c_str(), 65534, 65534), 0);
                 }
                 options.faults["FAULT_AT"] = "fstatat#1:" + std::to_string(EIO);
             },
         .report = CantOpenLines,
         .reason = "cannot open",
         .systemError = EIO,
         .needsFaults = true,
         .needs = Feature::Owners},
        // On FUSE, where the lead-in is read back past the cache: the read
        // back's own read fails.
        {.name = "ReadBackFails",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions& options) {
                 MakeRecording(dir);
                 options.faults["FAULT_FS_TYPE"] = FilesystemTypeFault(dir, FuseMagic);
                 options.faults["FAULT_AT"] = "pread#2:" + std::to_string(EIO);
             },
         .report = Found("rec", "  [ERR]: cant write file"),
         .reason = "could not read back what was written",
         .systemError = EIO,
         .needsFaults = true},
        // The opened file's identity, which must be the one looked up.
        {.name = "OpenedFileUnseen",
         .path = "rec",
         .make = Failing("fstat", EIO, 3),
         .report = CantOpenLines,
         .reason = "cannot open",
         .systemError = EIO,
         .needsFaults = true},
        {.name = "SyncError",
         .path = "rec",
         .make = Failing("fdatasync", EIO),
         .report = Found("rec", "  [ERR]: cant write file"),
         .reason = "sync error",
         .systemError = EIO,
         .needsFaults = true},
        {.name = "NewNameTaken",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions&) {
                 MakeRecording(dir);
                 WriteFile(dir / "rec.ts", "an older file");
             },
         .report = Found("rec", "  [ERR]: cant rename file to \"rec.ts\""),
         .reason = "rename refused",
         .systemError = EEXIST},
        {.name = "FolderNotWritable",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions& options) {
                 MakeRecording(dir);
                 ASSERT_EQ(chmod((dir / "rec").c_str(), 0666), 0);
                 ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
                 options.asNobody = true;
             },
         .report = Found("rec", "  [ERR]: cant rename file to \"rec.ts\""),
         .reason = "rename refused",
         .systemError = EACCES,
         .notOnWindows = "wine runs only as the owner of its prefix",
         .needs = Feature::PermissionBits},
        {.name = "NewNameTooLong",
         .path = LongName,
         .make = [](const TempDir& dir, RunOptions&) { WriteFile(dir / LongName, Recording(1, 5)); },
         .report = Found(LongName, "  [ERR]: cant rename file to \"" + LongName + ".ts\""),
         .reason = "rename refused",
         .systemError = ENAMETOOLONG},
        {.name = "NewNameNotSynced",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions& options) {
                 MakeRecording(dir);
                 options.faults["FAULT_AT"] = "close:late:" + std::to_string(EIO);
             },
         .report = Found("rec", "  [ERR]: cant sync new name \"rec.ts\""),
         .reason = "new name not synced",
         .systemError = EIO,
         .needsFaults = true},
        // /proc and this process's folder of descriptors in it: opened
        // (the second open, then the third openat, after the setting's and
        // the look's) and each asked whether it is proc (fstatfs). Only what shows that it is not the
        // kernel's says so; any other failure is the system's.
        {.name = "ProcMissing",
         .path = "rec",
         .make = Failing("open", ENOENT),
         .report = CantOpenLines,
         .reason = "/proc is not the kernel's",
         .systemError = 0,
         .needsFaults = true},
        {.name = "ProcCannotBeOpened",
         .path = "rec",
         .make = Failing("open", EIO),
         .report = CantOpenLines,
         .reason = "cannot open",
         .systemError = EIO,
         .needsFaults = true},
        {.name = "ProcRefused",
         .path = "rec",
         .make = Failing("open", EACCES),
         .report = CantOpenLines,
         .reason = "permission denied",
         .systemError = 0,
         .needsFaults = true},
        {.name = "ProcCannotSayWhatItIs",
         .path = "rec",
         .make = Failing("fstatfs", ESTALE),
         .report = CantOpenLines,
         .reason = "cannot open",
         .systemError = ESTALE,
         .needsFaults = true},
        {.name = "OwnDescriptorsMissing",
         .path = "rec",
         .make = Failing("openat", ENOENT, 3),
         .report = CantOpenLines,
         .reason = "/proc is not the kernel's",
         .systemError = 0,
         .needsFaults = true},
        {.name = "OwnDescriptorsOutOfMemory",
         .path = "rec",
         .make = Failing("openat", ENOMEM, 3),
         .report = CantOpenLines,
         .reason = "cannot open",
         .systemError = ENOMEM,
         .needsFaults = true},
        {.name = "OwnDescriptorsCannotSayWhatTheyAre",
         .path = "rec",
         .make = Failing("fstatfs", EINTR, 4),
         .report = CantOpenLines,
         .reason = "cannot open",
         .systemError = EINTR,
         .needsFaults = true},
        {.name = "ImmutableFile",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions&) {
                 MakeRecording(dir);
                 ASSERT_TRUE(SetImmutable(dir / "rec", true));
             },
         .report = CantOpenLines,
         .reason = "the file may not be changed",
         .systemError = EPERM,
         .notOnWindows = "Windows has no immutable files",
         .needs = Feature::Immutable},
        {.name = "TooManyOpenFiles",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions& options) {
                 MakeRecording(dir);
                 // Room for the loader's opens, one at a time, and the look at
                 // the file; none for /proc.
                 options.beforeExec = [] {
                     const rlimit four{4, 4};
                     return setrlimit(RLIMIT_NOFILE, &four) == 0;
                 };
             },
         .report = CantOpenLines,
         .reason = RunOutOfFiles,
         .systemError = EMFILE,
         .notOnWindows = "wine needs descriptors of its own",
         .needsOwnProcess = "a runner needs descriptors of its own"},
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
    if (c.needs == Feature::Immutable) {
        EXPECT_TRUE(SetImmutable(dir / c.path, false));
    }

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

namespace test {
namespace {

// cmd passes *.rec on as it is, and Windows takes no wildcard in a name: the
// reason says so, and how to let cmd expand it. Elsewhere * is a name like
// any other.
TEST(Reasons, AWildcardNotExpandedSaysSo) {
    TempDir dir;
    const RunResult run = RunIn(dir, {"*.rec"});
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(run.err,
              ReasonLine("*.rec", ToolIsWindows()
                                      ? "the name holds a wildcard that was not expanded: let the shell "
                                        "expand it, in cmd: for %f in (*.rec) do tsleadin.exe \"%f\""
                                      : "no such file"));
}

}  // namespace
}  // namespace test

namespace test {
namespace {

// Windows refuses to open a file marked read-only for writing, with the
// same error as one its access rights close: the reason tells them apart,
// and names what clears the mark. wine as root opens such a file all the
// same, so the open is failed by the fault layer, and the attribute is what
// the file really has.
TEST(Reasons, ReadOnlyAttributeIsToldApartOnWindows) {
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "the read-only attribute is Windows'";
    }
    SKIP_UNLESS_CALLS_CAN_FAIL();
    std::string open;
    {
        TempDir dir;
        MakeRecording(dir);
        RunLogged(dir, {"rec"}, dir / "log");
        for (const std::string& call : LogLines(dir / "log", "call")) {
            if (open.empty() && call.ends_with(" CreateFileW")) {
                open = call.substr(0, call.find(' '));
            }
        }
        ASSERT_FALSE(open.empty());
    }
    constexpr int AccessDenied = 5;
    for (const bool readOnly : {true, false}) {
        TempDir dir;
        MakeRecording(dir);
        ASSERT_EQ(chmod((dir / "rec").c_str(), readOnly ? 0444 : 0644), 0);
        RunOptions options;
        options.faults["FAULT_AT"] = open + ":" + std::to_string(AccessDenied);

        const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

        EXPECT_EQ(run.out, Lines(CantOpenLines));
        EXPECT_EQ(run.err, ReasonLine("rec", readOnly ? "permission denied: the file has the read-only "
                                                        "attribute; attrib -r FILE clears it"
                                                      : "permission denied"));
        EXPECT_EQ(ReadFile(dir / "rec"), Recording(1, 5));
    }
}

// Each of the Windows program's opens of a file failed in turn, the first
// with the open-file limit: the open itself, the look at the named entry
// and the look at its folder. A look that cannot be made leaves the file
// as it is, with the system's reason.
TEST(Reasons, EachOpenOfTheWindowsProgramFailedRefusesTheFile) {
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "the Windows program's opens";
    }
    SKIP_UNLESS_CALLS_CAN_FAIL();
    std::vector<std::string> opens;
    {
        TempDir dir;
        MakeRecording(dir);
        RunLogged(dir, {"rec"}, dir / "log");
        for (const std::string& call : LogLines(dir / "log", "call")) {
            if (call.ends_with(" CreateFileW")) {
                opens.push_back(call.substr(0, call.find(' ')));
            }
        }
        ASSERT_EQ(opens.size(), 3U) << "the open, the entry's look and its folder's";
    }
    constexpr int TooManyOpenFiles = 4;
    constexpr int AccessDenied = 5;
    struct Row {
        std::size_t open;
        int error;
        const char* reason;
        bool systemsText;  // follows the tool's words
    };
    for (const Row& row : {Row{0, TooManyOpenFiles, "too many open files", true},
                           Row{1, AccessDenied, "permission denied", false},
                           Row{1, TooManyOpenFiles, "too many open files", true},
                           Row{2, AccessDenied, "permission denied", false}}) {
        TempDir dir;
        MakeRecording(dir);
        RunOptions options;
        options.faults["FAULT_AT"] = opens[row.open] + ":" + std::to_string(row.error);

        const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

        const std::string words = "tsleadin: rec: " + std::string(row.reason);
        EXPECT_EQ(run.out, Lines(CantOpenLines)) << "open " << row.open << " failed";
        // The system's text, in its language, after the tool's words.
        EXPECT_TRUE(row.systemsText ? run.err.starts_with(words + ": ") && run.err.ends_with("\r\n")
                                    : run.err == words + "\r\n")
            << run.err;
        EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"log", "rec"}));
        EXPECT_EQ(ReadFile(dir / "rec"), Recording(1, 5));
    }
}

// Room for a file named in the working folder (its look, /proc and the
// folder of descriptors held for the run, then the file itself), not for
// one in a subfolder, whose folder is held too.
bool SixDescriptors() {
    const rlimit six{6, 6};
    return setrlimit(RLIMIT_NOFILE, &six) == 0;
}

// Too many open files is not for ever: the file after the one refused for
// it, which fits, is converted.
TEST(Reasons, TooManyOpenFilesIsForTheFileThatMetIt) {
    SKIP_FOR_WINDOWS("wine needs descriptors of its own");
    if (ToolHasRunner()) {
        GTEST_SKIP() << "a runner needs descriptors of its own";
    }
    TempDir dir;
    fs::create_directory(dir / "sub");
    WriteFile(dir / "sub/a.rec", Recording(1, 5));
    WriteFile(dir / "plain.rec", Recording(1, 5));
    RunOptions options;
    options.beforeExec = SixDescriptors;

    const RunResult run = RunIn(dir, {"sub/a.rec", "plain.rec"}, options);

    EXPECT_EQ(run.out, Lines(Join({CantOpenLines, ConvertedLines("plain.rec", 188)})));
    EXPECT_EQ(run.err, ReasonLine("sub/a.rec", RunOutOfFiles + ": " + std::strerror(EMFILE)));
    EXPECT_EQ(ReadFile(dir / "plain.rec.ts"), Masked(Recording(1, 5), 1));
}

// A batch of many more files than the limit lets be open at once: each
// file's descriptors are let go of before the next.
TEST(Reasons, ABatchLargerThanTheDescriptorLimitIsConvertedWhole) {
    SKIP_FOR_WINDOWS("wine needs descriptors of its own");
    if (ToolHasRunner()) {
        GTEST_SKIP() << "a runner needs descriptors of its own";
    }
    TempDir dir;
    std::vector<std::string> names;
    std::vector<std::string> converted;
    for (int i = 0; i < 40; ++i) {
        // Built in steps: gcc 12 at -O3 takes the one expression for an
        // overflow.
        std::string name = "r";
        name += std::to_string(i);
        name += ".rec";
        WriteFile(dir / name, Recording(1, 5));
        converted.push_back(name + ".ts");
        names.push_back(std::move(name));
    }
    RunOptions options;
    options.beforeExec = SixDescriptors;

    const RunResult run = RunIn(dir, names, options);

    EXPECT_EQ(run.err, "");
    std::sort(converted.begin(), converted.end());
    EXPECT_EQ(Entries(dir.Path()), converted);
}

}  // namespace
}  // namespace test
