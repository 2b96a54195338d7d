// Converting one file, told in report lines: open, probe, mask, sync,
// rename, confirm.
#include "leadin/leadin.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "leadin/no_packet_reason.h"
#include "leadin/probe_and_mask.h"
#include "leadin/shown_name.h"
#include "platform/platform.h"

namespace leadin {

using platform::FileStream;
using platform::WriteReportLine;

namespace {

// The failure's line on standard error, after its report line: the
// reason, what it shows of the file's own (shown as names are), then the
// system's text.
void Explain(std::string_view shown, const platform::Failure& failure) {
    if (failure.detail.empty()) {
        platform::WriteReason(shown, platform::ReasonText(failure.reason), failure.error);
        return;
    }
    const std::string text = std::string(platform::ReasonText(failure.reason)) + " " + Shown(failure.detail);
    platform::WriteReason(shown, text, failure.error);
}

}  // namespace

void ConvertFile(const std::string& path) {
    WriteReportLine({"Convert:"});
    platform::Failure failure;
    std::optional<FileStream> file = FileStream::Open(path, failure);
    const std::string shown = Shown(path);
    if (!file) {
        WriteReportLine({"  [ERR]: cant open file to convert"});
        Explain(shown, failure);
        return;
    }
    WriteReportLine({"convert file:  ", shown});

    const Probe probe = FindFirstPacket(*file);
    if (probe.readFailed) {
        WriteReportLine({"  [ERR]: cant read file"});
        Explain(shown, file->LastFailure());
        return;
    }
    const std::optional<int> leadInCount = probe.leadInCount;
    if (!leadInCount) {
        WriteReportLine({"  [ERR]: no TS-Packet found"});
        platform::WriteReason(shown, NoPacketReason(probe), 0);
        return;
    }
    if (!file->MayBeChanged(*leadInCount == 0)) {
        WriteReportLine({"  [ERR]: cant open file to convert"});
        Explain(shown, file->LastFailure());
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
        Explain(shown, file->LastFailure());
        return;
    }
    // Renamed while still open, so that the new name can be made durable
    // through the file itself, and no other run takes the file in between.
    if (!platform::RenameNoReplace(*file, newPath)) {
        WriteReportLine({"  [ERR]: cant rename file to \"", shown, ".ts\""});
        Explain(shown, file->LastFailure());
        return;
    }
    // Converted and renamed, but the new name may not be on the disk yet:
    // not to be confirmed.
    const bool durable = file->SyncNewName();
    const bool closed = file->Close();
    if (!durable || !closed) {
        WriteReportLine({"  [ERR]: cant sync new name \"", shown, ".ts\""});
        Explain(shown, file->LastFailure());
        return;
    }
    WriteReportLine({"file converted to \"", shown, ".ts\""});
}

}  // namespace leadin
