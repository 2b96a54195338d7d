// Finding and masking the lead-in, for any stream that reads and writes at
// an offset: the open file when converting, a stand-in when fuzzing.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>

#include "leadin/leadin.h"

namespace leadin {

template <typename Stream>
concept ChunkStream = requires(Stream& stream, std::uint64_t offset, std::span<std::uint8_t> into,
                               std::span<const std::uint8_t> from) {
    { stream.ReadAt(offset, into) } -> std::same_as<std::optional<std::size_t>>;
    { stream.WriteAt(offset, from) } -> std::same_as<bool>;
};

// What the probe found: the index of the first chunk among the first
// ProbeCount whose first byte is the sync byte, or none; or that a read
// failed before any such chunk was found.
struct Probe {
    std::optional<int> leadInCount;
    bool readFailed = false;
};

// Each chunk is read at its own offset, so a short read cannot shift the
// chunk starts that follow. A chunk that cannot be read may be the first
// packet: going on past it would mask that packet, so the probe stops there.
template <ChunkStream Stream>
Probe FindFirstPacket(Stream& file) {
    std::array<std::uint8_t, PacketSize> chunk{};
    for (int k = 0; k < ProbeCount; ++k) {
        const std::uint64_t offset = static_cast<std::uint64_t>(k) * PacketSize;
        const std::optional<std::size_t> count = file.ReadAt(offset, chunk);
        if (!count) {
            return {std::nullopt, true};
        }
        if (*count > 0 && chunk[0] == SyncByte) {
            return {k};
        }
    }
    return {};
}

// Writes the filler packet over chunks leadInCount - 1 down to 0, stopping
// at the first write that fails. A run cut short at any moment then leaves a
// file whose next probe finds the lowest chunk fully masked, and masking from
// there masks the rest: chunk 0 goes last, and within each chunk the sync
// byte goes after the other 187 bytes. A write can be cut anywhere (a kill
// between pages, a filesystem splitting it, a full disk), so a chunk must not
// open with the sync byte before all of its filler packet is in place.
template <ChunkStream Stream>
bool MaskLeadIn(Stream& file, int leadInCount) {
    const std::span<const std::uint8_t> packet(FillerPacket);
    for (int k = leadInCount - 1; k >= 0; --k) {
        const std::uint64_t offset = static_cast<std::uint64_t>(k) * PacketSize;
        if (!file.WriteAt(offset + 1, packet.subspan(1)) || !file.WriteAt(offset, packet.first(1))) {
            return false;
        }
    }
    return true;
}

}  // namespace leadin
