/*
 * Maps a Reason to the fixed words shown to the user, through one switch that keeps no state. Only
 * the reason is looked at: the error number and detail of a Failure are left for whoever prints
 * the message to add.
 */
#include "platform/reasons.h"

namespace platform {

// The views point at string literals, so they stay valid for the whole run and nobody frees them.
// The switch has no default, which lets a compiler warn when a new Reason is given no case.
std::string_view ReasonText(Reason reason) {
    switch (reason) {
        case Reason::NoSuchFile:
            return "no such file";
        case Reason::IsFolder:
            return "is a folder";
        case Reason::NotAFolder:
            return "not a folder";
        case Reason::NotRegularFile:
            return "not a regular file";
        case Reason::PermissionDenied:
            return "permission denied";
        case Reason::ReadOnlyAttribute:
            return "permission denied: the file has the read-only attribute; attrib -r FILE clears it";
        case Reason::MayNotBeChanged:
            return "the file may not be changed";
        case Reason::ReadOnlyFilesystem:
            return "read-only filesystem";
        case Reason::OpenElsewhere:
            return "open in another program";
        case Reason::OthersLink:
            return "a link of another user, not followed";
        case Reason::OthersHardLink:
            // Both remedies match JudgeSecondName, which takes an entry of several names when only
            // its owner may write the folder.
            return "more than one name, in a folder that others may write, with fs.protected_hardlinks 0: "
                   "another user may have linked it here; set fs.protected_hardlinks to 1, or convert it by "
                   "a name in a folder that only its owner may write";
        case Reason::NamedLink:
            return "a link: name the file it leads to";
        case Reason::DanglingLink:
            // Ends in a colon because what the link says, held in detail, comes next.
            return "a link to something missing:";
        case Reason::TooManyLinks:
            return "too many links";
        case Reason::ProcNotKernels:
            return "/proc is not the kernel's";
        case Reason::NotTheFileLookedUp:
            return "the open reached another file than the one looked up";
        case Reason::TooManyOpenFiles:
            return "too many open files";
        case Reason::RunOutOfDescriptors:
            return "this run may hold no more open files: raise its limit (ulimit -n 4096 in the shell "
                   "that runs the tool) and run again";
        case Reason::SystemOutOfDescriptors:
            return "the system as a whole has too many files open: close some programs and run again";
        case Reason::UnexpandedWildcard:
            // A single %f is right at the cmd prompt; a batch file needs %%f. The escaped quotes
            // keep a name with spaces as one argument.
            return "the name holds a wildcard that was not expanded: let the shell expand it, "
                   "in cmd: for %f in (*.rec) do tsleadin.exe \"%f\"";
        case Reason::CannotOpen:
            return "cannot open";
        case Reason::ReadError:
            return "read error";
        case Reason::WriteError:
            return "write error";
        case Reason::SyncError:
            return "sync error";
        case Reason::ReadBackFailed:
            return "could not read back what was written";
        case Reason::WriteNotKept:
            return "the filesystem did not keep what was written";
        case Reason::RenameRefused:
            return "rename refused";
        case Reason::NameExchanged:
            // The rename has been made by then and is not undone.
            return "another program exchanged the name during the run: the new name does not hold the file "
                   "converted";
        case Reason::NewNameUnchecked:
            return "renamed, but whether the new name holds the file converted could not be seen";
        case Reason::NewNameNotSynced:
            return "new name not synced";
    }
    // Reached only by a value that is no enumerator; without it the function would end without
    // returning, which is undefined.
    return "failed";
}

}  // namespace platform
