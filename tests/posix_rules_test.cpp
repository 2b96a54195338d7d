// What the POSIX part decides from what the system answered, by table:
// whether an entry of several names is taken where the kernel does not
// guard hard links, and the look at a name again after its count was read.
#include <sys/stat.h>

#include <optional>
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

}  // namespace
