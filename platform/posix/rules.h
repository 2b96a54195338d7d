// What the POSIX part decides from what the system answered, as plain
// functions of those answers (struct stat values, the kernel's hard-link
// setting, what the probe found), so that each rule is tested by table
// without root, another user or the setting; the code around them only
// asks the system.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include "platform/posix/file_identity.h"
#include "platform/reasons.h"

namespace platform::posix {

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

}  // namespace platform::posix
