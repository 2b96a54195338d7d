#include "leadin/leadin.h"

#include <charconv>
#include <optional>

#include "platform/platform.h"

namespace leadin {
namespace {

using platform::FileStream;
using platform::WriteReportLine;

// The index of the first chunk among the first ProbeCount whose first byte
// is the sync byte. Each chunk is read at its own offset, so a short read
// cannot shift the chunk starts that follow.
std::optional<int> FindFirstPacket(FileStream& file) {
    std::array<std::uint8_t, PacketSize> chunk{};
    for (int k = 0; k < ProbeCount; ++k) {
        const std::uint64_t offset = static_cast<std::uint64_t>(k) * PacketSize;
        if (file.ReadAt(offset, chunk) > 0 && chunk[0] == SyncByte) {
            return k;
        }
    }
    return std::nullopt;
}

// Writes the filler packet over chunks 0 to leadInCount - 1, stopping at the
// first write that fails.
bool MaskLeadIn(FileStream& file, int leadInCount) {
    for (int k = 0; k < leadInCount; ++k) {
        const std::uint64_t offset = static_cast<std::uint64_t>(k) * PacketSize;
        if (!file.WriteAt(offset, FillerPacket)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void ConvertFile(const std::string& path) {
    WriteReportLine({"Convert:"});
    std::optional<FileStream> file = FileStream::Open(path);
    if (!file) {
        WriteReportLine({"  [ERR]: cant open file to convert"});
        return;
    }
    WriteReportLine({"convert file:  ", path});

    const std::optional<int> leadInCount = FindFirstPacket(*file);
    if (!leadInCount) {
        WriteReportLine({"  [ERR]: no TS-Packet found"});
        return;
    }
    std::array<char, 16> digits{};
    const auto offset = std::to_chars(digits.data(), digits.data() + digits.size(),
                                      *leadInCount * static_cast<int>(PacketSize));
    WriteReportLine({"  first TS-Packet found at ",
                     std::string_view(digits.data(), offset.ptr)});

    // A file whose lead-in may be only partly masked keeps its name, so the
    // user can tell which one failed.
    const bool masked = MaskLeadIn(*file, *leadInCount);
    const bool closed = file->Close();
    if (!masked || !closed) {
        WriteReportLine({"  [ERR]: cant write file"});
        return;
    }

    const std::string newPath = path + ".ts";
    if (!platform::RenameNoReplace(path, newPath)) {
        WriteReportLine({"  [ERR]: cant rename file to \"", newPath, "\""});
        return;
    }
    WriteReportLine({"file converted to \"", newPath, "\""});
}

}  // namespace leadin
