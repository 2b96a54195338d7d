// Finding the file that a path names, by descriptor from the first folder
// to the last entry, so that what is checked on the way is what is used.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"

namespace platform::posix {

struct NamedEntry {
    // The folder that holds the named entry, AT_FDCWD for a name without a
    // slash, and the entry's name there: the rename works from these.
    Descriptor folder;
    std::string name;
    // The entry itself, a symbolic link not followed.
    struct stat entry {};
    // What it leads to, opened with O_PATH: nothing is done to it yet. Not
    // held where it is a folder that the walk came back to (a link to "."),
    // which status tells.
    Descriptor target;
    struct stat status {};
    // The folder that holds the file's last name, after links: held, or
    // borrowed from folder or the working folder.
    Descriptor fileFolderHeld;
    int fileFolder = AT_FDCWD;
};

// A name in a folder, by the folder's descriptor.
struct NameInFolder {
    int folder;
    std::string_view name;
};

// Whether entry, a file or a symbolic link whose name lies in folder, may
// have been given another name by another user, and is refused for it, with
// why in failure. Where the kernel does not guard hard links
// (fs.protected_hardlinks 0), anyone may give a file or link of yours a
// second name in a folder they may write, and a run over that name would
// change your file. So an entry with more than one name is taken only
// where its folder lets nobody but the entry's owner write (the owner's,
// without the group's or others' write bit; access control lists aside), or
// where its other name is the tool's own rename cut short: NAME.ts beside
// named, the same entry. Where the kernel guards them, it lets nobody link
// a file they could not write anyway.
bool LinkedByAnother(const struct stat& entry, int folder, const NameInFolder* named, Failure& failure);

// The entry that path names and what it leads to. nullopt when the path
// ends in a slash or in . or .., when anything on the way is missing or
// cannot be opened, and when a symbolic link on the way may not be
// followed (see LinkMayBeFollowed in look_up.cpp); failure then says why.
std::optional<NamedEntry> LookUp(std::string_view path, Failure& failure);

// Why an open or a look at a name failed with errno error.
Failure OpenFailure(int error);

}  // namespace platform::posix
