// Start-up and the command line on Windows.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/platform.h"

namespace platform {
namespace {

// Split once, when first asked for: the split allocates, and memory running
// out is handled by then.
const std::vector<std::string>& Arguments() {
    static const std::vector<std::string> arguments = SplitCommandLine(GetCommandLineA());
    return arguments;
}

}  // namespace

// The C runtime's argv follows other rules (backslashes escape quotes), so
// the command line is taken as the system hands it.
void StartUp(int /*argc*/, char* /*argv*/[]) {
    // A drive without a disk would otherwise show a dialog and keep an
    // unattended run waiting; the open simply fails instead.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

int ArgumentCount() { return static_cast<int>(Arguments().size()); }

std::string Argument(int index) { return Arguments()[static_cast<std::size_t>(index) - 1]; }

}  // namespace platform
