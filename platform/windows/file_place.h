// What the Windows part keeps of where it found the open file: nothing, as
// it renames the file through its handle.
#pragma once

namespace platform {

struct FilePlace {};

}  // namespace platform
