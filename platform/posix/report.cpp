// Report output: checked writes to standard output, line by line to a
// terminal or other device, through a small buffer to a file or a pipe.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/end_run.h"

namespace platform {
namespace {

constexpr std::size_t BufferSize = 128;

struct ReportOutput {
    bool startedClosed = false;
    bool ready = false;
    bool lineByLine = false;
    std::array<char, BufferSize> buffer{};
    std::size_t used = 0;
};

ReportOutput output;

[[noreturn]] void EndRunWriting(int error) {
    posix::EndRun({"cannot write to standard output: ", std::strerror(error)});
}

// Decided at the first line, so a run with nothing to report never looks at
// standard output at all.
void MakeReady() {
    if (output.ready) {
        return;
    }
    if (output.startedClosed) {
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
    output.lineByLine = S_ISCHR(status.st_mode);
    output.ready = true;
}

void PassOn() {
    const char* next = output.buffer.data();
    std::size_t left = output.used;
    while (left > 0) {
        const ssize_t written = write(STDOUT_FILENO, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            EndRunWriting(errno);
        }
        if (written == 0) {
            EndRunWriting(EIO);
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    output.used = 0;
}

void Append(std::string_view text) {
    while (!text.empty()) {
        const std::size_t room = BufferSize - output.used;
        const std::size_t taken = text.size() < room ? text.size() : room;
        std::memcpy(output.buffer.data() + output.used, text.data(), taken);
        output.used += taken;
        text.remove_prefix(taken);
        if (output.used == BufferSize) {
            PassOn();
        }
    }
}

}  // namespace

void WriteReportLine(std::initializer_list<std::string_view> pieces) {
    MakeReady();
    for (const std::string_view piece : pieces) {
        Append(piece);
    }
    Append("\r\n");
    if (output.lineByLine) {
        PassOn();
    }
}

void FinishReport() {
    if (output.used > 0) {
        PassOn();
    }
}

void EndRunOutOfMemory() {
    // What was reported so far still tells the user which files are done.
    FinishReport();
    posix::EndRun({"out of memory"});
}

namespace posix {

void ForgetStandardOutput() { output.startedClosed = true; }

void EndRun(std::initializer_list<std::string_view> pieces) {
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

}  // namespace posix
}  // namespace platform
