// What the Windows program decides from what the system answers, tested on
// every host: wine answers some of these calls as no Windows does.
#include "platform/windows_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace {

namespace rules = platform::windows_rules;

// A full path of exactly length units: C:\ and then a's.
std::u16string FullOf(std::size_t length) { return u"C:\\" + std::u16string(length - 3, u'a'); }

struct PathCase {
    const char* name;
    std::u16string given;
    std::u16string full;
    std::u16string expected;
};

void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class PathForm : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathForm, IsTheClassicOneWhereItHoldsThePathElseTheExtendedOne) {
    const PathCase& c = GetParam();
    EXPECT_EQ(rules::SystemPathFrom<char16_t>(c.given, c.full), c.expected);
}

const std::u16string Unc300 = u"\\\\server\\share\\" + std::u16string(285, u'r');

INSTANTIATE_TEST_SUITE_P(
    Windows, PathForm,
    ::testing::Values(PathCase{"FullOf259", u"rec", FullOf(259), u"rec"},
                      PathCase{"FullOf260", u"rec", FullOf(260), u"\\\\?\\" + FullOf(260)},
                      PathCase{"FullOf261", u"rec", FullOf(261), u"\\\\?\\" + FullOf(261)},
                      PathCase{"FullOf32766", u"rec", FullOf(32766), u"\\\\?\\" + FullOf(32766)},
                      // The new name of a file whose own name fits: each goes its own way.
                      PathCase{"NameOf257Fits", u"rec", FullOf(257), u"rec"},
                      PathCase{"ItsNewNameOf260DoesNot", u"rec.ts", FullOf(260), u"\\\\?\\" + FullOf(260)},
                      PathCase{"LongNetworkPath", u"\\\\server\\share\\x", Unc300,
                               u"\\\\?\\UNC\\" + Unc300.substr(2)},
                      PathCase{"ShortNetworkPath", u"\\\\server\\share\\rec", u"\\\\server\\share\\rec",
                               u"\\\\server\\share\\rec"},
                      PathCase{"DeviceGiven", u"\\\\.\\NUL", u"\\\\.\\NUL", u"\\\\.\\NUL"},
                      PathCase{"DeviceByName", u"NUL", u"\\\\.\\NUL", u"NUL"},
                      PathCase{"ExtendedGiven", u"\\\\?\\" + FullOf(300), u"\\\\?\\" + FullOf(300),
                               u"\\\\?\\" + FullOf(300)},
                      PathCase{"NoFullPath", u"rec", u"", u"rec"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FolderCase {
    const char* name;
    std::u16string full;
    std::u16string fullNew;
    bool beside;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

class NewName : public ::testing::TestWithParam<FolderCase> {};

TEST_P(NewName, MustLieInTheFolderOfTheFileItself) {
    const FolderCase& c = GetParam();
    EXPECT_EQ(rules::NewNameBesideTheFile<char16_t>(c.full, c.fullNew), c.beside);
}

// The full paths as GetFullPathNameW gives them for each path and for the
// path with ".ts", from C:\r.
INSTANTIATE_TEST_SUITE_P(
    Windows, NewName,
    ::testing::Values(FolderCase{"Plain", u"C:\\r\\a.rec", u"C:\\r\\a.rec.ts", true},
                      FolderCase{"TrailingDotStays", u"C:\\r\\rec", u"C:\\r\\rec..ts", true},
                      FolderCase{"BackslashDot", u"C:\\r\\a.rec", u"C:\\r\\a.rec\\..ts", false},
                      FolderCase{"SlashDot", u"C:\\r\\b.rec", u"C:\\r\\b.rec\\..ts", false},
                      FolderCase{"FoldedDotDot", u"C:\\r\\e.rec", u"C:\\r\\e.rec\\x\\...ts", false},
                      FolderCase{"NoFullPath", u"", u"C:\\r\\a.rec.ts", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct LinkCase {
    const char* name;
    std::u16string handle;  // the name on its volume of the handle opened by the name
    std::u16string entry;   // and of the entry itself, opened without following a link
    std::u16string given;   // the full path given
    std::u16string folder;  // the name on its volume of the folder it names
    bool holds;
    // Which file the handle and the entry hold, and the folder's volume.
    rules::FileOnVolume handleFile = {7, 42};
    rules::FileOnVolume entryFile = {7, 42};
    std::uint32_t folderVolume = 7;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

// Case set aside as a volume does, over the letters these cases hold: a
// to z, and the Latin-1 letters, of which Windows folds all but the sharp
// s and y with diaeresis.
bool FoldedSame(std::u16string_view a, std::u16string_view b) {
    const auto folded = [](char16_t c) {
        const bool latin1Lower = c >= 0xE0 && c <= 0xFE && c != 0xF7;
        return (c >= u'a' && c <= u'z') || latin1Lower ? static_cast<char16_t>(c - 0x20) : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return folded(x) == folded(y); });
}

class NamedEntry : public ::testing::TestWithParam<LinkCase> {};

TEST_P(NamedEntry, IsHeldUnlessALinkWasFollowed) {
    const LinkCase& c = GetParam();
    EXPECT_EQ(rules::HoldsTheNamedEntry<char16_t>(c.handle, c.handleFile, c.entry, c.entryFile, c.given,
                                                  c.folder, c.folderVolume, FoldedSame),
              c.holds);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, NamedEntry,
    ::testing::Values(LinkCase{"File", u"\\r\\a.rec", u"\\r\\a.rec", u"C:\\r\\a.rec", u"\\r", true},
                      LinkCase{"InTheRoot", u"\\a.rec", u"\\a.rec", u"C:\\a.rec", u"\\", true},
                      LinkCase{"CaseAside", u"\\R\\Film.REC", u"\\R\\Film.REC", u"C:\\r\\film.rec", u"\\r",
                               true},
                      LinkCase{"CaseAsideBeyondAscii", u"\\r\\\u00C4rger.rec", u"\\r\\\u00C4rger.rec",
                               u"C:\\r\\\u00E4rger.rec", u"\\r", true},
                      LinkCase{"ShortNameGiven", u"\\r\\long film.rec", u"\\r\\long film.rec",
                               u"C:\\r\\LONGFI~1.REC", u"\\r", true},
                      LinkCase{"JunctionOnTheWay", u"\\target\\a.rec", u"\\target\\a.rec",
                               u"C:\\junction\\a.rec", u"\\target", true},
                      LinkCase{"LinkSeenAsAReparsePoint", u"\\r\\film02.rec", u"\\r\\ln2.rec",
                               u"C:\\r\\ln2.rec", u"\\r", false},
                      LinkCase{"LinkToTheSameNameElsewhere", u"\\other\\a.rec", u"\\r\\a.rec",
                               u"C:\\r\\a.rec", u"\\r", false},
                      // As wine sees a link of the host's: the entry opened is the
                      // target too, and only the folder tells.
                      LinkCase{"LinkThatTheSystemFollowsEitherWayToTheSameNameElsewhere", u"\\other\\a.rec",
                               u"\\other\\a.rec", u"C:\\r\\a.rec", u"\\r", false},
                      LinkCase{"LinkThatTheSystemFollowsEitherWay", u"\\r\\film02.rec", u"\\r\\film02.rec",
                               u"C:\\r\\ln2.rec", u"\\r", false},
                      // C:\r\a.rec, a link to D:\r\a.rec: the same names on their
                      // volumes, told apart by the volume alone.
                      LinkCase{"LinkToTheSamePathOnAnotherVolume",
                               u"\\r\\a.rec",
                               u"\\r\\a.rec",
                               u"C:\\r\\a.rec",
                               u"\\r",
                               false,
                               {9, 42},
                               {9, 42},
                               7},
                      // The entry itself another file than the handle's, as a link
                      // not followed is.
                      LinkCase{"EntryAnotherFile",
                               u"\\r\\a.rec",
                               u"\\r\\a.rec",
                               u"C:\\r\\a.rec",
                               u"\\r",
                               false,
                               {7, 42},
                               {7, 43},
                               7}),
    [](const auto& info) { return std::string(info.param.name); });

// Access denied, told apart by the name's attributes.
TEST(AccessDenied, IsToldByTheAttributes) {
    EXPECT_EQ(rules::AccessDenied(rules::DirectoryAttribute), rules::Denied::Folder);
    // A folder marked read-only is a folder all the same.
    EXPECT_EQ(rules::AccessDenied(rules::DirectoryAttribute | rules::ReadOnlyAttribute),
              rules::Denied::Folder);
    EXPECT_EQ(rules::AccessDenied(rules::ReadOnlyAttribute), rules::Denied::ReadOnlyFile);
    EXPECT_EQ(rules::AccessDenied(0x20), rules::Denied::Access);  // archive only
    // Attributes that could not be read tell nothing, though all their bits
    // are set.
    EXPECT_EQ(rules::AccessDenied(rules::InvalidAttributes), rules::Denied::Access);
}

// A link, by its reparse tag: a symbolic link or a junction; other reparse
// points are files of their own.
TEST(LinkEntry, IsToldByTheReparseTag) {
    EXPECT_TRUE(rules::IsLinkEntry(rules::ReparsePointAttribute, rules::SymbolicLinkTag));
    EXPECT_TRUE(rules::IsLinkEntry(rules::ReparsePointAttribute | 0x20, rules::MountPointTag));
    EXPECT_FALSE(rules::IsLinkEntry(rules::ReparsePointAttribute, 0x80000013));  // deduplicated
    EXPECT_FALSE(rules::IsLinkEntry(rules::ReparsePointAttribute, 0x9000001A));  // a cloud file
    // A tag without the reparse point attribute is none.
    EXPECT_FALSE(rules::IsLinkEntry(0x20, rules::SymbolicLinkTag));
}

// A file on a file system: of the disk type, with a name below the root of
// its volume. A raw volume (\\.\C:) opens as a disk with an empty name or
// just the root; a raw disk's driver has no names at all.
struct VolumeCase {
    const char* name;
    bool disk;
    std::optional<std::u16string> nameOnVolume;
    bool file;
};

void PrintTo(const VolumeCase& c, std::ostream* out) { *out << c.name; }

class Volume : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(Volume, OnlyAFileWithANameBelowTheRootIsAFile) {
    const VolumeCase& c = GetParam();
    const std::optional<std::u16string_view> name =
        c.nameOnVolume ? std::optional<std::u16string_view>(*c.nameOnVolume) : std::nullopt;
    EXPECT_EQ(rules::IsFileOnVolume<char16_t>(c.disk, name), c.file);
}

INSTANTIATE_TEST_SUITE_P(Windows, Volume,
                         ::testing::Values(VolumeCase{"File", true, u"\\r\\a.rec", true},
                                           VolumeCase{"NameTooLongForTheBuffer", true, u"...", true},
                                           VolumeCase{"RawVolumeEmptyName", true, u"", false},
                                           VolumeCase{"RawVolumeRoot", true, u"\\", false},
                                           VolumeCase{"RawDiskNoName", true, std::nullopt, false},
                                           VolumeCase{"Device", false, u"\\a.rec", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// text for a code page that holds what holds says.
template <typename Holds>
std::u16string Replaced(std::u16string_view text, Holds holds) {
    std::u16string into(text.size(), u'\0');
    into.resize(rules::QuestionMarksForMissing<char16_t>(text, into.data(), holds));
    return into;
}

TEST(CodePage, EachMissingCharacterIsOneQuestionMark) {
    const auto asciiOnly = [](std::u16string_view units) { return units.size() == 1 && units[0] < 0x80; };
    EXPECT_EQ(Replaced(u"rec.ts", asciiOnly), u"rec.ts");
    EXPECT_EQ(Replaced(u"Film \u2605.rec", asciiOnly), u"Film ?.rec");
    EXPECT_EQ(Replaced(u"x\U0001F3AC.rec", asciiOnly), u"x?.rec");
    EXPECT_EQ(Replaced(u"\U0001F3AC\U0001F3AC", asciiOnly), u"??");
    EXPECT_EQ(Replaced(std::u16string(u"a") + char16_t{0xD800} + u"b", asciiOnly), u"a?b");
}

// UTF-8 as the code page holds every character, but no unpaired
// surrogate, which is no character: "?" too, never U+FFFD.
TEST(CodePage, AnUnpairedSurrogateIsAQuestionMarkWhateverTheCodePageHolds) {
    const auto everything = [](std::u16string_view) { return true; };
    EXPECT_EQ(Replaced(u"Film \u2605.rec", everything), u"Film \u2605.rec");
    EXPECT_EQ(Replaced(u"x\U0001F3AC.rec", everything), u"x\U0001F3AC.rec");
    EXPECT_EQ(Replaced(u"\uFFFD", everything), u"\uFFFD");
    EXPECT_EQ(Replaced(std::u16string(u"a") + char16_t{0xD800} + u"b", everything), u"a?b");
    EXPECT_EQ(Replaced(std::u16string(u"a") + char16_t{0xDC00} + u"b", everything), u"a?b");
    EXPECT_EQ(Replaced(std::u16string(u"a") + char16_t{0xDC00} + char16_t{0xD800}, everything), u"a??");
}

}  // namespace
