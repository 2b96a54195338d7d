// Why something could not be done with a file, and the tool's own words
// for it, the same on every system. Each system's part maps what its calls
// answered to these (OpenFailure in platform/posix/rules.h and in
// platform/windows/file_stream.cpp).
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Why something could not be done with a file: the tool's own reason, and
// the system's error number where the system gave one (0 where it gave
// none), whose text follows the reason's.
enum class Reason {
    NoSuchFile,
    IsFolder,
    NotAFolder,  // a name ending in a slash, which names something else
    NotRegularFile,
    PermissionDenied,
    ReadOnlyAttribute,  // a file marked read-only (Windows)
    MayNotBeChanged,    // the system lets nobody write it, whatever its mode
    ReadOnlyFilesystem,
    OpenElsewhere,   // the lease or the lock refused
    OthersLink,      // a link that may not be followed
    OthersHardLink,  // more than one name, where another user may have given it one
    NamedLink,       // a link named, which is not renamed for its target (Windows)
    DanglingLink,    // what a link leads to is missing: detail holds what the link says
    TooManyLinks,
    ProcNotKernels,          // no way to open the file looked at by its descriptor
    NotTheFileLookedUp,      // the open reached another file than the look did
    TooManyOpenFiles,        // the process's limit on open files (Windows)
    RunOutOfDescriptors,     // this run's limit on open files, which the shell sets (POSIX)
    SystemOutOfDescriptors,  // the whole system's limit on open files (POSIX)
    UnexpandedWildcard,      // a * or ? that the shell passed on as it is (Windows)
    CannotOpen,              // any other refusal of the open
    ReadError,
    WriteError,
    SyncError,
    ReadBackFailed,  // the read back after the sync could not be made
    WriteNotKept,    // read back after the sync, the file holds something else
    RenameRefused,
    NameExchanged,     // after the rename, the new name holds another entry, or none
    NewNameUnchecked,  // after the rename, what the new name holds could not be seen
    NewNameNotSynced,
};

struct Failure {
    Reason reason = Reason::CannotOpen;
    int error = 0;
    // What the reason shows of the file's own, as a name is shown: for a
    // dangling link, what it says.
    std::string detail{};
};

// The tool's own words for reason.
std::string_view ReasonText(Reason reason);

}  // namespace platform
