// Start-up and the command line on Windows.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/wtf8.h"

namespace platform {
namespace {

// Split once, when first asked for: the split allocates, and memory running
// out is handled by then.
const std::vector<std::string>& Arguments() {
    static const std::vector<std::string> arguments = [] {
        std::vector<std::string> paths;
        for (const std::wstring& argument : SplitCommandLine(std::wstring_view(GetCommandLineW()))) {
            paths.push_back(Wtf8FromUtf16(std::wstring_view(argument)));
        }
        return paths;
    }();
    return arguments;
}

}  // namespace

// The C runtime's argv follows other rules (backslashes escape quotes), and
// the ANSI command line has each character that the code page lacks turned
// into a look-alike, which can name another file or split a name in two. So
// the command line is taken as the system holds it, in UTF-16, and each
// argument kept as WTF-8, which loses nothing of it.
void StartUp(int /*argc*/, char* /*argv*/[], std::string_view program) {
    os::programName = program;
    // A drive without a disk would otherwise show a dialog and keep an
    // unattended run waiting; the open simply fails instead.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

int ArgumentCount() { return static_cast<int>(Arguments().size()); }

std::string Argument(int index) { return Arguments()[static_cast<std::size_t>(index) - 1]; }

bool NamesHoldSurrogates() { return true; }

}  // namespace platform
