// The folder the suite works in, on whatever filesystem a run of the suite
// is given, and what that filesystem can hold.
#pragma once

#include <optional>
#include <string>

namespace test {

// Where each test's own directory is made: the --work-dir setting, or the
// system's temporary folder. WorkFolderUnusable says why that folder cannot
// be used, or nullopt when it can.
void SetWorkFolder(const std::string& folder);
std::optional<std::string> WorkFolderUnusable();

// Things a case may need of the filesystem beyond plain files and folders.
enum class Feature {
    Fifo,
    Socket,
    SymbolicLink,
    HardLink,
    SparseFile,       // a file of 5 GiB that takes next to no room
    PermissionBits,   // a mode set with chmod is the mode that counts
    AnyBytesInNames,  // names that are not valid UTF-8 (nor UTF-16)
    CaseFolding,      // names that differ only in case are one name
    Owners,           // files and links can be given to another user (root only)
    Immutable,        // a file can be made immutable (chattr +i, root only)
};

// Why the work folder's filesystem lacks the feature, or nullopt when it has
// it; found out once by trying.
std::optional<std::string> Lacks(Feature feature);

// Makes the file at path immutable (chattr +i), or lets it be changed
// again; false where the system refuses.
bool SetImmutable(const std::string& path, bool immutable);

// Whether the work folder lies where the program syncs a new name (FAT,
// the kernel's NTFS drivers), by the program's own rule.
bool WorkFolderNeedsNewNameSync();
// Whether it is a FUSE filesystem, whose daemon may find a file by its name
// again at any call.
bool WorkFolderIsFuse();

// Skips a case whose filesystem lacks what it needs, saying why.
#define SKIP_UNLESS_FILESYSTEM_HAS(feature)          \
    if (const auto why = ::test::Lacks(feature)) {   \
        GTEST_SKIP() << "this filesystem: " << *why; \
    }

// A directory of its own for one test, in the work folder (or below
// parent), removed afterwards.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace test
