// Which chunk the probe takes for the first packet, from the bytes of a
// file: the rule at the level of the probe, over an in-memory file whose
// reads may come back short.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "leadin/probe_and_mask.h"

namespace {

constexpr std::size_t Chunk = leadin::PacketSize;

// A file in memory that yields at most readLimit bytes a read.
class MemoryFile {
public:
    MemoryFile(const std::string& bytes, std::size_t readLimit) : bytes_(bytes), readLimit_(readLimit) {}

    std::uint64_t Size() const { return bytes_.size(); }

    std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> into) {
        if (offset >= bytes_.size()) {
            return 0;
        }
        const std::size_t count = std::min({into.size(), bytes_.size() - offset, readLimit_});
        std::memcpy(into.data(), bytes_.data() + offset, count);
        return count;
    }

    bool WriteAt(std::uint64_t /*offset*/, std::span<const std::uint8_t> /*from*/) { return false; }

private:
    std::string bytes_;
    std::size_t readLimit_;
};

// A file of whole chunks, one character each: 'G' a chunk that opens with
// the sync byte, '.' one that does not; cut to length bytes where given.
std::string Chunks(const std::string& pattern, std::optional<std::size_t> length = std::nullopt) {
    std::string bytes;
    for (const char c : pattern) {
        std::string chunk(Chunk, '\x10');
        chunk[0] = c == 'G' ? '\x47' : '\x48';
        bytes += chunk;
    }
    if (length) {
        bytes.resize(*length);
    }
    return bytes;
}

std::string Dots(std::size_t count) { return std::string(count, '.'); }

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
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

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
        // Sync bytes alone cannot tell it from a packet: one junk packet stays.
        {"ChanceSyncByteInTheLastLeadInChunkIsTakenForAPacket", Chunks(ten + "GGGGGG"), 10},
        {"StreamAtTheLastProbedChunk", Chunks(Dots(25) + "GGGGG"), 25},
        {"ChanceAtChunk24RefutedAndStreamPastTheProbe", Chunks(Dots(24) + "G.GGGGG"), std::nullopt},
        {"ChanceAtChunk25RefutedByTheReadPastTheProbe", Chunks(Dots(25) + "G.GGGG"), std::nullopt},
        {"ChanceAtChunk25RefutedByTheFourthAfter", Chunks(Dots(25) + "GGGG."), std::nullopt},
        {"FirstPacketPastTheProbe", Chunks(Dots(26) + "GGGGG"), std::nullopt},
        {"StreamEndsOnePacketAfterTheCandidate", Chunks("..GG"), 2},
        {"StreamEndsTwoPacketsAfterTheCandidate", Chunks("..GGG"), 2},
        {"StreamEndsThreePacketsAfterTheCandidate", Chunks("..GGGG"), 2},
        {"StreamEndsFourPacketsAfterTheCandidate", Chunks("..GGGGG"), 2},
        {"StreamEndsOneByteIntoTheChunkAfterTheCandidate", Chunks("..GG", 3 * Chunk + 1), 2},
        {"NotAPacketOneByteIntoTheChunkAfterTheCandidate", Chunks("..G.", 3 * Chunk + 1), std::nullopt},
        {"StreamEndsAtTheLastProbedChunksSecondPacket", Chunks(Dots(25) + "GG"), 25},
        // No recording is that short; any file whose last chunk start holds a
        // "G" would be.
        {"OnePacketAndNothingAfter", Chunks("..G"), std::nullopt},
        {"ShortFileOpeningWithSyncByte", "\x47\x01\x02", std::nullopt},
        {"TwoHundredBytesWithSyncByteAt188", Chunks(".G", 200), std::nullopt},
        {"LastProbedChunkAndNothingAfter", Chunks(Dots(25) + "G"), std::nullopt},
        {"EmptyFile", "", std::nullopt},
        // Sync bytes at every position: a file the rule cannot tell from a stream.
        {"AllSyncBytesIsTakenForAStream", std::string(40 * Chunk, '\x47'), 0},
        {"M2tsIsNotConfirmedAt188", M2ts(40), std::nullopt},
    };
}

class Rule : public ::testing::TestWithParam<RuleCase> {};

// However short the reads come back, the same chunk is found.
TEST_P(Rule, FindsTheFirstConfirmedPacketWhateverTheReadsYield) {
    const RuleCase& c = GetParam();
    for (const std::size_t readLimit :
         {std::size_t{1}, std::size_t{100}, Chunk, Chunk + 1, std::size_t{5000}, leadin::ProbeBytes}) {
        MemoryFile file(c.bytes, readLimit);
        const leadin::Probe probe = leadin::FindFirstPacket(file);
        EXPECT_FALSE(probe.readFailed);
        EXPECT_EQ(probe.leadInCount, c.leadIn) << "reads of at most " << readLimit << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Rule, ::testing::ValuesIn(RuleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
