// What both programs decide of one file, from the same calls and the same
// bytes: tsleadin goes on to convert it, tsleadin-check only says so.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace leadin {

// The failure's words as standard error gives them after the file's name:
// the reason, what it shows of the file's own (shown as names are), then
// the system's text.
std::string ReasonFor(const platform::Failure& failure);

// The file at path, open and held alone; nullopt with why in reason. A
// name that is missing and begins with "-" is told to be no option.
std::optional<platform::FileStream> OpenFile(const std::string& path, platform::Access access,
                                             std::string& reason);

// Where a file that opened was refused, which the report tells by its
// [ERR] line.
enum class Stop { CannotRead, NoPacket, MayNotChange };

struct Refusal {
    Stop stop = Stop::NoPacket;
    std::string reason;
};

// From the probe of the open file: the count of lead-in chunks to mask
// where the file may be converted; nullopt with why in refusal.
std::optional<int> Examine(platform::FileStream& file, Refusal& refusal);

}  // namespace leadin
