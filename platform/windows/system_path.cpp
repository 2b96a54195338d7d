#include "platform/windows/system_path.h"

#include <windows.h>

#include "platform/wtf8.h"

namespace platform::windows {
namespace {

// What GetFullPathNameW makes of name, or an empty string.
std::wstring FullPath(const std::wstring& name) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return {};
        }
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

}  // namespace

std::wstring SystemPath(std::string_view path) {
    std::wstring name = Utf16FromWtf8<wchar_t>(path);
    // Already extended, or a device: as given.
    if (name.starts_with(L"\\\\?\\") || name.starts_with(L"\\\\.\\")) {
        return name;
    }
    const std::wstring full = FullPath(name);
    if (full.empty() || full.size() < MAX_PATH || full.starts_with(L"\\\\.\\") ||
        full.starts_with(L"\\\\?\\")) {
        return name;
    }
    if (full.starts_with(L"\\\\")) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

}  // namespace platform::windows
