// Renaming without replacing: MoveFileA fails when the new name exists.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

// MoveFileA renames in one step, so no run cut short leaves the file under
// two names, and the file's identity is not needed here.
bool RenameNoReplace(const std::string& from, const std::string& to, const FileIdentity& /*file*/) {
    return MoveFileA(from.c_str(), to.c_str()) != 0;
}

}  // namespace platform
