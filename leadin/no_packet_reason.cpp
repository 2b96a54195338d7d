/*
 * Turns what the probe found into the sentence that tells the user why a file was refused.
 * NoPacketReason tries a stream out of place or of another packet size first, then a run too short
 * to confirm, and last says that there was neither. Decimal writes the numbers.
 */
#include "leadin/no_packet_reason.h"

#include <array>
#include <charconv>
#include <optional>

namespace leadin {

std::string Decimal(std::size_t number) {
    // A 64-bit number has at most 20 digits, so to_chars has room and its error code is not looked
    // at.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    return {digits.data(), end.ptr};
}

std::string NoPacketReason(const Probe& probe) {
    if (const std::optional<StrayRun>& stray = probe.stray) {
        if (stray->stride == TimeCodedPacketSize) {
            return "an M2TS stream, with a time code in front of each packet, which players read as it is: "
                   "the tool handles 188-byte streams only";
        }
        if (stray->stride == ParityPacketSize) {
            return "a stream of 204-byte packets, each with 16 bytes of Reed-Solomon parity behind it, as "
                   "some DVB capture devices write: the tool handles 188-byte packets only";
        }
        const std::string offset = Decimal(stray->offset);
        // Byte 1000, for example, leaves 60 when divided by 188, so it lies inside a chunk.
        if (stray->offset % PacketSize != 0) {
            return "the packets start at byte " + offset +
                   ", not at a chunk start: the lead-in is not a whole number of 188-byte chunks, and the "
                   "tool masks whole chunks only, so the file is left as it is";
        }
        // The offset is at least 26 * 188 = 4,888 here, as a run from a lower chunk start would
        // have been confirmed.
        return "the packets start at byte " + offset +
               ": the lead-in is longer than the 25 chunks (4,700 bytes) that the tool masks";
    }
    // Holds 1 to 4 packets: a file of three whole chunks, each a packet, gives offset 0 and a
    // count of 3.
    if (const std::optional<ShortRun>& tooShort = probe.tooShort) {
        const std::string offset = Decimal(tooShort->offset);
        const std::string chunks =
            tooShort->packets == 1 ? "only its last chunk, at byte " + offset + ", opens like a packet"
                                   : "only its last " + Decimal(static_cast<std::size_t>(tooShort->packets)) +
                                         " chunks, from byte " + offset + ", open like packets";
        return "too short to tell from other data: " + chunks +
               ", and the tool takes a stream only where five packets in a row confirm it";
    }
    return "not a transport stream: no run of packets starts in the first 26 chunks";
}

}  // namespace leadin
