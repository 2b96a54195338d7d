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

// Whether path leads to the file, through a symbolic link if it is one: the
// name given may be a link, and the rename moves the link.
bool LeadsTo(const std::string& path, const FileIdentity& file) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && posix::IdentityOf(status) == file;
}

// Whether both names are one entry, links not followed: hard links to the
// same inode, be it the file or a symbolic link to it.
bool SameEntry(const std::string& one, const std::string& other) {
    struct stat first {};
    struct stat second {};
    return lstat(one.c_str(), &first) == 0 && lstat(other.c_str(), &second) == 0 &&
           posix::IdentityOf(first) == posix::IdentityOf(second);
}

bool Gone(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == -1 && errno == ENOENT;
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
        return LeadsTo(to, file);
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
    const int error = errno;
    if ((error != EEXIST && error != ENOENT) || !LeadsTo(to, file)) {
        return false;
    }
    // Another run over the same name, after this one closed the file,
    // converted it too and renamed it first.
    if (Gone(from)) {
        return true;
    }
    // A run cut short between link and unlink left the entry under both
    // names: finish its rename. Removing the old name then loses nothing,
    // the new one being the same entry.
    return error == EEXIST && SameEntry(from, to) && unlink(from.c_str()) == 0;
}

}  // namespace platform
