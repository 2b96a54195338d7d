// Shared inside the POSIX platform layer: how a run ends early, and what
// start-up tells the report output.
#pragma once

#include <initializer_list>
#include <string_view>

namespace platform::posix {

// Writes "tsleadin: " and the pieces as one line to standard error and exits
// with status 1. Allocates nothing, so it serves when memory has run out.
[[noreturn]] void EndRun(std::initializer_list<std::string_view> pieces);

// Standard output was closed when the process started; its descriptor now
// holds /dev/null and must not be taken for the user's output.
void ForgetStandardOutput();

}  // namespace platform::posix
