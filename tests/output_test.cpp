// The report on standard output, and the end of a run that cannot go on.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

// Standard output: buffered to a file or a pipe, line by line to a device,
// and every write checked, the last one included.

std::vector<std::string> ThreeFiles(const TempDir& dir) {
    for (const char* name : {"first", "second", "third"}) {
        WriteFile(dir / name, Recording(1, 5));
    }
    return {"first", "second", "third"};
}

struct BufferCase {
    const char* name;
    Output output;
};

class Buffering : public ::testing::TestWithParam<BufferCase> {};

// Whole lines only, as many as fit in the 128 bytes of the buffer; a line
// longer than that in one write of its own.
TEST_P(Buffering, FileOrPipeGetsWholeLinesABufferAtATime) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    RunOptions options;
    options.output = GetParam().output;
    std::vector<std::string> names = ThreeFiles(dir);
    const std::string longName(150, 'n');
    WriteFile(dir / longName, Recording(1, 5));
    names.insert(names.begin() + 1, longName);

    const RunResult run = RunLogged(dir, names, dir / "log", options);

    const std::vector<std::string> lines =
        Join({ConvertedLines("first", 188), ConvertedLines(longName, 188), ConvertedLines("second", 188),
              ConvertedLines("third", 188)});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(lines));
    std::vector<std::size_t> expected;
    std::size_t buffered = 0;
    for (const std::string& line : lines) {
        const std::size_t size = line.size() + 2;
        if (buffered + size > 128 && buffered > 0) {
            expected.push_back(std::exchange(buffered, 0));
        }
        if (size > 128) {
            expected.push_back(size);
        } else {
            buffered += size;
        }
    }
    expected.push_back(buffered);
    EXPECT_EQ(OutputWrites(dir / "log"), expected);
}

// A line that goes out in a write of its own, taken only in part: the rest
// follows, from where the part ended, and the report is whole.
TEST(Output, LineWrittenInPartIsFinishedFromWhereThePartEnded) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string longName(150, 'n');
    for (const int part : {1, 10, 40}) {
        WriteFile(dir / longName, Recording(1, 5));
        RunOptions options;
        options.output = Output::Pipe;
        options.faults["FAULT_AT"] = "writev#1:torn:" + std::to_string(part) + ":short";

        const RunResult run = RunIn(dir, {longName}, options);

        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, Lines(ConvertedLines(longName, 188))) << "the first " << part << " bytes taken";
        fs::remove(dir / (longName + ".ts"));
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, Buffering,
                         ::testing::Values(BufferCase{"File", Output::File},
                                           BufferCase{"Pipe", Output::Pipe}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever in a name could end a line, send the terminal a command or
// reorder the text for some reader is shown byte by byte as %HH, and % as
// %25, so that no name can forge a report line or hide one, and each name
// shown stands for one name only. Letters of every script are shown as
// they are.
struct ControlCase {
    const char* name;
    std::string path;
    std::string shown;
    bool hasPacket = true;
    const char* notOnWindows = nullptr;  // why the Windows program cannot show it
    // Bytes that are no UTF-8 character, which a filesystem of UTF-16 names
    // may refuse or, as exfat-fuse with an encoded surrogate, fail on.
    bool anyBytes = false;
};

class ControlCharacters : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlCharacters, AreShownEscaped) {
    const ControlCase& c = GetParam();
    SKIP_FOR_WINDOWS_IF(c.notOnWindows);
    if (c.anyBytes) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::AnyBytesInNames);
    }
    TempDir dir;
    const std::string bytes = c.hasPacket ? Recording(1, 5) : Recording(26, 1);
    if (!std::ofstream(dir / c.path).good()) {
        GTEST_SKIP() << "this filesystem cannot hold the name";
    }
    WriteFile(dir / c.path, bytes);
    WriteFile(dir / "important.rec", Recording(1, 5));

    // Under wine a console is wine's own, which writes escapes of its own and
    // folds long lines: there the report to a file is what is read.
    std::vector<Output> outputs = {Output::File};
    if (!ToolIsWindows()) {
        outputs.push_back(Output::Terminal);
    }
    for (const Output output : outputs) {
        RunOptions options;
        options.output = output;
        const RunResult run = RunIn(dir, {c.path, "important.rec"}, options);

        EXPECT_EQ(run.exitStatus, 0);
        // A terminal's line discipline may turn LF into CR LF; the tool
        // writes none of its own there but the line ends.
        const std::string expected =
            Lines(Join({c.hasPacket ? ConvertedLines(c.shown, 188) : NoPacketLines(c.shown),
                        ConvertedLines("important.rec", 188)}));
        if (output == Output::File) {
            EXPECT_EQ(run.out, expected);
        } else {
            EXPECT_EQ(run.out.find('\x1B'), std::string::npos);
            EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
        }
        if (c.hasPacket) {
            ASSERT_TRUE(fs::exists(dir / (c.path + ".ts")));
            fs::rename(dir / (c.path + ".ts"), dir / c.path);
        }
        fs::rename(dir / "important.rec.ts", dir / "important.rec");
    }
    if (!c.hasPacket) {
        return;
    }
    // The failure line that names the new name shows it so too: the new
    // name taken.
    const std::vector<std::string> head = {"Convert:", "convert file:  " + c.shown,
                                           "  first TS-Packet found at 0"};
    WriteFile(dir / (c.path + ".ts"), "taken");
    const RunResult taken = RunIn(dir, {c.path});
    EXPECT_EQ(taken.out, Lines(Join({head, {"  [ERR]: cant rename file to \"" + c.shown + ".ts\""}})));
}

// And so does the line of the close after the rename failing.
TEST_P(ControlCharacters, AreShownEscapedWhereTheNewNameIsNotSynced) {
    const ControlCase& c = GetParam();
    SKIP_UNLESS_FAULTS_REACH();
    if (!c.hasPacket) {
        GTEST_SKIP() << "a file without a packet is never renamed";
    }
    if (c.anyBytes) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::AnyBytesInNames);
    }
    TempDir dir;
    if (!std::ofstream(dir / c.path).good()) {
        GTEST_SKIP() << "this filesystem cannot hold the name";
    }
    WriteFile(dir / c.path, Recording(1, 5));
    RunOptions failing;
    failing.faults["FAULT_AT"] = "close:late:" + std::to_string(EIO);

    const RunResult unsynced = RunIn(dir, {c.path}, failing);

    EXPECT_EQ(unsynced.out,
              Lines(Join({{"Convert:", "convert file:  " + c.shown, "  first TS-Packet found at 188"},
                          {"  [ERR]: cant sync new name \"" + c.shown + ".ts\""}})));
}

constexpr const char* NoControls = "a Windows name cannot hold a control character";

INSTANTIATE_TEST_SUITE_P(
    Names, ControlCharacters,
    ::testing::Values(
        ControlCase{"ForgedConfirmation", "x.rec\r\nfile converted to \"important.rec.ts\"",
                    "x.rec%0D%0Afile converted to \"important.rec.ts\"", false, NoControls},
        ControlCase{"TerminalCommand", "\x1B]0;owned\x07\x1B[2Jx.rec", "%1B]0;owned%07%1B[2Jx.rec", true,
                    NoControls},
        ControlCase{"TabAndDelete", "a\tb\x7F\x01\x1F.rec", "a%09b%7F%01%1F.rec", true, NoControls},
        // Next line, and a terminal's command opener, as UTF-8 characters
        // and as the bytes of a single-byte code page.
        ControlCase{"C1AsCharacters", "\xC2\x85\xC2\x9B.rec", "%C2%85%C2%9B.rec", true, NoControls},
        ControlCase{"C1AsBytes",
                    "a\x85"
                    "b\x9B.rec",
                    "a%85b%9B.rec", true, "a name that is no UTF-16"},
        // The ends of the C1 range, and what lies just past it (U+00A0, and
        // a lone 0xA0), which passes.
        ControlCase{"C1RangeEndsAsCharacters", "\xC2\x80\xC2\x9F.rec", "%C2%80%C2%9F.rec", true, NoControls},
        ControlCase{"C1RangeEndsAsBytes",
                    "a\x80"
                    "b\x9F.rec",
                    "a%80b%9F.rec", true, "a name that is no UTF-16"},
        ControlCase{"JustPastTheC1RangePasses",
                    "a\xC2\xA0"
                    "b\xA0.rec",
                    "a\xC2\xA0"
                    "b\xA0.rec",
                    true, "a name that is no UTF-16"},
        // A lead byte whose next bytes are no continuation: a byte alone, and
        // the line break after it shown as any other.
        ControlCase{"LeadByteBeforeALineBreak", "x\xE2\r\nfile converted to \"important.rec.ts\"",
                    "x\xE2%0D%0Afile converted to \"important.rec.ts\"", false, NoControls},
        ControlCase{"LineAndParagraphSeparators", "a\u2028b\u2029c.rec", "a%E2%80%A8b%E2%80%A9c.rec"},
        ControlCase{"BidirectionalControls", "\u202Egpj\u202C\u2066x\u2069\u200E\u200F\u061C.rec",
                    "%E2%80%AEgpj%E2%80%AC%E2%81%A6x%E2%81%A9%E2%80%8E%E2%80%8F%D8%9C.rec"},
        // The escape's own character: a file named %1B.rec is not shown as
        // the one named ESC .rec is.
        ControlCase{"PercentIsEscapedItself", "%1B 100%.rec", "%251B 100%25.rec"},
        ControlCase{"CaretPasses", "^[.rec", "^[.rec"},
        ControlCase{"LettersOfEveryScriptPass",
                    "\u00DCber_\u65E5\u672C_\u0395\u03BB_\u05E2\u05D1_\U0001F4FA.rec",
                    "\u00DCber_\u65E5\u672C_\u0395\u03BB_\u05E2\u05D1_\U0001F4FA.rec", true,
                    "the ANSI code page of a report to a file may lack them"},
        // A byte of a single-byte code page's letters, outside any UTF-8
        // character.
        ControlCase{"OtherLoneBytesPass", "caf\xE9.rec", "caf\xE9.rec", true, "a name that is no UTF-16"},
        // The three bytes of an encoded surrogate, the first and the last,
        // are no UTF-8 character; the character just below them is one.
        ControlCase{"EncodedSurrogate", "a\xED\xA0\x80.rec", "a%ED%A0%80.rec", true,
                    "a name that is no UTF-16", true},
        ControlCase{"LastEncodedSurrogate", "a\xED\xBF\xBF.rec", "a%ED%BF%BF.rec", true,
                    "a name that is no UTF-16", true},
        ControlCase{"JustBelowTheSurrogatesPasses", "a\xED\x9F\xBF.rec", "a\xED\x9F\xBF.rec", true,
                    "the ANSI code page of a report to a file lacks it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Output, DeviceGetsEachLineAsItIsComplete) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    RunOptions options;
    options.output = Output::CharDevice;

    const RunResult run = RunLogged(dir, ThreeFiles(dir), dir / "log", options);

    EXPECT_EQ(run.exitStatus, 0);
    std::vector<std::size_t> expected;
    for (const std::string& line :
         Join({ConvertedLines("first", 188), ConvertedLines("second", 188), ConvertedLines("third", 188)})) {
        expected.push_back(line.size() + 2);
    }
    EXPECT_EQ(OutputWrites(dir / "log"), expected);
}

TEST(Output, ShortReportReachesAFileOnlyAtTheEnd) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    WriteFile(dir / "rec", Recording(1, 5));

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log");

    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 188)));
    std::vector<std::string> calls;
    std::ifstream in(dir / "log");
    for (std::string line; std::getline(in, line);) {
        calls.push_back(line.substr(0, line.find(' ')));
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "stdout");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "stdout"), 1);
}

struct Unusable {
    const char* name;
    Output output;
    std::string message;
};

class UnusableOutput : public ::testing::TestWithParam<Unusable> {};

// The first report line comes before the file is opened, so nothing of it is
// touched, nor any file after it.
TEST_P(UnusableOutput, EndsTheRunBeforeAnyFileIsOpened) {
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "a", bytes);
    WriteFile(dir / "b", bytes);
    RunOptions options;
    options.output = GetParam().output;

    const RunResult run = RunLogged(dir, {"a", "b"}, dir / "log", options);

    ExpectEndedWriting(run, GetParam().message);
    const bool neverOpenedSeen = CheckNeverOpened(dir / "log", {"a", "b"});
    fs::remove(dir / "log");
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ReadFile(dir / "a"), bytes);
    EXPECT_EQ(ReadFile(dir / "b"), bytes);
    NOT_SEEN_UNLESS_FAULTS_REACH(neverOpenedSeen, "a or b");
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnusableOutput,
                         ::testing::Values(Unusable{"DiskFull", Output::DiskFull, "No space left on device"},
                                           Unusable{"Closed", Output::Closed, "Bad file descriptor"},
                                           Unusable{"OpenForReadingOnly", Output::ReadOnly,
                                                    "Bad file descriptor"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The buffer fills during the second file's found line: the first file is
// done, the second is probed but not yet changed, the rest are not touched.
TEST(Output, ReaderGoneEndsTheRunWhereTheTextIsPassedOn) {
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    const std::vector<std::string> names = {"f0", "f1", "f2", "f3"};
    for (const std::string& name : names) {
        WriteFile(dir / name, bytes);
    }
    ASSERT_LT(Lines(ConvertedLines("f0", 188)).size() + 10 + 19, 128u);
    ASSERT_GT(Lines(ConvertedLines("f0", 188)).size() + 10 + 19 + 32, 128u);
    RunOptions options;
    options.output = Output::ReaderGone;

    const RunResult run = RunIn(dir, names, options);

    ExpectEndedWriting(run, "Broken pipe");
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"f0.ts", "f1", "f2", "f3"}));
    EXPECT_EQ(ReadFile(dir / "f0.ts"), Masked(bytes, 1));
    for (const char* untouched : {"f1", "f2", "f3"}) {
        EXPECT_EQ(ReadFile(dir / untouched), bytes);
    }
}

TEST(Output, FailedFinalPassOnIsAnError) {
    TempDir dir;
    WriteFile(dir / "rec", Recording(1, 5));
    RunOptions options;
    options.output = Output::ReaderGone;

    const RunResult run = RunIn(dir, {"rec"}, options);

    ExpectEndedWriting(run, "Broken pipe");
    // The report was all that was left to do.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
}

// Started with its standard descriptors closed, the tool must not open a
// recording on one of them, where report text or a message could land in it.
TEST(Output, ClosedStandardDescriptorsAreNeverTakenByAFile) {
    SKIP_FOR_WINDOWS("Windows never hands out a standard handle for a file");
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.closeStdin = true;
    options.closeStderr = true;

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
    const std::vector<std::string> opens = LogLines(dir / "log", "open");
    const auto rec = std::find_if(opens.begin(), opens.end(),
                                  [](const std::string& line) { return line.ends_with(" rec"); });
    ASSERT_NE(rec, opens.end());
    EXPECT_GE(std::stoi(*rec), 3);
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
}

// Exhausted memory ends the run with a message that says so, after passing
// on what was reported so far; the arguments after it are not touched.

TEST(Memory, ExhaustedMemoryEndsTheRun) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "first", bytes);
    WriteFile(dir / "last", bytes);
    RunOptions options;
    options.faults["FAULT_NEW_MIN"] = "100000";

    const RunResult run = RunIn(dir, {"first", std::string(120000, 'x'), "last"}, options);

    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "tsleadin: out of memory\n");
    EXPECT_EQ(run.out, Lines(ConvertedLines("first", 188)));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"first.ts", "last"}));
    EXPECT_EQ(ReadFile(dir / "last"), bytes);
}

// Memory may run out anywhere, with the address space limited. Stepping the
// limit from where the program cannot even start to where a run has room to
// spare, every run ends with a status a script can read, and whenever the
// recording was renamed the report says so.
TEST(Memory, EveryAddressSpaceLimitEndsTheRunWithATrueReport) {
#ifdef TSLEADIN_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space";
#endif
    if (ToolHasRunner()) {
        GTEST_SKIP() << "its runner (wine, qemu-user) lives in the same address space";
    }
    constexpr std::size_t KiB = 1024;
    const std::string bytes = Recording(1, 5);
    const std::vector<std::string> args = {"rec", std::string(130000, 'x')};
    int convertedThenOutOfMemory = 0;
    int wholeRuns = 0;
    for (std::size_t limit = 256 * KiB; wholeRuns < 8 && limit < (std::size_t{256} << 20);
         limit += 16 * KiB) {
        SCOPED_TRACE("address space of " + std::to_string(limit / KiB) + " KiB");
        TempDir dir;
        WriteFile(dir / "rec", bytes);
        RunOptions options;
        options.addressSpace = limit;

        const RunResult run = RunIn(dir, args, options);

        const bool renamed = fs::exists(dir / "rec.ts");
        // Not started: the kernel would not load it (123 here), the dynamic
        // loader could not map what it needs (127), or the start-up inside a
        // static program crashed, before any code of the tool ran.
        if (run.exitStatus == 123 || run.exitStatus == 127 || run.signal == SIGSEGV) {
            EXPECT_EQ(run.out, "");
            EXPECT_FALSE(renamed);
            EXPECT_EQ(ReadFile(dir / "rec"), bytes);
            continue;
        }
        EXPECT_EQ(run.signal, 0);
        if (run.exitStatus == 1) {
            EXPECT_EQ(run.err, "tsleadin: out of memory\n");
            convertedThenOutOfMemory += renamed ? 1 : 0;
        } else {
            EXPECT_EQ(run.exitStatus, 0);
            EXPECT_EQ(run.out, Lines(Join({ConvertedLines("rec", 188), CantOpenLines})));
            ++wholeRuns;
        }
        if (renamed) {
            EXPECT_TRUE(run.out.starts_with(Lines(ConvertedLines("rec", 188)))) << run.out;
            EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 1));
        } else {
            EXPECT_EQ(run.out.find("file converted"), std::string::npos) << run.out;
            EXPECT_EQ(ReadFile(dir / "rec"), bytes);
        }
    }
    EXPECT_EQ(wholeRuns, 8) << "no limit left room for a whole run";
    // The case that matters: memory ran out after a file was changed.
    EXPECT_GT(convertedThenOutOfMemory, 0);
}

}  // namespace
}  // namespace test
