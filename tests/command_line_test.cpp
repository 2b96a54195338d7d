// How a Windows command line is split into arguments.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

struct CommandLineCase {
    const char* name;
    std::string line;
    std::vector<std::string> arguments;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class Split : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(Split, GivesTheArgumentsAfterTheProgramName) {
    EXPECT_EQ(platform::SplitCommandLine(GetParam().line), GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Split,
    ::testing::Values(
        CommandLineCase{"Empty", "", {}},
        CommandLineCase{"ProgramOnly", "tsleadin.exe", {}},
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
        CommandLineCase{"BackslashIsOrdinary", "tsleadin C:\\dir\\ \"C:\\x y\\\" z", {"C:\\dir\\", "C:\\x y\\", "z"}},
        CommandLineCase{"BackslashDoesNotEscapeAQuote", "tsleadin \\\"a b\\\"", {"\\a b\\"}},
        CommandLineCase{"LeadingPairMakesTheNextItemTheProgram", "\"\" a b", {"b"}},
        CommandLineCase{"NulEndsTheLine", std::string("tsleadin a\0b", 12), {"a"}},
        CommandLineCase{"DoubleByteCharacters", "tsleadin \x81\x40\x83\x5c.rec", {"\x81\x40\x83\x5c.rec"}}));

}  // namespace
