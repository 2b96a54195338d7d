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

// Packets seen in the bytes read that no chunk start among the first
// ProbeCount opens: the lowest byte from which packets stride bytes apart
// hold to the end of the bytes read, at least StrayPackets of them. Told to
// the user as why the file was refused.
inline constexpr int StrayPackets = 3;
// A stream of 188-byte packets, each behind a four-byte time code (M2TS, as
// on Blu-ray discs and camcorders).
inline constexpr std::size_t TimeCodedPacketSize = PacketSize + 4;
struct StrayRun {
    std::size_t offset = 0;
    std::size_t stride = PacketSize;
    bool operator==(const StrayRun&) const = default;
};

// What the probe found: the index of the first chunk among the first
// ProbeCount that opens a confirmed run of packets, or none, and then where
// packets were seen all the same; or that a read failed before the bytes
// that decide were read.
struct Probe {
    std::optional<int> leadInCount;
    std::optional<StrayRun> stray;
    bool readFailed = false;
};

// Whether the bytes of a chunk that the file holds are a packet a stream
// can hold: the sync byte, and where the header is there, an
// adaptation_field_control other than the reserved 00, which no recorder
// writes and a run of one byte value such as 0x47 always has. A packet
// damaged in reception (transport_error_indicator set) says nothing by its
// other bits and counts by its sync byte; so does the filler packet, whose
// byte 3 is 0x00, so that a masked file, and one a run cut short left part
// masked, read as any other.
inline bool IsPacket(std::span<const std::uint8_t> held) {
    if (held.empty() || held[0] != SyncByte) {
        return false;
    }
    constexpr std::size_t Header = 4;
    if (held.size() < Header) {
        return true;
    }
    const bool damaged = (held[1] & 0x80U) != 0;
    const bool adaptationFieldControl = (held[3] & 0x30U) != 0;
    return damaged || adaptationFieldControl || std::equal(held.begin(), held.end(), FillerPacket.begin());
}

// Whether a chunk holds the filler packet but for its sync byte, still
// 0x00: the masking's first write landed there and its sync byte did not.
// No stream holds such a chunk. Where a driver dropped the sync byte of a
// chunk above others masked whole, the chunks in front of it must not be
// taken for the stream.
inline bool IsUnfinishedFiller(std::span<const std::uint8_t> chunk) {
    return chunk.size() == PacketSize && chunk[0] == 0x00 &&
           std::equal(chunk.begin() + 1, chunk.end(), FillerPacket.begin() + 1);
}

// The bytes of head from at on, up to one packet's worth.
inline std::span<const std::uint8_t> HeldAt(std::span<const std::uint8_t> head, std::size_t at) {
    return head.subspan(at, std::min(PacketSize, head.size() - at));
}

// The first chunk k among the first ProbeCount in head, the bytes read,
// that is a packet, as are the next ConfirmingPackets chunks, at least one
// of them, as far as head reaches; head ends where the file does, or holds
// every chunk that decides. A packet with no chunk after it is never
// confirmed: a text whose last chunk start holds a "G" is not a recording.
// The search begins past the highest unfinished filler, which with every
// chunk in front of it is the tool's own lead-in.
inline std::optional<int> FirstConfirmedPacket(std::span<const std::uint8_t> head) {
    const auto inHead = [&](int chunk) { return static_cast<std::size_t>(chunk) * PacketSize < head.size(); };
    const auto at = [&](int chunk) { return HeldAt(head, static_cast<std::size_t>(chunk) * PacketSize); };
    int first = 0;
    for (int k = 0; k < ProbeCount && inHead(k); ++k) {
        if (IsUnfinishedFiller(at(k))) {
            first = k + 1;
        }
    }
    for (int k = first; k < ProbeCount && inHead(k); ++k) {
        bool confirmed = IsPacket(at(k)) && inHead(k + 1);
        for (int next = k + 1; next <= k + ConfirmingPackets && confirmed && inHead(next); ++next) {
            confirmed = IsPacket(at(next));
        }
        if (confirmed) {
            return k;
        }
    }
    return std::nullopt;
}

// The lowest byte of head from which packets stride bytes apart hold to
// its end, at least StrayPackets of them.
inline std::optional<std::size_t> RunToTheEnd(std::span<const std::uint8_t> head, std::size_t stride) {
    for (std::size_t start = 0; start + (StrayPackets - 1) * stride < head.size(); ++start) {
        bool holds = true;
        for (std::size_t at = start; at < head.size() && holds; at += stride) {
            holds = IsPacket(HeldAt(head, at));
        }
        if (holds) {
            return start;
        }
    }
    return std::nullopt;
}

// Where a refused file holds packets all the same: 188 bytes apart, and
// failing that, 192.
inline std::optional<StrayRun> StrayPacketRun(std::span<const std::uint8_t> head) {
    for (const std::size_t stride : {PacketSize, TimeCodedPacketSize}) {
        if (const std::optional<std::size_t> start = RunToTheEnd(head, stride)) {
            return StrayRun{*start, stride};
        }
    }
    return std::nullopt;
}

// One read of all the bytes that decide, or of the whole file where it is
// shorter; only where a read comes back short is the rest read, from where
// it stopped, so that a short read never shifts a chunk start. Nothing is
// decided before all of it is read, so that how the reads come back never
// changes what is found. A read that fails may have hidden a chunk that
// decides: going on past it could mask a packet, so the probe stops there.
template <ChunkStream Stream>
Probe FindFirstPacket(Stream& file) {
    std::array<std::uint8_t, ProbeBytes> head{};
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(file.Size(), ProbeBytes));
    const std::span<std::uint8_t> all(head);
    std::size_t got = 0;
    while (got < wanted) {
        const std::optional<std::size_t> count = file.ReadAt(got, all.subspan(got, wanted - got));
        if (!count) {
            return {std::nullopt, std::nullopt, true};
        }
        if (*count == 0) {
            break;  // the file was cut shorter since it was looked at
        }
        got += *count;
    }
    const std::span<const std::uint8_t> read = all.first(got);
    if (const std::optional<int> leadInCount = FirstConfirmedPacket(read)) {
        return {leadInCount, std::nullopt, false};
    }
    return {std::nullopt, StrayPacketRun(read), false};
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
