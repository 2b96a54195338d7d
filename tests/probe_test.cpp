// Probing and masking, the names a file is given, and the argument loop: the
// tool run as a user runs it, on real files in a temporary directory, the
// bytes of standard output, of each file and of its name checked.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "images.h"
#include "tool_run.h"

namespace test {
namespace {

// Probing and masking, one file at a time.

struct ProbeCase {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> foundAt;
    // Why a file without a packet was refused, where it is not the plain
    // "not a transport stream".
    const char* reason = nullptr;
};

std::string WithByte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

// A recording whose lead-in chunk at holds 0x47 by chance.
std::string WithChanceSyncByte(int leadIn, int packets, std::size_t chunk) {
    return WithByte(Recording(leadIn, packets), chunk * Chunk, '\x47');
}

constexpr const char* OffGrid300 =
    "the packets start at byte 300, not at a chunk start: the lead-in is not a whole number of 188-byte "
    "chunks, and the tool masks whole chunks only, so the file is left as it is";

std::vector<ProbeCase> ProbeCases() {
    std::string twoHundred(200, '\x10');
    twoHundred[188] = '\x47';
    std::string offGrid(300, '\x10');
    offGrid += Recording(0, 7);
    return {
        {"PacketAtStart", Recording(0, 6), 0},
        {"OneChunkLeadIn", Recording(1, 6), 188},
        {"TwoChunkLeadIn", Recording(2, 6), 376},
        {"LastProbedChunk", Recording(25, 5), 4700},
        {"FirstPacketPastTheProbe", Recording(26, 6), std::nullopt,
         "the packets start at byte 4888: the lead-in is longer than the 25 chunks (4,700 bytes) that the "
         "tool "
         "masks"},
        {"EmptyFile", "", std::nullopt},
        // No recording is this short, and nothing confirms the sync byte.
        {"ShortFileWithSyncByteIsRefused", "\x47\x01\x02", std::nullopt},
        {"ShortFileWithoutSyncByte", std::string(187, '\x10'), std::nullopt},
        {"TwoHundredBytesWithSyncByteAt188IsRefused", twoHundred, std::nullopt,
         "too short to tell from other data: only its last chunk, at byte 188, opens like a packet, and the "
         "tool takes a stream only where five packets in a row confirm it"},
        // A stream is taken only where five packets confirm it.
        {"FourPacketsBehindALeadInAreRefused", Recording(2, 4), std::nullopt,
         "too short to tell from other data: only its last 4 chunks, from byte 376, open like packets, and "
         "the tool takes a stream only where five packets in a row confirm it"},
        {"ChanceSyncByteInsideLeadInIsPassedOver", WithChanceSyncByte(10, 5, 3), 1880},
        {"ChanceSyncByteAtTheStartIsPassedOver", WithChanceSyncByte(10, 5, 0), 1880},
        // Sync bytes alone cannot tell it apart: it stays as one junk packet.
        {"ChanceSyncByteInTheLastLeadInChunkIsTakenForAPacket", WithChanceSyncByte(3, 5, 2), 376},
        {"SyncByteOnlyAfterChunkStart", WithByte(Recording(1, 5), 1, '\x47'), 188},
        {"LeadInOffTheChunkGrid", offGrid, std::nullopt, OffGrid300},
        {"OffGridNotTakenWhereOneChunkStartHoldsSync", WithByte(offGrid, 3 * Chunk, '\x47'), std::nullopt,
         OffGrid300},
    };
}

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, MasksLeadInAndRenamesOrLeavesFileAlone) {
    const ProbeCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "rec", c.bytes);

    const RunResult run = RunIn(dir, {"rec"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, c.foundAt ? "" : c.reason ? ReasonLine("rec", c.reason) : NoPacketReason("rec"));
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

// A stream that the tool does not mask is told apart from a file that is
// no stream: where its packets start, or that they are 192 bytes apart.

// A stream of packets stride bytes apart: 192, each behind a four-byte time
// code; 204, each with 16 bytes of parity behind it.
std::string Spaced(int packets, std::size_t stride) {
    const std::string stream = Recording(0, packets);
    std::string spaced;
    for (int p = 0; p < packets; ++p) {
        const std::string packet = stream.substr(static_cast<std::size_t>(p) * Chunk, Chunk);
        spaced += stride == 192 ? std::string{'\x01', '\x23', '\x45', static_cast<char>(p)} + packet
                                : packet + std::string(16, static_cast<char>(0x80 + p));
    }
    return spaced;
}

std::string BytesInFront(std::size_t count) { return std::string(count, '\x48') + Recording(0, 30); }

std::string StartsAt(const std::string& offset) {
    return "the packets start at byte " + offset +
           ", not at a chunk start: the lead-in is not a whole number of 188-byte chunks, and the tool "
           "masks whole chunks only, so the file is left as it is";
}

std::string TooLong(const std::string& offset) {
    return "the packets start at byte " + offset +
           ": the lead-in is longer than the 25 chunks (4,700 bytes) that the tool masks";
}

struct NoStreamCase {
    const char* name;
    std::string bytes;
    std::string reason;
};

std::vector<NoStreamCase> NoStreamCases() {
    std::mt19937 random(48);
    std::string noise(6000, '\0');
    for (char& b : noise) {
        b = static_cast<char>(random() % 256);
    }
    const std::string notAStream = "not a transport stream: no run of packets starts in the first 26 chunks";
    return {
        {"LeadInOfOneByte", BytesInFront(1), StartsAt("1")},
        {"LeadInOf187Bytes", BytesInFront(187), StartsAt("187")},
        {"LeadInOf189Bytes", BytesInFront(189), StartsAt("189")},
        {"LeadInOf4701Bytes", BytesInFront(4701), StartsAt("4701")},
        {"LeadInOf10000Bytes", BytesInFront(10000), StartsAt("10000")},
        {"LeadInOf26Chunks", Recording(26, 10), TooLong("4888")},
        {"LeadInOf27Chunks", Recording(27, 10), TooLong("5076")},
        // Its packets lie past the bytes that decide, but not past those
        // read for the reason.
        {"LeadInOf28Chunks", Recording(28, 10), TooLong("5264")},
        {"LeadInOf30Chunks", Recording(30, 10), TooLong("5640")},
        {"LeadInOf50Chunks", Recording(50, 10), TooLong("9400")},
        {"M2ts", Spaced(40, 192),
         "an M2TS stream, with a time code in front of each packet, which players read as it is: the tool "
         "handles 188-byte streams only"},
        {"PacketsWithParity", Spaced(40, 204),
         "a stream of 204-byte packets, each with 16 bytes of Reed-Solomon parity behind it, as some DVB "
         "capture devices write: the tool handles 188-byte packets only"},
        {"RandomBytes", noise, notAStream},
        {"RunOfSyncBytes", std::string(6000, '\x47'), notAStream},
        // Data that holds the same bytes at every chunk start is told no
        // stream, not one off the chunk grid or of another stride.
        {"GreyBmp", test_images::GreyBmp(), notAStream},
        {"Pattern4710", test_images::Repeated("\x47\x10"), notAStream},
    };
}

class NotMasked : public ::testing::TestWithParam<NoStreamCase> {};

TEST_P(NotMasked, SaysWhyTheFileIsNoStreamTheToolMasks) {
    const NoStreamCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "rec", c.bytes);

    const RunResult run = RunIn(dir, {"rec"});

    EXPECT_EQ(run.out, Lines(NoPacketLines("rec")));
    EXPECT_EQ(run.err, ReasonLine("rec", c.reason));
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"rec"});
    EXPECT_EQ(ReadFile(dir / "rec"), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Files, NotMasked, ::testing::ValuesIn(NoStreamCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that are no recordings, each with a "G" (0x47) at a chunk start
// among the first 26, in one folder with a recording, all named at once as
// `tsleadin *` names them: only the recording is changed.

// Text of about length bytes, with "GNU" at each of the offsets given.
std::string Text(std::size_t length, const std::vector<std::size_t>& gnuAt) {
    std::string text;
    while (text.size() < length) {
        text += "This program is free software; you can redistribute it and/or modify it.\n";
    }
    text.resize(length);
    for (const std::size_t at : gnuAt) {
        text.replace(at, 3, "GNU");
    }
    return text;
}

// A PNG image's first bytes: its signature, its header chunk, then
// compressed data, which holds any byte anywhere; here 0x47 at 752.
std::string Png() {
    std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x20\0\0\0\x20\x08\x06\0\0\0\x73\x7A\x7A\xF4", 33);
    png += std::string("\0\0\x10\0IDAT", 8);
    std::mt19937 random(7);
    while (png.size() < 3000) {
        png += static_cast<char>(random() % 256);
    }
    png[752] = '\x47';
    return png;
}

// Images and texts that open with a run of 0x47, which holds the sync byte
// at every chunk start: only their headers tell them apart.
TEST(MixedFolder, OnlyTheRecordingIsChanged) {
    TempDir dir;
    using test_images::Bmp32;
    using test_images::Repeated;
    const std::map<std::string, std::string> others = {
        {"COPYING", Text(5000, {3 * Chunk})},
        {"GGGG.txt", std::string(3000, 'G')},
        {"G G G.txt", Repeated("G ", 6000)},
        {"grey.bmp", test_images::GreyBmp()},
        {"grey.ppm", test_images::GreyPpm()},
        {"grey32.bmp", Bmp32(54, "\x47\x47\x47\xFF")},
        {"grey32v5.bmp", Bmp32(138, "\x47\x47\x47\xFF")},
        {"image.png", Png()},
        {"null-pid.bmp", Bmp32(54, "\xFF\xFF\x47\x7F")},
        {"red.bmp", Bmp32(54, "\x10\x20\x47\x7F")},
        {"sample.pgm", test_images::Pgm16(0x1047)},
        {"taskbar.rgba", Repeated("\x47\x1F\xFF\xFF")},
    };
    for (const auto& [name, bytes] : others) {
        WriteFile(dir / name, bytes);
    }
    const std::string recording = Recording(2, 5);
    WriteFile(dir / "film.rec", recording);
    // Its last chunk start holds "GNU": too short to tell from a stream.
    const std::string news = Text(1000, {5 * Chunk});
    WriteFile(dir / "NEWS", news);

    // In the order `tsleadin *` gives them, in the C locale.
    std::vector<std::string> names = {"NEWS", "film.rec"};
    for (const auto& [name, bytes] : others) {
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const RunResult run = RunIn(dir, names);

    std::vector<std::vector<std::string>> lines;
    std::string reasons;
    for (const std::string& name : names) {
        lines.push_back(name == "film.rec" ? ConvertedLines(name, 376) : NoPacketLines(name));
        if (name == "NEWS") {
            reasons +=
                ReasonLine(name,
                           "too short to tell from other data: only its last chunk, at byte 940, opens "
                           "like a packet, and the tool takes a stream only where five packets in a row "
                           "confirm it");
        } else if (name != "film.rec") {
            reasons += NoPacketReason(name);
        }
    }
    EXPECT_EQ(run.out, Lines(Join(lines)));
    EXPECT_EQ(run.err, reasons);
    std::vector<std::string> after = names;
    std::replace(after.begin(), after.end(), std::string("film.rec"), std::string("film.rec.ts"));
    EXPECT_EQ(Entries(dir.Path()), after);
    for (const auto& [name, bytes] : others) {
        EXPECT_EQ(ReadFile(dir / name), bytes) << name;
    }
    EXPECT_EQ(ReadFile(dir / "NEWS"), news);
    EXPECT_EQ(ReadFile(dir / "film.rec.ts"), Masked(recording, 2));
}

// A sparse file of over 4 GiB: a lead-in up to the last probed chunk, and a
// mark past 4 GiB.
struct BigFile {
    std::string head = Recording(25, 5);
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

// And at once: one read of the 30 chunks that decide, one write of the 25 lead-in
// chunks, then their 25 sync bytes, as the fault library sees them.
TEST(LargeFile, SparseFileOverFourGiBReadsAndWritesOnlyTheLeadIn) {
    SKIP_UNLESS_FAULTS_REACH();
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SparseFile);
    TempDir dir;
    BigFile().Make(dir / "big");

    const RunResult run = RunLogged(dir, {"big"}, dir / "log");

    EXPECT_EQ(run.out, Lines(ConvertedLines("big", 4700)));
    std::vector<std::string> expectedReads;
    std::vector<std::string> expectedWrites;
    expectedReads.push_back("0 5640 5640");
    if (WorkFolderIsFuse()) {
        // The lead-in read back past the cache after the sync, in whole
        // blocks: a FUSE driver may drop a write and say nothing.
        expectedReads.push_back("0 8192 8192");
    }
    expectedWrites.push_back("0 4700 4700");
    // The sync bytes from the last lead-in chunk down to chunk 0.
    for (std::size_t k = 25; k-- > 0;) {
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
    const std::string first = Recording(1, 5);
    const std::string third = Recording(0, 5);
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
    WriteFile(dir / "rec", Recording(2, 5));
    WriteFile(dir / "plain", "no packet here");

    const RunResult run = RunIn(dir, {"rec", "rec", "plain", "plain"});

    EXPECT_EQ(run.out, Lines(Join({ConvertedLines("rec", 376), CantOpenLines, NoPacketLines("plain"),
                                   NoPacketLines("plain")})));
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(Recording(2, 5), 2));
    EXPECT_EQ(ReadFile(dir / "plain"), "no packet here");
}

TEST(Arguments, EmptyArgumentIsPassedOver) {
    TempDir dir;
    WriteFile(dir / "a", Recording(1, 5));
    WriteFile(dir / "b", Recording(1, 5));

    const RunResult run = RunIn(dir, {"", "a", "", "b", ""});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(Join({ConvertedLines("a", 188), ConvertedLines("b", 188)})));
}

}  // namespace
}  // namespace test
