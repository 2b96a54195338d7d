// Images that are no recordings but open with a run of the byte 0x47, the
// sync byte: their first pixels dark grey #474747, as a screenshot's
// taskbar often is.
#pragma once

#include <cstddef>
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

}  // namespace test_images
