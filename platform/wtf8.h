// Windows names are UTF-16, and not always well-formed: a lone surrogate is
// a name like any other there. Inside the tool a path is a byte string, so
// on Windows it is held in WTF-8, the UTF-8 encoding stretched to take lone
// surrogates, which turns any UTF-16 into bytes and back without loss.
// Plain code, built and tested everywhere.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Unit is a 16-bit code unit type: wchar_t on Windows, char16_t elsewhere.
template <typename Unit>
std::string Wtf8FromUtf16(std::basic_string_view<Unit> units) {
    static_assert(sizeof(Unit) == 2);
    std::string bytes;
    bytes.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t point = static_cast<char16_t>(units[i]);
        const bool lead = point >= 0xD800 && point <= 0xDBFF;
        if (lead && i + 1 < units.size()) {
            const char32_t trail = static_cast<char16_t>(units[i + 1]);
            if (trail >= 0xDC00 && trail <= 0xDFFF) {
                point = 0x10000 + ((point - 0xD800) << 10) + (trail - 0xDC00);
                ++i;
            }
        }
        if (point < 0x80) {
            bytes += static_cast<char>(point);
        } else if (point < 0x800) {
            bytes += static_cast<char>(0xC0 | (point >> 6));
            bytes += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            bytes += static_cast<char>(0xE0 | (point >> 12));
            bytes += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            bytes += static_cast<char>(0xF0 | (point >> 18));
            bytes += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            bytes += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            bytes += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return bytes;
}

namespace wtf8 {

// The length of the sequence that lead opens, 0 for a byte that opens none.
constexpr std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

constexpr bool AllContinuations(std::string_view bytes) {
    for (const char c : bytes) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            return false;
        }
    }
    return true;
}

// The code point of a whole sequence, or 0xFFFFFFFF for one that is not
// well-formed (overlong, past U+10FFFF, a bad continuation).
constexpr char32_t Decode(std::string_view sequence) {
    constexpr char32_t Bad = 0xFFFFFFFF;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    char32_t point = sequence.size() == 1 ? byte(0) : byte(0) & (0x7F >> sequence.size());
    if (!AllContinuations(sequence.substr(1))) {
        return Bad;
    }
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        point = (point << 6) | (byte(i) & 0x3F);
    }
    constexpr char32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < Least[sequence.size()] || point > 0x10FFFF) {
        return Bad;
    }
    return point;
}

}  // namespace wtf8

// Decodes whole sequences from the front of bytes into units, as many as
// fit, and takes them off bytes. A sequence cut off by the end of bytes
// stays there, for the caller to complete with what follows; a byte that
// opens no well-formed sequence becomes U+FFFD. Returns the units written.
// Allocates nothing, so that report text can be passed on when memory has
// run out.
template <typename Unit>
std::size_t DecodeWtf8(std::string_view& bytes, std::span<Unit> units) {
    static_assert(sizeof(Unit) == 2);
    std::size_t written = 0;
    while (!bytes.empty() && written + 2 <= units.size()) {
        const std::size_t length = wtf8::SequenceLength(static_cast<unsigned char>(bytes.front()));
        if (length > bytes.size() && wtf8::AllContinuations(bytes.substr(1))) {
            break;
        }
        char32_t point = 0xFFFFFFFF;
        std::size_t taken = 1;
        if (length > 0 && length <= bytes.size()) {
            point = wtf8::Decode(bytes.substr(0, length));
            taken = point == 0xFFFFFFFF ? 1 : length;
        }
        if (point == 0xFFFFFFFF) {
            point = 0xFFFD;
        }
        if (point >= 0x10000) {
            units[written++] = static_cast<Unit>(0xD800 + ((point - 0x10000) >> 10));
            units[written++] = static_cast<Unit>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            units[written++] = static_cast<Unit>(point);
        }
        bytes.remove_prefix(taken);
    }
    return written;
}

// The UTF-16 that Wtf8FromUtf16 made bytes of.
template <typename Unit>
std::basic_string<Unit> Utf16FromWtf8(std::string_view bytes) {
    std::basic_string<Unit> units;
    Unit buffer[256];
    while (!bytes.empty()) {
        const std::size_t before = bytes.size();
        units.append(buffer, DecodeWtf8(bytes, std::span<Unit>(buffer)));
        if (bytes.size() == before) {
            // A sequence cut off at the very end: nothing will complete it.
            units += static_cast<Unit>(0xFFFD);
            bytes.remove_prefix(1);
        }
    }
    return units;
}

}  // namespace platform
