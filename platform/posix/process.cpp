// Start-up and the command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/posix/output.h"

namespace platform {
namespace {

// A file opened later would otherwise take the lowest free descriptor, and
// report text or error messages would be written into a recording.
void OccupyClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        if (fd == STDOUT_FILENO) {
            posix::ForgetStandardOutput();
        }
        // The lowest free descriptor is fd itself: those below it are open.
        const int devNull = open("/dev/null", O_RDWR);
        if (devNull != fd) {
            os::EndRun({"cannot open /dev/null: ", std::strerror(errno)});
        }
    }
}

int argumentCount = 0;
char** arguments = nullptr;

}  // namespace

void StartUp(int argc, char* argv[], std::string_view program) {
    os::programName = program;
    argumentCount = argc > 0 ? argc - 1 : 0;
    arguments = argv;
    OccupyClosedStandardDescriptors();
    // A reader that has gone is a failed write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
    // Another process opening a file while the tool holds its lease sends
    // SIGIO, which would end the process; the lease simply runs on until the
    // file is closed.
    std::signal(SIGIO, SIG_IGN);
}

int ArgumentCount() { return argumentCount; }

std::string Argument(int index) { return arguments[index]; }

bool NamesHoldSurrogates() { return false; }

}  // namespace platform
