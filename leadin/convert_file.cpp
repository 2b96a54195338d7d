#include "leadin/leadin.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "leadin/probe_and_mask.h"
#include "platform/platform.h"

namespace leadin {

using platform::FileStream;
using platform::WriteReportLine;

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

    // Made before the file is changed: should memory run out for it, the
    // file is left as its report so far says.
    const std::string newPath = path + ".ts";
    // A file whose lead-in may be only partly masked keeps its name, so the
    // user can tell which one failed.
    const bool masked = MaskLeadIn(*file, *leadInCount);
    const bool closed = file->Close();
    if (!masked || !closed) {
        WriteReportLine({"  [ERR]: cant write file"});
        return;
    }

    if (!platform::RenameNoReplace(path, newPath, file->Identity())) {
        WriteReportLine({"  [ERR]: cant rename file to \"", newPath, "\""});
        return;
    }
    WriteReportLine({"file converted to \"", newPath, "\""});
}

}  // namespace leadin
