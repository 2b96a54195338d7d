// Standard output and standard error on Windows.
#include <windows.h>

#include <array>

#include "platform/os.h"

namespace platform {
namespace {

// The system's text for an error, without its line break. A fixed buffer:
// the run may be ending for want of memory.
std::string_view ErrorText(DWORD error) {
    static std::array<char, 512> text{};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text.data(), static_cast<DWORD>(text.size()),
                                  nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                          text[length - 1] == '.' || text[length - 1] == ' ')) {
        --length;
    }
    if (length == 0) {
        return "unknown error";
    }
    return {text.data(), length};
}

[[noreturn]] void EndRunWriting(DWORD error) {
    os::EndRun({"cannot write to standard output: ", ErrorText(error)});
}

HANDLE StandardOutput() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool WriteAll(HANDLE handle, std::string_view text, DWORD& error) {
    while (!text.empty()) {
        DWORD written = 0;
        if (WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ==
            FALSE) {
            error = GetLastError();
            return false;
        }
        if (written == 0) {
            error = ERROR_WRITE_FAULT;
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

os::OutputKind os::PrepareOutput() {
    const HANDLE output = StandardOutput();
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        EndRunWriting(ERROR_INVALID_HANDLE);
    }
    const DWORD type = GetFileType(output);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        EndRunWriting(GetLastError());
    }
    if (type == FILE_TYPE_DISK) {
        // A file opened for reading only would refuse the first buffer only
        // after files were converted; an empty write asks at once, and
        // writes nothing.
        DWORD written = 0;
        if (WriteFile(output, "", 0, &written, nullptr) == FALSE) {
            EndRunWriting(GetLastError());
        }
    }
    return type == FILE_TYPE_CHAR ? OutputKind::Device : OutputKind::Stream;
}

void os::WriteOutput(std::string_view text) {
    DWORD error = 0;
    if (!WriteAll(StandardOutput(), text, error)) {
        EndRunWriting(error);
    }
}

void os::EndRun(std::initializer_list<std::string_view> pieces) {
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD ignored = 0;
    // Nothing more can be done if standard error refuses it too.
    WriteAll(errors, "tsleadin: ", ignored);
    for (const std::string_view piece : pieces) {
        WriteAll(errors, piece, ignored);
    }
    WriteAll(errors, "\r\n", ignored);
    ExitProcess(1);
}

}  // namespace platform
