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

// The bytes that decide: the ProbeCount chunks that the first packet may
// start, and the chunks that confirm the last of them: 5,640.
inline constexpr std::size_t ProbeBytes = (ProbeCount + ConfirmingPackets) * PacketSize;
// The bytes read, for its reason only, of a file that the first ProbeBytes
// refuse: enough to find a stream behind a lead-in of some 300 chunks.
inline constexpr std::size_t ReasonBytes = std::size_t{64} * 1024;

// Packets seen in a refused file all the same, told to the user as why it
// was refused: the lowest byte from which a run of packets stride bytes
// apart, one that a stream could hold, starts and holds to the end of the
// bytes read.
// A stream of 188-byte packets, each behind a four-byte time code (M2TS, as
// on Blu-ray discs and camcorders).
inline constexpr std::size_t TimeCodedPacketSize = PacketSize + 4;
// A stream of 188-byte packets, each with 16 bytes of Reed-Solomon parity
// behind it, as some DVB capture devices write.
inline constexpr std::size_t ParityPacketSize = PacketSize + 16;
struct StrayRun {
    std::size_t offset = 0;
    std::size_t stride = PacketSize;
    bool operator==(const StrayRun&) const = default;
};

// A file that ends fewer than ConfirmingPackets + 1 chunks after a chunk
// among the first ProbeCount from which every chunk is a packet: where they
// start, and how many there are.
struct ShortRun {
    std::size_t offset = 0;
    int packets = 0;
    bool operator==(const ShortRun&) const = default;
};

// What the probe found: the index of the first chunk among the first
// ProbeCount that opens a confirmed run of packets, or none, and then why;
// or that a read failed before the bytes that decide were read.
struct Probe {
    std::optional<int> leadInCount;
    std::optional<StrayRun> stray;
    std::optional<ShortRun> tooShort;
    bool readFailed = false;
};

inline constexpr std::size_t HeaderSize = 4;
// Bytes 4 to 11: the adaptation field of a packet without payload, whose
// program clock reference moves from packet to packet.
inline constexpr std::size_t AdaptationBytes = 12;

inline bool IsDamaged(std::span<const std::uint8_t> held) {
    return held.size() > 1 && (held[1] & 0x80U) != 0;
}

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
    if (held.size() < HeaderSize) {
        return true;
    }
    const bool adaptationFieldControl = (held[3] & 0x30U) != 0;
    return IsDamaged(held) || adaptationFieldControl ||
           std::equal(held.begin(), held.end(), FillerPacket.begin());
}

// A null packet as streams and the tool's own filler hold them: PID 0x1FFF,
// and after the header one byte value (0xFF, or the filler's 0x00).
inline bool IsPlainNullPacket(std::span<const std::uint8_t> held) {
    return held.size() >= HeaderSize && (held[1] & 0x1FU) == 0x1F && held[2] == 0xFF &&
           std::all_of(held.begin() + HeaderSize, held.end(),
                       [&](std::uint8_t b) { return b == held.back(); });
}

inline bool IsWithoutPayload(std::span<const std::uint8_t> held) { return (held[3] & 0x30U) == 0x20U; }

// Whether the ConfirmingPackets + 1 chunks held, each with at least its
// header, can be a stream's packets. Each must be a packet; and, as any data
// that repeats every 1, 2, 4, 47, 94 or 188 bytes puts the same bytes at
// every chunk start, they may not all be one header repeated, since a
// stream moves each packet's continuity counter, or where packets carry no
// payload, their clock in the adaptation field. Null packets are the one
// exception, repeated as they are to keep a stream's rate: but only as
// streams hold them, since PID 0x1FFF alone is what 32-bit pixels such as
// 47 1F FF FF carry. Nor may all be damaged in reception, as data holds a
// byte of 0x80 or more after each 0x47 as often as not.
inline bool IsStreamRun(std::span<const std::span<const std::uint8_t>> run) {
    const auto headerHeld = [](std::span<const std::uint8_t> held) { return held.size() >= HeaderSize; };
    if (!std::all_of(run.begin(), run.end(), headerHeld) || !std::all_of(run.begin(), run.end(), IsPacket)) {
        return false;
    }
    if (std::all_of(run.begin(), run.end(), IsDamaged)) {
        return false;
    }
    const std::span<const std::uint8_t> first = run.front();
    const std::size_t compared = IsWithoutPayload(first) ? AdaptationBytes : HeaderSize;
    const auto repeats = [&](std::span<const std::uint8_t> held) {
        const std::size_t common = std::min({compared, held.size(), first.size()});
        return std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(common), first.begin());
    };
    if (!std::all_of(run.begin(), run.end(), repeats)) {
        return true;
    }
    return std::all_of(run.begin(), run.end(), IsPlainNullPacket);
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

// The bytes of head from at on, up to one packet's worth; none past its end.
inline std::span<const std::uint8_t> HeldAt(std::span<const std::uint8_t> head, std::size_t at) {
    return at >= head.size() ? std::span<const std::uint8_t>{}
                             : head.subspan(at, std::min(PacketSize, head.size() - at));
}

// Whether the run of ConfirmingPackets + 1 packets stride bytes apart from
// byte at of head is one a stream can hold.
inline bool StreamRunAt(std::span<const std::uint8_t> head, std::size_t at, std::size_t stride) {
    std::array<std::span<const std::uint8_t>, ConfirmingPackets + 1> run;
    for (std::size_t i = 0; i < run.size(); ++i) {
        run[i] = HeldAt(head, at + i * stride);
    }
    return IsStreamRun(run);
}

// The chunk past the highest unfinished filler among the first ProbeCount
// of head: that one, with every chunk in front of it, is the tool's own
// lead-in.
inline int FirstCandidate(std::span<const std::uint8_t> head) {
    int first = 0;
    for (int k = 0; k < ProbeCount; ++k) {
        if (IsUnfinishedFiller(HeldAt(head, static_cast<std::size_t>(k) * PacketSize))) {
            first = k + 1;
        }
    }
    return first;
}

// The first chunk k among the first ProbeCount in head, the bytes read,
// that opens a run of packets a stream can hold, from the first candidate
// on; head ends where the file does, or holds every chunk that decides.
inline std::optional<int> FirstConfirmedPacket(std::span<const std::uint8_t> head) {
    for (int k = FirstCandidate(head); k < ProbeCount; ++k) {
        if (StreamRunAt(head, static_cast<std::size_t>(k) * PacketSize, PacketSize)) {
            return k;
        }
    }
    return std::nullopt;
}

// In a file too short for any run to be confirmed: the first candidate
// from which every chunk to the end is a packet, where the file ends before
// its fifth packet's header, and how many of them hold their header; a last
// few bytes short of one need only the sync byte.
inline std::optional<ShortRun> ShortPacketRun(std::span<const std::uint8_t> head) {
    for (int k = FirstCandidate(head); k < ProbeCount; ++k) {
        const std::size_t start = static_cast<std::size_t>(k) * PacketSize;
        bool all = start < head.size();
        int packets = 0;
        for (std::size_t at = start; at < head.size() && all; at += PacketSize) {
            all = IsPacket(HeldAt(head, at));
            packets += HeldAt(head, at).size() >= HeaderSize ? 1 : 0;
        }
        if (all) {
            return packets > 0 && packets <= ConfirmingPackets ? std::optional(ShortRun{start, packets})
                                                               : std::nullopt;
        }
    }
    return std::nullopt;
}

// The lowest byte of head from which a run a stream can hold, of packets
// stride bytes apart, starts and holds to its end.
inline std::optional<std::size_t> RunToTheEnd(std::span<const std::uint8_t> head, std::size_t stride) {
    for (std::size_t start = 0; start + ConfirmingPackets * stride + HeaderSize <= head.size(); ++start) {
        if (!StreamRunAt(head, start, stride)) {
            continue;
        }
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

// Where a refused file holds a stream all the same: of 188-byte packets,
// or failing that of 192 or 204.
inline std::optional<StrayRun> StrayPacketRun(std::span<const std::uint8_t> head) {
    for (const std::size_t stride : {PacketSize, TimeCodedPacketSize, ParityPacketSize}) {
        if (const std::optional<std::size_t> start = RunToTheEnd(head, stride)) {
            return StrayRun{*start, stride};
        }
    }
    return std::nullopt;
}

// Reads bytes from..wanted - 1 of the file into all: one read, and only
// where it comes back short the rest, from where it stopped, so that a
// short read never shifts a chunk start. The bytes read, counted from 0;
// none where a read failed.
template <ChunkStream Stream>
std::optional<std::size_t> ReadUpTo(Stream& file, std::span<std::uint8_t> all, std::size_t got,
                                    std::size_t wanted) {
    while (got < wanted) {
        const std::optional<std::size_t> count = file.ReadAt(got, all.subspan(got, wanted - got));
        if (!count) {
            return std::nullopt;
        }
        if (*count == 0) {
            break;  // the file was cut shorter since it was looked at
        }
        got += *count;
    }
    return got;
}

// Reads all the bytes that decide, or the whole file where it is shorter,
// and decides from them alone, so that how the reads come back never
// changes what is found. A read that fails may have hidden a chunk that
// decides: going on past it could mask a packet, so the probe stops there.
// Only a refused file is read further, for its reason; where that read
// fails, the reason comes from the bytes that decided.
template <ChunkStream Stream>
Probe FindFirstPacket(Stream& file) {
    std::array<std::uint8_t, ReasonBytes> head{};
    const std::span<std::uint8_t> all(head);
    const std::uint64_t size = file.Size();
    const std::optional<std::size_t> decided =
        ReadUpTo(file, all, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, ProbeBytes)));
    if (!decided) {
        Probe failed;
        failed.readFailed = true;
        return failed;
    }
    Probe probe;
    probe.leadInCount = FirstConfirmedPacket(all.first(*decided));
    if (probe.leadInCount) {
        return probe;
    }
    std::size_t read = *decided;
    if (read == ProbeBytes) {
        read = ReadUpTo(file, all, read, static_cast<std::size_t>(std::min<std::uint64_t>(size, ReasonBytes)))
                   .value_or(read);
    }
    probe.stray = StrayPacketRun(all.first(read));
    if (!probe.stray) {
        probe.tooShort = ShortPacketRun(all.first(*decided));
    }
    return probe;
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
