// The file being converted: a regular file, open for reading and writing,
// held alone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/look_up.h"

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

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// What fstatfs reports for the kernel's proc filesystem: PROC_SUPER_MAGIC.
constexpr long ProcMagic = 0x9fa0;

// This process's folder of descriptors in the kernel's proc filesystem,
// opened once for the run: /proc not followed if it is a link, and checked
// to be proc, since a /proc that someone else made (a tmpfs mounted over
// it, a plain folder in a chroot) could hold links to any file in place of
// the descriptors. In proc itself, self is the kernel's. -1 where there is
// no such folder: the file is then refused.
int OpenOwnDescriptors() {
    const posix::Descriptor proc(open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statfs filesystem {};
    if (!proc.Valid() || fstatfs(proc.Get(), &filesystem) == -1 || filesystem.f_type != ProcMagic) {
        return -1;
    }
    return openat(proc.Get(), "self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int OwnDescriptors() {
    // Opened at the first file, long after the start-up has filled any
    // closed standard descriptor, and held to the end of the run; tried
    // again at the next file where it could not be had (too many open files
    // is not for ever).
    static int folder = -1;
    if (folder < 0) {
        folder = OpenOwnDescriptors();
    }
    return folder;
}

// Opens for reading and writing what target, an O_PATH descriptor, holds:
// that very file, whatever its name leads to by now. O_NONBLOCK: the open
// fails at once where another process holds a lease on the file, instead of
// waiting for it to let go. Reads and writes of a regular file are the same
// with it.
int Reopen(const posix::Descriptor& target) {
    const int descriptors = OwnDescriptors();
    if (descriptors == -1) {
        return -1;
    }
    // Room for any int and the terminating null, which the array holds.
    std::array<char, 16> name{};
    std::to_chars(name.data(), name.data() + name.size() - 1, target.Get());
    return openat(descriptors, name.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// What fstatfs reports for FAT (vfat, msdos): MSDOS_SUPER_MAGIC.
constexpr long FatMagic = 0x4d44;

// Whether the file lies on FAT, asked of the system once per device, so
// that a batch on any other filesystem pays for the question once. Where
// the system cannot say, the answer is yes: a sync too many costs time,
// one too few a recording.
bool OnFat(int fd, std::uint64_t device) {
    struct Known {
        std::uint64_t device;
        bool fat;
    };
    static std::array<Known, 8> known{};
    static std::size_t count = 0;
    const auto seen = std::min(count, known.size());
    for (std::size_t i = 0; i < seen; ++i) {
        if (known[i].device == device) {
            return known[i].fat;
        }
    }
    struct statfs filesystem {};
    if (fstatfs(fd, &filesystem) == -1) {
        return true;
    }
    const bool fat = filesystem.f_type == FatMagic;
    known[count++ % known.size()] = {device, fat};
    return fat;
}

// EINVAL: a file or folder of a kind that cannot be synced.
bool Synced(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

}  // namespace

std::optional<FileStream> FileStream::Open(const std::string& path, Failure& failure) {
    // Looked up by descriptor and not followed: anything but a regular file
    // is turned away before it is opened for reading and writing, since
    // opening a device can do things of its own. Then the file that was
    // looked at is opened through its descriptor, never by its name again;
    // where the kernel's /proc is not mounted there is no such way, and the
    // file is refused.
    std::optional<posix::NamedEntry> named = posix::LookUp(path, failure);
    if (!named) {
        return std::nullopt;
    }
    if (!IsRegularFile(named->status)) {
        failure = {S_ISDIR(named->status.st_mode) ? Reason::IsFolder : Reason::NotRegularFile, 0};
        return std::nullopt;
    }
    // A /proc that is not the kernel's fails no call: errno stays 0.
    errno = 0;
    if (OwnDescriptors() == -1) {
        failure = errno == EMFILE || errno == ENFILE ? posix::OpenFailure(errno)
                                                     : Failure{Reason::ProcNotKernels, 0};
        return std::nullopt;
    }
    const int fd = Reopen(named->target);
    if (fd == -1) {
        failure = posix::OpenFailure(errno);
        return std::nullopt;
    }
    FileStream file(fd);
    // Before Linux 5.3 a lease is refused while any other descriptor of the
    // file is open, this process's own among them.
    named->target = posix::Descriptor();
    if (!HoldAlone(fd)) {
        failure = {Reason::OpenElsewhere, 0};
        return std::nullopt;
    }
    file.place_.file = posix::IdentityOf(named->status);
    file.size_ = static_cast<std::uint64_t>(named->status.st_size);
    file.place_.entry = posix::IdentityOf(named->entry);
    file.place_.folder = std::move(named->folder);
    file.place_.entryName = std::move(named->name);
    return file;
}

FileStream::FileStream(FileStream&& other) noexcept
    : handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      size_(other.size_),
      failure_(other.failure_),
      place_(std::move(other.place_)) {}

FileStream::~FileStream() {
    if (open_) {
        close(Fd(handle_));
    }
}

std::optional<std::size_t> FileStream::ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) {
    ssize_t count = -1;
    do {
        count = pread(Fd(handle_), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    } while (count == -1 && errno == EINTR);
    if (count == -1) {
        failure_ = {Reason::ReadError, errno};
        return std::nullopt;
    }
    return static_cast<std::size_t>(count);
}

bool FileStream::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data) {
    const ssize_t count = pwrite(Fd(handle_), data.data(), data.size(), static_cast<off_t>(offset));
    if (count == static_cast<ssize_t>(data.size())) {
        return true;
    }
    // A short write is the disk filling up.
    failure_ = {Reason::WriteError, count == -1 ? errno : ENOSPC};
    return false;
}

bool FileStream::Sync() {
    // The data and the length, which the file's name is worth nothing
    // without; EINVAL: a file of a kind that cannot be synced.
    if (fdatasync(Fd(handle_)) == 0 || errno == EINVAL) {
        return true;
    }
    failure_ = {Reason::SyncError, errno};
    return false;
}

bool FileStream::SyncNewName() {
    // FAT writes a renamed file's new entry with no cluster and no length,
    // and the old one already removed; the file's own metadata, written
    // back some time later, fills them in. A power cut or a stick pulled
    // out before then leaves an empty NAME.ts, whose clusters fsck frees.
    // fsync writes the sector of the file's entry; the old entry's removal
    // and the long name's slots may lie in other sectors of the folder,
    // which its own sync writes (the kernel ties the first sectors of a
    // folder made since the mount to its parent's sync instead; a stick's
    // folders were most often made by the recorder). The folder's
    // descriptor, opened only to find things, cannot be synced: it is
    // opened again for reading.
    if (!OnFat(Fd(handle_), place_.file.device)) {
        return true;
    }
    const posix::Descriptor folder(
        Synced(Fd(handle_)) ? openat(place_.folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (folder.Valid() && Synced(folder.Get())) {
        return true;
    }
    failure_ = {Reason::NewNameNotSynced, errno};
    return false;
}

bool FileStream::Close() {
    open_ = false;
    // Linux releases the descriptor even when close reports an error, so it
    // is never retried.
    if (close(Fd(handle_)) == 0) {
        return true;
    }
    failure_ = {Reason::NewNameNotSynced, errno};
    return false;
}

}  // namespace platform
