// How a Windows command line is split into arguments, and how a Windows
// name is held inside the tool.
#include "platform/command_line.h"

#include "platform/wtf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct CommandLineCase {
    const char* name;
    std::string line;
    std::vector<std::string> arguments;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class Split : public ::testing::TestWithParam<CommandLineCase> {};

// Each byte as the UTF-16 unit of the same value, as the Latin-1 code page
// would have it.
std::u16string Widened(const std::string& bytes) {
    std::u16string units;
    for (const char c : bytes) {
        units += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return units;
}

TEST_P(Split, GivesTheArgumentsAfterTheProgramName) {
    EXPECT_EQ(platform::SplitCommandLine(std::string_view(GetParam().line)), GetParam().arguments);
}

// The command line as Windows holds it, in UTF-16, splits by the same rules.
TEST_P(Split, GivesTheSameArgumentsFromUtf16) {
    std::vector<std::u16string> widened;
    for (const std::string& argument : GetParam().arguments) {
        widened.push_back(Widened(argument));
    }
    EXPECT_EQ(platform::SplitCommandLine(std::u16string_view(Widened(GetParam().line))), widened);
}

struct Utf16Case {
    const char* name;
    std::u16string line;
    std::vector<std::u16string> arguments;
};

void PrintTo(const Utf16Case& c, std::ostream* out) { *out << c.name; }

class SplitUtf16 : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(SplitUtf16, TakesOnlyTheRealQuoteAndBlanksForWhatTheyAre) {
    EXPECT_EQ(platform::SplitCommandLine(std::u16string_view(GetParam().line)), GetParam().arguments);
}

// No unit above 0x20 but the double quote means anything, whatever it
// looks like: a full-width quotation mark, a yen sign, a surrogate.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, SplitUtf16,
    ::testing::Values(
        Utf16Case{"FullWidthQuoteInsideQuotes", u"t \"x\uFF02 plain.rec\"", {u"x\uFF02 plain.rec"}},
        Utf16Case{"FullWidthQuoteIsNoQuote", u"t x\uFF02 plain.rec", {u"x\uFF02", u"plain.rec"}},
        Utf16Case{"YenIsNoBackslashNorSeparator", u"t a\u00A5b \u3000c", {u"a\u00A5b", u"\u3000c"}},
        Utf16Case{"LoneSurrogateBelongs", u"t \xD800.rec \"\xDC00 x\"", {u"\xD800.rec", u"\xDC00 x"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    std::u16string units;
    std::string bytes;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class Wtf8 : public ::testing::TestWithParam<NameCase> {};

// Every UTF-16 name, well-formed or not, becomes bytes and comes back the
// same; well-formed UTF-16 becomes its UTF-8.
TEST_P(Wtf8, HoldsAnyUtf16NameWithoutLoss) {
    const std::string bytes = platform::Wtf8FromUtf16(std::u16string_view(GetParam().units));
    EXPECT_EQ(bytes, GetParam().bytes);
    EXPECT_EQ(platform::Utf16FromWtf8<char16_t>(bytes), GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Wtf8,
    ::testing::Values(NameCase{"Ascii", u"rec.ts", "rec.ts"},
                      NameCase{"Latin", u"Caf\u00E9",
                               "Caf"
                               "\xC3\xA9"},
                      NameCase{"ThreeBytes", u"\u2605\uFF02", "\xE2\x98\x85\xEF\xBC\x82"},
                      NameCase{"SurrogatePair", u"\U0001F3AC", "\xF0\x9F\x8E\xAC"},
                      NameCase{"LastOfTheBasicPlane", u"\uFFFF", "\xEF\xBF\xBF"},
                      NameCase{"FirstPastTheBasicPlane", u"\U00010000", "\xF0\x90\x80\x80"},
                      NameCase{"LastCodePoint", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
                      NameCase{"LoneLeadSurrogate",
                               u"a\xD800"
                               u"b",
                               "a\xED\xA0\x80"
                               "b"},
                      NameCase{"LoneTrailSurrogate", u"\xDC00", "\xED\xB0\x80"},
                      NameCase{"TrailThenLead", u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
                      // Two trails are no pair: taken for one, they would
                      // name another file.
                      NameCase{"TwoLoneTrails", u"\xDC00\xDC01", "\xED\xB0\x80\xED\xB0\x81"},
                      NameCase{"LeadAtTheEnd", u"x\xDBFF", "x\xED\xAF\xBF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Report text reaches the output in pieces that may cut a character: the cut
// one waits for the rest, nothing is lost, and a malformed byte shows as
// U+FFFD rather than vanishing.
TEST(Wtf8, DecodesInPiecesAndWaitsForACutCharacter) {
    const std::string text =
        "Caf"
        "\xC3\xA9 \xE2\x98\x85 \xF0\x9F\x8E\xAC\xED\xA0\x80.";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::u16string decoded;
        std::string carried;
        for (const std::string& piece : {text.substr(0, cut), text.substr(cut)}) {
            std::string bytes = carried + piece;
            std::string_view rest = bytes;
            char16_t units[64];
            decoded.append(units, platform::DecodeWtf8(rest, std::span<char16_t>(units)));
            carried = rest;
        }
        EXPECT_EQ(carried, "") << cut;
        EXPECT_EQ(decoded, u"Caf\u00E9 \u2605 \U0001F3AC\xD800.") << cut;
    }
    std::string_view malformed =
        "a\x80\xC0\xAF"
        "z";
    char16_t units[8];
    const std::size_t count = platform::DecodeWtf8(malformed, std::span<char16_t>(units));
    EXPECT_EQ(std::u16string(units, count), u"a\uFFFD\uFFFD\uFFFDz");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Split,
    ::testing::Values(
        CommandLineCase{"Empty", "", {}}, CommandLineCase{"ProgramOnly", "tsleadin.exe", {}},
        CommandLineCase{"QuotedProgramWithBlanks", "\"C:\\Program Files\\tsleadin.exe\" a", {"a"}},
        CommandLineCase{"Plain", "tsleadin a.rec b.rec", {"a.rec", "b.rec"}},
        CommandLineCase{"RunsOfSeparators", "tsleadin \t a \x01\x1f b  \r\n", {"a", "b"}},
        CommandLineCase{"ByteAboveBlankBelongs", "tsleadin \x21\x7f\x80\xff", {"\x21\x7f\x80\xff"}},
        CommandLineCase{"QuotedBlanks", "tsleadin \"my film.rec\" b", {"my film.rec", "b"}},
        CommandLineCase{"QuotedRunsTouchingTextJoin", "tsleadin a\"b c\"d \"e\"\"f\"", {"ab cd", "ef"}},
        CommandLineCase{"PairStandingAloneAddsNothing", "tsleadin a \"\" b", {"a", "b"}},
        CommandLineCase{"SeveralPairs", "tsleadin \"\" \"\"\"\" a", {"a"}},
        CommandLineCase{"PairBeforeText", "tsleadin \"\"a", {"a"}},
        CommandLineCase{"PairAfterText", "tsleadin a\"\" b", {"a", "b"}},
        CommandLineCase{"LoneQuoteAtEndEndsTheList", "tsleadin a \"", {"a"}},
        CommandLineCase{"UnclosedQuoteRunsToTheEnd", "tsleadin a \" b  c", {"a", " b  c"}},
        CommandLineCase{
            "BackslashIsOrdinary", "tsleadin C:\\dir\\ \"C:\\x y\\\" z", {"C:\\dir\\", "C:\\x y\\", "z"}},
        CommandLineCase{"BackslashDoesNotEscapeAQuote", "tsleadin \\\"a b\\\"", {"\\a b\\"}},
        CommandLineCase{"LeadingPairMakesTheNextItemTheProgram", "\"\" a b", {"b"}},
        CommandLineCase{"NulEndsTheLine", std::string("tsleadin a\0b", 12), {"a"}},
        CommandLineCase{"DoubleByteCharacters", "tsleadin \x81\x40\x83\x5c.rec", {"\x81\x40\x83\x5c.rec"}}));

}  // namespace
