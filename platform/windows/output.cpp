// Standard output and standard error on Windows. The text comes as WTF-8
// (the paths in it are the UTF-16 names, held without loss). A console is
// given the characters themselves; anything else, a file or a pipe that a
// script reads, the bytes of the ANSI code page, as the tool has always
// written them, with "?" for a character that the code page lacks: never a
// look-alike, which could name a file that was not touched. Nothing here
// allocates, so that the report can be passed on when memory has run out.
#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "platform/os.h"
#include "platform/windows_rules.h"
#include "platform/wtf8.h"

namespace platform {
namespace {

// Where text goes, in which form, and the start of a character cut off at
// the end of the text last passed on, which the next text completes.
struct Sink {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool console = false;
    std::array<char, 4> carried{};
    std::size_t carriedCount = 0;
};

Sink SinkFor(DWORD which) {
    Sink sink;
    sink.handle = GetStdHandle(which);
    // A console opened for writing only (cmd's "> CON") refuses
    // GetConsoleMode, which needs read access; a write of no characters
    // needs only what the tool does with it.
    DWORD written = 0;
    sink.console = sink.handle != nullptr && sink.handle != INVALID_HANDLE_VALUE &&
                   WriteConsoleW(sink.handle, L"", 0, &written, nullptr) != 0;
    return sink;
}

// Writes all of text with write (WriteFile or WriteConsoleW), which may
// take only a part of it at a time.
template <typename Unit, typename Write>
bool WriteAll(std::span<const Unit> text, Write write, DWORD& error) {
    while (!text.empty()) {
        DWORD written = 0;
        if (write(text.data(), static_cast<DWORD>(text.size()), &written) == FALSE) {
            error = GetLastError();
            return false;
        }
        if (written == 0) {
            error = ERROR_WRITE_FAULT;
            return false;
        }
        text = text.subspan(written);
    }
    return true;
}

bool WriteBytes(HANDLE handle, std::string_view text, DWORD& error) {
    return WriteAll(
        std::span<const char>(text),
        [&](const char* data, DWORD size, DWORD* written) {
            return WriteFile(handle, data, size, written, nullptr);
        },
        error);
}

bool WriteToConsole(HANDLE handle, std::span<const wchar_t> text, DWORD& error) {
    return WriteAll(
        text,
        [&](const wchar_t* data, DWORD size, DWORD* written) {
            return WriteConsoleW(handle, data, size, written, nullptr);
        },
        error);
}

// The most text passed on at a time, in one write to a file or a pipe: a
// report line is passed on whole, so that runs at once writing to one log
// never mix inside a line.
constexpr std::size_t PieceBytes = 4096;
// The most UTF-16 units converted to the ANSI code page at a time: as many
// as PieceBytes can hold.
constexpr std::size_t PieceUnits = PieceBytes;

// Whether the code page has the character of units, as it is: no
// look-alike stands in for it.
bool CodePageHolds(UINT codePage, std::wstring_view units) {
    std::array<char, 8> bytes{};
    BOOL usedDefault = FALSE;
    return WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, units.data(), static_cast<int>(units.size()),
                               bytes.data(), static_cast<int>(bytes.size()), nullptr, &usedDefault) > 0 &&
           usedDefault == FALSE;
}

// The ANSI bytes of text, at most PieceUnits units, one "?" for each
// character that the code page lacks, or nothing when the system cannot
// convert it. UTF-8 as the ANSI code page lacks no character, but for an
// unpaired surrogate, and takes no flags.
std::optional<std::string_view> InCodePage(std::span<const wchar_t> given, std::span<char> into) {
    const UINT codePage = GetACP();
    const bool utf8 = codePage == CP_UTF8;
    const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
    // Replaced here, a character at a time, rather than by the conversion,
    // which makes two of a surrogate pair, and in UTF-8 makes an unpaired
    // surrogate U+FFFD. The replacement is never longer.
    std::array<wchar_t, PieceUnits> replaced{};
    const std::span<const wchar_t> text(
        replaced.data(),
        windows_rules::QuestionMarksForMissing(
            std::wstring_view(given.data(), given.size()), replaced.data(),
            [&](std::wstring_view units) { return utf8 || CodePageHolds(codePage, units); }));
    int length = WideCharToMultiByte(codePage, flags, text.data(), static_cast<int>(text.size()), into.data(),
                                     static_cast<int>(into.size()), utf8 ? nullptr : "?", nullptr);
    if (length == 0 && !utf8) {
        // A code page that takes no flags (a few ISO-2022 ones): its own
        // replacement then stands in.
        length = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), into.data(),
                                     static_cast<int>(into.size()), nullptr, nullptr);
    }
    if (length <= 0) {
        return std::nullopt;
    }
    return std::string_view(into.data(), static_cast<std::size_t>(length));
}

bool WriteWide(const Sink& sink, std::span<const wchar_t> text, DWORD& error) {
    if (sink.console) {
        return WriteToConsole(sink.handle, text, error);
    }
    // Up to four bytes a unit in any code page.
    std::array<char, 4 * PieceUnits> bytes{};
    while (!text.empty()) {
        std::span<const wchar_t> piece = text.first(std::min(text.size(), PieceUnits));
        // A surrogate pair stays in one piece.
        if (piece.size() > 1 && piece.size() < text.size() && piece.back() >= 0xD800 &&
            piece.back() <= 0xDBFF) {
            piece = piece.first(piece.size() - 1);
        }
        const std::optional<std::string_view> converted = InCodePage(piece, bytes);
        if (!converted) {
            error = GetLastError();
            return false;
        }
        if (!WriteBytes(sink.handle, *converted, error)) {
            return false;
        }
        text = text.subspan(piece.size());
    }
    return true;
}

// Passes on text, keeping a character cut off at its end for the next text
// passed on to the same sink.
bool WriteText(Sink& sink, std::string_view text, DWORD& error) {
    std::array<char, PieceBytes> bytes{};
    std::array<wchar_t, PieceUnits> units{};
    while (!text.empty()) {
        std::copy_n(sink.carried.begin(), sink.carriedCount, bytes.begin());
        const std::size_t taken = std::min(text.size(), bytes.size() - sink.carriedCount);
        std::copy_n(text.begin(), taken, bytes.begin() + static_cast<std::ptrdiff_t>(sink.carriedCount));
        text.remove_prefix(taken);
        std::string_view rest(bytes.data(), sink.carriedCount + taken);
        const std::size_t count = DecodeWtf8(rest, std::span<wchar_t>(units));
        sink.carriedCount = rest.size();
        std::copy(rest.begin(), rest.end(), sink.carried.begin());
        if (!WriteWide(sink, std::span<const wchar_t>(units.data(), count), error)) {
            return false;
        }
    }
    return true;
}

// The system's text for an error, without its line break, in UTF-8. A fixed
// buffer: the run may be ending for want of memory.
std::string_view SystemErrorText(DWORD error) {
    constexpr std::size_t Units = 512;
    static std::array<wchar_t, Units> wide{};
    static std::array<char, 3 * Units> text{};
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, wide.data(), static_cast<DWORD>(wide.size()), nullptr);
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' ||
                          wide[length - 1] == L'.' || wide[length - 1] == L' ')) {
        --length;
    }
    const int bytes = length == 0
                          ? 0
                          : WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length),
                                                text.data(), static_cast<int>(text.size()), nullptr, nullptr);
    if (bytes <= 0) {
        return "unknown error";
    }
    return {text.data(), static_cast<std::size_t>(bytes)};
}

[[noreturn]] void EndRunWriting(DWORD error) {
    os::EndRun({"cannot write to standard output: ", SystemErrorText(error)});
}

Sink output;

}  // namespace

os::OutputKind os::PrepareOutput() {
    output = SinkFor(STD_OUTPUT_HANDLE);
    if (output.handle == nullptr || output.handle == INVALID_HANDLE_VALUE) {
        EndRunWriting(ERROR_INVALID_HANDLE);
    }
    const DWORD type = GetFileType(output.handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
        EndRunWriting(GetLastError());
    }
    if (type == FILE_TYPE_DISK) {
        // A file opened for reading only would refuse the first buffer only
        // after files were converted; an empty write asks at once, and
        // writes nothing.
        DWORD written = 0;
        if (WriteFile(output.handle, "", 0, &written, nullptr) == FALSE) {
            EndRunWriting(GetLastError());
        }
    }
    return type == FILE_TYPE_CHAR ? OutputKind::Device : OutputKind::Stream;
}

void os::WriteOutput(std::span<const std::string_view> pieces) {
    DWORD error = 0;
    // The pieces of a line joined, where they fit, for one write.
    std::array<char, PieceBytes> joined{};
    std::size_t used = 0;
    for (const std::string_view piece : pieces) {
        if (used + piece.size() > joined.size()) {
            if (!WriteText(output, std::string_view(joined.data(), used), error)) {
                EndRunWriting(error);
            }
            used = 0;
        }
        if (piece.size() > joined.size()) {
            if (!WriteText(output, piece, error)) {
                EndRunWriting(error);
            }
            continue;
        }
        std::copy(piece.begin(), piece.end(), joined.begin() + static_cast<std::ptrdiff_t>(used));
        used += piece.size();
    }
    if (!WriteText(output, std::string_view(joined.data(), used), error)) {
        EndRunWriting(error);
    }
}

void os::WriteErrorLine(std::initializer_list<std::string_view> pieces) {
    Sink errors = SinkFor(STD_ERROR_HANDLE);
    DWORD ignored = 0;
    // Nothing more can be done if standard error refuses it.
    WriteText(errors, programName, ignored);
    WriteText(errors, ": ", ignored);
    for (const std::string_view piece : pieces) {
        WriteText(errors, piece, ignored);
    }
    WriteText(errors, "\r\n", ignored);
}

std::string_view os::ErrorText(int error) { return SystemErrorText(static_cast<DWORD>(error)); }

void os::EndRun(std::initializer_list<std::string_view> pieces) {
    WriteErrorLine(pieces);
    ExitProcess(1);
}

}  // namespace platform
