// Which filesystems put a renamed file's new name on the disk only with the
// file's own metadata, by what fstatfs calls them: the program syncs the
// new name there, and the tests ask the same rule.
#pragma once

namespace platform::posix {

// FAT (vfat, msdos) writes the new entry with no cluster and no length,
// which the file's own metadata fills in later: a cut before then leaves
// an empty NAME.ts. ntfs3 and the newest kernels' ntfs keep a file's name
// in its own record too: a sync of the folder writes the folder's index,
// whose entry then leads to a record that still holds the old name, and
// the file is found by neither name until the volume is checked.
constexpr bool NewNameNeedsFileSync(unsigned long filesystemType) {
    constexpr unsigned long Fat = 0x4d44;        // MSDOS_SUPER_MAGIC
    constexpr unsigned long Ntfs3 = 0x7366746e;  // "ntfs": ntfs3
    constexpr unsigned long Ntfs = 0x5346544e;   // "NTFS": the ntfs driver
    return filesystemType == Fat || filesystemType == Ntfs3 || filesystemType == Ntfs;
}

}  // namespace platform::posix
