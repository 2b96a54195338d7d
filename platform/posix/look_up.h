// Finding the file that a path names, by descriptor from the first folder
// to the last entry, so that what is checked on the way is what is used.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/rules.h"

namespace platform::posix {

struct NamedEntry {
    // The folder that holds the named entry, AT_FDCWD for a name without a
    // slash, and the entry's name there: the rename works from these.
    SharedDescriptor folder;
    std::string name;
    // The entry itself, a symbolic link not followed.
    struct stat entry {};
    // What it leads to, opened with O_PATH: nothing is done to it yet. Not
    // held where it is a folder that the walk came back to (a link to "."),
    // which status tells.
    Descriptor target;
    struct stat status {};
    // The folder that holds the file's last name, after links, and that
    // name.
    SharedDescriptor fileFolder;
    std::string fileName;
    // How the named entry, a link of several names, was judged for them.
    SecondName linkNames = SecondName::Taken;
};

// A name in a folder, by the folder's descriptor.
struct NameInFolder {
    int folder;
    std::string_view name;
};

// How entry, a file or a symbolic link whose name lies in folder, is
// judged for its other names (see SecondName in rules.h), where the kernel
// does not guard hard links; named: the name it was given there, where it
// is the named entry, whose NAME.ts beside it may be the tool's own rename
// cut short. Where the kernel guards them, it lets nobody link a file they
// could not write anyway, and every entry is taken. nullopt, with why in
// failure, where the system could not say; a refusal's reason is in
// failure too.
std::optional<SecondName> JudgeNames(const struct stat& entry, int folder, const NameInFolder* named,
                                     Failure& failure);

// The entry that path names and what it leads to. nullopt when the path
// ends in . or .., or in a slash (what it names is looked up, to say
// whether it is a folder, something else or missing), when anything on the
// way is missing or cannot be opened, and when a symbolic link on the way
// may not be followed (see JudgeLink in rules.h); failure then says why.
std::optional<NamedEntry> LookUp(std::string_view path, Failure& failure);

}  // namespace platform::posix
