// The file being converted: a regular file, open for reading and writing,
// held alone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/file_identity.h"

namespace platform {
namespace {

bool IsRegularFile(const struct stat& status) { return S_ISREG(status.st_mode); }

// Refuses a file that another process has open, as far as the kernel can
// tell. A write lease is granted only while no other descriptor of the file
// is open anywhere, which catches a recording still being written. Where
// there is no lease to be had (the caller does not own the file, the
// filesystem has no leases), an exclusive lock keeps out those who lock too.
bool HoldAlone(int fd) {
#ifdef F_SETLEASE
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        return true;
    }
    if (errno == EAGAIN || errno == EBUSY) {
        return false;
    }
#endif
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    // A filesystem without locks cannot tell either way.
    return errno != EWOULDBLOCK;
}

int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

std::optional<FileStream> FileStream::Open(const std::string& path) {
    // Opening a device can have effects of its own, so anything but a
    // regular file is turned away before it is opened, and again after, in
    // case the name changed hands in between.
    struct stat status {};
    if (stat(path.c_str(), &status) == -1 || !IsRegularFile(status)) {
        return std::nullopt;
    }
    // O_NONBLOCK: the open fails at once where another process holds a
    // lease on the file, instead of waiting for it to let go, and a FIFO put
    // in the file's place cannot hang the run. Reads and writes of a regular
    // file are the same with it.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        return std::nullopt;
    }
    FileStream file(fd);
    if (fstat(fd, &status) == -1 || !IsRegularFile(status) || !HoldAlone(fd)) {
        return std::nullopt;
    }
    file.identity_ = posix::IdentityOf(status);
    return file;
}

FileStream::FileStream(FileStream&& other) noexcept
    : handle_(other.handle_), open_(other.open_), identity_(other.identity_) {
    other.open_ = false;
}

FileStream::~FileStream() {
    if (open_) {
        close(Descriptor(handle_));
    }
}

std::size_t FileStream::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    const ssize_t count =
        pread(Descriptor(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

bool FileStream::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
    const ssize_t count =
        pwrite(Descriptor(handle_), data.data(), data.size(), static_cast<off_t>(offset));
    return count == static_cast<ssize_t>(data.size());
}

bool FileStream::Close() {
    open_ = false;
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    return close(Descriptor(handle_)) == 0;
}

}  // namespace platform
