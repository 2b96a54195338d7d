// Renaming without ever replacing an existing entry of the new name. Every
// call works in the folder where the file was found, by its descriptor, so
// that a folder on the path swapped since cannot send it anywhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/file_identity.h"
#include "platform/posix/rules.h"

namespace platform {
namespace {

struct Names {
    int folder;
    const char* from;
    const char* to;
    FileIdentity entry;  // of the entry renamed: the file, or the link named
};

bool NoHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// The entry of that name in the folder, a symbolic link not followed.
std::optional<FileIdentity> EntryAt(int folder, const char* name) {
    struct stat status {};
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == -1) {
        return std::nullopt;
    }
    return posix::IdentityOf(status);
}

bool Gone(int folder, const char* name) {
    struct stat status {};
    return fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == -1 && errno == ENOENT;
}

// The second step after a new link: the old name removed. When it cannot
// go, the new link is taken back so the file never keeps two names; unless
// the old name is gone already, removed meanwhile by another program, and
// the entry has just the new name.
bool RemoveOldName(const Names& names) {
    if (unlinkat(names.folder, names.from, 0) == 0) {
        return true;
    }
    const int error = errno;
    if (error == ENOENT && Gone(names.folder, names.from)) {
        return EntryAt(names.folder, names.to) == names.entry;
    }
    // Should taking it back fail too, the file keeps both names, and the
    // next run over the old name finishes the rename.
    unlinkat(names.folder, names.to, 0);
    errno = error;
    return false;
}

// Whoever may write a folder that is not sticky may exchange the name with
// another entry in the moment before the rename, which then renames that
// one: whatever route the rename took, the new name must hold the entry
// renamed, or the file is not converted under it. The rename is not undone:
// what the name holds by then is not known to be the tool's to move.
bool NewNameHoldsTheEntry(const Names& names, Failure& failure) {
    struct stat status {};
    if (fstatat(names.folder, names.to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (posix::IdentityOf(status) == names.entry) {
            return true;
        }
        failure = {Reason::NameExchanged, 0};
    } else {
        failure =
            errno == ENOENT ? Failure{Reason::NameExchanged, 0} : Failure{Reason::NewNameUnchecked, errno};
    }
    return false;
}

// The rename by whatever route the filesystem allows; errno is EEXIST where
// the new name is taken.
bool Rename(const Names& names) {
#ifdef RENAME_NOREPLACE
    if (renameat2(names.folder, names.from, names.folder, names.to, RENAME_NOREPLACE) == 0) {
        return true;
    }
    // Anything but a filesystem (or kernel) that lacks the flag is a real
    // refusal, the new name being taken among them.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    // A link fails when the new name exists, whatever it is.
    if (linkat(names.folder, names.from, names.folder, names.to, 0) == 0) {
        return RemoveOldName(names);
    }
    if (!NoHardLinks(errno)) {
        return false;
    }
    // No hard links either (FAT, where recordings often live): look before
    // renaming. A name created in between would be replaced; nothing better
    // is to be had on such a filesystem.
    struct stat status {};
    if (fstatat(names.folder, names.to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && renameat(names.folder, names.from, names.folder, names.to) == 0;
}

}  // namespace

bool RenameNoReplace(FileStream& file, const std::string& to) {
    // The new name is the path's last name with ".ts", in the same folder:
    // the end of to, which holds its terminating null.
    const Names names{file.place_.folder->Get(), file.place_.entryName.c_str(),
                      to.c_str() + to.rfind('/') + 1, file.place_.entry};
    if (Rename(names)) {
        return NewNameHoldsTheEntry(names, file.failure_);
    }
    const int error = errno;
    file.failure_ = {Reason::RenameRefused, error};
    if ((error != EEXIST && error != ENOENT) || EntryAt(names.folder, names.to) != names.entry) {
        return false;
    }
    // Another program renamed the file meanwhile, to the name this run
    // gives it.
    if (Gone(names.folder, names.from)) {
        return true;
    }
    // A run cut short between link and unlink left the entry under both
    // names: finish its rename. Removing the old name then loses nothing,
    // the new one being the same entry.
    return error == EEXIST && EntryAt(names.folder, names.from) == names.entry &&
           unlinkat(names.folder, names.from, 0) == 0;
}

NewName ForeseeRename(FileStream& file, const std::string& to) {
    const Names names{file.place_.folder->Get(), file.place_.entryName.c_str(),
                      to.c_str() + to.rfind('/') + 1, file.place_.entry};
    struct stat held {};
    const int newNameError = fstatat(names.folder, names.to, &held, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    const int folderError = faccessat(names.folder, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    struct stat folder {};
    struct stat entry {};
    // Where either cannot be seen, the sticky bit is left to the rename.
    const bool sticky = fstatat(names.folder, "", &folder, AT_EMPTY_PATH) == 0 &&
                        fstatat(names.folder, names.from, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                        posix::StickyForbids(folder, entry, geteuid());
    const posix::ForeseenName foreseen = posix::ForeseenRename(
        newNameError, newNameError == 0 && posix::IdentityOf(held) == names.entry, folderError, sticky);
    file.failure_ = {Reason::RenameRefused, foreseen.error};
    return foreseen.outcome;
}

}  // namespace platform
