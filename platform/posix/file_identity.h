// A file's identity as the POSIX part reads it from stat, the same way for
// the open file and for a name, so that the two compare.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/posix/file_place.h"

namespace platform::posix {

inline FileIdentity IdentityOf(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace platform::posix
