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
// given:
//   G  a packet with a payload (adaptation_field_control 01)
//   a  one with an adaptation field only (10), b  with both (11)
//   0  the sync byte with adaptation_field_control 00, which no stream holds
//   E  the same, damaged in reception (transport_error_indicator set)
//   F  the filler packet, f  the filler with its last byte changed
//   u  the filler with a zero for its sync byte: a mask not finished
//   .  a chunk that does not open with the sync byte
std::string Chunks(const std::string& pattern, std::optional<std::size_t> length = std::nullopt) {
    std::string bytes;
    for (const char c : pattern) {
        std::string chunk(Chunk, '\x10');
        chunk[0] = '\x47';
        switch (c) {
            case 'a':
                chunk[3] = '\x20';
                break;
            case 'b':
                chunk[3] = '\x30';
                break;
            case '0':
                chunk[3] = '\x00';
                break;
            case 'E':
                chunk[1] = '\x90';
                chunk[3] = '\x00';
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

// A stream of 192-byte packets (M2TS): a 4-byte time code, whose first byte
// here is 0x47, in front of every 188-byte packet.
std::string M2ts(std::size_t packets) {
    std::string bytes;
    for (std::size_t p = 0; p < packets; ++p) {
        std::string packet = "\x47\x01\x02\x03";
        packet += '\x47';
        packet += std::string(187, '\x10');
        bytes += packet;
    }
    return bytes;
}

struct RuleCase {
    const char* name;
    std::string bytes;
    std::optional<int> leadIn;
    std::optional<leadin::StrayRun> stray = std::nullopt;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

// A lead-in of leadIn bytes in front of a stream of packets.
std::string BytesInFront(std::size_t leadIn) { return std::string(leadIn, '\x48') + Chunks(Packets(32)); }

std::vector<RuleCase> RuleCases() {
    const std::string ten = Dots(10);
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
         leadin::StrayRun{26 * Chunk, 188}},
        {"ChanceAtChunk25RefutedByTheReadPastTheProbe", Chunks(Dots(25) + "G.GGGG"), std::nullopt,
         leadin::StrayRun{27 * Chunk, 188}},
        {"ChanceAtChunk25RefutedByTheFourthAfter", Chunks(Dots(25) + "GGGG."), std::nullopt},
        {"FirstPacketPastTheProbe", Chunks(Dots(26) + "GGGGG"), std::nullopt,
         leadin::StrayRun{26 * Chunk, 188}},
        {"StreamEndsOnePacketAfterTheCandidate", Chunks("..GG"), 2},
        {"StreamEndsTwoPacketsAfterTheCandidate", Chunks("..GGG"), 2},
        {"StreamEndsThreePacketsAfterTheCandidate", Chunks("..GGGG"), 2},
        {"StreamEndsFourPacketsAfterTheCandidate", Chunks("..GGGGG"), 2},
        {"StreamEndsOneByteIntoTheChunkAfterTheCandidate", Chunks("..GG", 3 * Chunk + 1), 2},
        {"StreamEndsThreeBytesIntoTheChunkAfterTheCandidate", Chunks("..G0", 3 * Chunk + 3), 2},
        {"NotAPacketOneByteIntoTheChunkAfterTheCandidate", Chunks("..G.", 3 * Chunk + 1), std::nullopt},
        {"NoHeaderFourBytesIntoTheChunkAfterTheCandidate", Chunks("..G0", 3 * Chunk + 4), std::nullopt},
        {"StreamEndsAtTheLastProbedChunksSecondPacket", Chunks(Dots(25) + "GG"), 25},
        // No recording is that short; any file whose last chunk start holds a
        // "G" would be.
        {"OnePacketAndNothingAfter", Chunks("..G"), std::nullopt},
        {"ShortFileOpeningWithSyncByte", "\x47\x01\x02", std::nullopt},
        {"TwoHundredBytesWithSyncByteAt188", Chunks(".G", 200), std::nullopt},
        {"LastProbedChunkAndNothingAfter", Chunks(Dots(25) + "G"), std::nullopt},
        {"EmptyFile", "", std::nullopt},
        // What a header holds.
        {"CandidateWithAdaptationFieldOnly", Chunks("..aGGGG"), 2},
        {"CandidateWithAdaptationFieldAndPayload", Chunks("..bGGGG"), 2},
        {"CandidateWithAdaptationFieldControl00", Chunks("..0GGGGG"), 3},
        {"ConfirmingPacketWithAdaptationFieldControl00", Chunks("..GGG0GGGGG"), 6},
        {"ConfirmingPacketDamagedInReception", Chunks("..GGGEGGGGG"), 2},
        {"CandidateDamagedInReception", Chunks("..EGGGG"), 2},
        // A run of one byte value holds the sync byte everywhere, and 00 for
        // adaptation_field_control.
        {"RunOfSyncBytesFromChunk0", std::string(40 * Chunk, '\x47'), std::nullopt},
        {"RunOfSyncBytesFromChunk1", Chunks(".") + std::string(39 * Chunk, '\x47'), std::nullopt},
        {"GreyBmp", test_images::GreyBmp(), std::nullopt},
        {"GreyPpm", test_images::GreyPpm(), std::nullopt},
        // The tool's own fillers, whose byte 3 is 0x00.
        {"MaskedFile", Chunks("FFFGGGGG"), 0},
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
        {"UnfinishedFillerAtTheLastProbedChunk", Chunks(Dots(25) + "uGGGG"), std::nullopt,
         leadin::StrayRun{26 * Chunk, 188}},
        // Packets off the chunk grid, or past the chunks that may be masked,
        // or 192 bytes apart: where they start, for the reason.
        {"M2tsIsNotConfirmedAt188", M2ts(40), std::nullopt, leadin::StrayRun{4, 192}},
        {"LeadInOfOneByte", BytesInFront(1), std::nullopt, leadin::StrayRun{1, 188}},
        {"LeadInOf187Bytes", BytesInFront(187), std::nullopt, leadin::StrayRun{187, 188}},
        {"LeadInOf189Bytes", BytesInFront(189), std::nullopt, leadin::StrayRun{189, 188}},
        {"LeadInOf4701Bytes", BytesInFront(4701), std::nullopt, leadin::StrayRun{4701, 188}},
        {"LeadInOf26Chunks", Chunks(Dots(26) + Packets(10)), std::nullopt, leadin::StrayRun{26 * Chunk, 188}},
        {"LeadInOf27Chunks", Chunks(Dots(27) + Packets(10)), std::nullopt, leadin::StrayRun{27 * Chunk, 188}},
        // Two packets in the bytes read are no run.
        {"LeadInOf28Chunks", Chunks(Dots(28) + Packets(10)), std::nullopt},
        {"StrayRunMustHoldToTheEnd", Chunks(Dots(26) + "GGG.GG"), std::nullopt},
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
