/*
 * Opens a file, probes it and settles whether it may be converted, wording each refusal for the
 * report. OpenFile comes first, and the stream it returns goes to Examine, which runs
 * FindFirstPacket on it. Failures from the platform layer pass through ReasonFor, while a probe
 * that found no packet is worded by NoPacketReason.
 */
#include "leadin/examine.h"

#include <string_view>

#include "leadin/no_packet_reason.h"
#include "leadin/probe_and_mask.h"
#include "leadin/shown_name.h"

namespace leadin {

std::string ReasonFor(const platform::Failure& failure) {
    std::string text(platform::ReasonText(failure.reason));
    if (!failure.detail.empty()) {
        text += ' ';
        text += Shown(failure.detail);
    }
    if (failure.error != 0) {
        text += ": ";
        text += platform::ErrorText(failure.error);
    }
    return text;
}

std::optional<platform::FileStream> OpenFile(const std::string& path, platform::Access access,
                                             std::string& reason) {
    platform::Failure failure;
    std::optional<platform::FileStream> file = platform::FileStream::Open(path, access, failure);
    if (file) {
        return file;
    }
    reason = ReasonFor(failure);
    // Whoever types an option the tools do not have meets this reason
    // among the report's, and learns which one shows what a run would do.
    if (failure.reason == platform::Reason::NoSuchFile && path.starts_with('-')) {
        reason +=
            "; the tools take no options, every argument names a file: tsleadin-check FILE... tells what "
            "tsleadin would do with each, changing nothing";
    }
    return std::nullopt;
}

std::optional<int> Examine(platform::FileStream& file, Refusal& refusal) {
    const Probe probe = FindFirstPacket(file);
    // Asked before leadInCount, which a failed read leaves empty too: the other way round, an
    // unreadable file would be reported as holding no packet.
    if (probe.readFailed) {
        refusal = {Stop::CannotRead, ReasonFor(file.LastFailure())};
        return std::nullopt;
    }
    if (!probe.leadInCount) {
        refusal = {Stop::NoPacket, NoPacketReason(probe)};
        return std::nullopt;
    }
    // The argument is true where the count is 0, a file with nothing to mask and only its rename
    // to come.
    if (!file.MayBeChanged(*probe.leadInCount == 0)) {
        refusal = {Stop::MayNotChange, ReasonFor(file.LastFailure())};
        return std::nullopt;
    }
    return probe.leadInCount;
}

}  // namespace leadin
