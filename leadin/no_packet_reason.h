// Why a file without a packet at a chunk start was refused.
#pragma once

#include <cstddef>
#include <string>

#include "leadin/probe_and_mask.h"

namespace leadin {

// A number in decimal, without grouping, whatever the locale.
std::string Decimal(std::size_t number);

// From where the probe saw a stream all the same: the user can tell a
// stream the tool cannot mask from a file that is no stream, or too short
// to tell.
std::string NoPacketReason(const Probe& probe);

}  // namespace leadin
