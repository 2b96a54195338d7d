// Renaming without replacing: MoveFileW fails when the new name exists.
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/file_identity.h"
#include "platform/windows/system_path.h"

namespace platform {
namespace {

// Whether path names the file. Opened for no access and shared with all, so
// that looking disturbs no one who has it open.
bool LeadsTo(const std::string& path, const FileIdentity& file) {
    const HANDLE handle = CreateFileW(windows::SystemPath(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = windows::IdentityOf(handle) == file;
    CloseHandle(handle);
    return same;
}

}  // namespace

// MoveFileW renames in one step, so no run cut short leaves the file under
// two names. When the old name is gone, another run over the same name may
// have renamed the file first, after this one closed it.
bool RenameNoReplace(const FileStream& file, const std::string& to) {
    if (MoveFileW(windows::SystemPath(file.entryName_).c_str(), windows::SystemPath(to).c_str()) != 0) {
        return true;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND && LeadsTo(to, file.entryIdentity_);
}

}  // namespace platform
