// What the tool refuses to touch, and why.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

// What is refused: only a regular file that nobody else has open is touched.

struct Refusal {
    const char* name;
    // Makes "obj" in dir; may set options and return what the test holds
    // while the tool runs.
    std::function<std::vector<Hold>(const TempDir&, RunOptions&)> make;
    // What standard error says of it: "tsleadin: obj: " and this, and where
    // the Windows program says otherwise, that.
    const char* reason;
    std::optional<Feature> needs = std::nullopt;  // of the filesystem
    const char* notOnWindows = nullptr;           // why the case cannot be shown there
    // The kernel refuses the tool's open itself, at once: a blocking open
    // would wait out the holder's break time (45 s), then be refused all
    // the same.
    bool openFails = false;
    const char* windowsReason = nullptr;
};

std::vector<Hold> MakeRecording(const TempDir& dir, mode_t mode) {
    WriteFile(dir / "obj", Recording(1, 5));
    EXPECT_EQ(chmod((dir / "obj").c_str(), mode), 0);
    return {};
}

Hold HoldDescriptor(int fd) {
    return {nullptr, [fd](void*) { close(fd); }};
}

std::vector<Refusal> Refusals() {
    return {
        {"Missing", [](const TempDir&, RunOptions&) { return std::vector<Hold>{}; }, "no such file"},
        {"Directory",
         [](const TempDir& dir, RunOptions&) {
             fs::create_directory(dir / "obj");
             return std::vector<Hold>{};
         },
         "is a folder"},
        {"Fifo",
         [](const TempDir& dir, RunOptions&) {
             EXPECT_EQ(mkfifo((dir / "obj").c_str(), 0644), 0);
             return std::vector<Hold>{};
         },
         "not a regular file", Feature::Fifo},
        {"Socket",
         [](const TempDir& dir, RunOptions&) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = dir / "obj";
             path.copy(address.sun_path, sizeof address.sun_path - 1);
             EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             return std::vector<Hold>{HoldDescriptor(fd)};
         },
         "not a regular file", Feature::Socket, "wine shows no sockets as files"},
        {"CharacterDevice",
         [](const TempDir& dir, RunOptions&) {
             fs::create_symlink("/dev/zero", dir / "obj");
             return std::vector<Hold>{};
         },
         "not a regular file", Feature::SymbolicLink},
        {.name = "DanglingSymbolicLink",
         .make =
             [](const TempDir& dir, RunOptions&) {
                 fs::create_symlink("gone", dir / "obj");
                 return std::vector<Hold>{};
             },
         .reason = "a link to something missing: gone",
         .needs = Feature::SymbolicLink,
         .windowsReason = "no such file"},
        {"NotWritable",
         [](const TempDir& dir, RunOptions& options) {
             options.asNobody = true;
             return MakeRecording(dir, 0444);
         },
         "permission denied", Feature::PermissionBits, "wine runs only as the owner of its prefix"},
        {"NotReadable",
         [](const TempDir& dir, RunOptions& options) {
             options.asNobody = true;
             return MakeRecording(dir, 0222);
         },
         "permission denied", Feature::PermissionBits, "wine runs only as the owner of its prefix"},
        {"HeldOpenByAnotherProcess",
         [](const TempDir& dir, RunOptions&) {
             MakeRecording(dir, 0644);
             return std::vector<Hold>{HoldOpenElsewhere(dir.Path(), "obj")};
         },
         "open in another program"},
        // A program holding a lease of its own (a file server, a player)
        // must not keep the tool waiting for it to let go.
        {.name = "LeasedByAnotherProcess",
         .make =
             [](const TempDir& dir, RunOptions&) {
                 MakeRecording(dir, 0644);
                 std::signal(SIGIO, SIG_IGN);  // the tool's open breaks the lease
                 const int fd = open((dir / "obj").c_str(), O_RDONLY);
                 EXPECT_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0);
                 return std::vector<Hold>{HoldDescriptor(fd)};
             },
         .reason = "open in another program",
         .notOnWindows = "leases are Linux's; Windows refuses by its sharing modes",
         .openFails = true},
        // As nobody the tool cannot take a lease on root's file; the lock
        // stands in for it.
        {"LockedByAnotherProcessWhereNoLeaseIsHad",
         [](const TempDir& dir, RunOptions& options) {
             options.asNobody = true;
             MakeRecording(dir, 0666);
             const int fd = open((dir / "obj").c_str(), O_RDONLY);
             EXPECT_EQ(flock(fd, LOCK_EX), 0);
             return std::vector<Hold>{HoldDescriptor(fd)};
         },
         "open in another program", Feature::PermissionBits,
         "locks are Linux's; Windows refuses by its sharing modes"},
        // A reader's shared lock keeps the tool out too: its own lock is
        // exclusive.
        {"SharedLockByAnotherProcessWhereNoLeaseIsHad",
         [](const TempDir& dir, RunOptions& options) {
             options.asNobody = true;
             MakeRecording(dir, 0666);
             const int fd = open((dir / "obj").c_str(), O_RDONLY);
             EXPECT_EQ(flock(fd, LOCK_SH), 0);
             return std::vector<Hold>{HoldDescriptor(fd)};
         },
         "open in another program", Feature::PermissionBits,
         "locks are Linux's; Windows refuses by its sharing modes"},
    };
}

// Whether the fault log is there to show each open of name failing, as it
// checks; there must be one.
bool CheckOpensFailed(const std::string& log, const std::string& name) {
    if (!FaultsReach()) {
        return false;
    }
    std::vector<std::string> opens;
    for (const std::string& opened : LogLines(log, "open")) {
        if (opened.ends_with(" " + name)) {
            opens.push_back(opened);
        }
    }
    EXPECT_FALSE(opens.empty()) << "no open of " << name << " in " << log;
    for (const std::string& opened : opens) {
        EXPECT_TRUE(opened.starts_with("-1 ")) << opened;
    }
    return true;
}

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, ReportsCantOpenAndTouchesNothing) {
    SKIP_FOR_WINDOWS_IF(GetParam().notOnWindows);
    if (GetParam().needs) {
        SKIP_UNLESS_FILESYSTEM_HAS(*GetParam().needs);
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    RunOptions options;
    std::vector<Hold> held = GetParam().make(dir, options);
    const bool exists = fs::exists(fs::symlink_status(dir / "obj"));
    const auto type = fs::symlink_status(dir / "obj").type();
    const std::string before = fs::is_regular_file(dir / "obj") ? ReadFile(dir / "obj") : "";
    const std::vector<std::string> entries = Entries(dir.Path());

    // The fault log shows the opens: what is not a regular file is never
    // even opened, as opening a device can do things of its own.
    const RunResult run = RunLogged(dir, {"obj"}, dir / "log", options);
    held.clear();

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    const char* reason =
        ToolIsWindows() && GetParam().windowsReason != nullptr ? GetParam().windowsReason : GetParam().reason;
    EXPECT_EQ(run.err, ReasonLine("obj", reason));
    const bool regular = fs::is_regular_file(dir / "obj");
    const bool neverOpenedSeen = regular || CheckNeverOpened(dir / "log", {"obj"});
    const bool openFailedSeen = !GetParam().openFails || CheckOpensFailed(dir / "log", "obj");
    fs::remove(dir / "log");
    EXPECT_EQ(Entries(dir.Path()), entries);
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / "obj")), exists);
    EXPECT_EQ(fs::symlink_status(dir / "obj").type(), type);
    if (regular) {
        EXPECT_EQ(ReadFile(dir / "obj"), before);
    }
    NOT_SEEN_UNLESS_FAULTS_REACH(neverOpenedSeen && openFailedSeen, "obj");
}

INSTANTIATE_TEST_SUITE_P(Objects, Refused, ::testing::ValuesIn(Refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// The name is swapped, after the tool looked at it and before it opens it
// for reading and writing, for something else, as another user might in a
// folder that anyone may write: the fault library renames dir/"other" over
// dir/"obj" at that open, or with swap "fifo" makes a FIFO in its place.
// What is opened is the file that was looked at, through the descriptor of
// the look, never what the name holds by then: that is neither opened, read
// nor written. The rename then moves whatever the name holds, as anyone who
// may rename it could, and the new name, which does not hold the file
// masked, is not confirmed. Through FUSE (ntfs-3g) a file that has lost its
// last name cannot be opened again, and is refused. Returns what the fault
// library logged of the swap.
std::string ExpectOnlyTheFileLookedAtOpened(const TempDir& dir, const std::string& swap = "other") {
    RunOptions options;
    options.faults["FAULT_SWAP_AT_OPEN"] = "obj:" + swap;

    const RunResult run = RunLogged(dir, {"obj"}, dir / "log", options);

    const std::vector<std::string> swapped = LogLines(dir / "log", "swapped");
    EXPECT_EQ(swapped.size(), 1u);
    EXPECT_EQ(run.exitStatus, 0);
    // Every open that succeeded opened a regular file, but for the folder
    // that holds the entry, reopened to sync the new name where that
    // needs it (FAT, NTFS).
    for (const std::string& open : LogLines(dir / "log", "open")) {
        EXPECT_TRUE(open.starts_with("-1 ") || open.find(" reg ") == open.find(' ') ||
                    open.substr(open.find(' ')) == " dir .")
            << open;
    }
    const bool refused = run.out == Lines(CantOpenLines);
    if (!refused) {
        EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  obj", "  first TS-Packet found at 188",
                                  "  [ERR]: cant rename file to \"obj.ts\""}));
        EXPECT_EQ(run.err, ReasonLine("obj",
                                      "another program exchanged the name during the run: the new name "
                                      "does not hold the file converted"));
    }
    EXPECT_EQ(LogLines(dir / "log", "pwrite").size(), refused ? 0u : 2u);
    fs::remove(dir / "log");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{refused ? "obj" : "obj.ts"});
    return swapped.empty() ? std::string() : swapped.front();
}

TEST(SwappedAtTheOpen, ForAFifo) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Fifo);
    for (const std::string swap : {"other", "fifo"}) {
        TempDir dir;
        WriteFile(dir / "obj", Recording(1, 5));
        if (swap == "other") {
            ASSERT_EQ(mkfifo((dir / "other").c_str(), 0644), 0);
        }

        EXPECT_EQ(ExpectOnlyTheFileLookedAtOpened(dir, swap), "obj 0");
        const std::vector<std::string> names = Entries(dir.Path());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(fs::symlink_status(dir / names.front()).type(), fs::file_type::fifo);
    }
}

// A disk whose first chunk is a lead-in and whose second opens with the sync
// byte: were it taken for a file, its first bytes would be overwritten.
TEST(SwappedAtTheOpen, ForALinkToABlockDevice) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    const TempDir images(fs::temp_directory_path().string());
    std::string disk = Recording(1, 5);
    disk.resize(std::size_t{1} << 20, '\x10');
    WriteFile(images / "disk", disk);
    const RunResult attached = RunCommand({"losetup", "--find", "--show", images / "disk"}, "/");
    if (attached.exitStatus != 0) {
        GTEST_SKIP() << "no loop device to be had: " << attached.err;
    }
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    const Hold detach(nullptr, [device](void*) { RunCommand({"losetup", "--detach", device}, "/"); });
    TempDir dir;
    WriteFile(dir / "obj", Recording(1, 5));
    fs::create_symlink(device, dir / "other");

    EXPECT_EQ(ExpectOnlyTheFileLookedAtOpened(dir), "obj 0");
    std::ifstream in(device, std::ios::binary);
    std::string head(2 * Chunk, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, disk.substr(0, 2 * Chunk));
}

// A symbolic link met on the way, as on a share where recordings land and
// root converts them: followed only when it belongs to the one who runs the
// tool or to root, or when its owner owns both the folder that holds it and
// what it leads to. So a link planted in a folder that others may write
// leads nowhere, and another user's link in their own folder leads only to
// their own files.
struct LinkOwners {
    const char* name;
    bool linkIsNobodys;
    bool fileIsNobodys;  // else root's, and only root may read or write it
    bool asNobody;       // who runs the tool; else root
    bool converted;
    // The named link leads to a second link, "hop", of nobody's or root's,
    // and that one to the file.
    std::optional<bool> hopIsNobodys = std::nullopt;
    // The named link lies in nobody's own folder "home", not in the shared
    // folder that holds the file.
    bool inUsersFolder = false;
};

class LinkOwner : public ::testing::TestWithParam<LinkOwners> {};

TEST_P(LinkOwner, IsFollowedOnlyWhenTheCallersRootsOrItsOwnersWithTheFolderAndTheFile) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links nor owners");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    const LinkOwners& c = GetParam();
    constexpr uid_t Nobody = 65534;
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    // Byte 188 is the sync byte, as in about one binary file in ten.
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "target", bytes);
    ASSERT_EQ(chmod((dir / "target").c_str(), c.fileIsNobodys ? 0644 : 0600), 0);
    if (c.fileIsNobodys) {
        ASSERT_EQ(chown((dir / "target").c_str(), Nobody, Nobody), 0);
    }
    const std::string folder = c.inUsersFolder ? dir / "home" : dir.Path();
    if (c.inUsersFolder) {
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), Nobody, Nobody), 0);
    }
    const std::string up = c.inUsersFolder ? "../" : "";
    const std::string leadsTo = c.hopIsNobodys ? "hop" : up + "target";
    fs::create_symlink(leadsTo, fs::path(folder) / "evil.rec");
    if (c.linkIsNobodys) {
        ASSERT_EQ(lchown((fs::path(folder) / "evil.rec").c_str(), Nobody, Nobody), 0);
    }
    if (c.hopIsNobodys) {
        fs::create_symlink(up + "target", fs::path(folder) / "hop");
        if (*c.hopIsNobodys) {
            ASSERT_EQ(lchown((fs::path(folder) / "hop").c_str(), Nobody, Nobody), 0);
        }
    }
    const std::vector<std::string> others = Entries(folder);
    RunOptions options;
    options.asNobody = c.asNobody;
    const std::string named = c.inUsersFolder ? "home/evil.rec" : "evil.rec";

    const RunResult run = RunLogged(dir, {named}, dir / "log", options);
    const std::vector<std::string> reads = LogLines(dir / "log", "pread");
    fs::remove(dir / "log");

    EXPECT_EQ(run.exitStatus, 0);
    if (c.converted) {
        EXPECT_EQ(run.out, Lines(ConvertedLines(named, 188)));
        EXPECT_EQ(fs::read_symlink(fs::path(folder) / "evil.rec.ts"), leadsTo);
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(folder) / "evil.rec")));
        EXPECT_EQ(ReadFile(dir / "target"), Masked(bytes, 1));
        return;
    }
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(run.err, ReasonLine(named, "a link of another user, not followed"));
    EXPECT_EQ(reads, std::vector<std::string>{});
    EXPECT_EQ(Entries(folder), others);
    EXPECT_EQ(fs::read_symlink(fs::path(folder) / "evil.rec"), leadsTo);
    EXPECT_EQ(ReadFile(dir / "target"), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LinkOwner,
    ::testing::Values(LinkOwners{"AnotherUsersLinkToRootsFile", true, false, false, false},
                      // Planted in a folder that others may write: the
                      // kernel's rule for sticky shared folders, everywhere.
                      LinkOwners{"AnotherUsersLinkToTheirOwnFile", true, true, false, false},
                      LinkOwners{"AnotherUsersLinkInTheirOwnFolderToTheirOwnFile", true, true, false, true,
                                 std::nullopt, true},
                      LinkOwners{"AnotherUsersLinkInTheirOwnFolderToRootsFile", true, false, false, false,
                                 std::nullopt, true},
                      LinkOwners{"RootsLinkToAnotherUsersFile", false, true, false, true},
                      LinkOwners{"CallersOwnLinkWhenNotRoot", true, true, true, true},
                      // Root can write every file already: its link grants
                      // nobody anything.
                      LinkOwners{"RootsLinkToTheCallersOwnFile", false, true, true, true},
                      // Every link on the way counts, not just the one named.
                      LinkOwners{"RootsLinkThroughAnotherUsersLinkToRootsFile", false, false, false, false,
                                 true},
                      LinkOwners{"RootsLinkThroughRootsLinkToRootsFile", false, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A read-only mount of the test's directory, as a write-protected stick or a
// share exported read-only would be.
class ReadOnlyMount {
public:
    ReadOnlyMount(const std::string& from, const std::string& at) : at_(at) {
        fs::create_directory(at);
        if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("a bind mount needs root: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            why_ = std::string("the bind mount cannot be made read-only: ") + std::strerror(errno);
        }
    }
    ~ReadOnlyMount() {
        if (mounted_ && umount2(at_.c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "cannot unmount " << at_ << ": " << std::strerror(errno);
        }
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    // Empty when mounted read-only, else why not.
    const std::string& Why() const { return why_; }

private:
    std::string at_;
    std::string why_;
    bool mounted_ = false;
};

TEST(ReadOnly, FileOnAReadOnlyMountIsRefusedAndUnchanged) {
    TempDir dir;
    fs::create_directory(dir / "files");
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "files/rec", bytes);
    const ReadOnlyMount readOnly(dir / "files", dir / "ro");
    if (!readOnly.Why().empty()) {
        GTEST_SKIP() << readOnly.Why();
    }

    const RunResult run = RunIn(dir, {"ro/rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    // Wine answers a read-only mount with access denied, where Windows'
    // own read-only volumes say write-protected: there the reason shows
    // only on Linux.
    if (!ToolIsWindows()) {
        EXPECT_EQ(run.err, ReasonLine("ro/rec", "read-only filesystem"));
    }
    EXPECT_EQ(Entries(dir / "files"), std::vector<std::string>{"rec"});
    EXPECT_EQ(ReadFile(dir / "files/rec"), bytes);
}

// Windows opens its devices by name from any directory. Each would open as
// readily as a file: NUL reads as empty, CON waits for the keyboard.
struct Device {
    const char* name;
    const char* path;
};

class DeviceName : public ::testing::TestWithParam<Device> {};

TEST_P(DeviceName, IsRefusedAfterOpening) {
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "names of Windows devices; elsewhere they name no file";
    }
    TempDir dir;

    const RunResult run = RunIn(dir, {GetParam().path});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Windows, DeviceName,
                         ::testing::Values(Device{"Nul", "NUL"}, Device{"Console", "CON"},
                                           Device{"NulByDevicePath", "\\\\.\\NUL"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A player opening the file while the tool converts it breaks the tool's
// lease; that must neither kill the tool nor keep it waiting.
TEST(Sharing, OpenByAnotherProcessDuringConversionDoesNotStopTheTool) {
    SKIP_FOR_WINDOWS("leases are Linux's");
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults["FAULT_OPEN_DURING_WRITE"] = "1";

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
    // The other process's open went on once the tool let go of the file,
    // and got it. But where a FUSE daemon finds the file by its name again
    // and the rename took two steps (ntfs-3g), the name it asked for is
    // gone by then, and so is the file for it.
    const std::vector<std::string> rename = ExpectedRenameCalls();
    const bool nameGoneForIt =
        WorkFolderIsFuse() && std::find(rename.begin(), rename.end(), "unlinkat") != rename.end();
    EXPECT_EQ(LogLines(dir / "log", "other"),
              std::vector<std::string>{nameGoneForIt ? "process opened 0" : "process opened 1"});
    // That open was still waiting when the tool let go: its lease was being
    // broken still. Had the tool waited for the kernel to end the break
    // (45 s), the open would have ended with it, before the tool let go.
    const std::vector<std::string> lease = LogLines(dir / "log", "lease");
    ASSERT_EQ(lease.size(), 1U);
    if (lease.front() == "0") {
        GTEST_SKIP() << "the filesystem grants the tool no lease: there is no break to wait for";
    }
    EXPECT_EQ(LogLines(dir / "log", "released"), std::vector<std::string>{"breaking 1"});
}

}  // namespace
}  // namespace test
