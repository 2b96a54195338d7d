// Fuzzes the probe and the masking over any file: its length and its first
// 4,888 bytes come from the input, and so does which write fails, if any, or
// where the process stops, and how much of that write reaches the file. What
// they do is checked against the plain rule, written out here again, and so
// is a second run over what the first one left.
//
// Input: 8 bytes of file length, 1 byte naming the write that fails or that
// the process does not live to finish (0 for none), 1 byte saying how many
// of that write's bytes reach the file all the same, then the file's first
// bytes (zeros past the end of the input).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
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
    FakeFile(std::uint64_t length, std::vector<std::uint8_t> head, int failingWrite,
             std::size_t landing)
        : length_(length), bytes_(std::move(head)), failingWrite_(failingWrite), landing_(landing) {}

    std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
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
            // What lands of a write cut short is the part in front of the cut.
            std::memcpy(bytes_.data() + offset, data.data(), std::min(landing_, data.size()));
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
    std::size_t landing_;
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

// The file as the masking leaves it when it stops at write failingWrite (0
// for none), landing bytes of that one having reached the file: chunks from
// found - 1 down to 0, each as bytes 1 to 187 and then its sync byte.
std::vector<std::uint8_t> PlainMasking(std::vector<std::uint8_t> bytes, int found, int failingWrite,
                                       std::size_t landing) {
    std::array<std::uint8_t, Chunk> filler{};
    WriteFiller(filler.data());
    int write = 0;
    for (int k = found - 1; k >= 0; --k) {
        const std::size_t start = static_cast<std::size_t>(k) * Chunk;
        const std::array<std::pair<std::size_t, std::size_t>, 2> pieces = {{{1, Chunk - 1}, {0, 1}}};
        for (const auto& [from, size] : pieces) {
            ++write;
            const std::size_t lands = write == failingWrite ? std::min(landing, size) : size;
            std::memcpy(bytes.data() + start + from, filler.data() + from, lands);
            if (write == failingWrite) {
                return bytes;
            }
        }
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) {
        return 0;
    }
    std::uint64_t length = 0;
    std::memcpy(&length, data, sizeof length);
    const int failingWrite = data[8] % 51;
    const std::size_t landing = data[9];
    std::vector<std::uint8_t> head(Probed, 0);
    std::memcpy(head.data(), data + 10, std::min(size - 10, Probed));
    if (length < Probed) {
        std::fill(head.begin() + static_cast<std::ptrdiff_t>(length), head.end(), 0);
    }

    FakeFile file(length, head, failingWrite, landing);
    const std::optional<int> found = leadin::FindFirstPacket(file).leadInCount;
    Require(found == PlainRule(length, head));
    if (!found) {
        return 0;
    }
    const bool masked = leadin::MaskLeadIn(file, *found);
    const bool shouldFail = failingWrite >= 1 && failingWrite <= 2 * *found;
    Require(masked == !shouldFail);
    Require(file.Writes() == (shouldFail ? failingWrite : 2 * *found));
    // Bytes 0 to 188k-1 become k filler packets, up to the write that
    // failed; nothing else changes.
    Require(file.Bytes() == PlainMasking(head, *found, shouldFail ? failingWrite : 0, landing));

    // However the writes stopped, at a failure or at the end of the process,
    // and whatever part of the last one reached the file, probing and masking
    // what they left gives what masking the original once gives.
    FakeFile again(length, file.Bytes(), 0, 0);
    const std::optional<int> foundAgain = leadin::FindFirstPacket(again).leadInCount;
    Require(foundAgain.has_value() && leadin::MaskLeadIn(again, *foundAgain));
    Require(again.Bytes() == PlainMasking(head, *found, 0, 0));
    return 0;
}
