// What the POSIX part decides from what the system answered, as plain
// functions of those answers (struct stat values, the kernel's hard-link
// setting, what the probe found), so that each rule is tested by table
// without root, another user or the setting; the code around them only
// asks the system.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/platform.h"
#include "platform/posix/file_identity.h"
#include "platform/reasons.h"

namespace platform::posix {

// In a folder that others may write, another user can plant a link there
// to a file or folder of yours that they could not write themselves, or
// turn a folder on the way into such a link. So a link is followed only
// when it belongs to the caller or to root (whose links grant nobody
// anything, root being able to write every file already), or when its
// owner owns both the folder that holds it and what it leads to: the
// kernel's rule for sticky world-writable folders, for every link met,
// whatever fs.protected_symlinks says.
inline bool GrantsNothing(const struct stat& link, uid_t caller) {
    return link.st_uid == 0 || link.st_uid == caller;
}

enum class LinkVerdict {
    Followed,
    Refused,
    FollowedIfItsFolderIsTheirs,  // the folder that holds the link is to be asked
};

// link: the link's own status; leadsTo: what its target reached.
inline LinkVerdict JudgeLink(const struct stat& link, const struct stat& leadsTo, uid_t caller) {
    if (GrantsNothing(link, caller)) {
        return LinkVerdict::Followed;
    }
    return link.st_uid == leadsTo.st_uid ? LinkVerdict::FollowedIfItsFolderIsTheirs : LinkVerdict::Refused;
}

inline bool FolderIsTheLinks(const struct stat& folder, const struct stat& link) {
    return folder.st_uid == link.st_uid;
}

// What another user's link leads to, and everything reached through it,
// is that user's: once such a link's target is taken, every later name of
// the path (each folder, a "..", the file itself) and what a later link
// leads to must be its owner's too, or the file is refused. Their own
// folder may lie inside one of yours that they cannot enter; nothing of
// yours, nor of a third user's, is reached through their link, whatever
// lies beyond it.
struct Confinement {
    // The owner of the first link followed that grants something, once its
    // target is taken; and how many links were then still waiting for
    // theirs. Names taken with no more waiting are later names of the path,
    // while the names inside a later link's target are judged by where
    // that target leads, as the first link's are.
    std::optional<uid_t> owner;
    std::size_t depth = 0;

    // Whether what the walk reaches with waiting links still waiting for
    // their targets is held to the owner.
    bool Applies(std::size_t waiting) const { return owner.has_value() && waiting <= depth; }
    bool Admits(const struct stat& reached) const { return reached.st_uid == *owner; }
    // Once a link's target is taken, with waiting links left.
    Confinement After(const struct stat& link, uid_t caller, std::size_t waiting) const {
        if (owner) {
            return {owner, std::min(depth, waiting)};
        }
        return GrantsNothing(link, caller) ? *this : Confinement{link.st_uid, waiting};
    }
};

// Whether anyone but owner may write folder: it is another user's, or its
// group or others may write it (access control lists aside).
inline bool OthersMayWrite(const struct stat& folder, uid_t owner) {
    return folder.st_uid != owner || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// What an entry of more than one name is told where the kernel does not
// guard hard links (fs.protected_hardlinks 0): anyone may then give a file
// or link of yours a second name in a folder they may write, and a run over
// that name would change your file.
enum class SecondName {
    Taken,    // one name, or a folder that only the entry's owner may write
    Refused,  // another user may have given it this name
    // The tool's own rename by link and unlink, cut short between the two:
    // NAME.ts beside the name is the same entry, and it has no other name.
    // That rename comes after the masking is on the disk, so it is taken
    // only where the file begins with a packet.
    TakenWhereMasked,
};

// entry: the named entry, or the file reached; folder: the folder that
// holds that name; besideAsNewName: the entry NAME.ts in that folder, a
// link not followed, where the entry is the one named and NAME.ts exists.
inline SecondName JudgeSecondName(const struct stat& entry, const struct stat& folder,
                                  const struct stat* besideAsNewName) {
    if (entry.st_nlink <= 1 || !OthersMayWrite(folder, entry.st_uid)) {
        return SecondName::Taken;
    }
    if (besideAsNewName != nullptr && entry.st_nlink == 2 &&
        IdentityOf(*besideAsNewName) == IdentityOf(entry)) {
        return SecondName::TakenWhereMasked;
    }
    return SecondName::Refused;
}

// After the probe: whether a file so judged may be changed.
inline bool MayBeChanged(SecondName judged, bool beginsWithPacket) {
    return judged == SecondName::Taken || (judged == SecondName::TakenWhereMasked && beginsWithPacket);
}

// Where the kernel does not guard hard links and others may write the
// file's folder, its name is looked at again after the opened file's count
// was read: another user's second name, made and removed again around the
// look-up, shows either as a count of two or as a name gone. Only the same
// file under that name, with one name, is taken.
inline bool StillItsOnlyName(const struct stat& opened, const struct stat& nameNow) {
    return IdentityOf(nameNow) == IdentityOf(opened) && nameNow.st_nlink == 1;
}

// Why an open, or a look at a name, failed with errno error.
inline Failure OpenFailure(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return {Reason::NoSuchFile, 0};
        case EISDIR:
            return {Reason::IsFolder, 0};
        case EACCES:
            return {Reason::PermissionDenied, 0};
        // Whatever the modes say: an immutable or append-only file.
        case EPERM:
            return {Reason::MayNotBeChanged, EPERM};
        case EROFS:
            return {Reason::ReadOnlyFilesystem, 0};
        case ELOOP:
            return {Reason::TooManyLinks, 0};
        case EMFILE:
            return {Reason::RunOutOfDescriptors, error};
        case ENFILE:
            return {Reason::SystemOutOfDescriptors, error};
        case EAGAIN:
        case EBUSY:
        case ETXTBSY:
            return {Reason::OpenElsewhere, 0};
        default:
            return {Reason::CannotOpen, error};
    }
}

// What opening the file for writing would answer, foreseen for a file
// opened only to look at: from access's error for W_OK (0 where granted),
// which tells the file's permissions, a read-only filesystem and an
// immutable file, and from the file's statx attributes, since an
// append-only file may be opened for writing only to append.
inline std::optional<Failure> ForeseenWriteOpen(int accessError, std::uint64_t attributes) {
    if (accessError != 0) {
        return OpenFailure(accessError);
    }
    if ((attributes & STATX_ATTR_APPEND) != 0) {
        return OpenFailure(EPERM);
    }
    return std::nullopt;
}

// Whether the folder's sticky bit keeps caller from renaming entry out of
// it: neither the folder nor the entry is the caller's, and the caller is
// not root.
inline bool StickyForbids(const struct stat& folder, const struct stat& entry, uid_t caller) {
    return (folder.st_mode & S_ISVTX) != 0 && caller != 0 && folder.st_uid != caller &&
           entry.st_uid != caller;
}

// What the rename would answer, from what the system says now: of the new
// name, its look's errno (0 where an entry holds it) and whether that is
// the entry renamed; of the folder, access's errno for W_OK | X_OK (0
// where granted) and whether its sticky bit forbids the rename. A taken
// name is refused before the folder's permissions are asked, as the rename
// itself refuses it; the tool's own rename cut short is finished by
// removing the old name, and where that may not be done, the rename fails
// for the name taken.
struct ForeseenName {
    NewName outcome;
    int error = 0;  // why it is refused
};

inline ForeseenName ForeseenRename(int newNameError, bool newNameIsTheEntry, int folderError,
                                   bool stickyForbids) {
    const bool mayChangeTheFolder = folderError == 0 && !stickyForbids;
    if (newNameError == 0 && newNameIsTheEntry && mayChangeTheFolder) {
        return {NewName::HeldAlready};
    }
    if (newNameError == 0) {
        return {NewName::Refused, EEXIST};
    }
    if (newNameError != ENOENT) {
        return {NewName::Refused, newNameError};
    }
    if (folderError != 0) {
        return {NewName::Refused, folderError};
    }
    return stickyForbids ? ForeseenName{NewName::Refused, EPERM} : ForeseenName{NewName::Free};
}

}  // namespace platform::posix
