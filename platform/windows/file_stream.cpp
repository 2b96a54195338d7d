// The file being converted: a file on a file system, opened for reading and
// writing with no sharing, so no other opener is admitted while it is open.
#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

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

// The file's name below the root of its volume: nullopt where it has none
// (a raw disk's driver has no names), empty where the buffer is too small
// for it, which is a name all the same.
std::optional<std::wstring> NameOnVolume(HANDLE file) {
    struct NameInfo {
        FILE_NAME_INFO info;
        std::array<WCHAR, MAX_PATH> more;
    } name{};
    if (GetFileInformationByHandleEx(file, FileNameInfo, &name, sizeof name) == FALSE) {
        if (GetLastError() == ERROR_MORE_DATA) {
            return std::wstring(L"...");
        }
        return std::nullopt;
    }
    return std::wstring(name.info.FileName, name.info.FileNameLength / sizeof(WCHAR));
}

// CreateFileW opens devices as readily as files: NUL, CON, a serial port, a
// pipe, a disk, a raw volume. Only a file on a file system is converted.
bool IsFileOnDisk(HANDLE file) {
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    const std::optional<std::wstring> name = disk ? NameOnVolume(file) : std::nullopt;
    return windows_rules::IsFileOnVolume<wchar_t>(
        disk, name ? std::optional<std::wstring_view>(*name) : std::nullopt);
}

// Why CreateFileW refused name, by the tool's reasons.
Failure OpenFailure(const std::wstring& name, DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
            return {Reason::NoSuchFile, 0};
        case ERROR_ACCESS_DENIED: {
            // Windows refuses to open a folder as a file with the same error
            // as a file that may not be written.
            const DWORD attributes = GetFileAttributesW(name.c_str());
            const bool folder =
                attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            return {folder ? Reason::IsFolder : Reason::PermissionDenied, 0};
        }
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return {Reason::OpenElsewhere, 0};
        case ERROR_WRITE_PROTECT:
            return {Reason::ReadOnlyFilesystem, 0};
        case ERROR_TOO_MANY_OPEN_FILES:
            return {Reason::TooManyOpenFiles, 0};
        case ERROR_CANT_RESOLVE_FILENAME:
            return {Reason::TooManyLinks, 0};
        default:
            return {Reason::CannotOpen, static_cast<int>(error)};
    }
}

int LastError() { return static_cast<int>(GetLastError()); }

bool MoveTo(HANDLE file, std::uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

std::optional<FileStream> FileStream::Open(const std::string& path, Failure& failure) {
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
        failure = OpenFailure(name, GetLastError());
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
    stream.size_ = static_cast<std::uint64_t>(size.QuadPart);
    return stream;
}

FileStream::FileStream(FileStream&& other) noexcept
    : handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      size_(other.size_),
      failure_(other.failure_) {}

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

// The flush after the rename writes the file's entry under its new name,
// which a FAT volume may otherwise hold back.
bool FileStream::SyncNewName() {
    if (FlushFileBuffers(AsHandle(handle_)) == FALSE) {
        failure_ = {Reason::NewNameNotSynced, LastError()};
        return false;
    }
    return true;
}

bool FileStream::Close() {
    open_ = false;
    if (CloseHandle(AsHandle(handle_)) == FALSE) {
        failure_ = {Reason::NewNameNotSynced, LastError()};
        return false;
    }
    return true;
}

}  // namespace platform
