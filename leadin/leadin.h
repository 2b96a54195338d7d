// Lead-in repair: makes a transport-stream file begin with a packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace leadin {

inline constexpr std::size_t PacketSize = 188;
inline constexpr std::uint8_t SyncByte = 0x47;
// Chunks looked at from the start of the file: offsets 0 to 4,700.
inline constexpr int ProbeCount = 26;
// Chunk starts after a sync byte that must hold one too before it is taken
// for the first packet, as far as the file reaches: a stream has one every
// 188 bytes, while any other file holds a chance 0x47 ("G") at some chunk
// start often enough.
inline constexpr int ConfirmingPackets = 4;

// A packet on the null PID 0x1FFF, written over each lead-in chunk. Byte 3
// stays 0x00 as the tool has always written it, although the standard's null
// packet carries adaptation_field_control 01 there.
inline constexpr std::array<std::uint8_t, PacketSize> FillerPacket = [] {
    std::array<std::uint8_t, PacketSize> packet{};
    packet[0] = SyncByte;
    packet[1] = 0x1F;
    packet[2] = 0xFF;
    return packet;
}();

// Converts one file in place and renames it to path + ".ts", telling its
// progress in report lines. Every outcome with the file is reported, never
// returned: the caller goes on with its next path whatever happened.
void ConvertFile(const std::string& path);

// Tells in one report line what ConvertFile would do with the file now,
// changing nothing of it: its bytes, its name and its times stay as they
// were.
void CheckFile(const std::string& path);

}  // namespace leadin
