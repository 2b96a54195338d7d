// Renaming without replacing: MoveFileA fails when the new name exists.
#include <windows.h>

#include "platform/platform.h"

namespace platform {

bool RenameNoReplace(const std::string& from, const std::string& to) {
    return MoveFileA(from.c_str(), to.c_str()) != 0;
}

}  // namespace platform
