// Fuzzes the probe and the masking over any file: its length and its first
// 64 KiB come from the input, and so do the most bytes one read yields,
// which write fails, if any, or where the process stops, and which whole
// 512-byte sectors of that write reach the file all the same, as a disk
// writes them. What they do is checked against
// the plain rule, written out here again, and so is a second run over what
// the first one left.
//
// Input: 8 bytes of file length; 2 bytes, the most one read yields (0 for
// no limit); 1 byte naming the write that fails or that the process does not
// live to finish (0 for none); 2 and 2 bytes, the file offsets whose
// sectors bound what lands of that write, the first sector that lands and
// the one after the last; then the file's first bytes (zeros past the end
// of the input).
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
constexpr std::size_t Probed = 30 * Chunk;
constexpr std::size_t ReadForTheReason = std::size_t{64} * 1024;
constexpr std::size_t Sector = 512;

void Require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// A part of a write: bytes from to to - 1 of it, as many as it has.
struct Part {
    std::size_t from = 0;
    std::size_t to = 0;
};

// What lands of a write of size bytes at offset that is cut short: its bytes
// in the sectors from the one that holds landing.from up to the one before
// that holding landing.to.
Part Landed(Part landing, std::size_t offset, std::size_t size) {
    const std::size_t from = std::max(offset, landing.from / Sector * Sector);
    const std::size_t to = std::min(offset + size, landing.to / Sector * Sector);
    return to > from ? Part{from - offset, to - offset} : Part{};
}

// The file: its head held in memory, its length anything.
class FakeFile {
public:
    FakeFile(std::uint64_t length, std::vector<std::uint8_t> head, std::size_t readLimit, int failingWrite,
             Part landing)
        : length_(length),
          bytes_(std::move(head)),
          readLimit_(readLimit),
          failingWrite_(failingWrite),
          landing_(landing) {}

    std::uint64_t Size() const { return length_; }

    std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
        if (offset >= length_) {
            return 0;
        }
        std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - offset));
        if (readLimit_ > 0) {
            count = std::min(count, readLimit_);
        }
        // The probe reads nothing past the 64 KiB read for a reason, nor
        // any byte twice.
        Require(offset == read_ && offset + count <= ReadForTheReason);
        read_ += count;
        std::memcpy(buffer.data(), bytes_.data() + offset, count);
        return count;
    }

    bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
        ++writes_;
        // No write after one that failed, and every write inside the file.
        Require(!failed_);
        Require(offset + data.size() <= length_ && offset + data.size() <= Probed);
        if (writes_ == failingWrite_) {
            // What lands of a write cut short may be any of its sectors.
            const Part landed = Landed(landing_, static_cast<std::size_t>(offset), data.size());
            for (std::size_t i = landed.from; i < landed.to; ++i) {
                bytes_[offset + i] = data[i];
            }
            failed_ = true;
            return false;
        }
        std::memcpy(bytes_.data() + offset, data.data(), data.size());
        return true;
    }

    const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
    int Writes() const { return writes_; }
    std::size_t Read() const { return read_; }

private:
    std::uint64_t length_;
    std::vector<std::uint8_t> bytes_;
    std::size_t readLimit_;
    int failingWrite_;
    Part landing_;
    std::size_t read_ = 0;
    int writes_ = 0;
    bool failed_ = false;
};

// The null packet, spelt out: sync byte, PID 0x1FFF, zeros.
void WriteFiller(std::uint8_t* chunk) {
    std::memset(chunk, 0, Chunk);
    chunk[0] = 0x47;
    chunk[1] = 0x1F;
    chunk[2] = 0xFF;
}

// The bytes that the file holds at offset at, up to a packet's worth, of
// the first bytes read of it.
std::vector<std::uint8_t> Held(std::uint64_t length, const std::vector<std::uint8_t>& head, std::size_t at,
                               std::size_t bytesRead = Probed) {
    const std::size_t read = static_cast<std::size_t>(std::min<std::uint64_t>(length, bytesRead));
    if (at >= read) {
        return {};
    }
    const std::size_t end = std::min(read, at + Chunk);
    return {head.begin() + static_cast<std::ptrdiff_t>(at), head.begin() + static_cast<std::ptrdiff_t>(end)};
}

// A packet: the sync byte; then, where the file holds bytes 1 to 3, the
// transport_error_indicator set, an adaptation_field_control other than
// 00, or the null packet as far as the file holds it.
bool PlainPacket(const std::vector<std::uint8_t>& held) {
    if (held.empty() || held[0] != 0x47) {
        return false;
    }
    std::array<std::uint8_t, Chunk> filler{};
    WriteFiller(filler.data());
    return held.size() < 4 || (held[1] & 0x80) != 0 || (held[3] & 0x30) != 0 ||
           std::equal(held.begin(), held.end(), filler.begin());
}

// Five packets from at, stride apart, each with its four header bytes held,
// not all with the transport_error_indicator set, and not all with the
// first's four header bytes (the first twelve where the first has
// adaptation_field_control 10) but where each is PID 0x1FFF with every
// byte from its fifth on alike.
bool PlainRun(std::uint64_t length, const std::vector<std::uint8_t>& head, std::size_t at, std::size_t stride,
              std::size_t bytesRead) {
    if (at >= head.size() || head[at] != 0x47) {
        return false;  // what nearly every offset holds, told without copying
    }
    std::vector<std::vector<std::uint8_t>> run;
    for (std::size_t i = 0; i < 5; ++i) {
        run.push_back(Held(length, head, at + i * stride, bytesRead));
        if (run.back().size() < 4 || !PlainPacket(run.back())) {
            return false;
        }
    }
    bool allDamaged = true;
    bool sameHeader = true;
    bool allNull = true;
    const std::vector<std::uint8_t>& first = run[0];
    const std::size_t compared = (first[3] & 0x30) == 0x20 ? 12 : 4;
    for (const std::vector<std::uint8_t>& packet : run) {
        allDamaged = allDamaged && (packet[1] & 0x80) != 0;
        for (std::size_t i = 0; i < compared && i < packet.size() && i < first.size(); ++i) {
            sameHeader = sameHeader && packet[i] == first[i];
        }
        bool alike = true;
        for (std::size_t i = 4; i < packet.size(); ++i) {
            alike = alike && packet[i] == packet[4];
        }
        allNull = allNull && (packet[1] & 0x1F) == 0x1F && packet[2] == 0xFF && alike;
    }
    return !allDamaged && (!sameHeader || allNull);
}

// The chunk past the last among the first 26 that holds the null packet
// with a zero for its sync byte.
int PlainFirstCandidate(std::uint64_t length, const std::vector<std::uint8_t>& head) {
    std::array<std::uint8_t, Chunk> unfinished{};
    WriteFiller(unfinished.data());
    unfinished[0] = 0;
    int first = 0;
    for (int k = 0; k < 26; ++k) {
        if (Held(length, head, static_cast<std::size_t>(k) * Chunk) ==
            std::vector<std::uint8_t>(unfinished.begin(), unfinished.end())) {
            first = k + 1;
        }
    }
    return first;
}

// The first k from there to 25 whose chunk starts a run of five packets.
std::optional<int> PlainRule(std::uint64_t length, const std::vector<std::uint8_t>& head) {
    for (int k = PlainFirstCandidate(length, head); k < 26; ++k) {
        if (PlainRun(length, head, static_cast<std::size_t>(k) * Chunk, Chunk, Probed)) {
            return k;
        }
    }
    return std::nullopt;
}

// Where no chunk start is found: the lowest offset of the first 64 KiB from
// which a run of packets 188 bytes apart, or failing that 192 or 204,
// starts and every packet that far apart holds to their end, and that
// stride.
std::optional<std::pair<std::size_t, std::size_t>> PlainStray(std::uint64_t length,
                                                              const std::vector<std::uint8_t>& head) {
    const std::size_t read = static_cast<std::size_t>(std::min<std::uint64_t>(length, ReadForTheReason));
    for (const std::size_t stride : {Chunk, Chunk + 4, Chunk + 16}) {
        for (std::size_t start = 0; start < read; ++start) {
            bool holds = PlainRun(length, head, start, stride, ReadForTheReason);
            for (std::size_t at = start; at < read && holds; at += stride) {
                holds = PlainPacket(Held(length, head, at, ReadForTheReason));
            }
            if (holds) {
                return std::pair{start, stride};
            }
        }
    }
    return std::nullopt;
}

// Where there is no stray run either: the first k from the first candidate
// from which every chunk of the file is a packet, where one to four of them
// hold four bytes or more; that k's offset and how many.
std::optional<std::pair<std::size_t, int>> PlainShort(std::uint64_t length,
                                                      const std::vector<std::uint8_t>& head) {
    const std::size_t read = static_cast<std::size_t>(std::min<std::uint64_t>(length, Probed));
    for (int k = PlainFirstCandidate(length, head); k < 26; ++k) {
        const std::size_t start = static_cast<std::size_t>(k) * Chunk;
        bool all = start < read;
        int packets = 0;
        for (std::size_t at = start; at < read; at += Chunk) {
            all = all && PlainPacket(Held(length, head, at));
            packets += Held(length, head, at).size() >= 4 ? 1 : 0;
        }
        if (all) {
            return packets >= 1 && packets <= 4 ? std::optional(std::pair{start, packets}) : std::nullopt;
        }
    }
    return std::nullopt;
}

// The file as the masking leaves it when it stops at write failingWrite (0
// for none), the landing part of that one having reached the file: first
// one write of chunks 0 to found - 1, each the null packet with a zero for
// its sync byte, then the sync bytes, one write each, from chunk found - 1
// down to 0.
std::vector<std::uint8_t> PlainMasking(std::vector<std::uint8_t> bytes, int found, int failingWrite,
                                       Part landing) {
    const std::size_t chunks = static_cast<std::size_t>(found);
    std::vector<std::uint8_t> first(chunks * Chunk);
    for (std::size_t k = 0; k < chunks; ++k) {
        WriteFiller(first.data() + k * Chunk);
        first[k * Chunk] = 0;
    }
    std::vector<std::vector<std::uint8_t>> writes = {first};
    std::vector<std::size_t> offsets = {0};
    for (std::size_t k = chunks; k-- > 0;) {
        writes.push_back({0x47});
        offsets.push_back(k * Chunk);
    }
    for (std::size_t w = 0; w < writes.size() && found > 0; ++w) {
        const bool fails = static_cast<int>(w) + 1 == failingWrite;
        const Part part = fails ? Landed(landing, offsets[w], writes[w].size()) : Part{0, writes[w].size()};
        for (std::size_t i = part.from; i < part.to; ++i) {
            bytes[offsets[w] + i] = writes[w][i];
        }
        if (fails) {
            break;
        }
    }
    return bytes;
}

// A number of two input bytes, the low one first.
std::size_t TwoBytes(const std::uint8_t* at) {
    return static_cast<std::size_t>(at[0]) | std::size_t{at[1]} << 8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t Controls = 15;
    if (size < Controls) {
        return 0;
    }
    std::uint64_t length = 0;
    std::memcpy(&length, data, sizeof length);
    const std::size_t readLimit = TwoBytes(data + 8);
    const int failingWrite = data[10] % 27;
    const Part landing{TwoBytes(data + 11), TwoBytes(data + 13)};
    std::vector<std::uint8_t> head(ReadForTheReason, 0);
    std::memcpy(head.data(), data + Controls, std::min(size - Controls, ReadForTheReason));
    if (length < ReadForTheReason) {
        std::fill(head.begin() + static_cast<std::ptrdiff_t>(length), head.end(), 0);
    }

    FakeFile file(length, head, readLimit, failingWrite, landing);
    const leadin::Probe probe = leadin::FindFirstPacket(file);
    Require(!probe.readFailed && probe.leadInCount == PlainRule(length, head));
    const std::optional<int> found = probe.leadInCount;
    if (!found) {
        const auto stray = PlainStray(length, head);
        Require(probe.stray.has_value() == stray.has_value());
        Require(!stray || (probe.stray->offset == stray->first && probe.stray->stride == stray->second));
        const auto tooShort = stray ? std::nullopt : PlainShort(length, head);
        Require(probe.tooShort.has_value() == tooShort.has_value());
        Require(!tooShort ||
                (probe.tooShort->offset == tooShort->first && probe.tooShort->packets == tooShort->second));
        return 0;
    }
    // A file found is read no further than the bytes that decide.
    Require(!probe.stray && !probe.tooShort && file.Read() <= Probed);
    const bool masked = leadin::MaskLeadIn(file, *found);
    const int writes = *found == 0 ? 0 : *found + 1;
    const bool shouldFail = failingWrite >= 1 && failingWrite <= writes;
    Require(masked == !shouldFail);
    Require(file.Writes() == (shouldFail ? failingWrite : writes));
    // Bytes 0 to 188k-1 become k filler packets, up to the write that
    // failed; nothing else changes.
    Require(file.Bytes() == PlainMasking(head, *found, shouldFail ? failingWrite : 0, landing));

    // However the writes stopped, at a failure or at the end of the process,
    // and whatever part of the last one reached the file, probing and masking
    // what they left gives what masking the original once gives.
    FakeFile again(length, file.Bytes(), 0, 0, {});
    const std::optional<int> foundAgain = leadin::FindFirstPacket(again).leadInCount;
    Require(foundAgain.has_value() && leadin::MaskLeadIn(again, *foundAgain));
    Require(again.Bytes() == PlainMasking(head, *found, 0, {}));
    return 0;
}
