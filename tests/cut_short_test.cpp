// A run cut short, and a write that fails.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

// A run cut short, by a signal that no handler can catch, at any moment of a
// conversion: running the tool again on the name that still lacks ".ts"
// finishes the job, exactly as one uninterrupted run would have done it.

struct CutShortCase {
    std::string name;
    std::string stop;  // the fault that stops the first run
    Route route;       // the rename's route, the same in both runs
    std::vector<std::string> namesLeft;
};

std::vector<CutShortCase> CutShortCases() {
    // A kill before each write, and a write torn or cut short, are among
    // the faults that the sweep makes at every call (sweep_test.cpp); these
    // rows check the exact bytes and names that a stop at the rename leaves:
    // the lead-in masked whole, which the next run finds as the packet at 0.
    std::vector<CutShortCase> cases;
    cases.push_back({"BeforeTheRename", "renameat2#1:kill", Route::OneStep, {"rec"}});
    cases.push_back({"BetweenLinkAndUnlink", "unlinkat#1:kill", Route::LinkThenUnlink, {"rec", "rec.ts"}});
    return cases;
}

class CutShort : public ::testing::TestWithParam<CutShortCase> {};

TEST_P(CutShort, NextRunOverTheOldNameFinishesTheConversion) {
    SKIP_UNLESS_FAULTS_REACH();
    const CutShortCase& c = GetParam();
    if (c.route == Route::LinkThenUnlink) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
    TempDir dir;
    const std::string bytes = Recording(25, 6);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults = RouteFaults(c.route);
    AddFault(options.faults, c.stop);

    const RunResult stopped = RunIn(dir, {"rec"}, options);

    ASSERT_EQ(stopped.signal, SIGKILL);
    ASSERT_EQ(Entries(dir.Path()), c.namesLeft);
    EXPECT_EQ(ReadFile(dir / "rec"), Masked(bytes, 25));

    options.faults = RouteFaults(c.route);
    const RunResult again = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.out, Lines(ConvertedLines("rec", 0)));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 25));
}

INSTANTIATE_TEST_SUITE_P(Kills, CutShort, ::testing::ValuesIn(CutShortCases()),
                         [](const auto& info) { return info.param.name; });

// A power cut after the sync and before the rename reached the disk leaves
// the file masked whole under its old name: the next run finds its packet
// at 0, writes nothing, syncs it and renames it, so the rename itself need
// not be made durable.
TEST(CutShort, RenameLostInAPowerCutIsMadeByTheNextRun) {
    TempDir dir;
    const std::string bytes = Masked(Recording(2, 5), 2);
    WriteFile(dir / "rec", bytes);

    const RunResult run = RunIn(dir, {"rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 0)));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), bytes);
}

// And it writes nothing to do so, but the sync, as the fault library sees.
TEST(CutShort, RenameLostInAPowerCutWritesNothingButTheSync) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    WriteFile(dir / "rec", Masked(Recording(2, 5), 2));

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log");

    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 0)));
    EXPECT_EQ(LogLines(dir / "log", "pwrite"), std::vector<std::string>{});
    EXPECT_EQ(LogLines(dir / "log", "fdatasync").size(), 1u);
}

// The same half-done rename found as a user may find it: the file under its
// old name and, as a hard link, under the new one. Where the rename went in
// one step it never comes about, but a rename that finds the new name taken
// by this very file finishes it all the same.
TEST(CutShort, FileUnderBothNamesIsGivenTheNewOne) {
    SKIP_FOR_WINDOWS(
        "the Windows program renames in one step, through the file's handle, and finishes "
        "no two-step rename");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    TempDir dir;
    const std::string bytes = Masked(Recording(2, 5), 2);
    WriteFile(dir / "rec", bytes);
    fs::create_hard_link(dir / "rec", dir / "rec.ts");

    const RunResult run = RunIn(dir, {"rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 0)));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), bytes);
    EXPECT_EQ(fs::hard_link_count(dir / "rec.ts"), 1u);
}

// A symbolic link named on the command line, on the link route: the kill
// between link and unlink leaves the one link under both names, and the
// next run gives it the new one.
TEST(CutShort, SymbolicLinkLeftUnderBothNamesIsGivenTheNewOne) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    TempDir dir;
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "target", bytes);
    fs::create_symlink("target", dir / "rec");
    RunOptions options;
    options.faults = RouteFaults(Route::LinkThenUnlink);
    AddFault(options.faults, "unlinkat#1:kill");

    const RunResult killed = RunIn(dir, {"rec"}, options);

    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(Entries(dir.Path()), (std::vector<std::string>{"rec", "rec.ts", "target"}));
    options.faults = RouteFaults(Route::LinkThenUnlink);
    const RunResult again = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.out, Lines(ConvertedLines("rec", 0)));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"rec.ts", "target"}));
    EXPECT_EQ(fs::read_symlink(dir / "rec.ts"), "target");
    EXPECT_EQ(ReadFile(dir / "target"), Masked(bytes, 2));
}

// A write that fails: no further writes, no rename, the file keeps its name.

struct WriteFault {
    const char* name;
    std::map<std::string, std::string> faults;
    std::size_t writesMade;  // pwrite calls the tool makes
    std::string expected;    // the file afterwards
};

// One write of the three chunks with their sync bytes held back, then the
// sync bytes of chunks 2, 1 and 0.
std::vector<WriteFault> WriteFaults() {
    const std::string bytes = Recording(3, 5);
    return {
        {"FirstWriteFails", {{"FAULT_AT", "pwrite#1:5"}}, 1, bytes},
        {"FirstSyncByteFails", {{"FAULT_AT", "pwrite#2:5"}}, 2, PartlyMasked(bytes, 0, 3 * Chunk, 3, 0)},
        {"SecondSyncByteFails", {{"FAULT_AT", "pwrite#3:5"}}, 3, PartlyMasked(bytes, 0, 3 * Chunk, 3, 1)},
        {"LastSyncByteFails", {{"FAULT_AT", "pwrite#4:5"}}, 4, PartlyMasked(bytes, 0, 3 * Chunk, 3, 2)},
        {"FirstWriteShort", {{"FAULT_AT", "pwrite#1:short"}}, 1, PartlyMasked(bytes, 0, 3 * Chunk / 2, 3, 0)},
    };
}

class WriteFails : public ::testing::TestWithParam<WriteFault> {};

TEST_P(WriteFails, ReportsAndKeepsTheName) {
    SKIP_UNLESS_FAULTS_REACH();
    const WriteFault& c = GetParam();
    TempDir dir;
    WriteFile(dir / "rec", Recording(3, 5));
    RunOptions options;
    options.faults = c.faults;

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 564",
                              "  [ERR]: cant write file"}));
    const std::vector<std::string> calls = LogLines(dir / "log", "call");
    EXPECT_EQ(
        static_cast<std::size_t>(std::count_if(
            calls.begin(), calls.end(), [](const std::string& call) { return call.ends_with(" pwrite64"); })),
        c.writesMade);
    EXPECT_EQ(LogLines(dir / "log", "renameat2").size(), 0u);
    fs::remove(dir / "log");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec"});
    EXPECT_EQ(ReadFile(dir / "rec"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFails, ::testing::ValuesIn(WriteFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test

namespace test {
namespace {

// A FUSE driver that drops writes and reports them done, its sync too:
// fusefat loses the masking in the order the tool writes it. A file it
// did not keep is never confirmed: it keeps its name, and the next run on
// a driver that keeps what it is given masks it whole.
TEST(DroppedWrites, AreNeverReportedConverted) {
    SKIP_FOR_WINDOWS("fusefat is a Linux program");
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting fusefat needs root";
    }
    if (std::system(
            "command -v fusefat > /dev/null && command -v mkfs.vfat > /dev/null && test -c /dev/fuse") != 0) {
        GTEST_SKIP() << "fusefat, mkfs.vfat or /dev/fuse is missing (scripts/setup test)";
    }
    TempDir dir;
    const std::string image = dir / "image";
    const std::string mnt = dir / "mnt";
    fs::create_directory(mnt);
    const std::string make = "truncate -s 40M '" + image + "' && mkfs.vfat -F 32 '" + image +
                             "' > /dev/null 2>&1 && fusefat -o rw+ '" + image + "' '" + mnt +
                             "' > /dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        GTEST_SKIP() << "fusefat cannot mount an image in this folder";
    }
    const std::unique_ptr<const std::string, void (*)(const std::string*)> mounted(
        &mnt, [](const std::string* at) {
            EXPECT_EQ(std::system(("umount '" + *at + "'").c_str()), 0) << "cannot unmount " << *at;
        });
    const std::vector<int> leadIns = {1, 3, 25};
    std::vector<std::string> args;
    for (const int k : leadIns) {
        args.push_back("mnt/r" + std::to_string(k) + ".rec");
        WriteFile(dir / args.back(), Recording(k, 5));
    }

    const RunResult run = RunIn(dir, args);

    EXPECT_EQ(run.exitStatus, 0);
    std::vector<std::vector<std::string>> report;
    std::string reasons;
    for (std::size_t i = 0; i < leadIns.size(); ++i) {
        const std::string& path = args[i];
        const std::string bytes = Recording(leadIns[i], 5);
        std::vector<std::string> lines = ConvertedLines(path, static_cast<std::size_t>(leadIns[i]) * Chunk);
        if (fs::exists(dir / (path + ".ts"))) {
            EXPECT_EQ(ReadFile(dir / (path + ".ts")), Masked(bytes, static_cast<std::size_t>(leadIns[i])))
                << path << " reported converted, not as masked";
        } else {
            lines.back() = "  [ERR]: cant write file";
            reasons += ReasonLine(path, "the filesystem did not keep what was written");
            EXPECT_TRUE(fs::exists(dir / path)) << path;
        }
        report.push_back(lines);
    }
    EXPECT_EQ(run.out, Lines(Join(report)));
    EXPECT_EQ(run.err, reasons);
}

// The same at the system-call boundary, on any filesystem that the fault
// library says is FUSE: a driver that keeps only the bytes in front of byte
// B. Whatever it keeps, the read back after the sync compares all of the
// lead-in and the file keeps its name; so too where the file's filesystem
// cannot say what it is (its fstatfs fails), and where the read back past
// the cache is refused (F_SETFL with O_DIRECT refused, EINVAL), for which
// what was kept is not known.
struct DroppedCase {
    const char* name;
    int leadIn;
    std::size_t keptBytes;
    const char* fault = nullptr;  // FAULT_AT
    std::string reason = "the filesystem did not keep what was written";
};

class DroppedPast : public ::testing::TestWithParam<DroppedCase> {};

TEST_P(DroppedPast, IsNeverReportedConverted) {
    SKIP_UNLESS_FAULTS_REACH();
    const DroppedCase& c = GetParam();
    TempDir dir;
    const std::string bytes = Recording(c.leadIn, 5);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults["FAULT_FS_TYPE"] = FilesystemTypeFault(dir, FuseMagic);
    options.faults["FAULT_DROP_PAST"] = std::to_string(c.keptBytes);
    if (c.fault != nullptr) {
        options.faults["FAULT_AT"] = c.fault;
    }

    const RunResult run = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec",
                              "  first TS-Packet found at " +
                                  std::to_string(static_cast<std::size_t>(c.leadIn) * Chunk),
                              "  [ERR]: cant write file"}));
    EXPECT_EQ(run.err, ReasonLine("rec", c.reason));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec"});
}

// A read back that matched is no failure of the file, though the flag it
// set cannot be put back after it: reads and writes go on past the cache.
TEST(ReadBack, ThatMatchedConvertsThoughItsFlagStays) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string bytes = Recording(3, 5);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults["FAULT_FS_TYPE"] = FilesystemTypeFault(dir, FuseMagic);
    // The startup's four, the lease, the flags read and set: the eighth
    // puts them back.
    options.faults["FAULT_AT"] = "fcntl#8:" + std::to_string(EIO);

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 3 * Chunk)));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 3));
    EXPECT_EQ(LogLines(dir / "log", "failed").size(), 1U) << "the flag's call failed";
}

INSTANTIATE_TEST_SUITE_P(Fuse, DroppedPast,
                         ::testing::Values(DroppedCase{"ThreeChunksKeptFromTheFirst", 3, Chunk},
                                           DroppedCase{"ThreeChunksKeptHalf", 3, 3 * Chunk / 2},
                                           DroppedCase{"TwentyFiveChunksKeptFromTheFirst", 25, Chunk},
                                           DroppedCase{"TwentyFiveChunksKeptHalf", 25, 25 * Chunk / 2},
                                           // Only the last chunk's second half, and its sync byte.
                                           DroppedCase{"TwentyFiveChunksAllButTheLastHalfKept", 25,
                                                       24 * Chunk + Chunk / 2},
                                           // The file's own fstatfs, the last before the read back.
                                           DroppedCase{"FilesystemUnknown", 3, Chunk, "fstatfs#5:5"},
                                           DroppedCase{"ReadPastTheCacheRefused", 3, Chunk, "fcntl#7:22",
                                                       std::string("could not read back what was written: ") +
                                                           std::strerror(EINVAL)}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
