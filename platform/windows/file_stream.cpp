// The file being converted: a file on a file system, opened for reading and
// writing with no sharing, so no other opener is admitted while it is open.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/no_redirection.h"
#include "platform/windows/system_path.h"
#include "platform/windows_rules.h"

namespace platform {
namespace {

// FileStream keeps the handle as an integer, so that one header serves every
// system.
HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

// The file's name below the root of its volume, whole however long: nullopt
// where it has none (a raw disk's driver has no names).
std::optional<std::wstring> NameOnVolume(HANDLE file) {
    std::vector<std::byte> buffer(sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR));
    for (;;) {
        auto* name = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
        if (GetFileInformationByHandleEx(file, FileNameInfo, name, static_cast<DWORD>(buffer.size())) !=
            FALSE) {
            return std::wstring(name->FileName, name->FileNameLength / sizeof(WCHAR));
        }
        const std::size_t wanted = offsetof(FILE_NAME_INFO, FileName) + name->FileNameLength + sizeof(WCHAR);
        if (GetLastError() != ERROR_MORE_DATA || buffer.size() >= (std::size_t{1} << 17)) {
            return std::nullopt;
        }
        buffer.resize(std::max(wanted, 2 * buffer.size()));
    }
}

// CreateFileW opens devices as readily as files: NUL, CON, a serial port, a
// pipe, a disk, a raw volume. Only a file on a file system is converted.
bool IsFileOnDisk(HANDLE file) {
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    const std::optional<std::wstring> name = disk ? NameOnVolume(file) : std::nullopt;
    return windows_rules::IsFileOnVolume<wchar_t>(
        disk, name ? std::optional<std::wstring_view>(*name) : std::nullopt);
}

// Why CreateFileW refused name, the path given as path, by the tool's
// reasons.
Failure OpenFailure(const std::string& path, const std::wstring& name, DWORD error) {
    switch (error) {
        case ERROR_INVALID_NAME:
            // cmd passes *.rec on as it is; the \\?\ in front of a long
            // name is the program's own.
            if (path.find_first_of("*?") != std::string::npos) {
                return {Reason::UnexpandedWildcard, 0};
            }
            return {Reason::CannotOpen, static_cast<int>(error)};
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return {Reason::NoSuchFile, 0};
        case ERROR_ACCESS_DENIED: {
            // Windows refuses to open a folder as a file with the same error
            // as a file that may not be written, and a file marked read-only
            // with the same error as one its access rights close.
            switch (windows_rules::AccessDenied(GetFileAttributesW(name.c_str()))) {
                case windows_rules::Denied::Folder:
                    return {Reason::IsFolder, 0};
                case windows_rules::Denied::ReadOnlyFile:
                    return {Reason::ReadOnlyAttribute, 0};
                case windows_rules::Denied::Access:
                    break;
            }
            return {Reason::PermissionDenied, 0};
        }
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return {Reason::OpenElsewhere, 0};
        case ERROR_WRITE_PROTECT:
            return {Reason::ReadOnlyFilesystem, 0};
        case ERROR_TOO_MANY_OPEN_FILES:
            return {Reason::TooManyOpenFiles, static_cast<int>(error)};
        case ERROR_CANT_RESOLVE_FILENAME:
            return {Reason::TooManyLinks, 0};
        default:
            return {Reason::CannotOpen, static_cast<int>(error)};
    }
}

int LastError() { return static_cast<int>(GetLastError()); }

// Which file a handle holds: nullopt where the system cannot say, with the
// error set.
std::optional<windows_rules::FileOnVolume> FileOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == FALSE) {
        return std::nullopt;
    }
    return windows_rules::FileOnVolume{
        information.dwVolumeSerialNumber,
        (std::uint64_t{information.nFileIndexHigh} << 32U) | information.nFileIndexLow};
}

// The folder that the full path given lies in, junctions and mount points
// on the way followed, as the open of the file followed them: its name on
// its volume, and that volume; nullopt where they cannot be had, with the
// error set.
struct FolderSeen {
    std::wstring name;
    std::uint32_t volume = 0;
};

std::optional<FolderSeen> FolderOnVolume(const std::wstring& full) {
    // Up to and with its backslash: "C:" alone is the drive's current
    // folder, not its root.
    const std::wstring folder = full.substr(0, full.find_last_of(L'\\') + 1);
    const std::wstring name = windows_rules::SystemPathFrom<wchar_t>(folder, folder);
    const HANDLE handle = [&] {
        const windows::NoRedirection exact;
        return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }();
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::optional<std::wstring> onVolume = NameOnVolume(handle);
    const std::optional<windows_rules::FileOnVolume> seen = onVolume ? FileOf(handle) : std::nullopt;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    if (!seen) {
        return std::nullopt;
    }
    return FolderSeen{std::move(*onVolume), seen->volume};
}

// Two names as the file system compares them: case aside over all of
// Unicode, as NTFS and FAT set it aside.
bool SameName(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// Whether file, opened by name, holds the entry of that name and not what
// a link (a symbolic link, a junction to a file) of that name leads to:
// the rename through the handle would rename that target and move it
// beside the link. The entry is opened once more without following it,
// for its name, its kind and which file it is, which the open that shares
// nothing admits.
std::optional<bool> HoldsTheNamedEntry(const std::wstring& name, HANDLE file) {
    const HANDLE entry = [&] {
        const windows::NoRedirection exact;
        return CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    }();
    if (entry == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool tagRead = GetFileInformationByHandleEx(entry, FileAttributeTagInfo, &tag, sizeof tag) != FALSE;
    const std::optional<std::wstring> entryName = tagRead ? NameOnVolume(entry) : std::nullopt;
    const std::optional<windows_rules::FileOnVolume> entryFile = entryName ? FileOf(entry) : std::nullopt;
    const DWORD error = GetLastError();
    CloseHandle(entry);
    if (!entryFile) {
        SetLastError(error);
        return std::nullopt;
    }
    if (windows_rules::IsLinkEntry(tag.FileAttributes, tag.ReparseTag)) {
        return false;
    }
    const std::optional<std::wstring> fileName = NameOnVolume(file);
    if (!fileName) {
        return false;
    }
    // Which file it is, where the system cannot say, is the system's error,
    // not a link.
    const std::optional<windows_rules::FileOnVolume> fileItself = FileOf(file);
    if (!fileItself) {
        return std::nullopt;
    }
    const std::wstring full = windows::FullPath(name);
    const std::wstring& given = full.empty() ? name : full;
    const std::optional<FolderSeen> folder = FolderOnVolume(given);
    if (!folder) {
        return std::nullopt;
    }
    return windows_rules::HoldsTheNamedEntry<wchar_t>(*fileName, *fileItself, *entryName, *entryFile, given,
                                                      folder->name, folder->volume, SameName);
}

bool MoveTo(HANDLE file, std::uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

// A look opens the file as a conversion does, for the same answers: on
// Windows an open tells no program watching the folder, and the file is
// held only as long as the look takes.
std::optional<FileStream> FileStream::Open(const std::string& path, Access /*access*/, Failure& failure) {
    // A path whose new name would lie in another folder is refused before
    // anything is opened: it could be masked and never renamed.
    if (!windows::NewNameBesideTheFile(path)) {
        failure = {Reason::CannotOpen, ERROR_INVALID_NAME};
        return std::nullopt;
    }
    const std::wstring name = windows::SystemPath(path);
    const HANDLE file = [&] {
        const windows::NoRedirection exact;
        // DELETE, for the rename through this handle; sharing nothing, no
        // other opener is admitted until the file has its new name.
        return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }();
    if (file == INVALID_HANDLE_VALUE) {
        failure = OpenFailure(path, name, GetLastError());
        return std::nullopt;
    }
    FileStream stream(reinterpret_cast<std::intptr_t>(file));
    if (!IsFileOnDisk(file)) {
        failure = {Reason::NotRegularFile, 0};
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) == FALSE) {
        failure = {Reason::CannotOpen, LastError()};
        return std::nullopt;
    }
    const std::optional<bool> holds = HoldsTheNamedEntry(name, file);
    if (!holds) {
        failure = OpenFailure(path, name, GetLastError());
        return std::nullopt;
    }
    if (!*holds) {
        failure = {Reason::NamedLink, 0};
        return std::nullopt;
    }
    stream.size_ = static_cast<std::uint64_t>(size.QuadPart);
    return stream;
}

FileStream::FileStream(FileStream&& other) noexcept
    : handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      size_(other.size_),
      failure_(std::move(other.failure_)) {}

FileStream::~FileStream() {
    if (open_) {
        CloseHandle(AsHandle(handle_));
    }
}

std::optional<std::size_t> FileStream::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    DWORD count = 0;
    if (!MoveTo(AsHandle(handle_), offset) ||
        ReadFile(AsHandle(handle_), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr) ==
            FALSE) {
        failure_ = {Reason::ReadError, LastError()};
        return std::nullopt;
    }
    return count;
}

bool FileStream::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
    DWORD count = 0;
    if (!MoveTo(AsHandle(handle_), offset) ||
        WriteFile(AsHandle(handle_), data.data(), static_cast<DWORD>(data.size()), &count, nullptr) ==
            FALSE) {
        failure_ = {Reason::WriteError, LastError()};
        return false;
    }
    if (count != data.size()) {
        // A short write is the disk filling up.
        failure_ = {Reason::WriteError, ERROR_DISK_FULL};
        return false;
    }
    return true;
}

bool FileStream::Sync() {
    if (FlushFileBuffers(AsHandle(handle_)) == FALSE) {
        failure_ = {Reason::SyncError, LastError()};
        return false;
    }
    return true;
}

// Windows' own drivers keep what they report written.
bool FileStream::Holds(std::uint64_t /*offset*/, std::span<const std::uint8_t> /*expected*/) { return true; }

// The flush after the rename writes the file's entry under its new name,
// which a FAT volume may otherwise hold back.
bool FileStream::SyncNewName() {
    if (FlushFileBuffers(AsHandle(handle_)) == FALSE) {
        failure_ = {Reason::NewNameNotSynced, LastError()};
        return false;
    }
    return true;
}

// The Windows program renames through the file's own handle, which no
// other name of the file redirects: nothing here waits for the probe.
bool FileStream::MayBeChanged(bool /*beginsWithPacket*/) { return true; }

bool FileStream::Close() {
    open_ = false;
    if (CloseHandle(AsHandle(handle_)) == FALSE) {
        failure_ = {Reason::NewNameNotSynced, LastError()};
        return false;
    }
    return true;
}

}  // namespace platform
