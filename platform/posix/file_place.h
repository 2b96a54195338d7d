// What the POSIX part keeps of where it found the open file: for the
// rename, which works in the folder that holds the named entry whatever
// becomes of the path, and for the sync of the new name.
#pragma once

#include <cstdint>
#include <string>

#include "platform/posix/descriptor.h"

namespace platform {

// Which file is which, whatever names it goes by: its device and its number
// there.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FilePlace {
    FileIdentity file;
    // The folder that holds the named entry (AT_FDCWD for a name without a
    // slash), the entry's name there, and the entry's own identity: a
    // symbolic link's, where the name is one.
    posix::SharedDescriptor folder;
    std::string entryName;
    FileIdentity entry;
    // A file of two names whose other is NAME.ts, the same entry: taken as
    // the tool's own rename cut short only where it begins with a packet.
    bool onlyWhereMasked = false;
};

}  // namespace platform
