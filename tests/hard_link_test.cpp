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
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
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
    // Refused once its first bytes were read, which the rename cut short
    // that its names look like leaves masked.
    bool refusedAfterTheProbe = false;
    // NAME.ts is taken: where the kernel guards, the run is the rename
    // cases' to show.
    bool newNameTaken = false;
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
        {.name = "RootsFileInAFolderItsGroupMayWrite",
         .make = linkOfVictimIn(0775, "share/evil.rec"),
         .file = "pub/victim"},
        // Their two names for root's file, one of them what the tool's own
        // rename would give the other.
        {.name = "TheirTwoNamesForRootsFile",
         .make =
             [](const TempDir& dir) {
                 MakeScene(dir, 01777);
                 HardLink(dir / "pub/victim", dir / "share/evil.rec");
                 HardLink(dir / "pub/victim", dir / "share/evil.rec.ts");
                 return std::string("share/evil.rec");
             },
         .file = "pub/victim"},
        {.name = "TheirOwnFileBesideAsTheNewName",
         .make =
             [](const TempDir& dir) {
                 MakeScene(dir, 01777);
                 HardLink(dir / "pub/victim", dir / "share/evil.rec");
                 WriteFile(dir / "share/evil.rec.ts", OthersBytes);
                 GiveToNobody(dir / "share/evil.rec.ts");
                 return std::string("share/evil.rec");
             },
         .file = "pub/victim",
         .newNameTaken = true},
        {.name = "TheirLinkBesideAsTheNewName",
         .make =
             [](const TempDir& dir) {
                 MakeScene(dir, 01777);
                 HardLink(dir / "pub/victim", dir / "share/evil.rec");
                 fs::create_symlink("evil.rec", dir / "share/evil.rec.ts");
                 GiveToNobody(dir / "share/evil.rec.ts");
                 return std::string("share/evil.rec");
             },
         .file = "pub/victim",
         .needsSymbolicLinks = true,
         .newNameTaken = true},
        // Root's own link in root's folder, to their name for root's file in
        // the share: the folder that counts is the one that holds the file's
        // last name.
        {.name = "RootsLinkToTheirNameInAShare",
         .make =
             [](const TempDir& dir) {
                 MakeScene(dir, 01777);
                 HardLink(dir / "pub/victim", dir / "share/evil.rec");
                 fs::create_symlink("../share/evil.rec", dir / "pub/film.rec");
                 return std::string("pub/film.rec");
             },
         .file = "pub/victim",
         .needsSymbolicLinks = true},
        // Their name planted beside root's file renamed long ago: a file that
        // looks like the tool's own rename cut short, but that does not
        // begin with a packet, as that rename would have left it.
        {.name = "TheirNameBesideRootsRenamedFile",
         .make =
             [](const TempDir& dir) {
                 fs::create_directory(dir / "share");
                 Chmod(dir / "share", 01777);
                 WriteFile(dir / "share/film.rec.ts", RootsBytes);
                 Chmod(dir / "share/film.rec.ts", 0600);
                 HardLink(dir / "share/film.rec.ts", dir / "share/film.rec");
                 return std::string("share/film.rec");
             },
         .file = "share/film.rec.ts",
         .refusedAfterTheProbe = true},
        // Two of root's links, one to the other, to a file of two names in
        // root's own folder.
        {.name = "TwoLinksToAFileOfTwoNamesInRootsOwnFolder",
         .make =
             [](const TempDir& dir) {
                 MakeScene(dir, 01777);
                 HardLink(dir / "pub/victim", dir / "pub/again");
                 fs::create_symlink("victim", dir / "pub/second");
                 fs::create_symlink("pub/second", dir / "first");
                 return std::string("first");
             },
         .file = "pub/victim",
         .convertedUnguarded = true,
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
    if (guarded && c.newNameTaken) {
        GTEST_SKIP() << "the new name is taken, which the rename cases show";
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
        EXPECT_EQ(run.out, Lines(c.refusedAfterTheProbe
                                     ? std::vector<std::string>{"Convert:", "convert file:  " + path,
                                                                "  [ERR]: cant open file to convert"}
                                     : CantOpenLines));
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

// Where the folder of a file of two names cannot be looked at, or the
// setting cannot be read, the file is refused with the system's error; a
// setting that could not be read is read again for the next file.
TEST(HardLinks, WhatCannotBeAskedRefusesTheFileAndOnlyThatOne) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    if (geteuid() != 0) {
        GTEST_SKIP() << "the names of root's files are made as root";
    }
    for (const auto& [fault, reason] :
         {std::pair{"fstatat#1:" + std::to_string(EIO), "cannot open: " + std::string(std::strerror(EIO))},
          std::pair{"read#1:" + std::to_string(ENFILE),
                    "the system as a whole has too many files open: close some programs and run again: " +
                        std::string(std::strerror(ENFILE))}}) {
        TempDir dir;
        MakeScene(dir, 01777);
        HardLink(dir / "pub/victim", dir / "share/evil.rec");
        WriteFile(dir / "pub/own.rec", RootsBytes);
        RunOptions options;
        options.faults["FAULT_HARDLINKS"] = "0";
        options.faults["FAULT_AT"] = fault;

        const RunResult run = RunIn(dir, {"share/evil.rec", "pub/own.rec"}, options);

        EXPECT_EQ(run.out, Lines(Join({CantOpenLines, ConvertedLines("pub/own.rec", 188)}))) << fault;
        EXPECT_EQ(run.err, ReasonLine("share/evil.rec", reason)) << fault;
        EXPECT_EQ(ReadFile(dir / "pub/victim"), RootsBytes) << fault;
    }
}

// Where the kernel does not guard hard links, a file of one name in a
// folder that others may write has its name looked at again once its count
// is read: another user's name for it, made and removed around the look-up,
// shows as a name gone, and the file is refused. Where the kernel guards, or
// only its owner may write the folder, nothing more is asked.
TEST(HardLinks, TheNameOfAFileInASharedFolderIsLookedAtAgainWhereTheKernelDoesNotGuard) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    // The looks at a name or folder (fstatat) before the file is first read.
    const auto looks = [](const std::string& log) {
        std::vector<std::string> found;
        for (const std::string& call : LogLines(log, "call")) {
            if (call.ends_with(" pread64") || call.ends_with(" pread")) {
                break;
            }
            if (call.find(" fstatat") != std::string::npos) {
                found.push_back(call.substr(0, call.find(' ')));
            }
        }
        return found;
    };
    const auto make = [](const TempDir& dir, mode_t mode) {
        fs::create_directory(dir / "share");
        Chmod(dir / "share", mode);
        WriteFile(dir / "share/one.rec", RootsBytes);
    };
    std::map<std::string, std::size_t> counted;
    for (const auto& [name, mode, setting] : {std::tuple{"shared, unguarded", mode_t{01777}, "0"},
                                              std::tuple{"shared, guarded", mode_t{01777}, "1"},
                                              std::tuple{"own, unguarded", mode_t{0755}, "0"}}) {
        TempDir dir;
        make(dir, mode);
        RunOptions options;
        options.faults["FAULT_HARDLINKS"] = setting;
        const RunResult run = RunLogged(dir, {"share/one.rec"}, dir / "log", options);
        EXPECT_EQ(run.out, Lines(ConvertedLines("share/one.rec", 188))) << name;
        counted[name] = looks(dir / "log").size();
    }
    EXPECT_EQ(counted["shared, unguarded"], counted["shared, guarded"] + 2)
        << "the folder and the name again";
    EXPECT_EQ(counted["own, unguarded"], counted["shared, guarded"] + 1) << "the folder only";

    std::string again;
    {
        TempDir dir;
        make(dir, 01777);
        RunOptions options;
        options.faults["FAULT_HARDLINKS"] = "0";
        RunLogged(dir, {"share/one.rec"}, dir / "log", options);
        ASSERT_FALSE(looks(dir / "log").empty());
        again = looks(dir / "log").back();
    }
    TempDir dir;
    make(dir, 01777);
    RunOptions options;
    options.faults["FAULT_HARDLINKS"] = "0";
    options.faults["FAULT_AT"] = again + ":" + std::to_string(ENOENT);

    const RunResult run = RunIn(dir, {"share/one.rec"}, options);

    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(run.err, ReasonLine("share/one.rec", LinkedByAnother));
    EXPECT_EQ(ReadFile(dir / "share/one.rec"), RootsBytes);
}

// Where the look at the new name after the rename fails, or finds nothing,
// the file is not confirmed, and the reason tells the two apart.
class NewNameUnseen : public ::testing::TestWithParam<int> {};

TEST_P(NewNameUnseen, AfterTheRenameIsNeverConfirmed) {
    SKIP_UNLESS_FAULTS_REACH();
    const int error = GetParam();
    std::string look;
    {
        TempDir dir;
        WriteFile(dir / "rec", RootsBytes);
        RunLogged(dir, {"rec"}, dir / "log");
        // The first look after the last call of the rename's route: the
        // route may try one call after another, and look before the last.
        for (const std::string& call : LogLines(dir / "log", "call")) {
            if (call.ends_with(" renameat2") || call.ends_with(" linkat") || call.ends_with(" renameat")) {
                look.clear();
            } else if (look.empty() && call.find(" fstatat") != std::string::npos) {
                look = call.substr(0, call.find(' '));
            }
        }
        ASSERT_FALSE(look.empty()) << "no look at the new name after the rename";
    }
    TempDir dir;
    WriteFile(dir / "rec", RootsBytes);
    RunOptions options;
    options.faults["FAULT_AT"] = look + ":" + std::to_string(error);

    const RunResult run = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 188",
                              "  [ERR]: cant rename file to \"rec.ts\""}));
    EXPECT_EQ(
        run.err,
        error == ENOENT
            ? ReasonLine("rec",
                         "another program exchanged the name during the run: the new name does not hold "
                         "the file converted")
            : ReasonLine("rec",
                         "renamed, but whether the new name holds the file converted could not be "
                         "seen: " +
                             std::string(std::strerror(error))));
}

INSTANTIATE_TEST_SUITE_P(Errors, NewNameUnseen, ::testing::Values(EIO, ENOENT),
                         [](const auto& info) { return std::string(info.param == EIO ? "Eio" : "Enoent"); });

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
