// The command line as Windows hands it to a program: one string, which the
// program splits itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments after the program's name. Bytes 0x01 to 0x20 separate
// arguments, a run of them counting as one. A double quote opens a run that
// lasts to the next double quote or the end of the line, separators
// included; quotes never become part of an argument, and nothing escapes
// anything, a backslash included. A pair of double quotes where an argument
// would begin is passed over. The list ends at the first argument that
// comes out empty, and at a NUL byte.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace platform
