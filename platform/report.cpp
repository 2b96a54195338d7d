// Report output: lines ended with CR LF, passed on line by line to a device
// and through a small buffer to a file or a pipe.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/platform.h"
#include "platform/os.h"

namespace platform {
namespace {

constexpr std::size_t BufferSize = 128;

struct ReportOutput {
    std::optional<os::OutputKind> kind;  // known from the first line on
    std::array<char, BufferSize> buffer{};
    std::size_t used = 0;
};

ReportOutput output;

void PassOn() {
    os::WriteOutput({output.buffer.data(), output.used});
    output.used = 0;
}

void Append(std::string_view text) {
    while (!text.empty()) {
        const std::size_t taken = std::min(text.size(), BufferSize - output.used);
        std::memcpy(output.buffer.data() + output.used, text.data(), taken);
        output.used += taken;
        text.remove_prefix(taken);
        if (output.used == BufferSize) {
            PassOn();
        }
    }
}

}  // namespace

void WriteReportLine(std::initializer_list<std::string_view> pieces) {
    // Decided at the first line, so a run with nothing to report never
    // looks at standard output at all.
    if (!output.kind) {
        output.kind = os::PrepareOutput();
    }
    for (const std::string_view piece : pieces) {
        Append(piece);
    }
    Append("\r\n");
    if (output.kind == os::OutputKind::Device) {
        PassOn();
    }
}

void FinishReport() {
    if (output.used > 0) {
        PassOn();
    }
}

void EndRunOutOfMemory() {
    // What was reported so far still tells the user which files are done.
    FinishReport();
    os::EndRun({"out of memory"});
}

}  // namespace platform
