// Standard output and standard error on POSIX systems.
#include "platform/posix/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/os.h"

namespace platform {
namespace {

bool startedClosed = false;

[[noreturn]] void EndRunWriting(int error) {
    os::EndRun({"cannot write to standard output: ", std::strerror(error)});
}

}  // namespace

void posix::ForgetStandardOutput() { startedClosed = true; }

os::OutputKind os::PrepareOutput() {
    if (startedClosed) {
        EndRunWriting(EBADF);
    }
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (flags == -1) {
        EndRunWriting(errno);
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        EndRunWriting(EBADF);
    }
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) == -1) {
        EndRunWriting(errno);
    }
    return S_ISCHR(status.st_mode) ? OutputKind::Device : OutputKind::Stream;
}

void os::WriteOutput(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            EndRunWriting(errno);
        }
        if (written == 0) {
            EndRunWriting(EIO);
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void os::EndRun(std::initializer_list<std::string_view> pieces) {
    std::array<iovec, 8> parts{};
    std::size_t count = 0;
    const auto add = [&](std::string_view text) {
        parts[count++] = {const_cast<char*>(text.data()), text.size()};
    };
    add("tsleadin: ");
    for (const std::string_view piece : pieces) {
        if (count < parts.size() - 1) {
            add(piece);
        }
    }
    add("\n");
    // Nothing more can be done if standard error refuses it too.
    const ssize_t ignored = writev(STDERR_FILENO, parts.data(), static_cast<int>(count));
    static_cast<void>(ignored);
    _exit(1);
}

}  // namespace platform
