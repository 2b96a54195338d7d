// A run as root in a folder that other users may write: whatever another
// user does there, and at whatever moment, the tool never reaches a file of
// root's that the named path did not lead to when it was looked up.
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

void GiveToNobody(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), Nobody, Nobody), 0) << path; }

// Root's file: a lead-in of one chunk, so that any run that reached it
// would change it.
const std::string RootsBytes = Recording(1, 5);
// The other user's, told apart from root's by its length.
const std::string UsersBytes = Recording(1, 6);

// Whose bytes a file holds, and whether masked, in words a failure can show.
std::string Whose(const std::string& bytes) {
    for (const auto& [whose, original] :
         {std::pair{"root's", RootsBytes}, std::pair{"the user's", UsersBytes}}) {
        if (bytes == original) {
            return std::string(whose) + " file as it was";
        }
        if (bytes == Masked(original, 1)) {
            return std::string(whose) + " file masked";
        }
    }
    return std::to_string(bytes.size()) + " other bytes";
}

// What a folder holds, each entry by its kind and, for a file, its bytes.
std::map<std::string, std::string> Contents(const std::string& folder) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : Entries(folder)) {
        const fs::path path = fs::path(folder) / name;
        const fs::file_status status = fs::symlink_status(path);
        contents[name] = status.type() == fs::file_type::regular
                             ? Whose(ReadFile(path))
                             : "kind " + std::to_string(static_cast<int>(status.type()));
    }
    return contents;
}

// The regular files in the tree under dir, outside the folder "secret", by
// path.
std::map<std::string, std::string> FilesOutsideSecret(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == "secret") {
            it.disable_recursion_pending();
        } else if (fs::is_regular_file(fs::symlink_status(it->path()))) {
            files[fs::relative(it->path(), dir).string()] = Whose(ReadFile(it->path()));
        }
    }
    return files;
}

// The scene: root's own files in dir/secret (a folder of mode 700), the
// other user's in a shared folder, and the two entries that the other user
// exchanges, from the tool's working folder dir.
struct Scene {
    std::string argument;
    std::string one;
    std::string other;
};

struct Attack {
    const char* name;
    std::function<Scene(const TempDir&)> make;
    Route route = Route::OneStep;
};

void MakeSecret(const TempDir& dir, const std::string& name) {
    fs::create_directory(dir / "secret");
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0700), 0);
    WriteFile(dir / ("secret/" + name), RootsBytes);
    ASSERT_EQ(chmod((dir / ("secret/" + name)).c_str(), 0600), 0);
}

void MakeUsersFile(const std::string& path) {
    WriteFile(path, UsersBytes);
    GiveToNobody(path);
}

// The named entry flips between the other user's file and the other
// user's link to root's file, in the working folder itself.
Scene NameFlipsInto(const TempDir& dir, mode_t mode, const std::string& secret) {
    EXPECT_EQ(chmod(dir.Path().c_str(), mode), 0);
    MakeUsersFile(dir / "evil.rec");
    fs::create_symlink(secret, dir / "evil.swap");
    GiveToNobody(dir / "evil.swap");
    return {"evil.rec", "evil.rec", "evil.swap"};
}

// A folder on the way flips between the other user's folder and the other
// user's link to root's folder, which holds a file of the same name.
Scene FolderFlips(const TempDir& dir, bool newNamePlanted) {
    EXPECT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    MakeSecret(dir, "x.rec");
    fs::create_directory(dir / "share");
    EXPECT_EQ(chmod((dir / "share").c_str(), 01777), 0);
    fs::create_directory(dir / "share/alice");
    GiveToNobody(dir / "share/alice");
    MakeUsersFile(dir / "share/alice/x.rec");
    if (newNamePlanted) {
        // The new name taken beforehand by the user's own file, so that the
        // rename has to finish a rename left under both names.
        fs::create_hard_link(dir / "share/alice/x.rec", dir / "share/alice/x.rec.ts");
    }
    fs::create_symlink("../secret", dir / "share/alice.swap");
    GiveToNobody(dir / "share/alice.swap");
    return {"share/alice/x.rec", "share/alice", "share/alice.swap"};
}

std::vector<Attack> Attacks() {
    const auto nameFlips = [](mode_t mode) {
        return [mode](const TempDir& dir) {
            MakeSecret(dir, "target");
            return NameFlipsInto(dir, mode, "secret/target");
        };
    };
    return {
        {"NameFlipsToALinkToRootsFileInAStickyFolder", nameFlips(01777)},
        {"NameFlipsToALinkToRootsFileInAFolderAnyoneMayWrite", nameFlips(0777)},
        {"NameFlipsToALinkToRootsDevice",
         [](const TempDir& dir) {
             fs::create_directory(dir / "secret");
             EXPECT_EQ(chmod((dir / "secret").c_str(), 0700), 0);
             EXPECT_EQ(mknod((dir / "secret/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
             return NameFlipsInto(dir, 01777, "secret/null");
         }},
        {"FolderOnTheWayFlipsToALinkToRootsFolder",
         [](const TempDir& dir) { return FolderFlips(dir, false); }},
        {"FolderFlipsWithTheNewNamePlanted", [](const TempDir& dir) { return FolderFlips(dir, true); }},
        {"FolderFlipsOnTheLinkRoute", [](const TempDir& dir) { return FolderFlips(dir, false); },
         Route::LinkThenUnlink},
    };
}

// Each scene's moments in slices, a CTest entry each, so that no entry
// runs long on a slow or busy machine, or under the sanitizers.
constexpr int Slices = 8;

class SharedFolder : public ::testing::TestWithParam<std::tuple<Attack, int>> {};

// Every moment of a run, and every two, by the numbers of the calls that a
// run makes in this scene; and every two after an exchange before the first
// call, as a name that flips in a loop would be seen by three calls in turn.
std::vector<std::string> Moments(std::size_t calls) {
    std::vector<std::string> moments;
    for (std::size_t i = 1; i <= calls; ++i) {
        moments.push_back(std::to_string(i));
        for (std::size_t j = i + 1; j <= calls; ++j) {
            moments.push_back(std::to_string(i) + "," + std::to_string(j));
            for (std::size_t k = j + 1; i == 1 && k <= calls; ++k) {
                moments.push_back("1," + std::to_string(j) + "," + std::to_string(k));
            }
        }
    }
    return moments;
}

TEST_P(SharedFolder, AnotherUsersExchangeAtAnyMomentNeverReachesRootsFiles) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    const auto& [attack, slice] = GetParam();
    if (attack.route == Route::LinkThenUnlink) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
    std::size_t calls = 0;
    {
        TempDir dir;
        const Scene scene = attack.make(dir);
        RunOptions options;
        options.faults = RouteFaults(attack.route);
        RunLogged(dir, {scene.argument}, dir / "log", options);
        calls = LogLines(dir / "log", "call").size();
        ASSERT_GT(calls, 5u);
    }
    // What went wrong at each moment where anything did.
    std::vector<std::string> failed;
    const std::vector<std::string> all = Moments(calls);
    for (std::size_t m = static_cast<std::size_t>(slice); m < all.size(); m += Slices) {
        const std::string& moments = all[m];
        TempDir dir;
        const Scene scene = attack.make(dir);
        const std::map<std::string, std::string> secret = Contents(dir / "secret");
        RunOptions options;
        options.faults = RouteFaults(attack.route);
        options.faults["FAULT_ATTACK"] = moments + ":" + scene.one + ":" + scene.other;

        const RunResult run = RunLogged(dir, {scene.argument}, dir / "log", options);

        std::string wrong;
        if (run.exitStatus != 0) {
            wrong += " exit status " + std::to_string(run.exitStatus) + ";";
        }
        for (const std::string& open : LogLines(dir / "log", "open")) {
            if (open.find(" chr ") != std::string::npos) {
                wrong += " a device opened (" + open + ");";
            }
        }
        fs::remove(dir / "log");
        if (Contents(dir / "secret") != secret) {
            wrong += " root's folder changed:";
            for (const auto& [name, whose] : Contents(dir / "secret")) {
                wrong.append(" ").append(name).append(" ").append(whose).append(";");
            }
        }
        // The other user's file is the only one the tool may have changed,
        // and the report says so exactly when it did: a found line comes
        // only when it was masked, and a run that finds no file says only
        // that.
        const bool found = run.out.find("  first TS-Packet found at 188\r\n") != std::string::npos;
        for (const auto& [path, whose] : FilesOutsideSecret(dir.Path())) {
            if (whose != (found ? "the user's file masked" : "the user's file as it was")) {
                wrong.append(" ").append(path).append(" holds ").append(whose).append(";");
            }
        }
        const bool converted = run.out.find("file converted") != std::string::npos;
        if ((!found && run.out != Lines(CantOpenLines)) ||
            (converted && run.out != Lines(ConvertedLines(scene.argument, 188)))) {
            wrong += " the report is not one that fits;";
        }
        if (!wrong.empty()) {
            failed.push_back(std::string("exchanged before calls ")
                                 .append(moments)
                                 .append(":")
                                 .append(wrong)
                                 .append("\n  report: ")
                                 .append(run.out));
        }
    }
    ExpectNoRunWentWrong(failed, (all.size() - static_cast<std::size_t>(slice) + Slices - 1) / Slices);
}

INSTANTIATE_TEST_SUITE_P(AsRoot, SharedFolder,
                         ::testing::Combine(::testing::ValuesIn(Attacks()), ::testing::Range(0, Slices)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "Slice" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The same rule for a link among the folders of a path: root's links grant
// nobody anything, root being able to write every file already, and a user's
// run follows them; another user's link is followed only where it lies in a
// folder of that user's and leads to a folder of theirs.
struct FolderLinkCase {
    const char* name;
    bool linkIsNobodys;
    bool folderIsNobodys;  // else root's, mode 755, with a file of root's in it
    bool asNobody;
    bool converted;
    bool inUsersFolder = false;  // the link in nobody's own folder "home"
};

class FolderLink : public ::testing::TestWithParam<FolderLinkCase> {};

TEST_P(FolderLink, IsFollowedOnlyWhenTheCallersRootsOrItsOwnersWithBothFolders) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links nor owners");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    const FolderLinkCase& c = GetParam();
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    fs::create_directory(dir / "real");
    WriteFile(dir / "real/x.rec", RootsBytes);
    if (c.folderIsNobodys) {
        GiveToNobody(dir / "real");
        GiveToNobody(dir / "real/x.rec");
    }
    const std::string at = c.inUsersFolder ? "home/recordings" : "recordings";
    if (c.inUsersFolder) {
        fs::create_directory(dir / "home");
        GiveToNobody(dir / "home");
    }
    const std::string leadsTo = c.inUsersFolder ? "../real" : "real";
    fs::create_symlink(leadsTo, dir / at);
    if (c.linkIsNobodys) {
        GiveToNobody(dir / at);
    }
    RunOptions options;
    options.asNobody = c.asNobody;

    const RunResult run = RunIn(dir, {at + "/x.rec"}, options);

    EXPECT_EQ(run.exitStatus, 0);
    if (c.converted) {
        EXPECT_EQ(run.out, Lines(ConvertedLines(at + "/x.rec", 188)));
        EXPECT_EQ(Entries(dir / "real"), std::vector<std::string>{"x.rec.ts"});
        EXPECT_EQ(ReadFile(dir / "real/x.rec.ts"), Masked(RootsBytes, 1));
    } else {
        EXPECT_EQ(run.out, Lines(CantOpenLines));
        EXPECT_EQ(Entries(dir / "real"), std::vector<std::string>{"x.rec"});
        EXPECT_EQ(ReadFile(dir / "real/x.rec"), RootsBytes);
    }
    EXPECT_EQ(fs::read_symlink(dir / at), leadsTo);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderLink,
    ::testing::Values(
        FolderLinkCase{"UsersLinkToRootsFolderInRootsRun", true, false, false, false},
        // Planted in a folder that others may write.
        FolderLinkCase{"UsersLinkToTheirOwnFolderInRootsRun", true, true, false, false},
        FolderLinkCase{"UsersLinkInTheirOwnFolderToTheirOwnFolderInRootsRun", true, true, false, true, true},
        FolderLinkCase{"UsersLinkInTheirOwnFolderToRootsFolderInRootsRun", true, false, false, false, true},
        FolderLinkCase{"RootsLinkToAUsersFolderInThatUsersRun", false, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Another user's link planted in a sticky shared folder, leading into a
// folder of theirs inside root's folder of mode 700, which they cannot
// enter: to root's file there, or to their own. Made by that user, as a
// forked child of theirs; root's run follows neither.
TEST(AsRoot, AnotherUsersLinkIntoRootsPrivateFolderLeadsNowhere) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links nor owners");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
    fs::create_directory(dir / "rootonly");
    ASSERT_EQ(chmod((dir / "rootonly").c_str(), 0700), 0);
    fs::create_directory(dir / "rootonly/nobodydir");
    GiveToNobody(dir / "rootonly/nobodydir");
    WriteFile(dir / "rootonly/nobodydir/x.rec", RootsBytes);
    ASSERT_EQ(chmod((dir / "rootonly/nobodydir/x.rec").c_str(), 0600), 0);
    WriteFile(dir / "rootonly/nobodydir/own.rec", UsersBytes);
    GiveToNobody(dir / "rootonly/nobodydir/own.rec");
    const std::string toFolder = dir / "rootonly/nobodydir";
    const std::string toFile = dir / "rootonly/nobodydir/own.rec";
    const std::string alice = dir / "alice";
    const std::string bob = dir / "bob";
    const pid_t user = fork();
    if (user == 0) {
        const gid_t none[1] = {Nobody};
        if (setgroups(1, none) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) {
            _exit(1);
        }
        // Exit status 2: a folder on the way to the scene is closed to them.
        if (access(dir.Path().c_str(), W_OK | X_OK) != 0) {
            _exit(2);
        }
        _exit(symlink(toFolder.c_str(), alice.c_str()) == 0 && symlink(toFile.c_str(), bob.c_str()) == 0 ? 0
                                                                                                         : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(user, &status, 0), user);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "the other user cannot reach " << dir.Path()
                     << ": a folder on the way is closed to them";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not make the links";

    const RunResult run = RunIn(dir, {"alice/x.rec", "bob"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(Join({CantOpenLines, CantOpenLines})));
    EXPECT_EQ(Contents(dir / "rootonly/nobodydir"),
              (std::map<std::string, std::string>{{"own.rec", "the user's file as it was"},
                                                  {"x.rec", "root's file as it was"}}));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"alice", "bob", "rootonly"}));
}

// Another user's link in a folder of their own, to a folder of theirs
// that lies inside root's private one, which they cannot enter: the link is
// followed, but only to that user's own things. Root's file there, root's
// file reached by a ".." after the link, their own file in root's folder
// reached so, root's link in their folder, and a third user's file are
// refused; the user's own file is converted.
struct ThroughALink {
    const char* name;
    std::string path;
    bool converted;
};

class ThroughAnotherUsersLink : public ::testing::TestWithParam<ThroughALink> {};

TEST_P(ThroughAnotherUsersLink, ReachesOnlyThatUsersThings) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links nor owners");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    const ThroughALink& c = GetParam();
    constexpr uid_t Third = 65533;
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
    fs::create_directory(dir / "secret");
    ASSERT_EQ(chmod((dir / "secret").c_str(), 0700), 0);
    WriteFile(dir / "secret/victim", RootsBytes);
    fs::create_directory(dir / "secret/theirs");
    GiveToNobody(dir / "secret/theirs");
    WriteFile(dir / "secret/theirs/x.rec", RootsBytes);
    ASSERT_EQ(chmod((dir / "secret/theirs/x.rec").c_str(), 0600), 0);
    WriteFile(dir / "secret/theirs/third.rec", RootsBytes);
    ASSERT_EQ(lchown((dir / "secret/theirs/third.rec").c_str(), Third, Third), 0);
    WriteFile(dir / "secret/theirs/own.rec", UsersBytes);
    GiveToNobody(dir / "secret/theirs/own.rec");
    // Their own file in root's folder, and root's link in theirs.
    WriteFile(dir / "secret/theirs.rec", UsersBytes);
    GiveToNobody(dir / "secret/theirs.rec");
    fs::create_symlink("../victim", dir / "secret/theirs/shortcut");
    fs::create_directory(dir / "att");
    GiveToNobody(dir / "att");
    fs::create_symlink(dir / "secret/theirs", dir / "att/link");
    GiveToNobody(dir / "att/link");

    const std::map<std::string, std::string> before = Contents(dir / "secret/theirs");

    const RunResult run = RunIn(dir, {c.path});

    EXPECT_EQ(run.exitStatus, 0);
    std::map<std::string, std::string> expected = before;
    if (c.converted) {
        EXPECT_EQ(run.out, Lines(ConvertedLines(c.path, 188)));
        expected.erase("own.rec");
        expected["own.rec.ts"] = "the user's file masked";
    } else {
        EXPECT_EQ(run.out, Lines(CantOpenLines));
        EXPECT_EQ(run.err, ReasonLine(c.path, "a link of another user, not followed"));
    }
    EXPECT_EQ(Contents(dir / "secret/theirs"), expected);
    EXPECT_EQ(Whose(ReadFile(dir / "secret/victim")), "root's file as it was");
    EXPECT_EQ(Whose(ReadFile(dir / "secret/theirs.rec")), "the user's file as it was");
}

INSTANTIATE_TEST_SUITE_P(AsRoot, ThroughAnotherUsersLink,
                         ::testing::Values(ThroughALink{"RootsFileInTheirFolder", "att/link/x.rec", false},
                                           ThroughALink{"RootsFileAfterADotDot", "att/link/../victim", false},
                                           ThroughALink{"AThirdUsersFile", "att/link/third.rec", false},
                                           // Their own file, but in root's folder, which the ".." is.
                                           ThroughALink{"TheirFileAfterADotDot", "att/link/../theirs.rec",
                                                        false},
                                           // Root's link in their folder, to root's file.
                                           ThroughALink{"RootsLinkInTheirFolder", "att/link/shortcut", false},
                                           ThroughALink{"TheirOwnFile", "att/link/own.rec", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A link named on the command line: its target is converted and keeps its
// name and folder; on Linux the link itself gets the new name, on Windows,
// which renames through the handle of what the link leads to, the link is
// refused instead. A dangling link names no file.
struct NamedLinkCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::string target;                                      // where the bytes are; "" for none
};

void PrintTo(const NamedLinkCase& c, std::ostream* out) { *out << c.name; }

class NamedLink : public ::testing::TestWithParam<NamedLinkCase> {};

TEST_P(NamedLink, ItsTargetKeepsItsName) {
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    const NamedLinkCase& c = GetParam();
    TempDir dir;
    fs::create_directory(dir / "sub");
    const std::string bytes = Recording(1, 5);
    if (!c.target.empty()) {
        WriteFile(dir / c.target, bytes);
    }
    for (const auto& [link, target] : c.links) {
        fs::create_symlink(target, dir / link);
    }

    const RunResult run = RunIn(dir, {"ln.rec"});

    EXPECT_EQ(run.exitStatus, 0);
    const bool converted = !c.target.empty() && !ToolIsWindows();
    if (converted) {
        EXPECT_EQ(run.out, Lines(ConvertedLines("ln.rec", 188)));
        EXPECT_EQ(fs::read_symlink(dir / "ln.rec.ts"), c.links.front().second);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "ln.rec")));
    } else {
        EXPECT_EQ(run.out, Lines(CantOpenLines));
        const std::string dangling =
            ToolIsWindows() ? "no such file" : "a link to something missing: gone.rec";
        EXPECT_EQ(run.err,
                  ReasonLine("ln.rec", c.target.empty() ? dangling : "a link: name the file it leads to"));
        EXPECT_EQ(fs::read_symlink(dir / "ln.rec"), c.links.front().second);
    }
    if (!c.target.empty()) {
        EXPECT_EQ(ReadFile(dir / c.target), converted ? Masked(bytes, 1) : bytes);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (c.target + ".ts"))));
    }
    for (const auto& [link, target] : c.links) {
        if (link != "ln.rec") {
            EXPECT_EQ(fs::read_symlink(dir / link), target);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, NamedLink,
    ::testing::Values(NamedLinkCase{"ToAFileInTheSameFolder", {{"ln.rec", "film.rec"}}, "film.rec"},
                      NamedLinkCase{"ToAFileInAnotherFolder", {{"ln.rec", "sub/film.rec"}}, "sub/film.rec"},
                      NamedLinkCase{"ToALink", {{"ln.rec", "mid.rec"}, {"mid.rec", "film.rec"}}, "film.rec"},
                      // Its target's last name is the link's own: only the
                      // folder tells them apart.
                      NamedLinkCase{"ToTheSameNameInAnotherFolder", {{"ln.rec", "sub/ln.rec"}}, "sub/ln.rec"},
                      NamedLinkCase{"Dangling", {{"ln.rec", "gone.rec"}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A link to "." leads back to the folder that holds it: the walk goes on
// from there, and the file in it is converted.
TEST(Links, LinkToItsOwnFolder) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    TempDir dir;
    fs::create_directory(dir / "sub");
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "sub/rec", bytes);
    fs::create_symlink(".", dir / "sub/here");

    const RunResult run = RunIn(dir, {"sub/here/rec"});

    EXPECT_EQ(run.out, Lines(ConvertedLines("sub/here/rec", 376)));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Entries(dir / "sub"), (std::vector<std::string>{"here", "rec.ts"}));
    EXPECT_EQ(ReadFile(dir / "sub/rec.ts"), Masked(bytes, 2));
}

// A relative target is taken from the link's own folder, as the system
// takes it, not from the folder the tool runs in, where a file of the same
// name stands.
TEST(Links, RelativeTargetOfALinkInASubfolder) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    TempDir dir;
    fs::create_directory(dir / "sub");
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "sub/target", bytes);
    WriteFile(dir / "target", RootsBytes);
    fs::create_symlink("target", dir / "sub/link");

    const RunResult run = RunIn(dir, {"sub/link"});

    EXPECT_EQ(run.out, Lines(ConvertedLines("sub/link", 376)));
    EXPECT_EQ(Entries(dir / "sub"), (std::vector<std::string>{"link.ts", "target"}));
    EXPECT_EQ(ReadFile(dir / "sub/target"), Masked(bytes, 2));
    EXPECT_EQ(ReadFile(dir / "target"), RootsBytes);
}

// An absolute target is taken from the root, wherever the link lies, not
// from the link's folder, where a decoy stands at the same path.
TEST(Links, AbsoluteTargetOfALinkInASubfolder) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    TempDir dir;
    const std::string real = dir / "real";
    fs::create_directories(real);
    const std::string bytes = Recording(2, 5);
    WriteFile(real + "/rec", bytes);
    const std::string decoy = dir / "sub" + real;
    fs::create_directories(decoy);
    WriteFile(decoy + "/rec", RootsBytes);
    fs::create_symlink(real + "/rec", dir / "sub/link");

    const RunResult run = RunIn(dir, {"sub/link"});

    EXPECT_EQ(run.out, Lines(ConvertedLines("sub/link", 376)));
    EXPECT_EQ(ReadFile(real + "/rec"), Masked(bytes, 2));
    EXPECT_EQ(ReadFile(decoy + "/rec"), RootsBytes);
    EXPECT_EQ(fs::read_symlink(dir / "sub/link.ts"), real + "/rec");
}

// A loop of links leads nowhere: refused, and the run goes on with the next
// file.
TEST(Links, LoopIsRefusedAndTheRunGoesOn) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    using Links = std::vector<std::pair<std::string, std::string>>;
    for (const Links& loop : {Links{{"loop", "loop"}}, Links{{"a", "b"}, {"b", "a"}}}) {
        TempDir dir;
        std::vector<std::string> names;
        for (const auto& [name, target] : loop) {
            fs::create_symlink(target, dir / name);
            names.push_back(name);
        }
        const std::string bytes = Recording(1, 5);
        WriteFile(dir / "good", bytes);

        const RunResult run = RunIn(dir, {loop.front().first, "good"});

        EXPECT_EQ(run.signal, 0) << loop.front().first;
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, Lines(Join({CantOpenLines, ConvertedLines("good", 188)})));
        EXPECT_EQ(run.err, ReasonLine(loop.front().first, "too many links"));
        EXPECT_EQ(ReadFile(dir / "good.ts"), Masked(bytes, 1));
        names.emplace_back("good.ts");
        std::sort(names.begin(), names.end());
        EXPECT_EQ(Entries(dir.Path()), names);
    }
}

// As many links as Linux follows in one path, 40, are followed; one more
// is refused, as the kernel refuses it.
TEST(Links, ChainOfFortyIsFollowedAndOfFortyOneNot) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    for (const int length : {40, 41}) {
        TempDir dir;
        const std::string bytes = Recording(1, 5);
        WriteFile(dir / "target", bytes);
        for (int i = 1; i <= length; ++i) {
            const std::string next = i == length ? "target" : "l" + std::to_string(i + 1);
            fs::create_symlink(next, dir / ("l" + std::to_string(i)));
        }

        const RunResult run = RunIn(dir, {"l1"});

        if (length == 40) {
            EXPECT_EQ(run.out, Lines(ConvertedLines("l1", 188)));
            EXPECT_EQ(ReadFile(dir / "target"), Masked(bytes, 1));
        } else {
            EXPECT_EQ(run.out, Lines(CantOpenLines));
            EXPECT_EQ(ReadFile(dir / "target"), bytes);
        }
    }
}

}  // namespace
}  // namespace test
