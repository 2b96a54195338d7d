// Renaming without ever replacing an existing entry of the new name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

namespace platform {
namespace {

bool NoHardLinks(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

bool RenameNoReplace(const std::string& from, const std::string& to) {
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
        if (unlink(from.c_str()) == 0) {
            return true;
        }
        // Back to the one name the file had.
        unlink(to.c_str());
        return false;
    }
    if (!NoHardLinks(errno)) {
        return false;
    }
    // No hard links either (FAT, where recordings often live): look before
    // renaming. A name created in between would be replaced; nothing better
    // is to be had on such a filesystem.
    struct stat status {};
    if (lstat(to.c_str(), &status) == 0 || errno != ENOENT) {
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace platform
