// The command line as Windows hands it to a program: one string, which the
// program splits itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments after the program's name, for a command line of bytes in
// the system's code page or of UTF-16 code units. Units 0x01 to 0x20
// separate arguments, a run of them counting as one. A double quote opens a
// run that lasts to the next double quote or the end of the line,
// separators included; quotes never become part of an argument, and nothing
// escapes anything, a backslash included. A pair of double quotes where an
// argument would begin is passed over. The list ends at the first argument
// that comes out empty, and at a NUL.
template <typename Char>
std::vector<std::basic_string<Char>> SplitCommandLine(std::basic_string_view<Char> commandLine);

extern template std::vector<std::string> SplitCommandLine(std::string_view);
extern template std::vector<std::u16string> SplitCommandLine(std::u16string_view);
extern template std::vector<std::wstring> SplitCommandLine(std::wstring_view);

}  // namespace platform
