// What makes a conversion durable where the filesystem needs more than the
// file's sync, and the check that it is: the new name's syncs on FAT and
// NTFS, and on FUSE, whose driver may drop a write and report it done, the
// read back past the system's cache.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/new_name_sync.h"

namespace platform {
namespace {

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

// What fstatfs calls the filesystem that the file lies on, asked of the
// system once per device, so that a batch pays for the question once per
// filesystem; nullopt where the system cannot say, which every caller takes
// for the answer that costs time rather than a recording.
std::optional<unsigned long> FilesystemType(int fd, std::uint64_t device) {
    struct Known {
        std::uint64_t device;
        unsigned long type;
    };
    static std::array<Known, 8> known{};
    static std::size_t count = 0;
    const auto seen = std::min(count, known.size());
    for (std::size_t i = 0; i < seen; ++i) {
        if (known[i].device == device) {
            return known[i].type;
        }
    }
    struct statfs filesystem {};
    if (fstatfs(fd, &filesystem) == -1) {
        return std::nullopt;
    }
    const auto type = static_cast<unsigned long>(filesystem.f_type);
    known[count++ % known.size()] = {device, type};
    return type;
}

// FUSE_SUPER_MAGIC: any program may be the driver, and one that drops a
// write (fusefat) still reports it done, its sync too.
constexpr unsigned long FuseMagic = 0x65735546;

// EINVAL: a file or folder of a kind that cannot be synced.
bool Synced(int fd) { return fsync(fd) == 0 || errno == EINVAL; }

}  // namespace

bool FileStream::Holds(std::uint64_t offset, std::span<const std::uint8_t> expected) {
    const std::optional<unsigned long> type = FilesystemType(Fd(handle_), place_.file.device);
    if (expected.empty() || (type && *type != FuseMagic)) {
        return true;
    }
    // The system's cache holds what was written, and a driver may answer a
    // descriptor from a view of its own: only a read past the cache
    // (O_DIRECT, in whole blocks) asks it what it keeps.
    const int fd = Fd(handle_);
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_DIRECT) == -1) {
        failure_ = {Reason::ReadBackFailed, errno};
        return false;
    }
    constexpr std::size_t Block = 4096;
    alignas(Block) std::array<std::uint8_t, 2 * Block> back{};
    bool same = true;
    const std::uint64_t first = offset - offset % Block;
    for (std::uint64_t at = first; same && at < offset + expected.size(); at += back.size()) {
        ssize_t count = -1;
        do {
            count = pread(fd, back.data(), back.size(), static_cast<off_t>(at));
        } while (count == -1 && errno == EINTR);
        if (count == -1) {
            failure_ = {Reason::ReadBackFailed, errno};
            same = false;
            break;
        }
        // The part of expected that this block holds.
        const std::uint64_t from = std::max(at, offset);
        const std::uint64_t to = std::min(at + back.size(), offset + expected.size());
        const auto length = static_cast<std::size_t>(to - from);
        same = static_cast<std::uint64_t>(count) >= to - at &&
               std::equal(back.begin() + static_cast<std::ptrdiff_t>(from - at),
                          back.begin() + static_cast<std::ptrdiff_t>(from - at + length),
                          expected.begin() + static_cast<std::ptrdiff_t>(from - offset));
        if (!same) {
            failure_ = {Reason::WriteNotKept, 0};
        }
    }
    // Reads and writes of the file go on as well past the cache: a flag
    // that cannot be put back is no failure of the file.
    fcntl(fd, F_SETFL, flags);
    return same;
}

bool FileStream::SyncNewName() {
    // FAT writes a renamed file's new entry with no cluster and no length,
    // and the old one already removed; the file's own metadata, written
    // back some time later, fills them in. A power cut or a stick pulled
    // out before then leaves an empty NAME.ts, whose clusters fsck frees.
    // NTFS (ntfs3, ntfs) keeps the name in the file's own record as well.
    // fsync writes the file's entry or record; the old entry's removal
    // and the long name's slots may lie in other sectors of the folder,
    // which its own sync writes (the kernel ties the first sectors of a
    // folder made since the mount to its parent's sync instead; a stick's
    // folders were most often made by the recorder). The folder's
    // descriptor, opened only to find things, cannot be synced: it is
    // opened again for reading.
    const std::optional<unsigned long> type = FilesystemType(Fd(handle_), place_.file.device);
    if (type && !posix::NewNameNeedsFileSync(*type)) {
        return true;
    }
    const posix::Descriptor folder(
        Synced(Fd(handle_)) ? openat(place_.folder->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (folder.Valid() && Synced(folder.Get())) {
        return true;
    }
    failure_ = {Reason::NewNameNotSynced, errno};
    return false;
}

}  // namespace platform
