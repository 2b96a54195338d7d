// The rename, which never replaces anything.
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"
#include "write_hold.h"

namespace test {
namespace {

// The rename never replaces anything, whichever way the filesystem allows.

enum class Taken { Free, ByFile, ByDirectory, ByDanglingLink, ByLinkToTheFile };

// The file in the working folder, or in a subfolder with a file of the same
// name in the working folder as a decoy, which no step may reach.
enum class Where { WorkingFolder, Subfolder };

class Rename : public ::testing::TestWithParam<std::tuple<Taken, Route, Where>> {};

// The kinds of the calls of the rename that the fault log shows, in order.
std::vector<std::string> RenameCalls(const std::string& log) {
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string kind = line.substr(0, line.find(' '));
        // Each call is logged before it is made, made or failed.
        const std::string call = line.substr(line.rfind(' ') + 1);
        if (kind == "call" &&
            (call == "renameat2" || call == "linkat" || call == "unlinkat" || call == "renameat")) {
            calls.push_back(call);
        }
    }
    return calls;
}

void PrintTo(Taken taken, std::ostream* out) { *out << "taken " << static_cast<int>(taken); }

void PrintTo(Where where, std::ostream* out) {
    *out << (where == Where::Subfolder ? "in a subfolder" : "here");
}

std::string RenameCaseName(const ::testing::TestParamInfo<std::tuple<Taken, Route, Where>>& info) {
    static const std::array<const char*, 5> taken = {"Free", "TakenByFile", "TakenByDirectory",
                                                     "TakenByDanglingLink", "TakenByLinkToTheFile"};
    static const std::array<const char*, 3> route = {"OneStep", "LinkThenUnlink", "LookThenRename"};
    return std::string(taken.at(static_cast<std::size_t>(std::get<0>(info.param)))) + "_" +
           route.at(static_cast<std::size_t>(std::get<1>(info.param))) +
           (std::get<2>(info.param) == Where::Subfolder ? "_InASubfolder" : "");
}

// The scene of one row: the file, the decoy, what takes the new name; and
// the run over it, with the calls of its rename.
struct RenameScene {
    std::string path;    // as the tool is given it
    std::string folder;  // the file's own folder, where every check looks
    std::string bytes;
    RunResult run;
    std::vector<std::string> calls;
};

void SkipUnlessTheRowCanRun(Taken taken, Route route) {
    if (route != Route::OneStep) {
        SKIP_UNLESS_FAULTS_REACH();
    }
    if (taken == Taken::ByDanglingLink || taken == Taken::ByLinkToTheFile) {
        SKIP_FOR_WINDOWS(
            "wine looks through a POSIX symbolic link for the new name; Windows has no "
            "such links");
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    }
    if (route == Route::LinkThenUnlink) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
}

RenameScene RunRenameScene(const TempDir& top, Taken taken, Route route, Where where) {
    RenameScene scene;
    const bool inSubfolder = where == Where::Subfolder;
    scene.path = inSubfolder ? "sub/rec" : "rec";
    if (inSubfolder) {
        fs::create_directory(top / "sub");
        WriteFile(top / "rec", "another file of the same name");
    }
    scene.folder = inSubfolder ? top / "sub" : top.Path();
    const auto in = [&](const std::string& name) { return scene.folder + "/" + name; };
    scene.bytes = Recording(2, 5);
    WriteFile(in("rec"), scene.bytes);
    switch (taken) {
        case Taken::Free:
            break;
        case Taken::ByFile:
            WriteFile(in("rec.ts"), "an older conversion");
            break;
        case Taken::ByDirectory:
            fs::create_directory(in("rec.ts"));
            WriteFile(in("rec.ts/inside"), "kept");
            break;
        case Taken::ByDanglingLink:
            fs::create_symlink("nowhere", in("rec.ts"));
            break;
        // Not the file itself under a second name, though it leads there:
        // taking it for one would remove the file's only name.
        case Taken::ByLinkToTheFile:
            fs::create_symlink("rec", in("rec.ts"));
            break;
    }
    RunOptions options;
    options.faults = RouteFaults(route);
    scene.run = RunLogged(top, {scene.path}, top / "log", options);
    scene.calls = RenameCalls(top / "log");
    fs::remove(top / "log");
    return scene;
}

// The route this filesystem takes of itself, or the one the faults force,
// step by step. A taken name stops it at the step that finds the name
// taken: renameat2 itself, where the kernel finds it so before any
// filesystem is asked, or the link.
TEST_P(Rename, TakesItsRouteStepByStep) {
    const auto [taken, route, where] = GetParam();
    SKIP_UNLESS_FAULTS_REACH();
    SkipUnlessTheRowCanRun(taken, route);
    if (::testing::Test::IsSkipped()) {
        return;
    }
    TempDir top;

    const RenameScene scene = RunRenameScene(top, taken, route, where);

    std::vector<std::string> expected = ExpectedRenameCalls();
    if (route == Route::LinkThenUnlink) {
        expected = {"renameat2", "linkat", "unlinkat"};
    } else if (route == Route::LookThenRename) {
        expected = {"renameat2", "linkat", "renameat"};
    }
    if (taken != Taken::Free) {
        expected.resize(route == Route::OneStep ? 1 : 2);
    }
    EXPECT_EQ(scene.calls, expected);
}

TEST_P(Rename, NeverReplacesAnExistingEntry) {
    const auto [taken, route, where] = GetParam();
    SkipUnlessTheRowCanRun(taken, route);
    if (::testing::Test::IsSkipped()) {
        return;
    }
    TempDir top;

    const RenameScene scene = RunRenameScene(top, taken, route, where);

    const RunResult& run = scene.run;
    const std::string& path = scene.path;
    const std::string& folder = scene.folder;
    const std::string& bytes = scene.bytes;
    const auto in = [&](const std::string& name) { return folder + "/" + name; };
    EXPECT_EQ(run.exitStatus, 0);
    if (where == Where::Subfolder) {
        EXPECT_EQ(Entries(top.Path()), (std::vector<std::string>{"rec", "sub"}));
        EXPECT_EQ(ReadFile(top / "rec"), "another file of the same name");
    }
    if (taken == Taken::Free) {
        EXPECT_EQ(run.out, Lines(ConvertedLines(path, 376)));
        EXPECT_EQ(Entries(folder), std::vector<std::string>{"rec.ts"});
        EXPECT_EQ(ReadFile(in("rec.ts")), Masked(bytes, 2));
        return;
    }
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  " + path, "  first TS-Packet found at 376",
                              "  [ERR]: cant rename file to \"" + path + ".ts\""}));
    EXPECT_EQ(Entries(folder), (std::vector<std::string>{"rec", "rec.ts"}));
    EXPECT_EQ(ReadFile(in("rec")), Masked(bytes, 2));
    switch (taken) {
        case Taken::ByFile:
            EXPECT_EQ(ReadFile(in("rec.ts")), "an older conversion");
            break;
        case Taken::ByDirectory:
            EXPECT_EQ(Entries(in("rec.ts")), std::vector<std::string>{"inside"});
            break;
        case Taken::ByDanglingLink:
            EXPECT_EQ(fs::read_symlink(in("rec.ts")), "nowhere");
            break;
        case Taken::ByLinkToTheFile:
            EXPECT_EQ(fs::read_symlink(in("rec.ts")), "rec");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in("rec"))));
            break;
        case Taken::Free:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(NewName, Rename,
                         ::testing::Combine(::testing::Values(Taken::Free, Taken::ByFile, Taken::ByDirectory,
                                                              Taken::ByDanglingLink, Taken::ByLinkToTheFile),
                                            ::testing::Values(Route::OneStep, Route::LinkThenUnlink,
                                                              Route::LookThenRename),
                                            ::testing::Values(Where::WorkingFolder, Where::Subfolder)),
                         RenameCaseName);

struct RenameFault {
    const char* name;
    std::string faults;   // as FAULT_AT takes them
    bool linked = false;  // the file is linked to its new name first
};

class RenameFails : public ::testing::TestWithParam<RenameFault> {};

TEST_P(RenameFails, FileKeepsItsNameWithLeadInMasked) {
    SKIP_UNLESS_FAULTS_REACH();
    if (GetParam().linked) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults["FAULT_AT"] = GetParam().faults;

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);
    fs::remove(dir / "log");

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 188",
                              "  [ERR]: cant rename file to \"rec.ts\""}));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec"});
    EXPECT_EQ(ReadFile(dir / "rec"), Masked(bytes, 1));
}

INSTANTIATE_TEST_SUITE_P(Faults, RenameFails,
                         ::testing::Values(RenameFault{.name = "Refused",
                                                       .faults = "renameat2:" + std::to_string(EACCES)},
                                           RenameFault{.name = "LinkRefused",
                                                       .faults = "renameat2:" + std::to_string(EINVAL) +
                                                                 ";linkat:" + std::to_string(EACCES)},
                                           // The link is made, the old name cannot go: the new one
                                           // is taken back rather than leave the file under two names.
                                           RenameFault{.name = "OldNameCannotGo",
                                                       .faults = "renameat2:" + std::to_string(EINVAL) +
                                                                 ";unlinkat#1:" + std::to_string(EACCES),
                                                       .linked = true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where names that differ only in case are one name (exFAT, FAT), a new
// name taken in another case is taken all the same.
TEST(Rename, NewNameTakenInAnotherCase) {
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::CaseFolding);
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "rec", bytes);
    WriteFile(dir / "REC.TS", "an older conversion");

    const RunResult run = RunIn(dir, {"rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 188",
                              "  [ERR]: cant rename file to \"rec.ts\""}));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"REC.TS", "rec"}));
    EXPECT_EQ(ReadFile(dir / "rec"), Masked(bytes, 1));
    EXPECT_EQ(ReadFile(dir / "REC.TS"), "an older conversion");
}

// Between this run's link and its unlink, the old name goes: another run
// finished the same rename, and the file must stay under the new name; or
// another process also made the new name a file of its own, and the file
// is not under the new name, so it must not be reported converted.
struct BetweenLinkAndUnlink {
    const char* name;
    bool newNameReplaced;  // the other process puts "another file" there
};

class OldNameRemoved : public ::testing::TestWithParam<BetweenLinkAndUnlink> {};

TEST_P(OldNameRemoved, BetweenLinkAndUnlinkLeavesTheNewNameTrue) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    const bool replaced = GetParam().newNameReplaced;
    TempDir dir;
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults = RouteFaults(Route::LinkThenUnlink);
    options.faults["FAULT_UNLINK_RACE"] = "rec";
    if (replaced) {
        options.faults["FAULT_UNLINK_RACE_NEW"] = "rec.ts";
    }

    const RunResult run = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, replaced ? Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 376",
                                         "  [ERR]: cant rename file to \"rec.ts\""})
                                : Lines(ConvertedLines("rec", 376)));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), replaced ? "another file" : Masked(bytes, 2));
}

INSTANTIATE_TEST_SUITE_P(
    ByAnotherProcess, OldNameRemoved,
    ::testing::Values(BetweenLinkAndUnlink{.name = "ByAnotherRun", .newNameReplaced = false},
                      BetweenLinkAndUnlink{.name = "AndTheNewNameReplaced", .newNameReplaced = true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two runs over the same file meet: one is held just before its rename,
// the file still open, while the other tries the same file. The file is
// the first run's until it has its new name: the second is refused it, and
// the first converts it, as it says.
TEST(Rename, AnotherRunIsRefusedTheFileUntilItHasItsNewName) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults = {{"FAULT_HOLD_RENAME", dir / "go"}, {"FAULT_LOG", dir / "log"}};

    RunResult held;
    std::thread first([&] { held = RunIn(dir, {"rec"}, options); });
    for (int i = 0; i < 6000 && LogLines(dir / "log", "held").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const RunResult second = RunIn(dir, {"rec"});
    WriteFile(dir / "go", "");
    first.join();

    EXPECT_EQ(second.out, Lines(CantOpenLines));
    EXPECT_EQ(held.exitStatus, 0);
    EXPECT_EQ(held.out, Lines(ConvertedLines("rec", 376)));
    fs::remove(dir / "log");
    fs::remove(dir / "go");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
}

// The calls after the rename's last step, but for the report's writes.
std::vector<std::string> CallsAfterTheRename(const std::string& log) {
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string kind = line.substr(0, line.find(' '));
        if (kind == "renameat2" || kind == "linkat" || kind == "unlinkat" || kind == "renameat") {
            calls.clear();
        } else if (kind == "call") {
            const std::string call = line.substr(line.rfind(' ') + 1);
            if (call != "write" && call != "writev") {
                calls.push_back(call);
            }
        }
    }
    return calls;
}

// After the rename, the new name looked at, to hold the file renamed. Then
// on FAT, whose renamed entry holds neither the file's place nor its length
// until the file's own metadata is written, and on the kernel's NTFS
// drivers, whose file record holds its name: the file synced with its
// metadata, then its folder, reopened to be synced, before the close and
// the confirmation. Elsewhere nothing more between the rename and the
// close, which keeps a batch's cost.
TEST(Rename, NewNameIsSyncedBeforeTheCloseOnFatAndNtfsAndNowhereElse) {
    SKIP_UNLESS_FAULTS_REACH();
    // From the working folder, and from a subfolder's held descriptor,
    // which is let go of last.
    for (const std::string path : {"rec", "sub/rec"}) {
        std::vector<std::string> expected =
            WorkFolderNeedsNewNameSync()
                ? std::vector<std::string>{"fstatat64", "fsync", "openat64", "fsync", "close", "close"}
                : std::vector<std::string>{"fstatat64", "close"};
        if (path == "sub/rec") {
            expected.emplace_back("close");
        }
        TempDir dir;
        fs::create_directory(dir / "sub");
        WriteFile(dir / path, Recording(2, 5));

        const RunResult run = RunLogged(dir, {path}, dir / "log");

        EXPECT_EQ(run.out, Lines(ConvertedLines(path, 376)));
        EXPECT_EQ(CallsAfterTheRename(dir / "log"), expected) << path;
    }
}

// Each filesystem that fstatfs names, by the magic number it gives, the
// fault library saying it of the work folder's device: FAT (vfat, msdos),
// ntfs3 and the newest kernels' ntfs get the file's and the folder's sync
// after the rename; ext4 and FUSE nothing more.
struct FilesystemSaid {
    const char* name;
    const char* magic;
    bool synced;
};

class NewNameSyncOn : public ::testing::TestWithParam<FilesystemSaid> {};

TEST_P(NewNameSyncOn, TheFilesystemsThatNeedIt) {
    SKIP_UNLESS_FAULTS_REACH();
    const FilesystemSaid& c = GetParam();
    TempDir dir;
    WriteFile(dir / "rec", Recording(2, 5));
    RunOptions options;
    options.faults["FAULT_FS_TYPE"] = FilesystemTypeFault(dir, c.magic);

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
    const std::vector<std::string> synced = {"fstatat64", "fsync", "openat64", "fsync", "close", "close"};
    const std::vector<std::string> looked = {"fstatat64", "close"};
    EXPECT_EQ(CallsAfterTheRename(dir / "log"), c.synced ? synced : looked);
}

INSTANTIATE_TEST_SUITE_P(Magic, NewNameSyncOn,
                         ::testing::Values(FilesystemSaid{"Fat", "4d44", true},
                                           FilesystemSaid{"Ntfs3", "7366746e", true},
                                           FilesystemSaid{"Ntfs", "5346544e", true},
                                           FilesystemSaid{"Ext4", "ef53", false},
                                           FilesystemSaid{"Fuse", "65735546", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A filesystem that cannot say what it is (its fstatfs fails) may be one
// whose new name needs the sync: it is made.
TEST(Rename, NewNameIsSyncedWhereTheFilesystemCannotSayWhatItIs) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    WriteFile(dir / "rec", Recording(2, 5));
    RunOptions options;
    // The first four ask /proc and the hard-link setting in it, then /proc
    // and the folder of descriptors in it; each later one, the file's
    // filesystem.
    options.faults["FAULT_AT"] = "fstatfs#5:" + std::to_string(EIO) + ";fstatfs#6:" + std::to_string(EIO);

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
    std::vector<std::string> syncs;
    for (const std::string& line : LogLines(dir / "log", "fsync")) {
        syncs.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(syncs, (std::vector<std::string>{"0", "0"})) << "the file and its folder, each synced";
}

// A folder on a device other than that of the folder here, or none.
std::optional<std::string> FolderOnAnotherDevice(const std::string& here) {
    struct stat work {};
    if (stat(here.c_str(), &work) != 0) {
        return std::nullopt;
    }
    for (const char* candidate : {"/dev/shm", "/run", "/tmp"}) {
        struct stat other {};
        if (stat(candidate, &other) == 0 && S_ISDIR(other.st_mode) && other.st_dev != work.st_dev &&
            access(candidate, W_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A batch of a file here, then one on another device, one of them said to
// be on FAT: each device is asked, so the new name is synced after that
// file's rename, and only there (or wherever this filesystem itself needs
// it), whichever file comes first.
class NewNameSyncAcrossDevices : public ::testing::TestWithParam<bool> {};

TEST_P(NewNameSyncAcrossDevices, IsAskedOfEachFilesOwnDevice) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir here;
    const std::optional<std::string> elsewhere = FolderOnAnotherDevice(here.Path());
    if (!elsewhere) {
        GTEST_SKIP() << "no writable folder on a device other than the work folder's";
    }
    const bool firstOnFat = GetParam();
    TempDir there(*elsewhere);
    WriteFile(here / "a.rec", Recording(2, 5));
    WriteFile(there / "b.rec", Recording(2, 5));
    struct stat fat {};
    ASSERT_EQ(stat((firstOnFat ? here.Path() : there.Path()).c_str(), &fat), 0);
    RunOptions options;
    options.faults["FAULT_FAT_DEVICE"] = std::to_string(static_cast<unsigned long long>(fat.st_dev));

    const RunResult run = RunLogged(here, {"a.rec", there / "b.rec"}, here / "log", options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(Entries(here.Path()), (std::vector<std::string>{"a.rec.ts", "log"}));
    EXPECT_EQ(Entries(there.Path()), std::vector<std::string>{"b.rec.ts"});
    // The fsyncs (only a new name's) after each file's rename, up to the
    // next file's.
    std::vector<int> syncsAfterRename;
    std::ifstream in(here / "log");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("call ") && line.ends_with(" renameat2")) {
            syncsAfterRename.push_back(0);
        } else if (line.starts_with("call ") && line.ends_with(" fsync") && !syncsAfterRename.empty()) {
            ++syncsAfterRename.back();
        }
    }
    const int onTheWorkFolder = firstOnFat || WorkFolderNeedsNewNameSync() ? 2 : 0;
    EXPECT_EQ(syncsAfterRename, (std::vector<int>{onTheWorkFolder, firstOnFat ? 0 : 2}))
        << "the file's fsync, then its folder's, on the FAT device alone";
}

INSTANTIATE_TEST_SUITE_P(FatDevice, NewNameSyncAcrossDevices, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "First" : "Second"; });

// The file masked and renamed, but its new name not known to be on the
// disk: never confirmed, a line of its own that names the new name.
struct AfterTheRename {
    const char* name;
    const char* call;  // the call failed: which one of that name after the rename,
    int elsewhere;     // 0 where it is not made (nothing is synced after
    int onFat;         // the rename but on FAT and NTFS)
};

class NewNameNotSynced : public ::testing::TestWithParam<AfterTheRename> {};

TEST_P(NewNameNotSynced, IsReportedAndNeverConfirmed) {
    SKIP_UNLESS_FAULTS_REACH();
    const AfterTheRename& c = GetParam();
    const int occurrence = WorkFolderNeedsNewNameSync() ? c.onFat : c.elsewhere;
    if (occurrence == 0) {
        GTEST_SKIP() << "this filesystem needs no sync of a new name: nothing is synced after the rename";
    }
    const std::string bytes = Recording(2, 5);
    // The call's number in a clean run.
    long number = 0;
    {
        TempDir clean;
        WriteFile(clean / "rec", bytes);
        RunLogged(clean, {"rec"}, clean / "log");
        bool renamed = false;
        int seen = 0;
        std::ifstream in(clean / "log");
        for (std::string line; number == 0 && std::getline(in, line);) {
            renamed = renamed || line.starts_with("renameat2 ") || line.starts_with("unlinkat ") ||
                      line.starts_with("renameat ");
            if (renamed && line.starts_with("call ") && line.ends_with(std::string(" ") + c.call) &&
                ++seen == occurrence) {
                number = std::stol(line.substr(5));
            }
        }
        ASSERT_NE(number, 0) << c.call << " is not made after the rename";
    }
    TempDir dir;
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults["FAULT_AT"] = std::to_string(number) + ":" + std::to_string(EIO);

    const RunResult run = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 376",
                              "  [ERR]: cant sync new name \"rec.ts\""}));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NewNameNotSynced,
    ::testing::Values(AfterTheRename{.name = "FileCloseFails", .call = "close", .elsewhere = 1, .onFat = 2},
                      AfterTheRename{.name = "FileSyncFails", .call = "fsync", .elsewhere = 0, .onFat = 1},
                      AfterTheRename{
                          .name = "FolderCannotBeOpened", .call = "openat64", .elsewhere = 0, .onFat = 1},
                      AfterTheRename{.name = "FolderSyncFails", .call = "fsync", .elsewhere = 0, .onFat = 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program acts on the file while the tool converts it, at the
// tool's first write to it: the rename then finds the old name gone.
// Converted only where the new name holds this very file, whichever
// program the suite runs.
enum class Outside { RenamedToTheNewName, Removed, RemovedWithAnotherFileAtTheNewName };

enum class NewNameHolds { TheFileMasked, AnotherProgramsFile, Nothing };

struct OtherProgramsAct {
    const char* name;
    Outside act;
    bool converted;
    NewNameHolds newName;
};

class OldNameGone : public ::testing::TestWithParam<OtherProgramsAct> {};

TEST_P(OldNameGone, IsConvertedOnlyWhereTheNewNameHoldsTheFile) {
    if (const auto why = WritesCannotBeHeld()) {
        GTEST_SKIP() << *why;
    }
    const OtherProgramsAct& c = GetParam();
    TempDir dir;
    const std::string bytes = Recording(2, 5);
    const std::string other = "another program's file";
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.atFirstWrite = RunOptions::Act{dir / "rec", [&] {
                                               std::error_code failed;
                                               if (c.act == Outside::RenamedToTheNewName) {
                                                   fs::rename(dir / "rec", dir / "rec.ts", failed);
                                               } else {
                                                   fs::remove(dir / "rec", failed);
                                               }
                                               EXPECT_FALSE(failed) << failed.message();
                                               if (c.act == Outside::RemovedWithAnotherFileAtTheNewName) {
                                                   WriteFile(dir / "rec.ts", other);
                                               }
                                           }};
    const RunResult run = RunIn(dir, {"rec"}, options);

    ASSERT_TRUE(run.actedAtFirstWrite) << "the tool never wrote to the file";
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, c.converted
                           ? Lines(ConvertedLines("rec", 376))
                           : Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 376",
                                    "  [ERR]: cant rename file to \"rec.ts\""}));
    EXPECT_EQ(Entries(dir.Path()), c.newName == NewNameHolds::Nothing ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{"rec.ts"});
    if (c.newName != NewNameHolds::Nothing) {
        EXPECT_EQ(ReadFile(dir / "rec.ts"),
                  c.newName == NewNameHolds::TheFileMasked ? Masked(bytes, 2) : other);
    }
}

INSTANTIATE_TEST_SUITE_P(ByAnotherProgram, OldNameGone,
                         ::testing::Values(OtherProgramsAct{.name = "RenamedToTheNewName",
                                                            .act = Outside::RenamedToTheNewName,
                                                            .converted = true,
                                                            .newName = NewNameHolds::TheFileMasked},
                                           OtherProgramsAct{.name = "Removed",
                                                            .act = Outside::Removed,
                                                            .converted = false,
                                                            .newName = NewNameHolds::Nothing},
                                           OtherProgramsAct{
                                               .name = "RemovedWithAnotherFileAtTheNewName",
                                               .act = Outside::RemovedWithAnotherFileAtTheNewName,
                                               .converted = false,
                                               .newName = NewNameHolds::AnotherProgramsFile}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
