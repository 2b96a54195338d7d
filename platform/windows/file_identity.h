// A file's identity as the Windows part reads it from an open handle, the
// same way for the file being converted and for a name, so that the two
// compare.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

#include "platform/platform.h"

namespace platform::windows {

inline std::optional<FileIdentity> IdentityOf(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == FALSE) {
        return std::nullopt;
    }
    return FileIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace platform::windows
