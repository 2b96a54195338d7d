// Images and data that are no recordings but hold the byte 0x47, the sync
// byte, at every chunk start: their first pixels dark grey #474747, as a
// screenshot's taskbar often is, or with red 0x47, or samples that repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_images {

constexpr std::size_t Width = 640;
constexpr std::size_t BytesPerPixel = 3;

// A 24-bit BMP of 640 by 480, stored bottom row first, its bottom rows grey.
inline std::string GreyBmp() {
    std::string bmp("BM\x36\x10\x0E\x00\0\0\0\0\x36\0\0\0\x28\0\0\0\x80\x02\0\0\xE0\x01\0\0\x01\0\x18\0", 30);
    bmp += std::string(24, '\0');
    return bmp + std::string(Width * 30 * BytesPerPixel, '\x47');
}

// A PPM of 640 by 480 with a bar of grey 24 pixels high at its top.
inline std::string GreyPpm() {
    return "P6\n640 480\n255\n" + std::string(Width * 24 * BytesPerPixel, '\x47') +
           std::string(Width * BytesPerPixel, '\xFF');
}

// Pixels, or samples, repeated to fill the first rows of an image.
inline std::string Repeated(const std::string& pattern, std::size_t bytes = Width * 30 * 4) {
    std::string data;
    while (data.size() < bytes) {
        data += pattern;
    }
    data.resize(bytes);
    return data;
}

// A 32-bit BMP of 640 by 480 with a header of headerSize bytes (54 for
// BITMAPINFOHEADER, 138 for BITMAPV5HEADER), stored bottom row first, its
// bottom rows of one pixel, its bytes in the file's order (blue, green,
// red, alpha).
inline std::string Bmp32(std::size_t headerSize, const std::string& pixel) {
    const auto little = [](std::uint64_t value, std::size_t bytes) {
        std::string out;
        for (std::size_t i = 0; i < bytes; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xFFU);
        }
        return out;
    };
    const auto header = static_cast<std::uint32_t>(headerSize);
    // The file's size and the reserved fields, which no reader needs, 0;
    // then where the pixels start, the info header's size, the width and
    // height, one plane, 32 bits a pixel, bit fields.
    std::string bmp = "BM" + little(0, 8) + little(header, 4) + little(header - 14, 4) + little(640, 4) +
                      little(480, 4) + little(1, 2) + little(32, 2) + little(3, 4);
    bmp += std::string(headerSize - bmp.size(), '\0');
    return bmp + Repeated(pixel);
}

// A 16-bit PGM of 640 by 480, of one value, stored high byte first.
inline std::string Pgm16(unsigned value) {
    const std::string sample{static_cast<char>(value >> 8U), static_cast<char>(value & 0xFFU)};
    return "P5\n640 480\n65535\n" + Repeated(sample);
}

}  // namespace test_images
