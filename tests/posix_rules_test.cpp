// What the POSIX part decides from what the system answered, by table:
// whether an entry of several names is taken where the kernel does not
// guard hard links, the look at a name again after its count was read, and
// what a check foresees of the open for writing and of the rename.
#include <sys/stat.h>

#include <cerrno>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/rules.h"

namespace {

using platform::posix::SecondName;

constexpr uid_t Root = 0;
constexpr uid_t Alice = 1000;

struct stat Entry(uid_t owner, nlink_t links, ino_t inode = 7) {
    struct stat status {};
    status.st_uid = owner;
    status.st_nlink = links;
    status.st_dev = 3;
    status.st_ino = inode;
    status.st_mode = S_IFREG | 0600;
    return status;
}

struct stat Folder(uid_t owner, mode_t mode) {
    struct stat status {};
    status.st_uid = owner;
    status.st_mode = S_IFDIR | mode;
    return status;
}

struct SecondNameCase {
    const char* name;
    struct stat entry;
    struct stat folder;
    std::optional<struct stat> besideAsNewName;
    SecondName judged;
};

void PrintTo(const SecondNameCase& c, std::ostream* out) { *out << c.name; }

std::vector<SecondNameCase> SecondNameCases() {
    return {
        {"OneName", Entry(Root, 1), Folder(Alice, 01777), std::nullopt, SecondName::Taken},
        {"TwoNamesInTheOwnersFolder", Entry(Root, 2), Folder(Root, 0755), std::nullopt, SecondName::Taken},
        {"TwoNamesInAFolderOnlyItsOwnerMayWriteThoughOthersRead", Entry(Root, 2), Folder(Root, 0555),
         std::nullopt, SecondName::Taken},
        {"TwoNamesInAStickyShare", Entry(Root, 2), Folder(Root, 01777), std::nullopt, SecondName::Refused},
        {"TwoNamesInAFolderItsGroupMayWrite", Entry(Root, 2), Folder(Root, 0775), std::nullopt,
         SecondName::Refused},
        {"TwoNamesInAFolderOthersMayWrite", Entry(Root, 2), Folder(Root, 0757), std::nullopt,
         SecondName::Refused},
        {"TwoNamesInAnotherUsersFolder", Entry(Root, 2), Folder(Alice, 0700), std::nullopt,
         SecondName::Refused},
        {"UsersTwoNamesInTheirOwnFolder", Entry(Alice, 2), Folder(Alice, 0755), std::nullopt,
         SecondName::Taken},
        // The tool's own rename cut short: NAME.ts is the same entry, which
        // has no third name.
        {"NewNameBesideIsTheSameEntry", Entry(Root, 2), Folder(Root, 01777), Entry(Root, 2),
         SecondName::TakenWhereMasked},
        {"NewNameBesideAndAThirdName", Entry(Root, 3), Folder(Root, 01777), Entry(Root, 3),
         SecondName::Refused},
        {"NewNameBesideIsAnotherFile", Entry(Root, 2), Folder(Root, 01777), Entry(Alice, 1, 8),
         SecondName::Refused},
        {"NewNameBesideIsAnotherDevicesFile", Entry(Root, 2), Folder(Root, 01777),
         [] {
             struct stat other = Entry(Root, 2);
             other.st_dev = 4;
             return other;
         }(),
         SecondName::Refused},
    };
}

class SecondNames : public ::testing::TestWithParam<SecondNameCase> {};

TEST_P(SecondNames, AreJudgedByTheFolderAndTheNewNameBeside) {
    const SecondNameCase& c = GetParam();
    EXPECT_EQ(platform::posix::JudgeSecondName(c.entry, c.folder,
                                               c.besideAsNewName ? &*c.besideAsNewName : nullptr),
              c.judged);
}

INSTANTIATE_TEST_SUITE_P(Entries, SecondNames, ::testing::ValuesIn(SecondNameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SecondNames, TheOwnRenameCutShortIsChangedOnlyWhereItBeginsWithAPacket) {
    using platform::posix::MayBeChanged;
    EXPECT_TRUE(MayBeChanged(SecondName::Taken, false));
    EXPECT_TRUE(MayBeChanged(SecondName::Taken, true));
    EXPECT_TRUE(MayBeChanged(SecondName::TakenWhereMasked, true));
    EXPECT_FALSE(MayBeChanged(SecondName::TakenWhereMasked, false));
    EXPECT_FALSE(MayBeChanged(SecondName::Refused, true));
}

TEST(SecondNames, TheNameLookedAtAgainMustHoldTheFileWithOneName) {
    using platform::posix::StillItsOnlyName;
    EXPECT_TRUE(StillItsOnlyName(Entry(Root, 1), Entry(Root, 1)));
    EXPECT_FALSE(StillItsOnlyName(Entry(Root, 1), Entry(Root, 2)));
    EXPECT_FALSE(StillItsOnlyName(Entry(Root, 1), Entry(Root, 1, 8)));
}

struct LinkCase {
    const char* name;
    uid_t link;     // whose link
    uid_t leadsTo;  // whose is what it leads to
    uid_t caller;
    platform::posix::LinkVerdict verdict;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class Link : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Link, IsFollowedOnlyWhereItGrantsNothingOrItsOwnerOwnsWhatItJoins) {
    const LinkCase& c = GetParam();
    EXPECT_EQ(platform::posix::JudgeLink(Entry(c.link, 1), Entry(c.leadsTo, 1), c.caller), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, Link,
    ::testing::Values(LinkCase{"RootsLink", Root, Alice, Alice, platform::posix::LinkVerdict::Followed},
                      LinkCase{"CallersOwn", Alice, Root, Alice, platform::posix::LinkVerdict::Followed},
                      LinkCase{"AnothersToRootsFile", Alice, Root, Root,
                               platform::posix::LinkVerdict::Refused},
                      LinkCase{"AnothersToTheirOwnFile", Alice, Alice, Root,
                               platform::posix::LinkVerdict::FollowedIfItsFolderIsTheirs}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Link, InAnotherUsersFolderIsTheirsOnlyWhereTheFolderIsTheLinkOwners) {
    EXPECT_TRUE(platform::posix::FolderIsTheLinks(Folder(Alice, 0755), Entry(Alice, 1)));
    EXPECT_FALSE(platform::posix::FolderIsTheLinks(Folder(Root, 01777), Entry(Alice, 1)));
}

// Past another user's link, what the walk reaches must be theirs; the names
// inside a later link's target are judged by where that target leads.
TEST(Confinement, HoldsPastAnotherUsersLinkToTheirThings) {
    using platform::posix::Confinement;
    const Confinement none;
    EXPECT_FALSE(none.Applies(0));
    // Root's own link changes nothing.
    EXPECT_FALSE(none.After(Entry(Root, 1), Root, 0).Applies(0));
    const Confinement theirs = none.After(Entry(Alice, 1), Root, 0);
    EXPECT_TRUE(theirs.Applies(0));
    EXPECT_TRUE(theirs.Admits(Entry(Alice, 1)));
    EXPECT_FALSE(theirs.Admits(Entry(Root, 1)));
    // A link still waiting for its target: what lies inside it waits too.
    EXPECT_FALSE(theirs.Applies(1));
    // Met inside a link's target, with one still waiting: held to the owner
    // once that one's target is taken too.
    const Confinement inside = none.After(Entry(Alice, 1), Root, 1);
    EXPECT_FALSE(inside.Applies(2));
    EXPECT_TRUE(inside.Applies(1));
    EXPECT_EQ(inside.After(Entry(Root, 1), Root, 0).depth, 0U);
    EXPECT_EQ(inside.After(Entry(Root, 1), Root, 0).owner, Alice);
}

// What an open for writing would answer, foreseen for a file opened to
// look at: access's answer first, then an append-only file.
TEST(ForeseenWriteOpen, IsWhatTheOpenForWritingWouldAnswer) {
    using platform::Reason;
    using platform::posix::ForeseenWriteOpen;
    EXPECT_EQ(ForeseenWriteOpen(0, 0), std::nullopt);
    EXPECT_EQ(ForeseenWriteOpen(0, STATX_ATTR_IMMUTABLE), std::nullopt);  // access tells it, as EPERM
    EXPECT_EQ(ForeseenWriteOpen(EACCES, 0)->reason, Reason::PermissionDenied);
    EXPECT_EQ(ForeseenWriteOpen(EROFS, 0)->reason, Reason::ReadOnlyFilesystem);
    EXPECT_EQ(ForeseenWriteOpen(EPERM, 0)->reason, Reason::MayNotBeChanged);
    EXPECT_EQ(ForeseenWriteOpen(0, STATX_ATTR_APPEND)->reason, Reason::MayNotBeChanged);
    EXPECT_EQ(ForeseenWriteOpen(0, STATX_ATTR_APPEND)->error, EPERM);
    EXPECT_EQ(ForeseenWriteOpen(EACCES, STATX_ATTR_APPEND)->reason, Reason::PermissionDenied);
}

TEST(StickyForbids, OnlyWhereNeitherTheFolderNorTheEntryIsTheCallers) {
    using platform::posix::StickyForbids;
    EXPECT_TRUE(StickyForbids(Folder(Root, 01777), Entry(Root, 1), Alice));
    EXPECT_FALSE(StickyForbids(Folder(Root, 01777), Entry(Alice, 1), Alice));
    EXPECT_FALSE(StickyForbids(Folder(Alice, 01777), Entry(Root, 1), Alice));
    EXPECT_FALSE(StickyForbids(Folder(Alice, 01777), Entry(Alice, 1), Root));
    EXPECT_FALSE(StickyForbids(Folder(Root, 0777), Entry(Root, 1), Alice));
}

struct RenameCase {
    const char* name;
    int newNameError;  // of the look at the new name; 0: an entry holds it
    bool newNameIsTheEntry;
    int folderError;  // of access for W_OK | X_OK
    bool sticky;
    platform::NewName outcome;
    int error;
};

void PrintTo(const RenameCase& c, std::ostream* out) { *out << c.name; }

class ForeseenRename : public ::testing::TestWithParam<RenameCase> {};

TEST_P(ForeseenRename, IsWhatTheRenameWouldAnswer) {
    const RenameCase& c = GetParam();
    const platform::posix::ForeseenName foreseen =
        platform::posix::ForeseenRename(c.newNameError, c.newNameIsTheEntry, c.folderError, c.sticky);
    EXPECT_EQ(foreseen.outcome, c.outcome);
    EXPECT_EQ(foreseen.error, c.error);
}

using platform::NewName;

INSTANTIATE_TEST_SUITE_P(
    Names, ForeseenRename,
    ::testing::Values(
        RenameCase{"Free", ENOENT, false, 0, false, NewName::Free, 0},
        RenameCase{"Taken", 0, false, 0, false, NewName::Refused, EEXIST},
        // A taken name is told before the folder's permissions.
        RenameCase{"TakenInAFolderNotWritable", 0, false, EACCES, false, NewName::Refused, EEXIST},
        RenameCase{"HeldAlready", 0, true, 0, false, NewName::HeldAlready, 0},
        // The old name cannot be removed: the rename fails for
        // the name taken.
        RenameCase{"HeldAlreadyInAFolderNotWritable", 0, true, EACCES, false, NewName::Refused, EEXIST},
        RenameCase{"HeldAlreadyInAStickyFolder", 0, true, 0, true, NewName::Refused, EEXIST},
        RenameCase{"FolderNotWritable", ENOENT, false, EACCES, false, NewName::Refused, EACCES},
        RenameCase{"ReadOnlyFilesystem", ENOENT, false, EROFS, false, NewName::Refused, EROFS},
        RenameCase{"StickyFolder", ENOENT, false, 0, true, NewName::Refused, EPERM},
        RenameCase{"NameTooLong", ENAMETOOLONG, false, 0, false, NewName::Refused, ENAMETOOLONG},
        RenameCase{"FolderNotSearchable", EACCES, false, EACCES, false, NewName::Refused, EACCES}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
