// What the POSIX part decides from what the system answered, by table:
// whether an entry of several names is taken where the kernel does not
// guard hard links, and the look at a name again after its count was read.
#include <sys/stat.h>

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

}  // namespace
