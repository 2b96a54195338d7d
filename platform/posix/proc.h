// What the tool takes from the kernel's proc filesystem: the folder of this
// run's own descriptors, and the kernel's guard on hard links. Each is had
// through a /proc checked to be the kernel's, since one that someone else
// mounted or made could answer anything.
#pragma once

#include <optional>

#include "platform/platform.h"

namespace platform::posix {

// This process's folder of descriptors in /proc, held for the run: -1
// where there is none, with why in failure.
int OwnDescriptors(Failure& failure);

// Whether fs.protected_hardlinks is set, so that nobody may link a file
// they could not write. Read once per run, when first asked; nullopt where
// it cannot be read, with why in failure, and read again when next asked.
std::optional<bool> KernelGuardsHardLinks(Failure& failure);

}  // namespace platform::posix
