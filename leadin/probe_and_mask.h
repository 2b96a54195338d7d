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

// The bytes read: the ProbeCount chunks that the first packet may start,
// and the chunks that confirm the last of them: 5,640.
inline constexpr std::size_t ProbeBytes = (ProbeCount + ConfirmingPackets) * PacketSize;

// What the probe found: the index of the first chunk among the first
// ProbeCount that opens a confirmed run of packets, or none; or that a read
// failed before the bytes read decided.
struct Probe {
    std::optional<int> leadInCount;
    bool readFailed = false;
};

// What the bytes read so far say of the first packet: found (or that there
// is none), or undecided while a chunk start not yet read would decide.
struct Decision {
    bool decided = false;
    std::optional<int> leadInCount;
};

// The first chunk start k in head that holds the sync byte, as do the next
// ConfirmingPackets chunk starts, at least one of them, as far as the file
// reaches. A chunk counts by its first byte once the file holds it; where
// head ends at the end of the file, chunks past it neither confirm nor
// refute, and elsewhere they are not known yet. A sync byte with no chunk
// after it is never confirmed: a text whose last chunk start holds a "G" is
// not a recording.
inline Decision FirstConfirmedPacket(std::span<const std::uint8_t> head, bool endOfFile) {
    const auto startsSync = [&](int chunk) {
        return head[static_cast<std::size_t>(chunk) * PacketSize] == SyncByte;
    };
    const auto inHead = [&](int chunk) { return static_cast<std::size_t>(chunk) * PacketSize < head.size(); };
    for (int k = 0; k < ProbeCount; ++k) {
        if (!inHead(k)) {
            return {endOfFile, std::nullopt};
        }
        if (!startsSync(k)) {
            continue;
        }
        int confirming = 0;
        bool refuted = false;
        for (int next = k + 1; next <= k + ConfirmingPackets && !refuted; ++next) {
            if (!inHead(next)) {
                if (!endOfFile) {
                    return {};
                }
                break;
            }
            refuted = !startsSync(next);
            confirming += refuted ? 0 : 1;
        }
        if (!refuted && confirming > 0) {
            return {true, k};
        }
    }
    return {true, std::nullopt};
}

// One read of all the chunks that decide, or of the whole file where it is
// shorter. Should a read come back short, the bytes read may decide
// already; only otherwise is the rest read, from where the read stopped, so
// that a short read never shifts a chunk start. A read that fails may have
// hidden a chunk that decides: going on past it could mask a packet, so the
// probe stops there.
template <ChunkStream Stream>
Probe FindFirstPacket(Stream& file) {
    std::array<std::uint8_t, ProbeBytes> head{};
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), ProbeBytes));
    const std::span<std::uint8_t> all(head);
    std::size_t got = 0;
    while (got < wanted) {
        if (const Decision early = FirstConfirmedPacket(all.first(got), false); early.decided) {
            return {early.leadInCount};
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
    // The file ends where it was read to, unless all the bytes that decide
    // were read, and then where it ends does not matter.
    return {FirstConfirmedPacket(all.first(got), true).leadInCount};
}

// What chunks 0 to leadInCount - 1 hold once masked: the filler packet in
// each.
inline std::span<const std::uint8_t> MaskedLeadIn(int leadInCount) {
    static const std::array<std::uint8_t, (ProbeCount - 1)* PacketSize> fillers = [] {
        std::array<std::uint8_t, (ProbeCount - 1) * PacketSize> all{};
        for (std::size_t at = 0; at < all.size(); at += PacketSize) {
            std::copy(FillerPacket.begin(), FillerPacket.end(),
                      all.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return all;
    }();
    return std::span<const std::uint8_t>(fillers).first(static_cast<std::size_t>(std::max(leadInCount, 0)) *
                                                        PacketSize);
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
