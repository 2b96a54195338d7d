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

namespace {

// The path as the report shows it: each control character as cat -v shows
// it (^J, ^M, ^[, ^?), so that no name can forge or hide a report line or
// send the terminal a command. Every other byte stays as it is; bytes 0x80
// to 0x9F among them, which are parts of UTF-8 characters.
std::string Shown(const std::string& path) {
    std::string shown;
    shown.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += '^';
            shown += static_cast<char>(byte ^ 0x40);
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace

void ConvertFile(const std::string& path) {
    WriteReportLine({"Convert:"});
    std::optional<FileStream> file = FileStream::Open(path);
    if (!file) {
        WriteReportLine({"  [ERR]: cant open file to convert"});
        return;
    }
    const std::string shown = Shown(path);
    WriteReportLine({"convert file:  ", shown});

    const Probe probe = FindFirstPacket(*file);
    if (probe.readFailed) {
        WriteReportLine({"  [ERR]: cant read file"});
        return;
    }
    const std::optional<int> leadInCount = probe.leadInCount;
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
    // On the disk before the new name is: after a power cut the next run
    // takes a name ending in ".ts" for done. A file found at 0 is synced too,
    // as an earlier run cut short before its sync may have masked it.
    if (!masked || !file->Sync()) {
        WriteReportLine({"  [ERR]: cant write file"});
        return;
    }
    // Renamed while still open, so that the new name can be made durable
    // through the file itself, and no other run takes the file in between.
    if (!platform::RenameNoReplace(*file, newPath)) {
        WriteReportLine({"  [ERR]: cant rename file to \"", shown, ".ts\""});
        return;
    }
    // Converted and renamed, but the new name may not be on the disk yet:
    // not to be confirmed.
    const bool durable = file->SyncNewName();
    const bool closed = file->Close();
    if (!durable || !closed) {
        WriteReportLine({"  [ERR]: cant sync new name \"", shown, ".ts\""});
        return;
    }
    WriteReportLine({"file converted to \"", shown, ".ts\""});
}

}  // namespace leadin
