// Fuzzes the probe and the masking over any file: its length and its first
// 4,888 bytes come from the input, and so does which write fails, if any,
// or where the process stops. What they do is checked against the plain
// rule, written out here again, and so is a second run over what the first
// one left.
//
// Input: 8 bytes of file length, 1 byte naming the write that fails or that
// the process does not live to make (0 for none), then the file's first bytes (zeros past the end of the input).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "leadin/probe_and_mask.h"

namespace {

constexpr std::size_t Chunk = 188;
constexpr std::size_t Probed = 26 * Chunk;

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// The file: its head held in memory, its length anything.
class FakeFile {
public:
    FakeFile(std::uint64_t length, std::vector<std::uint8_t> head, int failingWrite)
        : length_(length), bytes_(std::move(head)), failingWrite_(failingWrite) {}

    std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
        if (offset >= length_) {
            return 0;
        }
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - offset));
        // The probe reads nothing past the chunks it examines.
        Require(offset + count <= Probed);
        std::memcpy(buffer.data(), bytes_.data() + offset, count);
        return count;
    }

    bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
        ++writes_;
        // No write after one that failed, and every write inside the file.
        Require(!failed_);
        Require(offset + data.size() <= length_ && offset + data.size() <= Probed);
        if (writes_ == failingWrite_) {
            failed_ = true;
            return false;
        }
        std::memcpy(bytes_.data() + offset, data.data(), data.size());
        return true;
    }

    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    int Writes() const { return writes_; }

private:
    std::uint64_t length_;
    std::vector<std::uint8_t> bytes_;
    int failingWrite_;
    int writes_ = 0;
    bool failed_ = false;
};

// The first k from 0 to 25 whose chunk start lies inside the file and holds
// the sync byte.
std::optional<int> PlainRule(std::uint64_t length, const std::vector<std::uint8_t>& head) {
    for (int k = 0; k < 26; ++k) {
        const std::size_t start = static_cast<std::size_t>(k) * Chunk;
        if (start < length && head[start] == 0x47) {
            return k;
        }
    }
    return std::nullopt;
}

// The null packet, spelt out: sync byte, PID 0x1FFF, zeros.
void WriteFiller(std::uint8_t* chunk) {
    std::memset(chunk, 0, Chunk);
    chunk[0] = 0x47;
    chunk[1] = 0x1F;
    chunk[2] = 0xFF;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) {
        return 0;
    }
    std::uint64_t length = 0;
    std::memcpy(&length, data, sizeof length);
    const int failingWrite = data[8] % 27;
    std::vector<std::uint8_t> head(Probed, 0);
    std::memcpy(head.data(), data + 9, std::min(size - 9, Probed));
    if (length < Probed) {
        std::fill(head.begin() + static_cast<std::ptrdiff_t>(length), head.end(), 0);
    }

    FakeFile file(length, head, failingWrite);
    const std::optional<int> found = leadin::FindFirstPacket(file);
    Require(found == PlainRule(length, head));
    if (!found) {
        return 0;
    }
    const bool masked = leadin::MaskLeadIn(file, *found);
    const bool shouldFail = failingWrite >= 1 && failingWrite <= *found;
    Require(masked == !shouldFail);
    Require(file.Writes() == (shouldFail ? failingWrite : *found));

    // Bytes 0 to 188k-1 become k filler packets, from the last chunk down,
    // up to the write that failed; nothing else changes.
    const std::size_t maskedChunks =
        static_cast<std::size_t>(shouldFail ? failingWrite - 1 : *found);
    std::vector<std::uint8_t> expected = head;
    for (std::size_t c = static_cast<std::size_t>(*found) - maskedChunks;
         c < static_cast<std::size_t>(*found); ++c) {
        WriteFiller(expected.data() + c * Chunk);
    }
    Require(file.Bytes() == expected);

    // Whether the writes stopped at a failure or at the end of the process,
    // probing and masking what they left gives what masking the original
    // once gives.
    FakeFile again(length, file.Bytes(), 0);
    const std::optional<int> foundAgain = leadin::FindFirstPacket(again);
    Require(foundAgain.has_value() && leadin::MaskLeadIn(again, *foundAgain));
    std::vector<std::uint8_t> once = head;
    for (std::size_t c = 0; c < static_cast<std::size_t>(*found); ++c) {
        WriteFiller(once.data() + c * Chunk);
    }
    Require(again.Bytes() == once);
    return 0;
}
