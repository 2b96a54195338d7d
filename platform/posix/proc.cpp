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

// This process's folder of descriptors in the kernel's proc filesystem,
// opened once for the run: /proc not followed if it is a link, and both it
// and the folder checked to be proc, since a /proc that someone else made
// (a tmpfs mounted over it or over the folder, a plain folder in a chroot)
// could hold links to any file in place of the descriptors. -1 where there
// is no such folder, with why in failure: the file is then refused. Only
// what shows that this is not the kernel's proc (missing, a link or a file
// in its place, another filesystem, no self) is told as such; any other
// failure is the system's, as for any open.
int OpenOwnDescriptors(Failure& failure) {
    const auto notKernels = [&] {
        failure = {Reason::ProcNotKernels, 0};
        return -1;
    };
    const auto failed = [&] {
        failure = OpenFailure(errno);
        return -1;
    };
    const Descriptor proc(open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool isProc = false;
    if (!proc.Valid()) {
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? notKernels() : failed();
    }
    if (!InProc(proc.Get(), isProc)) {
        return failed();
    }
    if (!isProc) {
        return notKernels();
    }
    Descriptor folder(openat(proc.Get(), "self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid()) {
        return errno == ENOENT ? notKernels() : failed();
    }
    if (!InProc(folder.Get(), isProc)) {
        return failed();
    }
    if (!isProc) {
        return notKernels();
    }
    return folder.Release();
}

// /proc itself, checked to be the kernel's; -1 where it is not, or cannot
// be had.
int OpenProc() {
    Descriptor proc(open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool isProc = false;
    return proc.Valid() && InProc(proc.Get(), isProc) && isProc ? proc.Release() : -1;
}

// fs.protected_hardlinks, 0 or 1.
bool ReadHardLinksGuard() {
    const Descriptor proc(OpenProc());
    if (!proc.Valid()) {
        return false;
    }
    const Descriptor setting(openat(proc.Get(), "sys/fs/protected_hardlinks", O_RDONLY | O_CLOEXEC));
    bool isProc = false;
    if (!setting.Valid() || !InProc(setting.Get(), isProc) || !isProc) {
        return false;
    }
    std::array<char, 8> value{};
    ssize_t count = -1;
    do {
        count = read(setting.Get(), value.data(), value.size());
    } while (count == -1 && errno == EINTR);
    return count > 0 && value[0] == '1';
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

bool KernelGuardsHardLinks() {
    // Unknown, 0 or 1; one thread asks.
    static int guarded = -1;
    if (guarded < 0) {
        guarded = ReadHardLinksGuard() ? 1 : 0;
    }
    return guarded == 1;
}

}  // namespace platform::posix
