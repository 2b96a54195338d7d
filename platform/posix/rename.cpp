// Renaming without ever replacing an existing entry of the new name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/file_identity.h"

namespace platform {
namespace {

bool NoHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Whether path itself (not what a symbolic link points to) is the file.
bool Names(const std::string& path, const FileIdentity& file) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           posix::IdentityOf(status) == file;
}

// The second step after a new link: the old name removed. When it cannot
// go, the new link is taken back so the file never keeps two names; unless
// the old name is gone already, removed by another run finishing the same
// rename, and the file has just the new name.
bool RemoveOldName(const std::string& from, const std::string& to, const FileIdentity& file) {
    if (unlink(from.c_str()) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return Names(to, file);
    }
    const int error = errno;
    // Should taking it back fail too, the file keeps both names, and the
    // next run over the old name finishes the rename.
    unlink(to.c_str());
    errno = error;
    return false;
}

// The rename by whatever route the filesystem allows; errno is EEXIST where
// the new name is taken.
bool Rename(const std::string& from, const std::string& to, const FileIdentity& file) {
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Anything but a filesystem (or kernel) that lacks the flag is a real
    // refusal, the new name being taken among them.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    // link fails when the new name exists, whatever it is.
    if (link(from.c_str(), to.c_str()) == 0) {
        return RemoveOldName(from, to, file);
    }
    if (!NoHardLinks(errno)) {
        return false;
    }
    // No hard links either (FAT, where recordings often live): look before
    // renaming. A name created in between would be replaced; nothing better
    // is to be had on such a filesystem.
    struct stat status {};
    if (lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool RenameNoReplace(const std::string& from, const std::string& to, const FileIdentity& file) {
    if (Rename(from, to, file)) {
        return true;
    }
    // A run cut short between link and unlink left the file under both
    // names: finish its rename. Removing the old name then loses nothing,
    // the new one holding the same file.
    return errno == EEXIST && Names(to, file) && Names(from, file) && unlink(from.c_str()) == 0;
}

}  // namespace platform
