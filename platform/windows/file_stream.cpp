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

bool MoveTo(HANDLE file, std::uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file, position, nullptr, FILE_BEGIN) != 0;
}

}  // namespace

std::optional<FileStream> FileStream::Open(const std::string& path) {
    // A path whose new name would lie in another folder is refused before
    // anything is opened: it could be masked and never renamed.
    if (!windows::NewNameBesideTheFile(path)) {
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
        return std::nullopt;
    }
    FileStream stream(reinterpret_cast<std::intptr_t>(file));
    if (!IsFileOnDisk(file)) {
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size) == FALSE) {
        return std::nullopt;
    }
    stream.size_ = static_cast<std::uint64_t>(size.QuadPart);
    return stream;
}

FileStream::FileStream(FileStream&& other) noexcept
    : handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      identity_(other.identity_),
      size_(other.size_),
      entryName_(std::move(other.entryName_)),
      entryIdentity_(other.entryIdentity_) {}

FileStream::~FileStream() {
    if (open_) {
        CloseHandle(AsHandle(handle_));
    }
}

std::optional<std::size_t> FileStream::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    DWORD count = 0;
    if (!MoveTo(AsHandle(handle_), offset) ||
        ReadFile(AsHandle(handle_), buffer.data(), static_cast<DWORD>(buffer.size()), &count,
                 nullptr) == FALSE) {
        return std::nullopt;
    }
    return count;
}

bool FileStream::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
    DWORD count = 0;
    return MoveTo(AsHandle(handle_), offset) &&
           WriteFile(AsHandle(handle_), data.data(), static_cast<DWORD>(data.size()), &count,
                     nullptr) != FALSE &&
           count == data.size();
}

bool FileStream::Sync() { return FlushFileBuffers(AsHandle(handle_)) != 0; }

// The flush after the rename writes the file's entry under its new name,
// which a FAT volume may otherwise hold back.
bool FileStream::SyncNewName() { return FlushFileBuffers(AsHandle(handle_)) != 0; }

bool FileStream::Close() {
    open_ = false;
    return CloseHandle(AsHandle(handle_)) != 0;
}

}  // namespace platform
