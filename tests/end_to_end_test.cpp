// The tool run as a user runs it: real files in a temporary directory, the
// bytes of standard output, of each file and of its name checked. Faults
// that a real file cannot produce are injected at the system-call boundary.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t Chunk = 188;

// Table cases show in test output by their names.
template <typename Case>
    requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The filler packet, spelt out byte by byte: sync byte, PID 0x1FFF, then zeros.
std::string Filler() {
    std::string packet(Chunk, '\0');
    packet[0] = '\x47';
    packet[1] = '\x1F';
    packet[2] = '\xFF';
    return packet;
}

// A recording: leadInChunks chunks of header whose first bytes are never
// 0x47, then packets whose bytes other than the sync byte are never 0x47, so
// that only chunk starts meant to match can match. Every byte differs from
// its neighbours, so a byte written in the wrong place shows.
std::string Recording(int leadInChunks, int packets) {
    std::string bytes;
    for (int c = 0; c < leadInChunks + packets; ++c) {
        for (std::size_t i = 0; i < Chunk; ++i) {
            char b = static_cast<char>((c * 31 + static_cast<int>(i) * 7 + 1) % 251);
            if (b == '\x47') {
                b = '\x48';
            }
            bytes += b;
        }
        bytes[static_cast<std::size_t>(c) * Chunk] = c < leadInChunks ? '\x48' : '\x47';
    }
    return bytes;
}

// What a file holds after k lead-in chunks were masked.
std::string Masked(std::string bytes, std::size_t k) {
    for (std::size_t c = 0; c < k; ++c) {
        bytes.replace(c * Chunk, Chunk, Filler());
    }
    return bytes;
}

// What a file holds when the masking of its k lead-in chunks, which goes
// from the last chunk down to chunk 0, stopped after chunksDone of them and
// bodyBytes of the next: the filler packet from its byte 1 on, the sync byte
// going last.
std::string PartlyMasked(std::string bytes, std::size_t k, std::size_t chunksDone,
                         std::size_t bodyBytes = 0) {
    for (std::size_t c = k - chunksDone; c < k; ++c) {
        bytes.replace(c * Chunk, Chunk, Filler());
    }
    if (chunksDone < k) {
        bytes.replace((k - chunksDone - 1) * Chunk + 1, bodyBytes, Filler().substr(1, bodyBytes));
    }
    return bytes;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

std::vector<std::string> ConvertedLines(const std::string& path, std::size_t offset) {
    return {"Convert:", "convert file:  " + path,
            "  first TS-Packet found at " + std::to_string(offset),
            "file converted to \"" + path + ".ts\""};
}

std::vector<std::string> NoPacketLines(const std::string& path) {
    return {"Convert:", "convert file:  " + path, "  [ERR]: no TS-Packet found"};
}

const std::vector<std::string> CantOpenLines = {"Convert:", "  [ERR]: cant open file to convert"};

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> LogLines(const std::string& log, const std::string& kind) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(kind + " ", 0) == 0) {
            lines.push_back(line.substr(kind.size() + 1));
        }
    }
    return lines;
}

// Sizes of the writes that reached standard output, from the fault log.
std::vector<std::size_t> OutputWrites(const std::string& log) {
    std::vector<std::size_t> sizes;
    for (const std::string& line : LogLines(log, "stdout")) {
        sizes.push_back(std::stoul(line));
    }
    return sizes;
}

// Runs the tool in dir with a log of its calls, where the fault library can
// see them; elsewhere the log stays empty.
RunResult RunLogged(const TempDir& dir, const std::vector<std::string>& args, const std::string& log,
                    RunOptions options = {}) {
    options.workDir = dir.Path();
    if (FaultsReach()) {
        options.faults["FAULT_LOG"] = log;
    }
    return RunTool(args, options);
}

RunResult RunIn(const TempDir& dir, const std::vector<std::string>& args, RunOptions options = {}) {
    options.workDir = dir.Path();
    return RunTool(args, options);
}

// Checks, from the fault log, that the tool never opened any of names.
// False where there is no log to read, the fault library not reaching into
// this program, so that the caller can say the check was not made.
bool CheckNeverOpened(const std::string& log, const std::vector<std::string>& names) {
    if (!FaultsReach()) {
        return false;
    }
    EXPECT_FALSE(LogLines(log, "loaded").empty()) << "no fault log at " << log;
    for (const std::string& opened : LogLines(log, "open")) {
        for (const std::string& name : names) {
            EXPECT_FALSE(opened.ends_with(" " + name)) << opened;
        }
    }
    return true;
}

#define NOT_SEEN_UNLESS_FAULTS_REACH(seen, what)                                                 \
    if (!(seen)) {                                                                               \
        GTEST_SKIP() << "the fault library cannot reach into this program, so whether it opened " \
                     << (what) << " is not seen; the rest was checked";                          \
    }

// The run ended at a report line that could not be written. The reason is
// the system's own text; Windows words it differently.
void ExpectEndedWriting(const RunResult& run, const std::string& posixReason) {
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 1);
    const std::string prefix = "tsleadin: cannot write to standard output: ";
    if (ToolIsWindows()) {
        EXPECT_TRUE(run.err.starts_with(prefix) && run.err.ends_with("\r\n")) << run.err;
    } else {
        EXPECT_EQ(run.err, prefix + posixReason + "\n");
    }
}

// ---------------------------------------------------------------------------
// Probing and masking, one file at a time.

struct ProbeCase {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> foundAt;
};

std::string WithByte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

std::vector<ProbeCase> ProbeCases() {
    std::string twoHundred(200, '\x10');
    twoHundred[188] = '\x47';
    std::string offGrid(300, '\x10');
    offGrid += Recording(0, 4);
    return {
        {"PacketAtStart", Recording(0, 3), 0},
        {"OneChunkLeadIn", Recording(1, 3), 188},
        {"TwoChunkLeadIn", Recording(2, 3), 376},
        {"LastProbedChunk", Recording(25, 2), 4700},
        {"FirstPacketPastTheProbe", Recording(26, 3), std::nullopt},
        {"EmptyFile", "", std::nullopt},
        {"ShortFileWithSyncByte", "\x47\x01\x02", 0},
        {"ShortFileWithoutSyncByte", std::string(187, '\x10'), std::nullopt},
        {"TwoHundredBytesSecondReadShort", twoHundred, 188},
        {"SyncByteInsideLeadInDecides", WithByte(Recording(3, 2), 2 * Chunk, '\x47'), 376},
        {"SyncByteOnlyAfterChunkStart", WithByte(Recording(1, 2), 1, '\x47'), 188},
        {"LeadInOffTheChunkGrid", offGrid, std::nullopt},
        {"OffGridFoundWhereAChunkStartHoldsSync", WithByte(offGrid, 3 * Chunk, '\x47'), 564},
    };
}

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, MasksLeadInAndRenamesOrLeavesFileAlone) {
    const ProbeCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "rec", c.bytes);

    const RunResult run = RunIn(dir, {"rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    if (c.foundAt) {
        EXPECT_EQ(run.out, Lines(ConvertedLines("rec", *c.foundAt)));
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
        EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(c.bytes, *c.foundAt / Chunk));
    } else {
        EXPECT_EQ(run.out, Lines(NoPacketLines("rec")));
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec"});
        EXPECT_EQ(ReadFile(dir / "rec"), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Probe, ::testing::ValuesIn(ProbeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A sparse file of over 4 GiB: a lead-in up to the last probed chunk, and a
// mark past 4 GiB.
struct BigFile {
    std::string head = Recording(25, 1);
    std::uintmax_t size = std::uintmax_t{5} << 30;
    std::streamoff markAt = (std::streamoff{4} << 30) + 4700;
    std::string mark = "\x47 past 4 GiB";

    void Make(const std::string& path) const {
        {
            std::ofstream out(path, std::ios::binary);
            out << head;
            out.seekp(markAt);
            out << mark;
            ASSERT_TRUE(out.good());
        }
        fs::resize_file(path, size);
    }
};

// A file of over 4 GiB is converted like any other: the lead-in masked, its
// length kept, nothing past the lead-in changed.
TEST(LargeFile, SparseFileOverFourGiBIsConverted) {
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SparseFile);
    TempDir dir;
    const BigFile big;
    big.Make(dir / "big");

    const RunResult run = RunIn(dir, {"big"});

    EXPECT_EQ(run.out, Lines(ConvertedLines("big", 4700)));
    const std::string renamed = dir / "big.ts";
    ASSERT_TRUE(fs::exists(renamed));
    EXPECT_EQ(fs::file_size(renamed), big.size);
    std::ifstream in(renamed, std::ios::binary);
    std::string back(big.head.size(), '\0');
    std::string markBack(big.mark.size(), '\0');
    in.read(back.data(), static_cast<std::streamsize>(back.size()));
    in.seekg(big.markAt);
    in.read(markBack.data(), static_cast<std::streamsize>(markBack.size()));
    EXPECT_TRUE(in.good());
    EXPECT_EQ(back, Masked(big.head, 25));
    EXPECT_EQ(markBack, big.mark);
}

// And at once: 26 reads of one chunk each and two writes a lead-in chunk,
// as the fault library sees them.
TEST(LargeFile, SparseFileOverFourGiBReadsAndWritesOnlyTheLeadIn) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SparseFile);
    TempDir dir;
    BigFile().Make(dir / "big");

    const RunResult run = RunLogged(dir, {"big"}, dir / "log");

    EXPECT_EQ(run.out, Lines(ConvertedLines("big", 4700)));
    std::vector<std::string> expectedReads;
    std::vector<std::string> expectedWrites;
    for (std::size_t k = 0; k < 26; ++k) {
        expectedReads.push_back(std::to_string(k * Chunk) + " 188 188");
    }
    // From the last lead-in chunk down to chunk 0, each chunk's sync byte
    // after the rest of it.
    for (std::size_t k = 25; k-- > 0;) {
        expectedWrites.push_back(std::to_string(k * Chunk + 1) + " 187 187");
        expectedWrites.push_back(std::to_string(k * Chunk) + " 1 1");
    }
    std::vector<std::string> reads;
    for (const std::string& line : LogLines(dir / "log", "pread")) {
        reads.push_back(line.substr(line.find(' ') + 1));
    }
    std::vector<std::string> writes;
    for (const std::string& line : LogLines(dir / "log", "pwrite")) {
        writes.push_back(line.substr(line.find(' ') + 1));
    }
    EXPECT_EQ(reads, expectedReads);
    EXPECT_EQ(writes, expectedWrites);
}

// ---------------------------------------------------------------------------
// Names: the path is used unchanged, and ".ts" goes after all of it.

struct NameCase {
    const char* name;
    std::string path;
    const char* notOnWindows = nullptr;  // why the case cannot be shown there
};

class Names : public ::testing::TestWithParam<NameCase> {};

TEST_P(Names, PathIsUsedUnchangedAndSuffixAppended) {
    SKIP_FOR_WINDOWS_IF(GetParam().notOnWindows);
    const std::string& path = GetParam().path;
    TempDir dir;
    fs::create_directory(dir / "sub");
    const std::string bytes = Recording(1, 2);
    if (!std::ofstream(dir / path).good()) {
        GTEST_SKIP() << "this filesystem cannot hold the name: " << std::strerror(errno);
    }
    WriteFile(dir / path, bytes);

    const RunResult run = RunIn(dir, {path});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines(path, 188)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / path)));
    EXPECT_EQ(ReadFile(dir / (path + ".ts")), Masked(bytes, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Names,
    ::testing::Values(NameCase{"EndsInTs", "rec.ts"}, NameCase{"HasExtension", "rec.mpg"},
                      NameCase{"Blanks", "my recording  2.rec"}, NameCase{"LooksLikeOption", "-x"},
                      NameCase{"LooksLikeLongOption", "--help"},
                      NameCase{"Wildcards", "*.rec?", "a Windows name cannot hold * or ?"},
                      NameCase{"Quote", "say \"hi\".rec", "a Windows name cannot hold a double quote"},
                      NameCase{"Latin1Bytes", "\xE9t\xE9.rec",
                               "wine keeps names in UTF-8, not in the bytes of the code page"},
                      NameCase{"InSubdirectory", "sub/rec"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Names, AbsolutePathIsUsedUnchanged) {
    TempDir dir;
    const std::string bytes = Recording(2, 1);
    WriteFile(dir / "rec", bytes);
    const RunResult run = RunIn(dir, {dir / "rec"});
    EXPECT_EQ(run.out, Lines(ConvertedLines(dir / "rec", 376)));
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
}

TEST(Names, SymbolicLinkIsFollowedForTheBytesAndRenamedItself) {
    SKIP_FOR_WINDOWS("wine moves the target of a POSIX symbolic link; Windows has no such links");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    TempDir dir;
    const std::string bytes = Recording(1, 1);
    WriteFile(dir / "target", bytes);
    fs::create_symlink("target", dir / "link");

    const RunResult run = RunIn(dir, {"link"});

    EXPECT_EQ(run.out, Lines(ConvertedLines("link", 188)));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"link.ts", "target"}));
    EXPECT_EQ(fs::read_symlink(dir / "link.ts"), "target");
    EXPECT_EQ(ReadFile(dir / "target"), Masked(bytes, 1));
}

// ---------------------------------------------------------------------------
// The argument loop.

// With standard output closed, any report line would end the run with
// status 1 and a line on standard error: their absence shows that nothing
// was written.
TEST(Arguments, NoneWritesNothing) {
    for (const Output output : {Output::File, Output::Closed}) {
        TempDir dir;
        RunOptions options;
        options.output = output;
        const RunResult run = RunIn(dir, {}, options);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        if (output == Output::File) {
            EXPECT_EQ(run.out, "");
        }
    }
}

TEST(Arguments, MissingMiddleFileDoesNotStopTheRun) {
    TempDir dir;
    const std::string first = Recording(1, 2);
    const std::string third = Recording(0, 2);
    WriteFile(dir / "a", first);
    WriteFile(dir / "c", third);

    const RunResult run = RunIn(dir, {"a", "b", "c"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(Join({ConvertedLines("a", 188), CantOpenLines, ConvertedLines("c", 0)})));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"a.ts", "c.ts"}));
    EXPECT_EQ(ReadFile(dir / "a.ts"), Masked(first, 1));
    EXPECT_EQ(ReadFile(dir / "c.ts"), third);
}

TEST(Arguments, SamePathTwice) {
    TempDir dir;
    WriteFile(dir / "rec", Recording(2, 2));
    WriteFile(dir / "plain", "no packet here");

    const RunResult run = RunIn(dir, {"rec", "rec", "plain", "plain"});

    EXPECT_EQ(run.out, Lines(Join({ConvertedLines("rec", 376), CantOpenLines, NoPacketLines("plain"),
                                   NoPacketLines("plain")})));
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(Recording(2, 2), 2));
    EXPECT_EQ(ReadFile(dir / "plain"), "no packet here");
}

TEST(Arguments, EmptyArgumentIsPassedOver) {
    TempDir dir;
    WriteFile(dir / "a", Recording(1, 1));
    WriteFile(dir / "b", Recording(1, 1));

    const RunResult run = RunIn(dir, {"", "a", "", "b", ""});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(Join({ConvertedLines("a", 188), ConvertedLines("b", 188)})));
}

// ---------------------------------------------------------------------------
// What is refused: only a regular file that nobody else has open is touched.

struct Refusal {
    const char* name;
    // Makes "obj" in dir; may set options and return what the test holds
    // while the tool runs.
    std::function<std::vector<Hold>(const TempDir&, RunOptions&)> make;
    std::optional<Feature> needs = std::nullopt;  // of the filesystem
    const char* notOnWindows = nullptr;  // why the case cannot be shown there
};

std::vector<Hold> MakeRecording(const TempDir& dir, mode_t mode) {
    WriteFile(dir / "obj", Recording(1, 1));
    EXPECT_EQ(chmod((dir / "obj").c_str(), mode), 0);
    return {};
}

Hold HoldDescriptor(int fd) {
    return {nullptr, [fd](void*) { close(fd); }};
}

std::vector<Refusal> Refusals() {
    return {
        {"Missing", [](const TempDir&, RunOptions&) { return std::vector<Hold>{}; }},
        {"Directory",
         [](const TempDir& dir, RunOptions&) {
             fs::create_directory(dir / "obj");
             return std::vector<Hold>{};
         }},
        {"Fifo",
         [](const TempDir& dir, RunOptions&) {
             EXPECT_EQ(mkfifo((dir / "obj").c_str(), 0644), 0);
             return std::vector<Hold>{};
         },
         Feature::Fifo},
        {"Socket",
         [](const TempDir& dir, RunOptions&) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string path = dir / "obj";
             path.copy(address.sun_path, sizeof address.sun_path - 1);
             EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             return std::vector<Hold>{HoldDescriptor(fd)};
         },
         Feature::Socket,
         "wine shows no sockets as files"},
        {"CharacterDevice",
         [](const TempDir& dir, RunOptions&) {
             fs::create_symlink("/dev/zero", dir / "obj");
             return std::vector<Hold>{};
         },
         Feature::SymbolicLink},
        {"DanglingSymbolicLink",
         [](const TempDir& dir, RunOptions&) {
             fs::create_symlink("gone", dir / "obj");
             return std::vector<Hold>{};
         },
         Feature::SymbolicLink},
        {"NotWritable",
         [](const TempDir& dir, RunOptions& options) {
             options.asNobody = true;
             return MakeRecording(dir, 0444);
         },
         Feature::PermissionBits,
         "wine runs only as the owner of its prefix"},
        {"NotReadable",
         [](const TempDir& dir, RunOptions& options) {
             options.asNobody = true;
             return MakeRecording(dir, 0222);
         },
         Feature::PermissionBits,
         "wine runs only as the owner of its prefix"},
        {"HeldOpenByAnotherProcess",
         [](const TempDir& dir, RunOptions&) {
             MakeRecording(dir, 0644);
             return std::vector<Hold>{HoldOpenElsewhere(dir.Path(), "obj")};
         }},
        // A program holding a lease of its own (a file server, a player)
        // must not keep the tool waiting for it to let go.
        {"LeasedByAnotherProcess",
         [](const TempDir& dir, RunOptions&) {
             MakeRecording(dir, 0644);
             std::signal(SIGIO, SIG_IGN);  // the tool's open breaks the lease
             const int fd = open((dir / "obj").c_str(), O_RDONLY);
             EXPECT_EQ(fcntl(fd, F_SETLEASE, F_RDLCK), 0);
             return std::vector<Hold>{HoldDescriptor(fd)};
         },
         std::nullopt,
         "leases are Linux's; Windows refuses by its sharing modes"},
        // As nobody the tool cannot take a lease on root's file; the lock
        // stands in for it.
        {"LockedByAnotherProcessWhereNoLeaseIsHad",
         [](const TempDir& dir, RunOptions& options) {
             options.asNobody = true;
             MakeRecording(dir, 0666);
             const int fd = open((dir / "obj").c_str(), O_RDONLY);
             EXPECT_EQ(flock(fd, LOCK_EX), 0);
             return std::vector<Hold>{HoldDescriptor(fd)};
         },
         Feature::PermissionBits,
         "locks are Linux's; Windows refuses by its sharing modes"},
        // A reader's shared lock keeps the tool out too: its own lock is
        // exclusive.
        {"SharedLockByAnotherProcessWhereNoLeaseIsHad",
         [](const TempDir& dir, RunOptions& options) {
             options.asNobody = true;
             MakeRecording(dir, 0666);
             const int fd = open((dir / "obj").c_str(), O_RDONLY);
             EXPECT_EQ(flock(fd, LOCK_SH), 0);
             return std::vector<Hold>{HoldDescriptor(fd)};
         },
         Feature::PermissionBits,
         "locks are Linux's; Windows refuses by its sharing modes"},
    };
}

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, ReportsCantOpenAndTouchesNothing) {
    SKIP_FOR_WINDOWS_IF(GetParam().notOnWindows);
    if (GetParam().needs) {
        SKIP_UNLESS_FILESYSTEM_HAS(*GetParam().needs);
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    RunOptions options;
    std::vector<Hold> held = GetParam().make(dir, options);
    const bool exists = fs::exists(fs::symlink_status(dir / "obj"));
    const auto type = fs::symlink_status(dir / "obj").type();
    const std::string before = fs::is_regular_file(dir / "obj") ? ReadFile(dir / "obj") : "";
    const std::vector<std::string> entries = Entries(dir.Path());

    // The fault log shows the opens: what is not a regular file is never
    // even opened, as opening a device can do things of its own.
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = RunLogged(dir, {"obj"}, dir / "log", options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    held.clear();

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    const bool regular = fs::is_regular_file(dir / "obj");
    const bool neverOpenedSeen = regular || CheckNeverOpened(dir / "log", {"obj"});
    fs::remove(dir / "log");
    EXPECT_EQ(Entries(dir.Path()), entries);
    EXPECT_EQ(fs::exists(fs::symlink_status(dir / "obj")), exists);
    EXPECT_EQ(fs::symlink_status(dir / "obj").type(), type);
    if (regular) {
        EXPECT_EQ(ReadFile(dir / "obj"), before);
    }
    NOT_SEEN_UNLESS_FAULTS_REACH(neverOpenedSeen, "obj");
}

INSTANTIATE_TEST_SUITE_P(Objects, Refused, ::testing::ValuesIn(Refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// The name is swapped, after the tool looked at it and before it opens it,
// for something that is not a regular file, as another user might in a
// folder that anyone may write. The fault library renames dir/"other" over
// dir/"obj" as the tool opens obj: refused, nothing read or written there.
void ExpectRefusedWhenSwappedAtTheOpen(const TempDir& dir, const std::vector<std::string>& entries = {"obj"}) {
    RunOptions options;
    options.faults["FAULT_SWAP_AT_OPEN"] = "obj:other";

    const RunResult run = RunLogged(dir, {"obj"}, dir / "log", options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(LogLines(dir / "log", "swapped"), std::vector<std::string>{"obj 0"});
    EXPECT_EQ(LogLines(dir / "log", "pread"), std::vector<std::string>{});
    EXPECT_EQ(LogLines(dir / "log", "pwrite"), std::vector<std::string>{});
    fs::remove(dir / "log");
    EXPECT_EQ(Entries(dir.Path()), entries);
}

TEST(SwappedAtTheOpen, ForAFifo) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Fifo);
    TempDir dir;
    WriteFile(dir / "obj", Recording(1, 2));
    ASSERT_EQ(mkfifo((dir / "other").c_str(), 0644), 0);

    ExpectRefusedWhenSwappedAtTheOpen(dir);
    EXPECT_EQ(fs::symlink_status(dir / "obj").type(), fs::file_type::fifo);
}

// A regular file too, but not the one looked at: were it converted, its
// first chunk would be overwritten.
TEST(SwappedAtTheOpen, ForALinkToAnotherFile) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    TempDir dir;
    const std::string bytes = Recording(1, 2);
    WriteFile(dir / "obj", Recording(1, 2));
    WriteFile(dir / "other's", bytes);
    ASSERT_EQ(chmod((dir / "other's").c_str(), 0600), 0);
    fs::create_symlink("other's", dir / "other");

    ExpectRefusedWhenSwappedAtTheOpen(dir, {"obj", "other's"});
    EXPECT_EQ(ReadFile(dir / "other's"), bytes);
    EXPECT_EQ(fs::read_symlink(dir / "obj"), "other's");
}

// A disk whose first chunk is a lead-in and whose second opens with the sync
// byte: were it taken for a file, its first bytes would be overwritten.
TEST(SwappedAtTheOpen, ForALinkToABlockDevice) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    const TempDir images(fs::temp_directory_path().string());
    std::string disk = Recording(1, 2);
    disk.resize(std::size_t{1} << 20, '\x10');
    WriteFile(images / "disk", disk);
    const RunResult attached = RunCommand({"losetup", "--find", "--show", images / "disk"}, "/");
    if (attached.exitStatus != 0) {
        GTEST_SKIP() << "no loop device to be had: " << attached.err;
    }
    const std::string device = attached.out.substr(0, attached.out.find('\n'));
    const Hold detach(nullptr, [device](void*) { RunCommand({"losetup", "--detach", device}, "/"); });
    TempDir dir;
    WriteFile(dir / "obj", Recording(1, 2));
    fs::create_symlink(device, dir / "other");

    ExpectRefusedWhenSwappedAtTheOpen(dir);
    std::ifstream in(device, std::ios::binary);
    std::string head(2 * Chunk, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head, disk.substr(0, 2 * Chunk));
}

// A symbolic link in a folder that anyone may write, as on a share where
// recordings land and root converts them: followed only when it belongs to
// the one who runs the tool or to the owner of the file it leads to.
struct LinkOwners {
    const char* name;
    bool linkIsNobodys;
    bool fileIsNobodys;  // else root's, and only root may read or write it
    bool asNobody;       // who runs the tool; else root
    bool converted;
    // The named link leads to a second link, "hop", of nobody's or root's,
    // and that one to the file.
    std::optional<bool> hopIsNobodys = std::nullopt;
};

class LinkOwner : public ::testing::TestWithParam<LinkOwners> {};

TEST_P(LinkOwner, IsFollowedOnlyWhenTheLinkIsTheCallersOrTheFileOwners) {
    SKIP_FOR_WINDOWS("Windows has no POSIX symbolic links nor owners");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    const LinkOwners& c = GetParam();
    constexpr uid_t Nobody = 65534;
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
    // Byte 188 is the sync byte, as in about one binary file in ten.
    const std::string bytes = Recording(1, 2);
    WriteFile(dir / "target", bytes);
    ASSERT_EQ(chmod((dir / "target").c_str(), c.fileIsNobodys ? 0644 : 0600), 0);
    if (c.fileIsNobodys) {
        ASSERT_EQ(chown((dir / "target").c_str(), Nobody, Nobody), 0);
    }
    std::vector<std::string> names = {"evil.rec", "target"};
    fs::create_symlink(c.hopIsNobodys ? "hop" : "target", dir / "evil.rec");
    if (c.linkIsNobodys) {
        ASSERT_EQ(lchown((dir / "evil.rec").c_str(), Nobody, Nobody), 0);
    }
    if (c.hopIsNobodys) {
        fs::create_symlink("target", dir / "hop");
        names.insert(names.begin() + 1, "hop");
        if (*c.hopIsNobodys) {
            ASSERT_EQ(lchown((dir / "hop").c_str(), Nobody, Nobody), 0);
        }
    }
    RunOptions options;
    options.asNobody = c.asNobody;

    const RunResult run = RunLogged(dir, {"evil.rec"}, dir / "log", options);
    const std::vector<std::string> reads = LogLines(dir / "log", "pread");
    fs::remove(dir / "log");

    EXPECT_EQ(run.exitStatus, 0);
    const std::string leadsTo = c.hopIsNobodys ? "hop" : "target";
    if (c.converted) {
        EXPECT_EQ(run.out, Lines(ConvertedLines("evil.rec", 188)));
        names.front() = "evil.rec.ts";
        EXPECT_EQ(Entries(dir.Path()), names);
        EXPECT_EQ(fs::read_symlink(dir / "evil.rec.ts"), leadsTo);
        EXPECT_EQ(ReadFile(dir / "target"), Masked(bytes, 1));
        return;
    }
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(reads, std::vector<std::string>{});
    EXPECT_EQ(Entries(dir.Path()), names);
    EXPECT_EQ(fs::read_symlink(dir / "evil.rec"), leadsTo);
    EXPECT_EQ(ReadFile(dir / "target"), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LinkOwner,
    ::testing::Values(LinkOwners{"AnotherUsersLinkToRootsFile", true, false, false, false},
                      LinkOwners{"AnotherUsersLinkToTheirOwnFile", true, true, false, true},
                      LinkOwners{"RootsLinkToAnotherUsersFile", false, true, false, true},
                      LinkOwners{"CallersOwnLinkWhenNotRoot", true, true, true, true},
                      // Every link on the way counts, not just the one named.
                      LinkOwners{"RootsLinkThroughAnotherUsersLinkToRootsFile", false, false, false, false,
                                 true},
                      LinkOwners{"RootsLinkThroughRootsLinkToRootsFile", false, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A read-only mount of the test's directory, as a write-protected stick or a
// share exported read-only would be.
class ReadOnlyMount {
public:
    ReadOnlyMount(const std::string& from, const std::string& at) : at_(at) {
        fs::create_directory(at);
        if (mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_ = std::string("a bind mount needs root: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            why_ = std::string("the bind mount cannot be made read-only: ") + std::strerror(errno);
        }
    }
    ~ReadOnlyMount() {
        if (mounted_ && umount2(at_.c_str(), MNT_DETACH) != 0) {
            ADD_FAILURE() << "cannot unmount " << at_ << ": " << std::strerror(errno);
        }
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;
    // Empty when mounted read-only, else why not.
    const std::string& Why() const { return why_; }

private:
    std::string at_;
    std::string why_;
    bool mounted_ = false;
};

TEST(ReadOnly, FileOnAReadOnlyMountIsRefusedAndUnchanged) {
    TempDir dir;
    fs::create_directory(dir / "files");
    const std::string bytes = Recording(2, 2);
    WriteFile(dir / "files/rec", bytes);
    const ReadOnlyMount readOnly(dir / "files", dir / "ro");
    if (!readOnly.Why().empty()) {
        GTEST_SKIP() << readOnly.Why();
    }

    const RunResult run = RunIn(dir, {"ro/rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(Entries(dir / "files"), std::vector<std::string>{"rec"});
    EXPECT_EQ(ReadFile(dir / "files/rec"), bytes);
}

// Windows opens its devices by name from any directory. Each would open as
// readily as a file: NUL reads as empty, CON waits for the keyboard.
struct Device {
    const char* name;
    const char* path;
};

class DeviceName : public ::testing::TestWithParam<Device> {};

TEST_P(DeviceName, IsRefusedAfterOpening) {
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "names of Windows devices; elsewhere they name no file";
    }
    TempDir dir;

    const RunResult run = RunIn(dir, {GetParam().path});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Windows, DeviceName,
                         ::testing::Values(Device{"Nul", "NUL"}, Device{"Console", "CON"},
                                           Device{"NulByDevicePath", "\\\\.\\NUL"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A player opening the file while the tool converts it breaks the tool's
// lease; that must neither kill the tool nor keep it waiting.
TEST(Sharing, OpenByAnotherProcessDuringConversionDoesNotStopTheTool) {
    SKIP_FOR_WINDOWS("leases are Linux's");
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string bytes = Recording(2, 2);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults["FAULT_OPEN_DURING_WRITE"] = "1";

    const auto start = std::chrono::steady_clock::now();
    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
    EXPECT_LT(took, std::chrono::seconds(10));
    // The other process got its file once the tool let go of it.
    for (int i = 0; i < 200 && LogLines(dir / "log", "other").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(LogLines(dir / "log", "other"), std::vector<std::string>{"process opened 1"});
}

// ---------------------------------------------------------------------------
// The rename never replaces anything, whichever way the filesystem allows.

enum class Taken { Free, ByFile, ByDirectory, ByDanglingLink, ByLinkToTheFile };
enum class Route { OneStep, LinkThenUnlink, LookThenRename };

std::map<std::string, std::string> RouteFaults(Route route) {
    switch (route) {
        case Route::OneStep:
            return {};
        case Route::LinkThenUnlink:  // a filesystem without RENAME_NOREPLACE
            return {{"FAULT_RENAMEAT2", std::to_string(EINVAL)}};
        case Route::LookThenRename:  // and without hard links, as FAT
            return {{"FAULT_RENAMEAT2", std::to_string(EINVAL)}, {"FAULT_LINK", std::to_string(EPERM)}};
    }
    return {};
}

class Rename : public ::testing::TestWithParam<std::tuple<Taken, Route>> {};

// The kinds of the calls of the rename that the fault log shows, in order.
std::vector<std::string> RenameCalls(const std::string& log) {
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const std::string kind = line.substr(0, line.find(' '));
        if (kind == "renameat2" || kind == "link" || kind == "unlink" || kind == "rename") {
            calls.push_back(kind);
        }
    }
    return calls;
}

void PrintTo(Taken taken, std::ostream* out) { *out << "taken " << static_cast<int>(taken); }
void PrintTo(Route route, std::ostream* out) { *out << "route " << static_cast<int>(route); }

std::string RenameCaseName(const ::testing::TestParamInfo<std::tuple<Taken, Route>>& info) {
    static const std::array<const char*, 5> taken = {"Free", "TakenByFile", "TakenByDirectory",
                                                     "TakenByDanglingLink", "TakenByLinkToTheFile"};
    static const std::array<const char*, 3> route = {"OneStep", "LinkThenUnlink", "LookThenRename"};
    return std::string(taken.at(static_cast<std::size_t>(std::get<0>(info.param)))) + "_" +
           route.at(static_cast<std::size_t>(std::get<1>(info.param)));
}

TEST_P(Rename, NeverReplacesAnExistingEntry) {
    const auto [taken, route] = GetParam();
    if (route != Route::OneStep) {
        SKIP_UNLESS_FAULTS_REACH();
    }
    if (taken == Taken::ByDanglingLink || taken == Taken::ByLinkToTheFile) {
        SKIP_FOR_WINDOWS("wine looks through a POSIX symbolic link for the new name; Windows has no "
                         "such links");
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    }
    if (route == Route::LinkThenUnlink) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
    TempDir dir;
    const std::string bytes = Recording(2, 2);
    WriteFile(dir / "rec", bytes);
    switch (taken) {
        case Taken::Free:
            break;
        case Taken::ByFile:
            WriteFile(dir / "rec.ts", "an older conversion");
            break;
        case Taken::ByDirectory:
            fs::create_directory(dir / "rec.ts");
            WriteFile(dir / "rec.ts/inside", "kept");
            break;
        case Taken::ByDanglingLink:
            fs::create_symlink("nowhere", dir / "rec.ts");
            break;
        // Not the file itself under a second name, though it leads there:
        // taking it for one would remove the file's only name.
        case Taken::ByLinkToTheFile:
            fs::create_symlink("rec", dir / "rec.ts");
            break;
    }
    RunOptions options;
    options.faults = RouteFaults(route);

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);
    const std::vector<std::string> calls = RenameCalls(dir / "log");
    fs::remove(dir / "log");

    EXPECT_EQ(run.exitStatus, 0);
    if (FaultsReach()) {
        // The route this filesystem takes of itself, or the one the faults
        // force. A taken name stops it at the step that finds the name
        // taken: renameat2 itself, where the kernel finds it so before any
        // filesystem is asked, or the link.
        std::vector<std::string> expected = ExpectedRenameCalls();
        if (route == Route::LinkThenUnlink) {
            expected = {"renameat2", "link", "unlink"};
        } else if (route == Route::LookThenRename) {
            expected = {"renameat2", "link", "rename"};
        }
        if (taken != Taken::Free) {
            expected.resize(route == Route::OneStep ? 1 : 2);
        }
        EXPECT_EQ(calls, expected);
    }
    if (taken == Taken::Free) {
        EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
        EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
        return;
    }
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 376",
                              "  [ERR]: cant rename file to \"rec.ts\""}));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"rec", "rec.ts"}));
    EXPECT_EQ(ReadFile(dir / "rec"), Masked(bytes, 2));
    switch (taken) {
        case Taken::ByFile:
            EXPECT_EQ(ReadFile(dir / "rec.ts"), "an older conversion");
            break;
        case Taken::ByDirectory:
            EXPECT_EQ(Entries(dir / "rec.ts"), std::vector<std::string>{"inside"});
            break;
        case Taken::ByDanglingLink:
            EXPECT_EQ(fs::read_symlink(dir / "rec.ts"), "nowhere");
            break;
        case Taken::ByLinkToTheFile:
            EXPECT_EQ(fs::read_symlink(dir / "rec.ts"), "rec");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "rec")));
            break;
        case Taken::Free:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    NewName, Rename,
    ::testing::Combine(::testing::Values(Taken::Free, Taken::ByFile, Taken::ByDirectory,
                                         Taken::ByDanglingLink, Taken::ByLinkToTheFile),
                       ::testing::Values(Route::OneStep, Route::LinkThenUnlink, Route::LookThenRename)),
    RenameCaseName);

struct RenameFault {
    const char* name;
    std::map<std::string, std::string> faults;
};

class RenameFails : public ::testing::TestWithParam<RenameFault> {};

TEST_P(RenameFails, FileKeepsItsNameWithLeadInMasked) {
    SKIP_UNLESS_FAULTS_REACH();
    if (GetParam().faults.contains("FAULT_UNLINK")) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
    TempDir dir;
    const std::string bytes = Recording(1, 2);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults = GetParam().faults;

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);
    fs::remove(dir / "log");

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 188",
                              "  [ERR]: cant rename file to \"rec.ts\""}));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec"});
    EXPECT_EQ(ReadFile(dir / "rec"), Masked(bytes, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RenameFails,
    ::testing::Values(RenameFault{"Refused", {{"FAULT_RENAMEAT2", std::to_string(EACCES)}}},
                      RenameFault{"LinkRefused",
                                  {{"FAULT_RENAMEAT2", std::to_string(EINVAL)},
                                   {"FAULT_LINK", std::to_string(EACCES)}}},
                      // The link is made, the old name cannot go: the new one
                      // is taken back rather than leave the file under two names.
                      RenameFault{"OldNameCannotGo",
                                  {{"FAULT_RENAMEAT2", std::to_string(EINVAL)},
                                   {"FAULT_UNLINK", "rec"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Where names that differ only in case are one name (exFAT, FAT), a new
// name taken in another case is taken all the same.
TEST(Rename, NewNameTakenInAnotherCase) {
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::CaseFolding);
    TempDir dir;
    const std::string bytes = Recording(1, 2);
    WriteFile(dir / "rec", bytes);
    WriteFile(dir / "REC.TS", "an older conversion");

    const RunResult run = RunIn(dir, {"rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 188",
                              "  [ERR]: cant rename file to \"rec.ts\""}));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"REC.TS", "rec"}));
    EXPECT_EQ(ReadFile(dir / "rec"), Masked(bytes, 1));
    EXPECT_EQ(ReadFile(dir / "REC.TS"), "an older conversion");
}

// Another run finished the same rename between this run's link and its
// unlink: the old name is gone, and the file must stay under the new one.
TEST(Rename, OldNameRemovedByAnotherRunBetweenLinkAndUnlink) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    TempDir dir;
    const std::string bytes = Recording(2, 2);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults = RouteFaults(Route::LinkThenUnlink);
    options.faults["FAULT_UNLINK_RACE"] = "rec";

    const RunResult run = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
}

// Another process removed the old name between the link and the unlink, and
// made the new name a file of its own: the file is not under the new name,
// so it must not be reported converted.
TEST(Rename, OldNameRemovedAndNewNameChangedBetweenLinkAndUnlink) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    TempDir dir;
    WriteFile(dir / "rec", Recording(2, 2));
    RunOptions options;
    options.faults = RouteFaults(Route::LinkThenUnlink);
    options.faults["FAULT_UNLINK_RACE"] = "rec";
    options.faults["FAULT_UNLINK_RACE_NEW"] = "rec.ts";

    const RunResult run = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 376",
                              "  [ERR]: cant rename file to \"rec.ts\""}));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), "another file");
}

// Two runs over the same file meet: one converts it and is held between its
// close and its rename while the other converts it too (finding it already
// masked) and renames it. The held run's rename then finds the old name
// gone and the new one this very file: converted, as it says.
TEST(Rename, AnotherRunRenamedTheFileFirst) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string bytes = Recording(2, 2);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults = {{"FAULT_HOLD_RENAME", dir / "go"}, {"FAULT_LOG", dir / "log"}};

    RunResult held;
    std::thread first([&] { held = RunIn(dir, {"rec"}, options); });
    for (int i = 0; i < 6000 && LogLines(dir / "log", "held").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const RunResult second = RunIn(dir, {"rec"});
    WriteFile(dir / "go", "");
    first.join();

    EXPECT_EQ(second.out, Lines(ConvertedLines("rec", 0)));
    EXPECT_EQ(held.exitStatus, 0);
    EXPECT_EQ(held.out, Lines(ConvertedLines("rec", 376)));
    fs::remove(dir / "log");
    fs::remove(dir / "go");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
}

// ---------------------------------------------------------------------------
// A run cut short, by a signal that no handler can catch, at any moment of a
// conversion: running the tool again on the name that still lacks ".ts"
// finishes the job, exactly as one uninterrupted run would have done it.

struct CutShortCase {
    std::string name;
    std::map<std::string, std::string> stop;  // the fault that stops the first run
    Route route;               // the rename's route, the same in both runs
    std::size_t chunksDone;    // of the 25 masked, from the top, when it stopped
    std::size_t bodyBytes;     // of the next chunk's filler packet, from its byte 1
    std::vector<std::string> namesLeft;
    bool killed = true;        // else the first run reports the failed write
};

std::vector<CutShortCase> CutShortCases() {
    std::vector<CutShortCase> cases;
    // Two writes a chunk: bytes 1 to 187, then the sync byte.
    for (std::size_t n = 1; n <= 50; ++n) {
        cases.push_back({"BeforeWrite" + std::to_string(n), {{"FAULT_KILL", "pwrite:" + std::to_string(n)}},
                         Route::OneStep, (n - 1) / 2, (n - 1) % 2 == 1 ? std::size_t{187} : 0, {"rec"}});
    }
    // A write that reaches the file only in part: cut by the kill between
    // pages, or short on a full disk. Chunk 21 spans byte 4,096.
    for (const std::size_t chunk : std::array<std::size_t, 3>{0, 21, 24}) {
        for (const std::size_t landed : std::array<std::size_t, 5>{1, 4, 147, 148, 186}) {
            cases.push_back({"TornAtChunk" + std::to_string(chunk) + "After" + std::to_string(landed),
                             {{"FAULT_TORN_WRITE", std::to_string(chunk * Chunk) + ":" +
                                                       std::to_string(landed) + ":kill"}},
                             Route::OneStep, 24 - chunk, landed, {"rec"}});
        }
    }
    for (const auto& [chunk, landed] : {std::pair<std::size_t, std::size_t>{21, 148}, {0, 0}, {24, 186}}) {
        cases.push_back({"ShortOnAFullDiskAtChunk" + std::to_string(chunk) + "After" + std::to_string(landed),
                         {{"FAULT_TORN_WRITE",
                           std::to_string(chunk * Chunk) + ":" + std::to_string(landed) + ":short"}},
                         Route::OneStep, 24 - chunk, landed, {"rec"}, false});
    }
    cases.push_back({"BeforeTheRename", {{"FAULT_KILL", "renameat2:1"}}, Route::OneStep, 25, 0, {"rec"}});
    cases.push_back({"BetweenLinkAndUnlink", {{"FAULT_KILL", "unlink:1"}}, Route::LinkThenUnlink, 25, 0,
                     {"rec", "rec.ts"}});
    return cases;
}

class CutShort : public ::testing::TestWithParam<CutShortCase> {};

TEST_P(CutShort, NextRunOverTheOldNameFinishesTheConversion) {
    SKIP_UNLESS_FAULTS_REACH();
    const CutShortCase& c = GetParam();
    if (c.route == Route::LinkThenUnlink) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
    TempDir dir;
    const std::string bytes = Recording(25, 3);
    WriteFile(dir / "rec", bytes);
    RunOptions options;
    options.faults = RouteFaults(c.route);
    options.faults.insert(c.stop.begin(), c.stop.end());

    const RunResult stopped = RunIn(dir, {"rec"}, options);

    if (c.killed) {
        ASSERT_EQ(stopped.signal, SIGKILL);
    } else {
        ASSERT_EQ(stopped.exitStatus, 0);
        EXPECT_EQ(stopped.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 4700",
                                      "  [ERR]: cant write file"}));
    }
    ASSERT_EQ(Entries(dir.Path()), c.namesLeft);
    EXPECT_EQ(ReadFile(dir / "rec"), PartlyMasked(bytes, 25, c.chunksDone, c.bodyBytes));

    options.faults = RouteFaults(c.route);
    const RunResult again = RunIn(dir, {"rec"}, options);

    // The lowest chunk that the first run masked whole is the first packet
    // now; one masked only in part is not.
    const std::size_t foundAt = (25 - c.chunksDone) * Chunk;
    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.out, Lines(ConvertedLines("rec", foundAt)));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 25));
}

INSTANTIATE_TEST_SUITE_P(Kills, CutShort, ::testing::ValuesIn(CutShortCases()),
                         [](const auto& info) { return info.param.name; });

// The same half-done rename found as a user may find it: the file under its
// old name and, as a hard link, under the new one. Where the rename went in
// one step it never comes about, but a rename that finds the new name taken
// by this very file finishes it all the same.
TEST(CutShort, FileUnderBothNamesIsGivenTheNewOne) {
    SKIP_FOR_WINDOWS("MoveFileA renames in one step; the Windows program finishes no two-step rename");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    TempDir dir;
    const std::string bytes = Masked(Recording(2, 2), 2);
    WriteFile(dir / "rec", bytes);
    fs::create_hard_link(dir / "rec", dir / "rec.ts");

    const RunResult run = RunIn(dir, {"rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 0)));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "rec.ts"), bytes);
    EXPECT_EQ(fs::hard_link_count(dir / "rec.ts"), 1u);
}

// A symbolic link named on the command line, on the link route: the kill
// between link and unlink leaves the one link under both names, and the
// next run gives it the new one.
TEST(CutShort, SymbolicLinkLeftUnderBothNamesIsGivenTheNewOne) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    TempDir dir;
    const std::string bytes = Recording(2, 2);
    WriteFile(dir / "target", bytes);
    fs::create_symlink("target", dir / "rec");
    RunOptions options;
    options.faults = RouteFaults(Route::LinkThenUnlink);
    options.faults["FAULT_KILL"] = "unlink:1";

    const RunResult killed = RunIn(dir, {"rec"}, options);

    ASSERT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(Entries(dir.Path()), (std::vector<std::string>{"rec", "rec.ts", "target"}));
    options.faults.erase("FAULT_KILL");
    const RunResult again = RunIn(dir, {"rec"}, options);

    EXPECT_EQ(again.exitStatus, 0);
    EXPECT_EQ(again.out, Lines(ConvertedLines("rec", 0)));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"rec.ts", "target"}));
    EXPECT_EQ(fs::read_symlink(dir / "rec.ts"), "target");
    EXPECT_EQ(ReadFile(dir / "target"), Masked(bytes, 2));
}

// ---------------------------------------------------------------------------
// A write that fails: no further writes, no rename, the file keeps its name.

struct WriteFault {
    const char* name;
    std::map<std::string, std::string> faults;
    std::size_t writesMade;   // pwrite calls the tool makes
    std::string expected;     // the file afterwards
};

// Each chunk takes two writes, bytes 1 to 187 and then the sync byte, from
// chunk 2 down to chunk 0.
std::vector<WriteFault> WriteFaults() {
    const std::string bytes = Recording(3, 2);
    return {
        {"FirstWriteFails", {{"FAULT_PWRITE_FAIL", "1"}}, 1, bytes},
        {"SyncByteWriteFails", {{"FAULT_PWRITE_FAIL", "2"}}, 2, PartlyMasked(bytes, 3, 0, 187)},
        {"ThirdWriteFails", {{"FAULT_PWRITE_FAIL", "3"}}, 3, PartlyMasked(bytes, 3, 1)},
        {"LastWriteFails", {{"FAULT_PWRITE_FAIL", "6"}}, 6, PartlyMasked(bytes, 3, 2, 187)},
        {"FirstWriteShort", {{"FAULT_PWRITE_SHORT", "1"}}, 1, PartlyMasked(bytes, 3, 0, 187 / 2)},
        {"CloseFails", {{"FAULT_CLOSE_FAIL", "1"}}, 6, Masked(bytes, 3)},
    };
}

class WriteFails : public ::testing::TestWithParam<WriteFault> {};

TEST_P(WriteFails, ReportsAndKeepsTheName) {
    SKIP_UNLESS_FAULTS_REACH();
    const WriteFault& c = GetParam();
    TempDir dir;
    WriteFile(dir / "rec", Recording(3, 2));
    RunOptions options;
    options.faults = c.faults;

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log", options);

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  rec", "  first TS-Packet found at 564",
                              "  [ERR]: cant write file"}));
    EXPECT_EQ(LogLines(dir / "log", "pwrite").size(), c.writesMade);
    EXPECT_EQ(LogLines(dir / "log", "renameat2").size(), 0u);
    fs::remove(dir / "log");
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec"});
    EXPECT_EQ(ReadFile(dir / "rec"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteFails, ::testing::ValuesIn(WriteFaults()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Standard output: buffered to a file or a pipe, line by line to a device,
// and every write checked, the last one included.

std::vector<std::string> ThreeFiles(const TempDir& dir) {
    for (const char* name : {"first", "second", "third"}) {
        WriteFile(dir / name, Recording(1, 1));
    }
    return {"first", "second", "third"};
}

std::string ThreeFilesReport() {
    return Lines(Join({ConvertedLines("first", 188), ConvertedLines("second", 188),
                       ConvertedLines("third", 188)}));
}

struct BufferCase {
    const char* name;
    Output output;
};

class Buffering : public ::testing::TestWithParam<BufferCase> {};

TEST_P(Buffering, FileOrPipeGetsFullBuffersOfTextThenTheRest) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    RunOptions options;
    options.output = GetParam().output;

    const RunResult run = RunLogged(dir, ThreeFiles(dir), dir / "log", options);

    const std::string report = ThreeFilesReport();
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, report);
    std::vector<std::size_t> expected(report.size() / 128, 128);
    expected.push_back(report.size() % 128);
    EXPECT_EQ(OutputWrites(dir / "log"), expected);
}

INSTANTIATE_TEST_SUITE_P(Outputs, Buffering,
                         ::testing::Values(BufferCase{"File", Output::File},
                                           BufferCase{"Pipe", Output::Pipe}),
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
    WriteFile(dir / "rec", Recording(1, 1));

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
    const std::string bytes = Recording(1, 1);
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

INSTANTIATE_TEST_SUITE_P(
    Outputs, UnusableOutput,
    ::testing::Values(Unusable{"DiskFull", Output::DiskFull, "No space left on device"},
                      Unusable{"Closed", Output::Closed, "Bad file descriptor"},
                      Unusable{"OpenForReadingOnly", Output::ReadOnly, "Bad file descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });

// The buffer fills during the second file's found line: the first file is
// done, the second is probed but not yet changed, the rest are not touched.
TEST(Output, ReaderGoneEndsTheRunWhereTheTextIsPassedOn) {
    TempDir dir;
    const std::string bytes = Recording(1, 1);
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
    WriteFile(dir / "rec", Recording(1, 1));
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
    const std::string bytes = Recording(2, 1);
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

// ---------------------------------------------------------------------------
// Exhausted memory ends the run with a message that says so, after passing
// on what was reported so far; the arguments after it are not touched.

TEST(Memory, ExhaustedMemoryEndsTheRun) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    const std::string bytes = Recording(1, 1);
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
    const std::string bytes = Recording(1, 2);
    const std::vector<std::string> args = {"rec", std::string(130000, 'x')};
    int convertedThenOutOfMemory = 0;
    int wholeRuns = 0;
    for (std::size_t limit = 256 * KiB; wholeRuns < 8 && limit < (std::size_t{256} << 20); limit += 16 * KiB) {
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

// ---------------------------------------------------------------------------
// Runs side by side: eight at once over the same thousand files, each with
// every path in an order of its own. Each file must end up converted exactly
// once, under its new name, whichever run got to it.

std::string RandomLeadIn(std::mt19937& random, std::size_t chunks) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(chunks * Chunk, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(byte(random));
    }
    for (std::size_t c = 0; c < chunks; ++c) {
        if (bytes[c * Chunk] == '\x47') {
            bytes[c * Chunk] = '\x46';
        }
    }
    return bytes;
}

enum class Order { OwnOrder, SameOrder };

void PrintTo(Order order, std::ostream* out) {
    *out << (order == Order::OwnOrder ? "each in its own order" : "all in the same order");
}

class Concurrency : public ::testing::TestWithParam<Order> {};

// A run may find a file held by another and be refused it, and where every
// run is refused (on a slow filesystem, in the same order, each sees the
// others' descriptors) the file is left as it was, under its old name: a
// later run then converts it.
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
        const std::string bytes = RandomLeadIn(random, leadIn) + Recording(0, 2);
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
        runs.emplace_back([&dir, &results, r, order] { results[static_cast<std::size_t>(r)] = RunIn(dir, order); });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    for (const RunResult& run : results) {
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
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

// ---------------------------------------------------------------------------
// A real decoder is the judge: ffmpeg makes a transport stream, a lead-in of
// random chunks goes in front of it, and ffprobe and ffmpeg read the
// converted file.

class Decoder : public ::testing::TestWithParam<std::size_t> {
protected:
    static void SetUpTestSuite() {
        streamDir = new TempDir;
        // Three seconds of a test picture and a tone, as MPEG-2 video and MP2.
        made = RunCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                           "testsrc=duration=3:size=320x240:rate=25", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=3", "-c:v", "mpeg2video", "-c:a", "mp2",
                           "-f", "mpegts", "stream.ts"},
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
