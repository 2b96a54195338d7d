// Report output: lines ended with CR LF, passed on line by line to a device
// and through a small buffer to a file or a pipe, only ever in whole lines,
// so that runs at once writing to one log never mix inside a line.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/os.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Small, so that a run cut short loses little of its report.
constexpr std::size_t BufferSize = 128;

struct ReportOutput {
    std::optional<os::OutputKind> kind;  // known from the first line on
    std::array<char, BufferSize> buffer{};
    std::size_t used = 0;
};

ReportOutput output;

void PassOn() {
    const std::array text = {std::string_view(output.buffer.data(), output.used)};
    os::WriteOutput(text);
    output.used = 0;
}

}  // namespace

void WriteReportLine(std::initializer_list<std::string_view> pieces) {
    // Decided at the first line, so a run with nothing to report never
    // looks at standard output at all.
    if (!output.kind) {
        output.kind = os::PrepareOutput();
    }
    // The line's pieces and its end, without copying them anywhere.
    std::array<std::string_view, 8> parts{};
    std::size_t count = 0;
    std::size_t length = 0;
    for (const std::string_view piece : pieces) {
        if (count < parts.size() - 1) {
            parts[count++] = piece;
            length += piece.size();
        }
    }
    parts[count++] = "\r\n";
    length += 2;
    if (output.used + length > BufferSize && output.used > 0) {
        PassOn();
    }
    if (length > BufferSize) {
        // Longer than the buffer: passed on by itself, in one write.
        os::WriteOutput(std::span<const std::string_view>(parts.data(), count));
        return;
    }
    for (const std::string_view part : std::span<const std::string_view>(parts.data(), count)) {
        std::memcpy(output.buffer.data() + output.used, part.data(), part.size());
        output.used += part.size();
    }
    if (output.kind == os::OutputKind::Device) {
        PassOn();
    }
}

void FinishReport() {
    if (output.used > 0) {
        PassOn();
    }
}

void WriteReason(std::string_view shownPath, std::string_view text) {
    FinishReport();
    os::WriteErrorLine({shownPath, ": ", text});
}

std::string_view ErrorText(int error) { return os::ErrorText(error); }

void EndRunOutOfMemory() {
    // What was reported so far still tells the user which files are done.
    FinishReport();
    os::EndRun({"out of memory"});
}

}  // namespace platform
