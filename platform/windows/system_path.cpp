/*
 * Resolves paths with GetFullPathNameW and leaves the decisions to windows_rules, where an empty
 * result, a failed call, keeps SystemPath's name as given but makes NewNameBesideTheFile false.
 */
#include "platform/windows/system_path.h"

#include <windows.h>

#include "platform/windows_rules.h"
#include "platform/wtf8.h"

namespace platform::windows {

std::wstring FullPath(const std::wstring& name) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) {
            return {};
        }
        // Success returns the length without the null, too small a buffer the size needed with it:
        // 259 characters fit at once, 260 return 261 and take another round.
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

std::wstring SystemPath(std::string_view path) {
    const std::wstring name = Utf16FromWtf8<wchar_t>(path);
    return windows_rules::SystemPathFrom<wchar_t>(name, FullPath(name));
}

bool NewNameBesideTheFile(std::string_view path) {
    const std::wstring name = Utf16FromWtf8<wchar_t>(path);
    return windows_rules::NewNameBesideTheFile<wchar_t>(FullPath(name), FullPath(name + L".ts"));
}

}  // namespace platform::windows
