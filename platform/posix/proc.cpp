#include "platform/posix/proc.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "platform/posix/descriptor.h"
#include "platform/posix/look_up.h"

namespace platform::posix {
namespace {

// What fstatfs reports for the kernel's proc filesystem: PROC_SUPER_MAGIC.
constexpr long ProcMagic = 0x9fa0;

// Whether fd lies in the kernel's proc filesystem; false with errno set
// where that cannot be told.
bool InProc(int fd, bool& isProc) {
    struct statfs filesystem {};
    if (fstatfs(fd, &filesystem) == -1) {
        return false;
    }
    isProc = filesystem.f_type == ProcMagic;
    return true;
}

// /proc, not followed if it is a link, checked to be the kernel's proc
// filesystem: a /proc that someone else made (a tmpfs mounted over it, a
// plain folder in a chroot) could answer anything. -1 where it is not, with
// why in failure: only what shows that this is not the kernel's proc
// (missing, a link or a file in its place, another filesystem) is told as
// such; any other failure is the system's, as for any open.
int OpenProc(Failure& failure) {
    Descriptor proc(open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool isProc = false;
    if (!proc.Valid()) {
        failure = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Failure{Reason::ProcNotKernels, 0}
                                                                        : OpenFailure(errno);
        return -1;
    }
    if (!InProc(proc.Get(), isProc)) {
        failure = OpenFailure(errno);
        return -1;
    }
    if (!isProc) {
        failure = {Reason::ProcNotKernels, 0};
        return -1;
    }
    return proc.Release();
}

// This process's folder of descriptors in the kernel's proc filesystem,
// opened once for the run, and checked to be proc too: something mounted
// over the folder could hold links to any file in place of the
// descriptors. -1 where there is no such folder, with why in failure: the
// file is then refused.
int OpenOwnDescriptors(Failure& failure) {
    const Descriptor proc(OpenProc(failure));
    if (!proc.Valid()) {
        return -1;
    }
    Descriptor folder(openat(proc.Get(), "self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool isProc = false;
    if (!folder.Valid()) {
        failure = errno == ENOENT ? Failure{Reason::ProcNotKernels, 0} : OpenFailure(errno);
        return -1;
    }
    if (!InProc(folder.Get(), isProc)) {
        failure = OpenFailure(errno);
        return -1;
    }
    if (!isProc) {
        failure = {Reason::ProcNotKernels, 0};
        return -1;
    }
    return folder.Release();
}

// fs.protected_hardlinks, 0 or 1; nullopt where it cannot be read, with
// why in failure: the system's error, as for a failed open, or a /proc that
// is not the kernel's.
std::optional<bool> ReadHardLinksGuard(Failure& failure) {
    const Descriptor proc(OpenProc(failure));
    if (!proc.Valid()) {
        return std::nullopt;
    }
    const Descriptor setting(openat(proc.Get(), "sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC));
    // A kernel older than the setting (3.6) does not guard hard links.
    if (!setting.Valid() && errno == ENOENT) {
        return false;
    }
    bool isProc = false;
    if (!setting.Valid() || !InProc(setting.Get(), isProc)) {
        failure = OpenFailure(errno);
        return std::nullopt;
    }
    if (!isProc) {
        failure = {Reason::ProcNotKernels, 0};
        return std::nullopt;
    }
    std::array<char, 8> value{};
    ssize_t count = -1;
    do {
        count = read(setting.Get(), value.data(), value.size());
    } while (count == -1 && errno == EINTR);
    if (count <= 0) {
        failure = OpenFailure(count == 0 ? ENODATA : errno);
        return std::nullopt;
    }
    return value[0] == '1';
}

}  // namespace

int OwnDescriptors(Failure& failure) {
    // Opened at the first file, long after the start-up has filled any
    // closed standard descriptor, and held to the end of the run; tried
    // again at the next file where it could not be had (too many open files
    // is not for ever).
    static int folder = -1;
    if (folder < 0) {
        folder = OpenOwnDescriptors(failure);
    }
    return folder;
}

std::optional<bool> KernelGuardsHardLinks(Failure& failure) {
    // Read at the first file that asks, and kept once read; where it could
    // not be read (too many open files, say), asked again at the next file,
    // since that is not for ever. One thread asks.
    static std::optional<bool> guarded;
    if (!guarded) {
        guarded = ReadHardLinksGuard(failure);
    }
    return guarded;
}

}  // namespace platform::posix
