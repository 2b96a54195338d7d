// The file being converted: a regular file, open for reading and writing,
// held alone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string_view>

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

// As many links as Linux follows in one path.
constexpr int MaxLinksFollowed = 40;

// Whether the symbolic links that path goes through, from the named entry
// on, may be followed to file. In a folder that others may write, another
// user can plant a link there to a file of yours that they could not write
// themselves. So the rule the kernel keeps for sticky world-writable folders
// holds in every folder: a link is followed only when it belongs to the
// caller or to the owner of the file it leads to. Links in the folders above
// are the system's to follow.
bool LinksMayBeFollowed(std::string path, const struct stat& file) {
    for (int followed = 0; followed <= MaxLinksFollowed; ++followed) {
        struct stat entry {};
        if (lstat(path.c_str(), &entry) == -1) {
            return false;
        }
        if (!S_ISLNK(entry.st_mode)) {
            return true;
        }
        if (entry.st_uid != geteuid() && entry.st_uid != file.st_uid) {
            return false;
        }
        std::array<char, PATH_MAX> target{};
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
            return false;
        }
        const std::string_view to(target.data(), static_cast<std::size_t>(length));
        // A relative target is taken from the link's own folder.
        path = to.starts_with('/') ? std::string(to)
                                   : path.substr(0, path.rfind('/') + 1).append(to);
    }
    return false;
}

}  // namespace

std::optional<FileStream> FileStream::Open(const std::string& path) {
    // Opening a device can have effects of its own, so anything but a
    // regular file is turned away before it is opened. After the open, the
    // file must be the one looked at, in case the name changed hands in
    // between.
    struct stat named {};
    if (stat(path.c_str(), &named) == -1 || !IsRegularFile(named) ||
        !LinksMayBeFollowed(path, named)) {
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
    struct stat opened {};
    if (fstat(fd, &opened) == -1 || !IsRegularFile(opened) ||
        posix::IdentityOf(opened) != posix::IdentityOf(named) || !HoldAlone(fd)) {
        return std::nullopt;
    }
    file.identity_ = posix::IdentityOf(opened);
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
