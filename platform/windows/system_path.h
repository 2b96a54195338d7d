// A path as the tool holds it (WTF-8) turned into the name that Windows
// opens and renames by.
#pragma once

#include <string>
#include <string_view>

namespace platform::windows {

// The path's UTF-16, unchanged where the classic form holds it. A path too
// long for that form is given in the extended-length form of its full path
// (\\?\C:\..., \\?\UNC\server\share\...), which Windows takes as it is, so
// it is first made full as the classic form would be read: relative to the
// current folder, or to the drive's for C:name, forward slashes as
// backslashes, a trailing dot or blank trimmed.
std::wstring SystemPath(std::string_view path);

// What GetFullPathNameW makes of name, or an empty string.
std::wstring FullPath(const std::wstring& name);

// Whether path + ".ts", made full as Windows reads it, lies in the folder of
// the full path itself.
bool NewNameBesideTheFile(std::string_view path);

}  // namespace platform::windows
