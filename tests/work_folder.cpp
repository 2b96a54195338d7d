/*
 * Tries out what the filesystem under one chosen folder can do, so that a case can be skipped with
 * the reason. Lacks hands a feature to Probe, which makes a fresh TempDir there and runs the
 * matching Try function; nullopt means that it worked, a string says why not. The folder's path is
 * shared state: set it before the first call of Lacks, because answers already found are kept when
 * the folder changes.
 */
#include "work_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "platform/posix/new_name_sync.h"

namespace test {
namespace {

namespace fs = std::filesystem;

std::string folder = fs::temp_directory_path().string();

// Reads errno, so call it right after the failing call, before another one can overwrite it.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool MakeFile(const std::string& path) {
    std::ofstream out(path);
    return out.good();
}

std::optional<std::string> TryFifo(const TempDir& dir) {
    if (mkfifo((dir / "fifo").c_str(), 0644) != 0) {
        return Reason("no FIFOs (mkfifo)");
    }
    return std::nullopt;
}

std::optional<std::string> TrySocket(const TempDir& dir) {
    const std::string path = dir / "socket";
    sockaddr_un address{};
    // The array has to hold the ending zero too: with its 108 bytes on Linux, a path of 107 passes
    // and one of 108 is refused. The copy below writes no zero; the zeroed address supplies it.
    if (path.size() >= sizeof address.sun_path) {
        return "its path is too long for a socket";
    }
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return Reason("no sockets (socket)");
    }
    std::optional<std::string> why;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Put into words before close, which could change errno.
        why = Reason("no sockets (bind)");
    }
    close(fd);
    return why;
}

std::optional<std::string> TrySymbolicLink(const TempDir& dir) {
    // The target need not exist: making a link does not look at it.
    if (symlink("target", (dir / "link").c_str()) != 0) {
        return Reason("no symbolic links (symlink)");
    }
    return std::nullopt;
}

std::optional<std::string> TryHardLink(const TempDir& dir) {
    if (!MakeFile(dir / "file") || link((dir / "file").c_str(), (dir / "link").c_str()) != 0) {
        return Reason("no hard links (link)");
    }
    return std::nullopt;
}

std::optional<std::string> TrySparseFile(const TempDir& dir) {
    const std::string path = dir / "sparse";
    struct stat status {};
    // 5 << 30 is 5368709120, too big for a 32-bit int, hence the off_t. Truncate lengthens the
    // empty file without writing data.
    if (!MakeFile(path) || truncate(path.c_str(), off_t{5} << 30) != 0 || stat(path.c_str(), &status) != 0) {
        return Reason("no files of 5 GiB (truncate)");
    }
    // st_blocks counts units of 512 bytes whatever the filesystem's block size, so up to 2048 of
    // them (1 MiB) still pass as sparse.
    if (status.st_blocks * 512 > (1 << 20)) {
        return "no sparse files: a file of 5 GiB takes room on the disk";
    }
    return std::nullopt;
}

std::optional<std::string> TryPermissionBits(const TempDir& dir) {
    const std::string path = dir / "mode";
    struct stat status {};
    if (!MakeFile(path) || chmod(path.c_str(), 0444) != 0 || stat(path.c_str(), &status) != 0) {
        return Reason("no permission bits (chmod)");
    }
    // A chmod can report success and change nothing, so the mode is read back.
    if ((status.st_mode & 0777) != 0444) {
        return "no permission bits: chmod is not kept";
    }
    return std::nullopt;
}

std::optional<std::string> TryAnyBytesInNames(const TempDir& dir) {
    // In UTF-8 the byte E9 must be followed by two continuation bytes, and "t" is not one.
    if (!MakeFile(dir / "\xE9t\xE9")) {
        return Reason("no names that are not UTF-8 (open)");
    }
    return std::nullopt;
}

std::optional<std::string> TryCaseFolding(const TempDir& dir) {
    struct stat status {};
    if (!MakeFile(dir / "Name") || stat((dir / "NAME").c_str(), &status) != 0) {
        return "names that differ only in case are different names";
    }
    return std::nullopt;
}

std::optional<std::string> TryOwners(const TempDir& dir) {
    constexpr uid_t Nobody = 65534;
    const std::string path = dir / "owned";
    struct stat status {};
    if (geteuid() != 0) {
        return "giving a file to another user needs root";
    }
    // The calls that do not follow links are needed here, as the target does not exist.
    if (symlink("target", path.c_str()) != 0 || lchown(path.c_str(), Nobody, Nobody) != 0 ||
        lstat(path.c_str(), &status) != 0) {
        return Reason("no links of another user (lchown)");
    }
    if (status.st_uid != Nobody) {
        return "no owners: lchown is not kept";
    }
    return std::nullopt;
}

std::optional<std::string> TryImmutable(const TempDir& dir) {
    const std::string path = dir / "immutable";
    if (!MakeFile(path) || !SetImmutable(path, true)) {
        return Reason("no immutable files (FS_IOC_SETFLAGS)");
    }
    // An immutable file cannot be deleted, even by root, so TempDir's destructor would leave it
    // behind.
    SetImmutable(path, false);
    return std::nullopt;
}

std::optional<std::string> Probe(Feature feature) {
    const TempDir dir;
    switch (feature) {
        case Feature::Fifo:
            return TryFifo(dir);
        case Feature::Socket:
            return TrySocket(dir);
        case Feature::SymbolicLink:
            return TrySymbolicLink(dir);
        case Feature::HardLink:
            return TryHardLink(dir);
        case Feature::SparseFile:
            return TrySparseFile(dir);
        case Feature::PermissionBits:
            return TryPermissionBits(dir);
        case Feature::AnyBytesInNames:
            return TryAnyBytesInNames(dir);
        case Feature::CaseFolding:
            return TryCaseFolding(dir);
        case Feature::Owners:
            return TryOwners(dir);
        case Feature::Immutable:
            return TryImmutable(dir);
    }
    return "unknown feature";
}

}  // namespace

void SetWorkFolder(const std::string& path) { folder = path; }

bool SetImmutable(const std::string& path, bool immutable) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. Read-only, because an immutable
    // file cannot be opened for writing, not even to clear the flag.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // The other flags are kept: 0x80000 becomes 0x80010 and goes back again.
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    // Callers pass the failure to Reason, so close must not replace its errno.
    const int saved = errno;
    if (fd >= 0) {
        close(fd);
    }
    errno = saved;
    return done;
}

std::optional<std::string> WorkFolderUnusable() {
    if (fs::is_directory(folder)) {
        return std::nullopt;
    }
    // The set-up that was to mount a filesystem there says why it did not.
    std::ifstream why(fs::path(folder).parent_path() / "why");
    // A missing file reads as empty, which leads to the general message below.
    std::string reason{std::istreambuf_iterator<char>(why), std::istreambuf_iterator<char>()};
    while (!reason.empty() && reason.back() == '\n') {
        reason.pop_back();
    }
    return reason.empty() ? "the work folder " + folder + " is not there" : reason;
}

std::optional<std::string> Lacks(Feature feature) {
    static std::map<Feature, std::optional<std::string>> found;
    const auto known = found.find(feature);
    // Tests for the entry, not its value: a stored nullopt is the answer "has it".
    if (known != found.end()) {
        return known->second;
    }
    // Probe runs before the entry is made, so if it throws, nothing is remembered and the next
    // call tries again.
    return found[feature] = Probe(feature);
}

namespace {
bool WorkFolderHasType(long magic) {
    struct statfs filesystem {};
    return statfs(folder.c_str(), &filesystem) == 0 && filesystem.f_type == magic;
}
}  // namespace

bool WorkFolderNeedsNewNameSync() {
    struct statfs filesystem {};
    return statfs(folder.c_str(), &filesystem) == 0 &&
           platform::posix::NewNameNeedsFileSync(static_cast<unsigned long>(filesystem.f_type));
}
bool WorkFolderIsFuse() { return WorkFolderHasType(0x65735546); }  // FUSE_SUPER_MAGIC

TempDir::TempDir() : TempDir(folder) {}

TempDir::TempDir(const std::string& parent) {
    std::string pattern = parent + "/tsleadin-test-XXXXXX";
    // Replaces the X's in place, so pattern then holds the real name. The parent must already
    // exist.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(Reason(("mkdtemp in " + parent).c_str()));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw for a failed removal, which would end the
    // program from a destructor; what cannot be removed stays.
    fs::remove_all(path_, ignored);
}

}  // namespace test
