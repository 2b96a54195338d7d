// Where the kernel does not guard hard links (fs.protected_hardlinks 0),
// another user may give a file or link of root's a second name in a folder
// they may write: root's run over that name must not change root's file.
// And a name exchanged with another entry in the moment before the rename
// is never confirmed as converted. The setting is the one the tool reads,
// answered by the fault library, whatever the host's is; the names are made
// as root, which may link anything whatever the setting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

constexpr uid_t Nobody = 65534;

const std::string RootsBytes = Recording(1, 5);
const std::string OthersBytes = Recording(1, 6);

const std::string LinkedByAnother =
    "more than one name, in a folder that others may write, with fs.protected_hardlinks 0: another user may "
    "have linked it here; set fs.protected_hardlinks to 1, or convert it by a name in a folder that only its "
    "owner may write";

void Chmod(const fs::path& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; }
void GiveToNobody(const fs::path& path) { ASSERT_EQ(lchown(path.c_str(), Nobody, Nobody), 0) << path; }

// A hard link of the entry itself, a symbolic link not followed.
void HardLink(const fs::path& from, const fs::path& to) {
    ASSERT_EQ(linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0), 0) << from << " " << to;
}

// Root's folder pub (755) with its recording victim (600), beside a folder
// share of the mode given, which holds the folder alice of the other user.
void MakeScene(const TempDir& dir, mode_t shareMode) {
    Chmod(dir.Path(), 0755);
    fs::create_directory(dir / "pub");
    WriteFile(dir / "pub/victim", RootsBytes);
    Chmod(dir / "pub/victim", 0600);
    fs::create_directory(dir / "share");
    Chmod(dir / "share", shareMode);
    fs::create_directory(dir / "share/alice");
    GiveToNobody(dir / "share/alice");
}

struct HardLinkCase {
    const char* name;
    // Makes the names in dir; returns the path the run is given.
    std::function<std::string(const TempDir&)> make;
    // The file a conversion masks, where its first packet is then found, and
    // whether the run may convert it where the kernel does not guard hard
    // links.
    std::string file;
    std::size_t foundAt = 188;
    bool convertedUnguarded = false;
    bool needsSymbolicLinks = false;
    bool needsOwners = true;
    bool asNobody = false;
    Route route = Route::OneStep;
};

std::vector<HardLinkCase> HardLinkCases() {
    const auto linkOfVictimIn = [](mode_t shareMode, const std::string& at) {
        return [shareMode, at](const TempDir& dir) {
            MakeScene(dir, shareMode);
            HardLink(dir / "pub/victim", dir / at);
            return at;
        };
    };
    const auto usersFileWithTwoNames = [](const TempDir& dir) {
        MakeScene(dir, 01777);
        WriteFile(dir / "share/alice/own.rec", RootsBytes);
        GiveToNobody(dir / "share/alice/own.rec");
        HardLink(dir / "share/alice/own.rec", dir / "share/alice/copy.rec");
        return std::string("share/alice/own.rec");
    };
    return {
        {.name = "RootsFileInAStickyShare",
         .make = linkOfVictimIn(01777, "share/evil.rec"),
         .file = "pub/victim"},
        {.name = "RootsFileInAFolderAnyoneMayWrite",
         .make = linkOfVictimIn(0777, "share/evil.rec"),
         .file = "pub/victim"},
        {.name = "RootsFileInAnotherUsersFolder",
         .make = linkOfVictimIn(01777, "share/alice/evil.rec"),
         .file = "pub/victim"},
        // Root's link, which leads into root's folder of mode 700, given a
        // name in the share: no link of the other user's is on the way.
        {.name = "RootsSymbolicLink",
         .make =
             [](const TempDir& dir) {
                 MakeScene(dir, 01777);
                 fs::create_directory(dir / "secret");
                 Chmod(dir / "secret", 0700);
                 WriteFile(dir / "secret/film.rec", RootsBytes);
                 fs::create_symlink("../secret/film.rec", dir / "pub/tosecret");
                 HardLink(dir / "pub/tosecret", dir / "share/evil.rec");
                 return std::string("share/evil.rec");
             },
         .file = "secret/film.rec",
         .needsSymbolicLinks = true},
        // Root's relative link, read from the other user's folder, where its
        // target is the other user's name for another file of root's.
        {.name = "RootsRelativeLink",
         .make =
             [](const TempDir& dir) {
                 MakeScene(dir, 01777);
                 fs::create_symlink("victim3", dir / "pub/rel");
                 HardLink(dir / "pub/rel", dir / "share/alice/rel");
                 HardLink(dir / "pub/victim", dir / "share/alice/victim3");
                 return std::string("share/alice/rel");
             },
         .file = "pub/victim",
         .needsSymbolicLinks = true},
        {.name = "TwoNamesInRootsOwnFolder",
         .make = linkOfVictimIn(01777, "pub/again"),
         .file = "pub/victim",
         .convertedUnguarded = true},
        {.name = "UsersFileWithTwoNamesInTheirOwnFolder",
         .make = usersFileWithTwoNames,
         .file = "share/alice/copy.rec",
         .convertedUnguarded = true},
        {.name = "UsersFileWithTwoNamesInTheirOwnFolderInTheirRun",
         .make = usersFileWithTwoNames,
         .file = "share/alice/copy.rec",
         .convertedUnguarded = true,
         .asNobody = true},
        // A rename by link and unlink cut short between the two, in a folder
        // that others may write: the other name is the tool's own, and the
        // run finishes the rename.
        {.name = "UnfinishedRenameOfTheLinkRoute",
         .make =
             [](const TempDir& dir) {
                 fs::create_directory(dir / "share");
                 chmod((dir / "share").c_str(), 01777);  // where the filesystem keeps modes
                 WriteFile(dir / "share/film.rec", Masked(RootsBytes, 1));
                 HardLink(dir / "share/film.rec", dir / "share/film.rec.ts");
                 return std::string("share/film.rec");
             },
         .file = "share/film.rec.ts",
         .foundAt = 0,
         .convertedUnguarded = true,
         .needsOwners = false,
         .route = Route::LinkThenUnlink},
    };
}

class HardLinks : public ::testing::TestWithParam<std::tuple<HardLinkCase, bool>> {};

TEST_P(HardLinks, AnotherUsersNameForRootsFileIsRefusedWhereTheKernelDoesNotGuardIt) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    const auto& [c, guarded] = GetParam();
    if (c.needsOwners) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    }
    if (c.needsSymbolicLinks) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "the names of root's files are made as root";
    }
    TempDir dir;
    const std::string path = c.make(dir);
    const std::string before = ReadFile(dir / c.file);
    RunOptions options;
    options.faults = RouteFaults(c.route);
    options.faults["FAULT_HARDLINKS"] = std::to_string(guarded ? 1 : 0);
    options.asNobody = c.asNobody;

    const RunResult run = RunIn(dir, {path}, options);

    EXPECT_EQ(run.exitStatus, 0);
    if (guarded || c.convertedUnguarded) {
        EXPECT_EQ(run.out, Lines(ConvertedLines(path, c.foundAt)));
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(ReadFile(dir / c.file), Masked(RootsBytes, 1));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / path)));
    } else {
        EXPECT_EQ(run.out, Lines(CantOpenLines));
        EXPECT_EQ(run.err, ReasonLine(path, LinkedByAnother));
        EXPECT_EQ(ReadFile(dir / c.file), before);
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / path)));
    }
}

INSTANTIATE_TEST_SUITE_P(AsRoot, HardLinks,
                         ::testing::Combine(::testing::ValuesIn(HardLinkCases()), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Guarded" : "Unguarded");
                         });

// The named entry exchanged with root's other file (renameat2
// RENAME_EXCHANGE, by the other user, in a folder anyone may write) just
// before the call that gives it the new name, on each route: that call
// renames root's other file, whose bytes stay as they were, and the run does
// not say the file was converted.
class ExchangedBeforeTheRename : public ::testing::TestWithParam<Route> {};

TEST_P(ExchangedBeforeTheRename, IsNeverConfirmed) {
    SKIP_FOR_WINDOWS(
        "the Windows program renames through the file's own handle, which no exchange of names "
        "redirects");
    SKIP_UNLESS_FAULTS_REACH();
    const Route route = GetParam();
    if (route == Route::LinkThenUnlink) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    // The call that renames, the last of the route's.
    const std::string renaming = route == Route::OneStep          ? "renameat2"
                                 : route == Route::LinkThenUnlink ? "linkat"
                                                                  : "renameat";
    const auto make = [](const TempDir& dir) {
        Chmod(dir.Path(), 0777);
        WriteFile(dir / "evil.rec", RootsBytes);
        WriteFile(dir / "other.rec", OthersBytes);
    };
    std::string moment;
    {
        TempDir dir;
        make(dir);
        RunOptions options;
        options.faults = RouteFaults(route);
        RunLogged(dir, {"evil.rec"}, dir / "log", options);
        for (const std::string& call : LogLines(dir / "log", "call")) {
            if (call.ends_with(" " + renaming)) {
                moment = call.substr(0, call.find(' '));
            }
        }
        ASSERT_FALSE(moment.empty()) << "no " << renaming << " in the run";
    }
    TempDir dir;
    make(dir);
    RunOptions options;
    options.faults = RouteFaults(route);
    options.faults["FAULT_ATTACK"] = moment + ":evil.rec:other.rec";

    const RunResult run = RunLogged(dir, {"evil.rec"}, dir / "log", options);

    const std::vector<std::string> attacked = LogLines(dir / "log", "attacked");
    ASSERT_EQ(attacked, std::vector<std::string>{"at " + moment + " 0"})
        << "the other user could not exchange the names";
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  evil.rec", "  first TS-Packet found at 188",
                              "  [ERR]: cant rename file to \"evil.rec.ts\""}));
    EXPECT_EQ(run.err, ReasonLine("evil.rec",
                                  "another program exchanged the name during the run: the new name "
                                  "does not hold the file converted"));
    // The file masked, under the name it was exchanged to; root's other file
    // as it was, wherever the rename put it.
    EXPECT_EQ(ReadFile(dir / "other.rec"), Masked(RootsBytes, 1));
    const std::string renamed = fs::exists(dir / "evil.rec.ts") ? "evil.rec.ts" : "evil.rec";
    EXPECT_EQ(ReadFile(dir / renamed), OthersBytes);
}

INSTANTIATE_TEST_SUITE_P(Routes, ExchangedBeforeTheRename,
                         ::testing::Values(Route::OneStep, Route::LinkThenUnlink, Route::LookThenRename),
                         [](const auto& info) {
                             return std::string(info.param == Route::OneStep          ? "OneStep"
                                                : info.param == Route::LinkThenUnlink ? "LinkThenUnlink"
                                                                                      : "LookThenRename");
                         });

}  // namespace
}  // namespace test
