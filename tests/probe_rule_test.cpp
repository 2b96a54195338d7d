// Which chunk the probe takes for the first packet, from the bytes of a
// file: the rule at the level of the probe, over an in-memory file whose
// reads may come back short.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "images.h"
#include "leadin/probe_and_mask.h"

namespace leadin {
void PrintTo(const StrayRun& run, std::ostream* out) {
    *out << "packets " << run.stride << " bytes apart from byte " << run.offset;
}
void PrintTo(const ShortRun& run, std::ostream* out) {
    *out << run.packets << " packets from byte " << run.offset << " to the end";
}
}  // namespace leadin

namespace {

constexpr std::size_t Chunk = leadin::PacketSize;

// A file in memory that yields at most readLimit bytes a read, and whose
// writes of one byte at the chunk starts given are dropped, though reported
// done, as a driver may drop them.
class MemoryFile {
public:
    MemoryFile(const std::string& bytes, std::size_t readLimit, std::set<std::size_t> droppedSyncBytes = {})
        : bytes_(bytes), readLimit_(readLimit), dropped_(std::move(droppedSyncBytes)) {}

    std::uint64_t Size() const { return bytes_.size(); }

    std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) {
        if (offset >= bytes_.size()) {
            return 0;
        }
        const std::size_t count = std::min({into.size(), bytes_.size() - offset, readLimit_});
        std::memcpy(into.data(), bytes_.data() + offset, count);
        return count;
    }

    bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> from) {
        if (from.size() == 1 && offset % Chunk == 0 && dropped_.count(offset / Chunk) != 0) {
            return true;
        }
        std::memcpy(bytes_.data() + offset, from.data(), from.size());
        return true;
    }

    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::size_t readLimit_;
    std::set<std::size_t> dropped_;
};

constexpr std::size_t ReadLimits[] = {1, 3, 100, Chunk, Chunk + 1, 5000, leadin::ProbeBytes};

std::string Filler() { return {leadin::FillerPacket.begin(), leadin::FillerPacket.end()}; }

// A file of whole chunks, one character each, cut to length bytes where
// given. Each packet's continuity counter is one up from the last, and its
// body, adaptation field among it, differs from the last, as in a stream:
//   G  a packet with a payload (adaptation_field_control 01)
//   a  one with an adaptation field only (10), its counter standing still,
//      its clock moving; b  with both (11)
//   A  the same as a, its adaptation field unchanged from the last
//   R  a packet with a payload whose header repeats the last
//   0  the sync byte with adaptation_field_control 00, which no stream holds
//   E  a packet damaged in reception (transport_error_indicator set)
//   N  a null packet as streams hold them: 47 1F FF 10, then 0xFF
//   F  the filler packet, f  the filler with its last byte changed
//   u  the filler with a zero for its sync byte: a mask not finished
//   .  a chunk that does not open with the sync byte
std::string Chunks(const std::string& pattern, std::optional<std::size_t> length = std::nullopt) {
    std::string bytes;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto counter = static_cast<char>(i & 0x0FU);
        std::string chunk(Chunk, static_cast<char>(0x10 + i % 0x30));
        chunk[0] = '\x47';
        chunk[1] = '\x01';
        chunk[2] = '\x00';
        chunk[3] = static_cast<char>(0x10 | counter);
        switch (pattern[i]) {
            case 'a':
                chunk[3] = '\x20';
                break;
            case 'A':
                chunk[3] = '\x20';
                std::fill(chunk.begin() + 4, chunk.end(), '\x10');
                break;
            case 'b':
                chunk[3] = static_cast<char>(0x30 | counter);
                break;
            case 'R':
                chunk[3] = '\x10';
                break;
            case '0':
                chunk[3] = counter;
                break;
            case 'E':
                chunk[1] = '\x81';
                break;
            case 'N':
                chunk = std::string("\x47\x1F\xFF\x10") + std::string(Chunk - 4, '\xFF');
                break;
            case 'F':
                chunk = Filler();
                break;
            case 'f':
                chunk = Filler();
                chunk.back() = '\x01';
                break;
            case 'u':
                chunk = Filler();
                chunk[0] = '\x00';
                break;
            case '.':
                chunk[0] = '\x48';
                break;
            default:
                break;
        }
        bytes += chunk;
    }
    if (length) {
        bytes.resize(*length);
    }
    return bytes;
}

std::string Dots(std::size_t count) { return std::string(count, '.'); }
std::string Packets(std::size_t count) { return std::string(count, 'G'); }

// A stream of packets stride bytes apart: 192 (M2TS), each behind a 4-byte
// time code whose first byte here is 0x47; 204, each with 16 bytes of
// parity behind it.
std::string Spaced(std::size_t packets, std::size_t stride) {
    const std::string stream = Chunks(Packets(packets));
    std::string bytes;
    for (std::size_t p = 0; p < packets; ++p) {
        const std::string packet = stream.substr(p * Chunk, Chunk);
        if (stride == leadin::TimeCodedPacketSize) {
            bytes += std::string{'\x47', '\x01', '\x02', static_cast<char>(p)} + packet;
        } else {
            bytes += packet + std::string(16, static_cast<char>(0x80 + p));
        }
    }
    return bytes;
}

struct RuleCase {
    const char* name;
    std::string bytes;
    std::optional<int> leadIn;
    std::optional<leadin::StrayRun> stray = std::nullopt;
    std::optional<leadin::ShortRun> tooShort = std::nullopt;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

// A lead-in of leadIn bytes in front of a stream of packets.
std::string BytesInFront(std::size_t leadIn) { return std::string(leadIn, '\x48') + Chunks(Packets(32)); }

// A text of length bytes that holds "GreSQL" at the chunk starts given.
std::string TextWith(std::size_t length, const std::vector<std::size_t>& at) {
    std::string text;
    while (text.size() < length) {
        text += "  writeln('connecting to the database server');\n";
    }
    text.resize(length);
    for (const std::size_t chunk : at) {
        text.replace(chunk * Chunk, 6, "GreSQL");
    }
    return text;
}

leadin::ShortRun Short(std::size_t chunk, int packets) { return {chunk * Chunk, packets}; }
leadin::StrayRun Stray(std::size_t offset, std::size_t stride = Chunk) { return {offset, stride}; }

std::vector<RuleCase> RuleCases() {
    using test_images::Bmp32;
    using test_images::Repeated;
    const std::string ten = Dots(10);
    const std::string none;
    return {
        {"PacketAtStart", Chunks("GGGGG"), 0},
        {"TwoChunkLeadIn", Chunks("..GGGGGGGG"), 2},
        {"ChanceSyncByteInChunk0", Chunks("G" + Dots(9) + "GGGGG"), 10},
        {"ChanceSyncByteInChunk1", Chunks(".G" + Dots(8) + "GGGGG"), 10},
        {"ChanceSyncByteInChunk3", Chunks("...G" + Dots(6) + "GGGGG"), 10},
        {"TwoChanceSyncBytesInARow", Chunks("GG" + Dots(8) + "GGGGG"), 10},
        {"FourInARowThenNotAPacket", Chunks("GGGG.GGGGG"), 5},
        {"RefutedByTheFourthChunkAfter", Chunks("..GGGG.GGGGG"), 7},
        // A packet header by chance, right in front of the stream: one junk
        // packet stays.
        {"ChanceHeaderInTheLastLeadInChunkIsTakenForAPacket", Chunks(ten + "GGGGGG"), 10},
        {"StreamAtTheLastProbedChunk", Chunks(Dots(25) + "GGGGG"), 25},
        {"ChanceAtChunk24RefutedAndStreamPastTheProbe", Chunks(Dots(24) + "G.GGGGG"), std::nullopt,
         Stray(26 * Chunk)},
        {"ChanceAtChunk25RefutedByTheReadPastTheProbe", Chunks(Dots(25) + "G.GGGGG"), std::nullopt,
         Stray(27 * Chunk)},
        {"ChanceAtChunk25RefutedByTheFourthAfter", Chunks(Dots(25) + "GGGG."), std::nullopt},
        {"FirstPacketPastTheProbe", Chunks(Dots(26) + "GGGGG"), std::nullopt, Stray(26 * Chunk)},
        // A file too short to tell: fewer than five packets from the
        // candidate, the fifth holding at least its header.
        {"StreamEndsOnePacketAfterTheCandidate", Chunks("..GG"), std::nullopt, std::nullopt, Short(2, 2)},
        {"StreamEndsTwoPacketsAfterTheCandidate", Chunks("..GGG"), std::nullopt, std::nullopt, Short(2, 3)},
        {"StreamEndsThreePacketsAfterTheCandidate", Chunks("..GGGG"), std::nullopt, std::nullopt,
         Short(2, 4)},
        {"StreamOfFivePacketsExactly", Chunks("..GGGGG"), 2},
        {"FifthPacketCutToItsHeader", Chunks("..GGGGG", 6 * Chunk + 4), 2},
        {"FifthPacketCutShortOfItsHeader", Chunks("..GGGGG", 6 * Chunk + 3), std::nullopt, std::nullopt,
         Short(2, 4)},
        {"StreamEndsOneByteIntoTheChunkAfterTheCandidate", Chunks("..GG", 3 * Chunk + 1), std::nullopt,
         std::nullopt, Short(2, 1)},
        {"NotAPacketOneByteIntoTheChunkAfterTheCandidate", Chunks("..G.", 3 * Chunk + 1), std::nullopt},
        {"NoHeaderFourBytesIntoTheChunkAfterTheCandidate", Chunks("..G0", 3 * Chunk + 4), std::nullopt},
        {"StreamEndsAtTheLastProbedChunksSecondPacket", Chunks(Dots(25) + "GG"), std::nullopt, std::nullopt,
         Short(25, 2)},
        {"OnePacketAndNothingAfter", Chunks("..G"), std::nullopt, std::nullopt, Short(2, 1)},
        {"ShortFileOpeningWithSyncByte", "\x47\x01\x02", std::nullopt},
        {"TwoHundredBytesWithSyncByteAt188", Chunks(".G", 200), std::nullopt, std::nullopt, Short(1, 1)},
        {"LastProbedChunkAndNothingAfter", Chunks(Dots(25) + "G"), std::nullopt, std::nullopt, Short(25, 1)},
        {"TextWithGAtItsLastTwoChunkStarts", TextWith(1686, {7, 8}), std::nullopt, std::nullopt, Short(7, 2)},
        {"EmptyFile", "", std::nullopt},
        // What a header holds.
        {"CandidateWithAdaptationFieldOnly", Chunks("..aGGGG"), 2},
        {"CandidateWithAdaptationFieldAndPayload", Chunks("..bGGGG"), 2},
        {"CandidateWithAdaptationFieldControl00", Chunks("..0GGGGG"), 3},
        {"ConfirmingPacketWithAdaptationFieldControl00", Chunks("..GGG0GGGGG"), 6},
        {"ConfirmingPacketDamagedInReception", Chunks("..GGGEGGGGG"), 2},
        {"CandidateDamagedInReception", Chunks("..EGGGG"), 2},
        {"AllButOneDamagedInReception", Chunks("..EEEEGEEEE"), 2},
        {"AllDamagedInReception", Chunks("..EEEEEEEEE"), std::nullopt},
        // One header repeated is no stream, but for the null packets that
        // keep a stream's rate, and packets without payload, whose clock
        // moves.
        {"OneHeaderRepeated", Chunks("..RRRRRRRR"), std::nullopt},
        {"OneHeaderRepeatedFiveTimesIsPassedOver", Chunks("..RRRRRGGGGG"), 3},
        {"NullPacketsFirst", Chunks("..NNNNNGGGGG"), 2},
        {"NullPacketsOnly", Chunks("..NNNNNNNN"), 2},
        {"NoPayloadTheirClocksMoving", Chunks("..aaaaaGGGG"), 2},
        {"NoPayloadNothingMoving", Chunks("..AAAAAAAAA"), std::nullopt},
        {"RunOfSyncBytesFromChunk0", std::string(40 * Chunk, '\x47'), std::nullopt},
        {"RunOfSyncBytesFromChunk1", Chunks(".") + std::string(39 * Chunk, '\x47'), std::nullopt},
        {"GreyBmp", test_images::GreyBmp(), std::nullopt},
        {"GreyPpm", test_images::GreyPpm(), std::nullopt},
        {"GreyBmp32WithAlpha", Bmp32(54, "\x47\x47\x47\xFF"), std::nullopt},
        {"GreyBmp32WithAlphaV5Header", Bmp32(138, "\x47\x47\x47\xFF"), std::nullopt},
        {"Bmp32OfRed47", Bmp32(54, "\x10\x20\x47\xFF"), std::nullopt},
        {"Bmp32OfRed47HalfTransparent", Bmp32(54, "\x10\x20\x47\x7F"), std::nullopt},
        {"Bmp32OnTheNullPid", Bmp32(54, "\xFF\xFF\x47\x7F"), std::nullopt},
        {"RawRgbaOnTheNullPid", Repeated("\x47\x1F\xFF\xFF"), std::nullopt},
        {"Pattern4710", Repeated("\x47\x10"), std::nullopt},
        {"Pattern4780", Repeated("\x47\x80"), std::nullopt},
        {"Pattern47FF4747", Repeated("\x47\xFF\x47\x47"), std::nullopt},
        {"Pgm16Of1047", test_images::Pgm16(0x1047), std::nullopt},
        // The tool's own fillers, whose byte 3 is 0x00: a null packet of one
        // value, as many as there are.
        {"MaskedFile", Chunks("FFFGGGGG"), 0},
        {"MaskedFileOfALongLeadIn", Chunks("FFFFFFFFFFGGGGG"), 0},
        {"MaskedFileOfFourPackets", Chunks("FFFGGGG"), 0},
        {"FillerWithItsLastByteChangedIsNoPacket", Chunks("fGGGGG"), 1},
        // What the masking's writes leave when a run is cut short: the
        // fillers' bodies, then their sync bytes from the last chunk down.
        {"BodiesWrittenNoSyncByte", Chunks("uuuGGGGG"), 3},
        {"BodiesWrittenAndTheLastSyncByte", Chunks("uuFGGGGG"), 2},
        {"BodiesWrittenAndAllButTheFirstSyncByte", Chunks("uFFGGGGG"), 1},
        // A sync byte dropped by the driver: the chunks in front of it, whole
        // fillers though they are, are the tool's lead-in too.
        {"SyncByteDroppedAboveWholeFillers", Chunks("FFFFFFuFGGGGG"), 7},
        {"TwoSyncBytesDropped", Chunks("FuFFFFuGGGGG"), 7},
        // A last chunk of one byte 0x00 is no filler, unfinished or not.
        {"StreamEndsOneZeroByteIntoAChunk", Chunks("..GGGGG") + std::string(1, '\0'), 2},
        {"UnfinishedFillerAtTheLastProbedChunk", Chunks(Dots(25) + "uGGGGG"), std::nullopt,
         Stray(26 * Chunk)},
        // Packets off the chunk grid, or past the chunks that may be masked,
        // or 192 or 204 bytes apart: where they start, for the reason.
        {"M2tsIsNotConfirmedAt188", Spaced(40, 192), std::nullopt, Stray(4, 192)},
        {"PacketsWithParity", Spaced(40, 204), std::nullopt, Stray(0, 204)},
        {"LeadInOfOneByte", BytesInFront(1), std::nullopt, Stray(1)},
        {"LeadInOf187Bytes", BytesInFront(187), std::nullopt, Stray(187)},
        {"LeadInOf189Bytes", BytesInFront(189), std::nullopt, Stray(189)},
        {"LeadInOf4701Bytes", BytesInFront(4701), std::nullopt, Stray(4701)},
        {"LeadInOf10000Bytes", BytesInFront(10000), std::nullopt, Stray(10000)},
        {"LeadInOf26Chunks", Chunks(Dots(26) + Packets(10)), std::nullopt, Stray(26 * Chunk)},
        {"LeadInOf27Chunks", Chunks(Dots(27) + Packets(10)), std::nullopt, Stray(27 * Chunk)},
        {"LeadInOf28Chunks", Chunks(Dots(28) + Packets(10)), std::nullopt, Stray(28 * Chunk)},
        {"LeadInOf300Chunks", Chunks(Dots(300) + Packets(40)), std::nullopt, Stray(300 * Chunk)},
        {"StreamPastTheBytesRead", Chunks(Dots(400) + Packets(10)), std::nullopt},
        {"FourPacketsPastTheProbeAreNoRun", Chunks(Dots(26) + "GGGG"), std::nullopt},
        {"OneHeaderRepeatedPastTheProbeIsNoRun", Chunks(Dots(26) + "RRRRRRRR"), std::nullopt},
        {"AllDamagedPastTheProbeIsNoRun", Chunks(Dots(26) + "EEEEEEEE"), std::nullopt},
        {"StrayRunMustHoldToTheEnd", Chunks(Dots(26) + "GGGGG.G"), std::nullopt},
    };
}

class Rule : public ::testing::TestWithParam<RuleCase> {};

// However short the reads come back, the same chunk is found.
TEST_P(Rule, FindsTheFirstConfirmedPacketWhateverTheReadsYield) {
    const RuleCase& c = GetParam();
    for (const std::size_t readLimit : ReadLimits) {
        MemoryFile file(c.bytes, readLimit);
        const leadin::Probe probe = leadin::FindFirstPacket(file);
        EXPECT_FALSE(probe.readFailed);
        EXPECT_EQ(probe.leadInCount, c.leadIn) << "reads of at most " << readLimit << " bytes";
        EXPECT_EQ(probe.stray, c.stray) << "reads of at most " << readLimit << " bytes";
        EXPECT_EQ(probe.tooShort, c.tooShort) << "reads of at most " << readLimit << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Rule, ::testing::ValuesIn(RuleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Masks the file as the tool does: probe, then mask what was found.
std::optional<int> ProbeAndMask(MemoryFile& file) {
    const std::optional<int> found = leadin::FindFirstPacket(file).leadInCount;
    if (found) {
        EXPECT_TRUE(leadin::MaskLeadIn(file, *found));
    }
    return found;
}

// A masking whose sync bytes, one or two, the driver dropped, though it
// said they were written, is finished by the next run: found past the
// highest chunk dropped, and masked whole.
TEST(UnfinishedMask, DroppedSyncBytesAreFinishedByTheNextRun) {
    for (const std::size_t leadIn : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{25}}) {
        const std::string recording = Chunks(Dots(leadIn) + Packets(6));
        std::string masked = recording;
        for (std::size_t k = 0; k < leadIn; ++k) {
            masked.replace(k * Chunk, Chunk, Filler());
        }
        for (std::size_t first = 0; first < leadIn; ++first) {
            for (std::size_t second = first; second < leadIn; ++second) {
                MemoryFile cut(recording, leadin::ProbeBytes, {first, second});
                ASSERT_EQ(ProbeAndMask(cut), static_cast<int>(leadIn));
                for (const std::size_t readLimit : ReadLimits) {
                    MemoryFile again(cut.Bytes(), readLimit);
                    EXPECT_EQ(ProbeAndMask(again), static_cast<int>(second + 1))
                        << leadIn << " chunks, sync bytes " << first << " and " << second
                        << " dropped, reads of " << readLimit;
                    EXPECT_EQ(again.Bytes(), masked)
                        << leadIn << " chunks, sync bytes " << first << " and " << second << " dropped";
                }
            }
        }
    }
}

// Whatever part of the masking's first write landed, in whole sectors or in
// bytes, and however many sync bytes after it, the next run finds the
// lowest chunk masked whole or the stream, and masks the rest.
TEST(UnfinishedMask, EveryCutOfTheMaskingIsFinishedByTheNextRun) {
    for (const std::size_t leadIn : {std::size_t{1}, std::size_t{3}, std::size_t{25}}) {
        const std::string recording = Chunks(Dots(leadIn) + Packets(6));
        std::string masked = recording;
        std::string bodies = recording;
        for (std::size_t k = 0; k < leadIn; ++k) {
            masked.replace(k * Chunk, Chunk, Filler());
            bodies.replace(k * Chunk, Chunk, Chunks("u"));
        }
        for (std::size_t landed = 0; landed <= leadIn * Chunk; ++landed) {
            const std::size_t syncBytes = landed == leadIn * Chunk ? leadIn : 0;
            for (std::size_t written = 0; written <= syncBytes; ++written) {
                std::string cut = bodies.substr(0, landed) + recording.substr(landed);
                for (std::size_t k = leadIn; k-- > leadIn - written;) {
                    cut[k * Chunk] = '\x47';
                }
                MemoryFile again(cut, leadin::ProbeBytes);
                EXPECT_EQ(ProbeAndMask(again), static_cast<int>(leadIn - written))
                    << leadIn << " chunks, " << landed << " bytes landed, " << written << " sync bytes";
                EXPECT_EQ(again.Bytes(), masked) << leadIn << " chunks, " << landed << " bytes landed";
            }
        }
    }
}

}  // namespace
