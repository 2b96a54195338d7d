// Telling what a run of tsleadin would do with one file, in one report
// line, from the same open and probe, writing, renaming and syncing
// nothing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "leadin/examine.h"
#include "leadin/leadin.h"
#include "leadin/no_packet_reason.h"
#include "leadin/shown_name.h"
#include "platform/platform.h"

namespace leadin {
namespace {

// WHAT, the name and the details, a tab between them: a name as shown
// holds no tab, so one field of awk's or cut's gives it back.
void Tell(std::string_view what, std::string_view shown, std::string_view details) {
    platform::WriteReportLine({what, "\t", shown, "\t", details});
}

std::string FoundAt(int leadInCount) {
    const std::string found =
        "first TS-Packet found at " + Decimal(static_cast<std::size_t>(leadInCount) * PacketSize);
    if (leadInCount == 0) {
        return found + ": nothing to mask";
    }
    const std::string count = Decimal(static_cast<std::size_t>(leadInCount));
    return found + ": " + count + (leadInCount == 1 ? " chunk" : " chunks") + " to mask";
}

}  // namespace

void CheckFile(const std::string& path) {
    const std::string shown = Shown(path);
    std::string reason;
    std::optional<platform::FileStream> file = OpenFile(path, platform::Access::Look, reason);
    if (!file) {
        Tell("leave", shown, reason);
        return;
    }
    Refusal refusal;
    const std::optional<int> leadInCount = Examine(*file, refusal);
    if (!leadInCount) {
        Tell("leave", shown, refusal.reason);
        return;
    }
    const std::string found = FoundAt(*leadInCount);
    const std::string newShown = "\"" + shown + ".ts\"";
    switch (platform::ForeseeRename(*file, path + ".ts")) {
        case platform::NewName::Free:
            Tell(*leadInCount == 0 ? "rename" : "convert", shown, found + ", then renamed to " + newShown);
            return;
        case platform::NewName::HeldAlready:
            Tell("finish", shown,
                 found + ", and " + newShown +
                     " is this file already, a rename cut short: the old name is removed");
            return;
        case platform::NewName::Refused: {
            const std::string why = ReasonFor(file->LastFailure());
            if (*leadInCount == 0) {
                Tell("leave", shown, why);
            } else {
                Tell("mask", shown, found + ", but cant rename file to " + newShown + ": " + why);
            }
            return;
        }
    }
}

}  // namespace leadin
