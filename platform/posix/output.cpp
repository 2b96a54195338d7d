// Standard output and standard error on POSIX systems.
#include "platform/posix/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/os.h"

namespace platform {
namespace {

// Checks that standard output can be written, writes text to it, and reports errors on standard
// error. A failure on standard output ends the run through EndRunWriting, so callers get no error
// back to handle. Text goes straight to the descriptors with writev, so nothing waits in a buffer
// here. ForgetStandardOutput counts only if it is called before PrepareOutput, which reads the
// flag it sets.
bool startedClosed = false;

[[noreturn]] void EndRunWriting(int error) {
    os::EndRun({"cannot write to standard output: ", os::ErrorText(error)});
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
    // An open descriptor is not enough: one open only for reading would fail at the first write,
    // so it is refused here with the same error.
    if ((flags & O_ACCMODE) == O_RDONLY) {
        EndRunWriting(EBADF);
    }
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) == -1) {
        EndRunWriting(errno);
    }
    return S_ISCHR(status.st_mode) ? OutputKind::Device : OutputKind::Stream;
}

void os::WriteOutput(std::span<const std::string_view> pieces) {
    std::array<iovec, 8> parts{};
    std::size_t count = 0;
    for (const std::string_view piece : pieces.first(std::min(pieces.size(), parts.size()))) {
        // Empty pieces are left out, so a writev that returns 0 means no progress, not nothing to
        // write.
        if (!piece.empty()) {
            parts[count++] = {const_cast<char*>(piece.data()), piece.size()};
        }
    }
    // writev may take only a part: what is left is written after it.
    std::span<iovec> left(parts.data(), count);
    while (!left.empty()) {
        const ssize_t written = writev(STDOUT_FILENO, left.data(), static_cast<int>(left.size()));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            EndRunWriting(errno);
        }
        if (written == 0) {
            EndRunWriting(EIO);
        }
        auto taken = static_cast<std::size_t>(written);
        // With pieces of 5 and 7 bytes and 8 written, the first is dropped and the second goes on
        // from its byte 3 with 4 left.
        while (!left.empty() && taken >= left.front().iov_len) {
            taken -= left.front().iov_len;
            left = left.subspan(1);
        }
        if (!left.empty()) {
            left.front().iov_base = static_cast<char*>(left.front().iov_base) + taken;
            left.front().iov_len -= taken;
        }
    }
}

void os::WriteErrorLine(std::initializer_list<std::string_view> pieces) {
    std::array<iovec, 17> parts{};
    std::size_t count = 0;
    const auto add = [&](std::string_view text) {
        parts[count++] = {const_cast<char*>(text.data()), text.size()};
    };
    add(programName);
    add(": ");
    for (const std::string_view piece : pieces) {
        // The last slot is kept for the newline, which leaves room for 14 pieces after the name
        // and colon; further ones are dropped.
        if (count < parts.size() - 1) {
            add(piece);
        }
    }
    add("\n");
    // Nothing more can be done if standard error refuses it.
    const ssize_t ignored = writev(STDERR_FILENO, parts.data(), static_cast<int>(count));
    static_cast<void>(ignored);
}

// The view points into strerror's own storage, which a later call may overwrite: use it at once.
std::string_view os::ErrorText(int error) { return std::strerror(error); }

void os::EndRun(std::initializer_list<std::string_view> pieces) {
    WriteErrorLine(pieces);
    // Ends at once, without running exit handlers or destructors or flushing stdio.
    _exit(1);
}

}  // namespace platform
