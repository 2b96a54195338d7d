// Converting one file, told in report lines: open, probe, mask, sync,
// rename, confirm.
#include "leadin/leadin.h"

#include <cstddef>
#include <optional>
#include <string>

#include "leadin/examine.h"
#include "leadin/no_packet_reason.h"
#include "leadin/probe_and_mask.h"
#include "leadin/shown_name.h"
#include "platform/platform.h"

namespace leadin {

using platform::FileStream;
using platform::WriteReportLine;

void ConvertFile(const std::string& path) {
    WriteReportLine({"Convert:"});
    std::string reason;
    std::optional<FileStream> file = OpenFile(path, platform::Access::Change, reason);
    const std::string shown = Shown(path);
    if (!file) {
        WriteReportLine({"  [ERR]: cant open file to convert"});
        platform::WriteReason(shown, reason);
        return;
    }
    WriteReportLine({"convert file:  ", shown});

    Refusal refusal;
    const std::optional<int> leadInCount = Examine(*file, refusal);
    if (!leadInCount) {
        switch (refusal.stop) {
            case Stop::CannotRead:
                WriteReportLine({"  [ERR]: cant read file"});
                break;
            case Stop::NoPacket:
                WriteReportLine({"  [ERR]: no TS-Packet found"});
                break;
            case Stop::MayNotChange:
                WriteReportLine({"  [ERR]: cant open file to convert"});
                break;
        }
        platform::WriteReason(shown, refusal.reason);
        return;
    }
    WriteReportLine(
        {"  first TS-Packet found at ", Decimal(static_cast<std::size_t>(*leadInCount) * PacketSize)});

    // Made before the file is changed: should memory run out for it, the
    // file is left as its report so far says.
    const std::string newPath = path + ".ts";
    // A file whose lead-in may be only partly masked keeps its name, so the
    // user can tell which one failed.
    const bool masked = MaskLeadIn(*file, *leadInCount);
    // On the disk before the new name is: after a power cut the next run
    // takes a name ending in ".ts" for done. A file found at 0 is synced too,
    // as an earlier run cut short before its sync may have masked it.
    if (!masked || !file->Sync() || !file->Holds(0, MaskedLeadIn(*leadInCount))) {
        WriteReportLine({"  [ERR]: cant write file"});
        platform::WriteReason(shown, ReasonFor(file->LastFailure()));
        return;
    }
    // Renamed while still open, so that the new name can be made durable
    // through the file itself, and no other run takes the file in between.
    if (!platform::RenameNoReplace(*file, newPath)) {
        WriteReportLine({"  [ERR]: cant rename file to \"", shown, ".ts\""});
        platform::WriteReason(shown, ReasonFor(file->LastFailure()));
        return;
    }
    // Converted and renamed, but the new name may not be on the disk yet:
    // not to be confirmed.
    const bool durable = file->SyncNewName();
    const bool closed = file->Close();
    if (!durable || !closed) {
        WriteReportLine({"  [ERR]: cant sync new name \"", shown, ".ts\""});
        platform::WriteReason(shown, ReasonFor(file->LastFailure()));
        return;
    }
    WriteReportLine({"file converted to \"", shown, ".ts\""});
}

}  // namespace leadin
