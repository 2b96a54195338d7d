#include "platform/posix/proc.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <optional>

#include "platform/posix/descriptor.h"
#include "platform/posix/rules.h"

namespace platform::posix {
namespace {

// What fstatfs reports for the kernel's proc filesystem: PROC_SUPER_MAGIC.
constexpr long ProcMagic = 0x9fa0;

// What an open just gave (a descriptor, or -1 with errno as the open left
// it), checked to lie in the kernel's proc filesystem: a /proc that someone
// else made (a tmpfs mounted over it, a plain folder in a chroot) could
// answer anything. -1 where it does not, with why in failure: only what
// shows that this is not the kernel's proc (the open's errors in notProc,
// such as a name missing or a link or a file in its place, and another
// filesystem) is told as such; any other failure is the system's, as for
// any open.
int InKernelsProc(int opened, std::initializer_list<int> notProc, Failure& failure) {
    if (opened == -1) {
        const int error = errno;
        failure = std::find(notProc.begin(), notProc.end(), error) != notProc.end()
                      ? Failure{Reason::ProcNotKernels, 0}
                      : OpenFailure(error);
        return -1;
    }
    Descriptor checked(opened);
    struct statfs filesystem {};
    if (fstatfs(checked.Get(), &filesystem) == -1) {
        failure = OpenFailure(errno);
        return -1;
    }
    if (filesystem.f_type != ProcMagic) {
        failure = {Reason::ProcNotKernels, 0};
        return -1;
    }
    return checked.Release();
}

// /proc, not followed if it is a link.
int OpenProc(Failure& failure) {
    return InKernelsProc(open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                         {ENOENT, ENOTDIR, ELOOP}, failure);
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
    return InKernelsProc(openat(proc.Get(), "self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC), {ENOENT}, failure);
}

// fs.protected_hardlinks, 0 or 1; nullopt where it cannot be read, with
// why in failure: the system's error, as for a failed open, or a /proc that
// is not the kernel's.
std::optional<bool> ReadHardLinksGuard(Failure& failure) {
    const Descriptor proc(OpenProc(failure));
    if (!proc.Valid()) {
        return std::nullopt;
    }
    const int opened = openat(proc.Get(), "sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC);
    // A kernel older than the setting (3.6) does not guard hard links.
    if (opened == -1 && errno == ENOENT) {
        return false;
    }
    const Descriptor setting(InKernelsProc(opened, {}, failure));
    if (!setting.Valid()) {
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
