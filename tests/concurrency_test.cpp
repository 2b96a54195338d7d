// Runs side by side, and a real decoder reading what the tool made.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

// Eight runs at once into one log, as "xargs -P 8 tsleadin > log" makes
// them, to a file and through a pipe: each passes its report on in whole
// lines only, so no line is cut by another's. Half the names make lines
// longer than the tool's buffer, each written in one go.
class OneLog : public ::testing::TestWithParam<bool> {};

TEST_P(OneLog, EightRunsAtOnceKeepEveryLineWhole) {
    const bool piped = GetParam();
    constexpr int Runs = 8;
    constexpr int FilesEach = 60;
    TempDir dir;
    std::string script = "cd '" + dir.Path() + "' || exit 9\n(\n";
    std::string tool;
    for (const std::string& word : ToolCommand()) {
        tool += "'" + word + "' ";
    }
    std::set<std::string> names;
    for (int r = 0; r < Runs; ++r) {
        script += tool;
        for (int f = 0; f < FilesEach; ++f) {
            const std::string stem = "run" + std::to_string(r) + "-file" + std::to_string(f) + "-";
            const std::string name = stem + std::string(f % 2 == 0 ? 60 : 140, 'x');
            WriteFile(dir / name, Recording(26, 1));
            names.insert(name);
            script += name + " ";
        }
        script += "2>/dev/null &\n";
    }
    script += "wait\n)";
    script += piped ? " | cat > log\n" : " > log\n";

    const RunResult run = RunCommand({"sh", "-c", script}, dir.Path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const std::string log = ReadFile(dir / "log");
    std::size_t whole = 0;
    std::set<std::string> told;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const bool ended = !line.empty() && line.back() == '\r';
        if (ended) {
            line.pop_back();
        }
        const std::string prefix = "convert file:  ";
        const bool known = line == "Convert:" || line == "  [ERR]: no TS-Packet found" ||
                           (line.starts_with(prefix) && names.contains(line.substr(prefix.size())));
        if (ended && known) {
            ++whole;
        } else {
            ADD_FAILURE() << "a line cut or mixed: " << line;
        }
        if (line.starts_with(prefix)) {
            told.insert(line.substr(prefix.size()));
        }
    }
    EXPECT_EQ(whole, static_cast<std::size_t>(3 * Runs * FilesEach));
    EXPECT_EQ(told, names);
}

INSTANTIATE_TEST_SUITE_P(Outputs, OneLog, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Pipe" : "File"); });

// Runs side by side: eight at once over the same thousand files, each with
// every path in an order of its own. Each file must end up converted exactly
// once, under its new name, whichever run got to it.

enum class Order { OwnOrder, SameOrder };

void PrintTo(Order order, std::ostream* out) {
    *out << (order == Order::OwnOrder ? "each in its own order" : "all in the same order");
}

class Concurrency : public ::testing::TestWithParam<Order> {};

// A run may find a file held by another and be refused it, and where every
// run is refused (on a slow filesystem, in the same order, each sees the
// others' descriptors) the file is left as it was, under its old name: a
// later run then converts it.
// On FUSE every call of the eight runs waits for one daemon, in a session
// of its own: a kernel that starves other sessions of the processor beside
// busy loops has made them take longer than 270 s, against 4 s on an idle
// machine.
TEST_P(Concurrency, EightRunsOverTheSameFilesLoseNothing) {
    constexpr int Files = 1000;
    constexpr int Runs = 8;
    TempDir dir;
    std::mt19937 random(20261218);
    std::vector<std::string> names;
    std::map<std::string, std::string> original;
    std::map<std::string, std::size_t> leadIns;
    std::map<std::string, std::string> expected;
    for (int i = 0; i < Files; ++i) {
        const std::size_t leadIn = std::uniform_int_distribution<std::size_t>(0, 25)(random);
        const std::string bytes = RandomLeadIn(random, leadIn) + Recording(0, 5);
        const std::string name = "rec" + std::to_string(i);
        WriteFile(dir / name, bytes);
        names.push_back(name);
        original[name] = bytes;
        leadIns[name] = leadIn;
        expected[name + ".ts"] = Masked(bytes, leadIn);
    }

    std::vector<RunResult> results(Runs);
    std::vector<std::thread> runs;
    for (int r = 0; r < Runs; ++r) {
        std::vector<std::string> order = names;
        if (GetParam() == Order::OwnOrder) {
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(r)));
        }
        runs.emplace_back([&dir, &results, r, order] {
            RunOptions options;
            options.limit = std::chrono::seconds(1100);
            results[static_cast<std::size_t>(r)] = RunIn(dir, order, options);
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    for (const RunResult& run : results) {
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitStatus, 0);
        // One reason for each failure, each a whole line.
        const auto failures = std::count(run.out.begin(), run.out.end(), '[');
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), failures) << run.err;
        EXPECT_TRUE(run.err.empty() || run.err.back() == '\n') << run.err;
    }

    // What the runs said of each file must be true of it now.
    std::set<std::string> saidConverted;
    for (const RunResult& run : results) {
        std::istringstream lines(run.out);
        std::string name;
        for (std::string line; std::getline(lines, line);) {
            line.pop_back();  // the CR
            if (line.starts_with("convert file:  ")) {
                name = line.substr(15);
            } else if (line.starts_with("  first TS-Packet found at ")) {
                // Where the lead-in ends, or 0 where another run masked it.
                const std::size_t at = std::stoul(line.substr(27));
                EXPECT_TRUE(at == 0 || at == leadIns[name] * Chunk) << name << ": " << line;
            } else if (line == "file converted to \"" + name + ".ts\"") {
                saidConverted.insert(name);
                EXPECT_FALSE(fs::exists(dir / name)) << line;
                EXPECT_EQ(ReadFile(dir / (name + ".ts")), expected[name + ".ts"]) << line;
            } else {
                // A rename refused while another run held the file, which
                // that run then renames, is true when it is said.
                EXPECT_TRUE(line == "Convert:" || line == CantOpenLines[1] ||
                            line == "  [ERR]: cant rename file to \"" + name + ".ts\"")
                    << name << ": " << line;
            }
        }
    }
    for (const auto& [name, bytes] : original) {
        if (fs::exists(dir / (name + ".ts"))) {
            EXPECT_TRUE(saidConverted.contains(name)) << name << " converted, and no run said so";
        }
    }

    std::vector<std::string> left;
    for (const auto& [name, bytes] : original) {
        if (fs::exists(dir / name)) {
            left.push_back(name);
            EXPECT_FALSE(fs::exists(dir / (name + ".ts"))) << name;
            EXPECT_EQ(ReadFile(dir / name), bytes) << name;
        }
    }
    std::cout << left.size() << " of " << Files << " files refused by every run\n";
    if (!left.empty()) {
        const RunResult later = RunIn(dir, left);
        std::vector<std::vector<std::string>> report;
        report.reserve(left.size());
        for (const std::string& name : left) {
            report.push_back(ConvertedLines(name, leadIns[name] * Chunk));
        }
        EXPECT_EQ(later.exitStatus, 0);
        EXPECT_EQ(later.out, Lines(Join(report)));
    }

    std::vector<std::string> expectedNames;
    expectedNames.reserve(expected.size());
    for (const auto& [name, bytes] : expected) {
        expectedNames.push_back(name);
    }
    ASSERT_EQ(Entries(dir.Path()), expectedNames);
    for (const auto& [name, bytes] : expected) {
        EXPECT_EQ(ReadFile(dir / name), bytes) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, Concurrency, ::testing::Values(Order::OwnOrder, Order::SameOrder),
                         [](const auto& info) {
                             return info.param == Order::OwnOrder ? "EachInItsOwnOrder" : "AllInTheSameOrder";
                         });

// A real decoder is the judge: ffmpeg makes a transport stream, a lead-in of
// random chunks goes in front of it, and ffprobe and ffmpeg read the
// converted file.

class Decoder : public ::testing::TestWithParam<std::size_t> {
protected:
    static void SetUpTestSuite() {
        streamDir = new TempDir;
        // Three seconds of a test picture and a tone, as MPEG-2 video and MP2.
        made = RunCommand(
            {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=3:size=320x240:rate=25", "-f",
             "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "mpeg2video", "-c:a", "mp2", "-f",
             "mpegts", "stream.ts"},
            streamDir->Path());
    }
    static void TearDownTestSuite() {
        delete streamDir;
        streamDir = nullptr;
    }
    static std::string Stream() { return ReadFile(*streamDir / "stream.ts"); }

    static TempDir* streamDir;
    static RunResult made;
};

TempDir* Decoder::streamDir = nullptr;
RunResult Decoder::made;

// Each stream once, with its codec and the number of packets read from it.
std::vector<std::string> Streams(const TempDir& dir, const std::string& name) {
    const RunResult probe =
        RunCommand({"ffprobe", "-v", "error", "-count_packets", "-show_entries",
                    "stream=index,codec_type,codec_name,nb_read_packets", "-of", "csv=p=0", name},
                   dir.Path());
    EXPECT_EQ(probe.exitStatus, 0) << probe.err;
    std::vector<std::string> streams;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == ',') {
            line.pop_back();
        }
        if (!line.empty() && std::find(streams.begin(), streams.end(), line) == streams.end()) {
            streams.push_back(line);
        }
    }
    return streams;
}

// Decoding the whole file prints no error.
void ExpectDecodesCleanly(const TempDir& dir, const std::string& name) {
    const RunResult decode = RunCommand({"ffmpeg", "-v", "error", "-i", name, "-f", "null", "-"}, dir.Path());
    EXPECT_EQ(decode.exitStatus, 0);
    EXPECT_EQ(decode.err, "") << name;
}

// Whether every 188th byte from the first on is a sync byte, as a reader
// that does not search for the stream expects.
bool PacketsFromTheFirstByte(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += Chunk) {
        if (bytes[at] != '\x47') {
            return false;
        }
    }
    return !bytes.empty();
}

TEST_P(Decoder, ReadsTheConvertedFileAsTheOriginalStream) {
    if (made.exitStatus == 123) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    const std::size_t leadIn = GetParam();
    TempDir dir;
    std::mt19937 random(static_cast<unsigned>(leadIn));
    const std::string stream = Stream();
    ASSERT_TRUE(PacketsFromTheFirstByte(stream));
    WriteFile(dir / "original.ts", stream);
    WriteFile(dir / "rec", RandomLeadIn(random, leadIn) + stream);
    const std::vector<std::string> original = Streams(dir, "original.ts");
    ASSERT_EQ(original.size(), 2u);

    // ffmpeg finds its way into the unconverted file by searching for the
    // sync byte, and reads every stream and packet there too: the lead-in
    // stops players and editors that take the first byte for a packet, as
    // the check of packet starts shows, not ffmpeg.
    EXPECT_EQ(Streams(dir, "rec"), original);
    ExpectDecodesCleanly(dir, "rec");
    EXPECT_EQ(PacketsFromTheFirstByte(ReadFile(dir / "rec")), leadIn == 0);

    const RunResult run = RunIn(dir, {"rec"});
    ASSERT_EQ(run.out, Lines(ConvertedLines("rec", leadIn * Chunk)));

    EXPECT_TRUE(PacketsFromTheFirstByte(ReadFile(dir / "rec.ts")));
    EXPECT_EQ(Streams(dir, "rec.ts"), original);
    ExpectDecodesCleanly(dir, "rec.ts");
}

INSTANTIATE_TEST_SUITE_P(LeadIns, Decoder, ::testing::Values(0, 1, 2, 25),
                         [](const auto& info) { return std::to_string(info.param) + "Chunks"; });

}  // namespace
}  // namespace test
