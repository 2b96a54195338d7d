// Renaming without replacing, through the handle of the open file: the
// very file that was converted gets the new name, in one step, and no
// other opener can come between, as the file is shared with none.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/no_redirection.h"
#include "platform/windows/system_path.h"

namespace platform {

// The new name as the classic or extended form of the path gives it,
// resolved as CreateFileW resolves a name (relative to the current folder);
// ReplaceIfExists FALSE: the rename fails where the new name is taken.
bool RenameNoReplace(FileStream& file, const std::string& to) {
    const std::wstring name = windows::SystemPath(to);
    const std::size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, name.c_str(), nameBytes + sizeof(wchar_t));
    const windows::NoRedirection exact;
    if (SetFileInformationByHandle(
            reinterpret_cast<HANDLE>(file.handle_),  // NOLINT(performance-no-int-to-ptr)
            FileRenameInfo, info, static_cast<DWORD>(buffer.size())) == FALSE) {
        file.failure_ = {Reason::RenameRefused, static_cast<int>(GetLastError())};
        return false;
    }
    return true;
}

// Windows renames in one step, so a rename cut short leaves no second
// name: any entry that holds the new name, a hard link of the file's own
// among them, refuses the rename, with the error the rename gives.
NewName ForeseeRename(FileStream& file, const std::string& to) {
    const std::wstring name = windows::SystemPath(to);
    const DWORD attributes = [&] {
        const windows::NoRedirection exact;
        return GetFileAttributesW(name.c_str());
    }();
    const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_ALREADY_EXISTS;
    if (error == ERROR_FILE_NOT_FOUND) {
        return NewName::Free;
    }
    file.failure_ = {Reason::RenameRefused, static_cast<int>(error)};
    return NewName::Refused;
}

}  // namespace platform
