// Finding and masking the lead-in, for any stream that reads and writes at
// an offset: the open file when converting, a stand-in when fuzzing.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "leadin/leadin.h"

namespace leadin {

template <typename Stream>
concept ChunkStream = requires(Stream& stream, std::uint64_t offset, std::span<std::uint8_t> into,
                               std::span<const std::uint8_t> from) {
    { stream.Size() } -> std::same_as<std::uint64_t>;
    { stream.ReadAt(offset, into) } -> std::same_as<std::optional<std::size_t>>;
    { stream.WriteAt(offset, from) } -> std::same_as<bool>;
};

// The bytes of the ProbeCount chunks looked at: 4,888.
inline constexpr std::size_t ProbeBytes = ProbeCount * PacketSize;

// What the probe found: the index of the first chunk among the first
// ProbeCount whose first byte is the sync byte, or none; or that a read
// failed before any such chunk was found.
struct Probe {
    std::optional<int> leadInCount;
    bool readFailed = false;
};

// The first chunk whose start lies in head and holds the sync byte.
inline std::optional<int> FirstChunkWithSyncByte(std::span<const std::uint8_t> head) {
    for (std::size_t start = 0; start < head.size(); start += PacketSize) {
        if (head[start] == SyncByte) {
            return static_cast<int>(start / PacketSize);
        }
    }
    return std::nullopt;
}

// One read of all the chunks looked at, or of the whole file where it is
// shorter. Should a read come back short, the chunk starts among the bytes
// read decide if any holds the sync byte: every chunk start before it has
// been seen. Only otherwise is the rest read, from where the read stopped,
// so that a short read never shifts a chunk start. A read that fails may
// have hidden the first packet: going on past it could mask that packet,
// so the probe stops there.
template <ChunkStream Stream>
Probe FindFirstPacket(Stream& file) {
    std::array<std::uint8_t, ProbeBytes> head{};
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), ProbeBytes));
    const std::span<std::uint8_t> all(head);
    std::size_t got = 0;
    while (got < wanted) {
        if (const std::optional<int> found = FirstChunkWithSyncByte(all.first(got))) {
            return {found};
        }
        const std::optional<std::size_t> count = file.ReadAt(got, all.subspan(got, wanted - got));
        if (!count) {
            return {std::nullopt, true};
        }
        if (*count == 0) {
            break;  // the file was cut shorter since it was looked at
        }
        got += *count;
    }
    return {FirstChunkWithSyncByte(all.first(got))};
}

// Writes the filler packet over chunks 0 to leadInCount - 1 in
// leadInCount + 1 writes, stopping at the first write that fails. A write
// can be cut anywhere (a kill between pages, a filesystem splitting it, a
// full disk), so no chunk may open with the sync byte before all of its
// filler packet is in place: the first write puts every chunk's filler
// packet with a zero where its sync byte goes, and only then is each sync
// byte written, from the last chunk down to chunk 0. Whatever part of any
// one write lands, the next probe finds the lowest chunk masked whole (or
// the first packet itself), and masking from there masks the rest.
template <ChunkStream Stream>
bool MaskLeadIn(Stream& file, int leadInCount) {
    if (leadInCount <= 0) {
        return true;
    }
    const auto chunks = static_cast<std::size_t>(leadInCount);
    std::array<std::uint8_t, (ProbeCount - 1) * PacketSize> leadIn{};
    for (std::size_t k = 0; k < chunks; ++k) {
        std::copy(FillerPacket.begin() + 1, FillerPacket.end(),
                  leadIn.begin() + static_cast<std::ptrdiff_t>(k * PacketSize + 1));
    }
    if (!file.WriteAt(0, std::span<const std::uint8_t>(leadIn).first(chunks * PacketSize))) {
        return false;
    }
    const std::span<const std::uint8_t> syncByte(FillerPacket.data(), 1);
    for (std::size_t k = chunks; k-- > 0;) {
        if (!file.WriteAt(k * PacketSize, syncByte)) {
            return false;
        }
    }
    return true;
}

}  // namespace leadin
