// What each system's part of the platform layer provides to the parts that
// all systems share. Not for use outside this folder.
#pragma once

#include <initializer_list>
#include <string_view>

namespace platform::os {

enum class OutputKind {
    Device,  // a terminal or other device: each line is passed on at once
    Stream,  // a file or a pipe: text is passed on a buffer at a time
};

// Called at the first report line: what standard output is. Ends the run
// when the process has no standard output that takes text.
OutputKind PrepareOutput();

// Passes all of text on to standard output, or ends the run.
void WriteOutput(std::string_view text);

// Writes "tsleadin: " and the pieces as one line to standard error and ends
// the process with exit status 1. Allocates nothing, so it serves when
// memory has run out.
[[noreturn]] void EndRun(std::initializer_list<std::string_view> pieces);

}  // namespace platform::os
