// Renaming without replacing: MoveFileW fails when the new name exists.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/windows/file_identity.h"
#include "platform/windows/no_redirection.h"
#include "platform/windows/system_path.h"
#include "platform/windows_rules.h"

namespace platform {
namespace {

// The file that path opens. Opened for no access and shared with all, so
// that looking disturbs no one who has it open.
std::optional<FileIdentity> IdentityAt(const std::string& path) {
    const std::wstring name = windows::SystemPath(path);
    const HANDLE handle = [&] {
        const windows::NoRedirection exact;
        return CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }();
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const std::optional<FileIdentity> identity = windows::IdentityOf(handle);
    CloseHandle(handle);
    return identity;
}

}  // namespace

// MoveFileW renames in one step, so no run cut short leaves the file under
// two names. When the old name is gone, another run over the same name may
// have renamed the file first, after this one closed it.
bool RenameNoReplace(const FileStream& file, const std::string& to) {
    const std::wstring from = windows::SystemPath(file.entryName_);
    const std::wstring newName = windows::SystemPath(to);
    const auto [moved, error] = [&] {
        const windows::NoRedirection exact;
        const bool done = MoveFileW(from.c_str(), newName.c_str()) != 0;
        return std::pair{done, GetLastError()};
    }();
    if (moved) {
        return true;
    }
    const bool oldNameNotFound = error == ERROR_FILE_NOT_FOUND;
    return windows_rules::RenameFoundDone(oldNameNotFound, oldNameNotFound ? IdentityAt(to) : std::nullopt,
                                          file.entryIdentity_);
}

}  // namespace platform
