// What each system's part of the platform layer provides to the parts that
// all systems share. Not for use outside this folder.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace platform::os {

enum class OutputKind {
    Device,  // a terminal or other device: each line is passed on at once
    Stream,  // a file or a pipe: text is passed on a buffer at a time
};

// Called at the first report line: what standard output is. Ends the run
// when the process has no standard output that takes text.
OutputKind PrepareOutput();

// Passes all of the pieces on to standard output, in one write where the
// system takes them so, or ends the run.
void WriteOutput(std::span<const std::string_view> pieces);

// The program's name, which opens each line on standard error; set at
// start-up.
inline std::string_view programName = "tsleadin";

// Writes "PROGRAM: " and the pieces as one line to standard error, at
// most 14 pieces; whether it was taken is not asked. Allocates nothing.
void WriteErrorLine(std::initializer_list<std::string_view> pieces);

// The system's text for an error number, without its line break.
std::string_view ErrorText(int error);

// Writes "PROGRAM: " and the pieces as one line to standard error and ends
// the process with exit status 1. Allocates nothing, so it serves when
// memory has run out.
[[noreturn]] void EndRun(std::initializer_list<std::string_view> pieces);

}  // namespace platform::os
