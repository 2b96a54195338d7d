// The file being converted: a regular file, open for reading and writing,
// held alone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/look_up.h"
#include "platform/posix/proc.h"
#include "platform/posix/rules.h"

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

// The name of a descriptor in the kernel's folder of this process's own.
// Room for any int and the terminating null, which the array holds.
std::array<char, 16> NameOf(const posix::Descriptor& target) {
    std::array<char, 16> name{};
    std::to_chars(name.data(), name.data() + name.size() - 1, target.Get());
    return name;
}

// Opens what target, an O_PATH descriptor, holds: that very file, whatever
// its name leads to by now. For a look, for reading only, so that no
// program watching the folder sees it opened for writing. O_NONBLOCK: the
// open fails at once where another process holds a lease on the file,
// instead of waiting for it to let go. Reads and writes of a regular file
// are the same with it.
int Reopen(int descriptors, const posix::Descriptor& target, Access access) {
    const int mode = access == Access::Change ? O_RDWR : O_RDONLY;
    return openat(descriptors, NameOf(target).data(), mode | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// For a file opened to look at: whatever would refuse its open for
// writing, from the system's own answers about it (its permissions for
// this user, a read-only filesystem, an immutable or append-only file), so
// that the look refuses it where the conversion would. Where statx cannot
// say, only what access says is foreseen.
std::optional<Failure> WriteRefused(int descriptors, const posix::Descriptor& target) {
    const int access = faccessat(descriptors, NameOf(target).data(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
    struct statx attributes {};
    const bool known = statx(target.Get(), "", AT_EMPTY_PATH, 0, &attributes) == 0;
    return posix::ForeseenWriteOpen(access, known ? attributes.stx_attributes : 0);
}

// Where the kernel does not guard hard links and others may write the
// folder of a file of one name: whether that name still holds it, with one
// name, now that its count was read (see StillItsOnlyName). A call that
// fails refuses the file, with why in failure.
bool StillOneName(const posix::NamedEntry& named, const struct stat& opened, Failure& failure) {
    if (opened.st_nlink != 1 || named.status.st_nlink != 1) {
        return true;
    }
    const std::optional<bool> guarded = posix::KernelGuardsHardLinks(failure);
    if (!guarded) {
        return false;
    }
    struct stat folder {};
    if (!*guarded && fstatat(named.fileFolder->Get(), "", &folder, AT_EMPTY_PATH) == -1) {
        failure = posix::OpenFailure(errno);
        return false;
    }
    if (*guarded || !posix::OthersMayWrite(folder, opened.st_uid)) {
        return true;
    }
    struct stat now {};
    const bool seen =
        fstatat(named.fileFolder->Get(), named.fileName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!seen && errno != ENOENT) {
        failure = posix::OpenFailure(errno);
        return false;
    }
    if (!seen || !posix::StillItsOnlyName(opened, now)) {
        failure = {Reason::OthersHardLink, 0};
        return false;
    }
    return true;
}

}  // namespace

std::optional<FileStream> FileStream::Open(const std::string& path, Access access, Failure& failure) {
    // Whether the kernel guards hard links judges every file's names: read
    // once per run, before anything of the first file is open, and asked
    // again where it could not be read, which refuses the file.
    if (!posix::KernelGuardsHardLinks(failure)) {
        return std::nullopt;
    }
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
    // Another user's second name for a file of someone else's, checked by
    // the count the look-up saw and again by the opened file's, since a
    // name may be added in between; and where the file then has one name,
    // its name looked at again, since one may have been added and removed.
    const posix::NameInFolder asNamed{named->folder->Get(), named->name};
    const posix::NameInFolder* renamed =
        posix::IdentityOf(named->entry) == posix::IdentityOf(named->status) ? &asNamed : nullptr;
    const std::optional<posix::SecondName> looked =
        posix::JudgeNames(named->status, named->fileFolder->Get(), renamed, failure);
    if (!looked || *looked == posix::SecondName::Refused) {
        return std::nullopt;
    }
    const int descriptors = posix::OwnDescriptors(failure);
    if (descriptors == -1) {
        return std::nullopt;
    }
    const int fd = Reopen(descriptors, named->target, access);
    if (fd == -1) {
        failure = posix::OpenFailure(errno);
        return std::nullopt;
    }
    FileStream file(fd);
    if (access == Access::Look) {
        if (std::optional<Failure> refused = WriteRefused(descriptors, named->target)) {
            failure = std::move(*refused);
            return std::nullopt;
        }
    }
    // The file opened must be the file looked at, before anything is done
    // to it: whatever stands in for a descriptor there (a mount on the
    // folder made after it was checked, in a namespace of someone else's)
    // could lead elsewhere.
    struct stat opened {};
    if (fstat(fd, &opened) == -1) {
        failure = posix::OpenFailure(errno);
        return std::nullopt;
    }
    if (posix::IdentityOf(opened) != posix::IdentityOf(named->status)) {
        failure = {Reason::NotTheFileLookedUp, 0};
        return std::nullopt;
    }
    const std::optional<posix::SecondName> opening =
        posix::JudgeNames(opened, named->fileFolder->Get(), renamed, failure);
    if (!opening || *opening == posix::SecondName::Refused || !StillOneName(*named, opened, failure)) {
        return std::nullopt;
    }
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
    file.place_.onlyWhereMasked = *looked == posix::SecondName::TakenWhereMasked ||
                                  *opening == posix::SecondName::TakenWhereMasked ||
                                  named->linkNames == posix::SecondName::TakenWhereMasked;
    return file;
}

FileStream::FileStream(FileStream&& other) noexcept
    : handle_(other.handle_),
      open_(std::exchange(other.open_, false)),
      size_(other.size_),
      failure_(std::move(other.failure_)),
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

bool FileStream::MayBeChanged(bool beginsWithPacket) {
    const posix::SecondName judged =
        place_.onlyWhereMasked ? posix::SecondName::TakenWhereMasked : posix::SecondName::Taken;
    if (posix::MayBeChanged(judged, beginsWithPacket)) {
        return true;
    }
    failure_ = {Reason::OthersHardLink, 0};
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
