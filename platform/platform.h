// What the tool needs of the operating system. One implementation per
// system lives beside this header (posix/, windows/), next to the parts they
// share; nothing outside this folder knows which one is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// This system's FilePlace, from its own folder (posix/, windows/), which
// the build puts on the include path.
#include "file_place.h"
#include "platform/reasons.h"

namespace platform {

// Prepares the process before anything else runs, and takes its command
// line. Afterwards no file the tool opens can take the place of standard
// input, output or error. program opens each line on standard error.
void StartUp(int argc, char* argv[], std::string_view program);

// The arguments after the program's name, fetched one at a time so that a
// long list costs no memory of its own. An empty argument names no file.
int ArgumentCount();
std::string Argument(int index);  // 1 to ArgumentCount()
// Whether an argument may hold an unpaired surrogate as a character of its
// own: a Windows name, UTF-16 that is held in WTF-8. Elsewhere a name is
// bytes, and the three bytes of an encoded surrogate are no character.
bool NamesHoldSurrogates();

// Report output on standard output. Each line is the pieces joined and ended
// with CR LF. A line that cannot be written ends the run: a description goes
// to standard error and the process exits with status 1. So these calls
// return only when the text was accepted.
void WriteReportLine(std::initializer_list<std::string_view> pieces);
// Passes on whatever report text is still buffered; called once at the end.
void FinishReport();
// Ends the run for want of memory, passing on the report so far; allocates
// nothing, so it serves as the new-handler.
[[noreturn]] void EndRunOutOfMemory();

// Writes "PROGRAM: PATH: TEXT" to standard error; the report so far is
// passed on first, so that both keep their order in one log. A failed
// write to standard error is let pass.
void WriteReason(std::string_view shownPath, std::string_view text);
// The system's own text for one of its error numbers, in UTF-8.
std::string_view ErrorText(int error);

// What a file is opened for: to be converted, or only to be looked at, as
// the check does, which must leave no trace that a program watching the
// folder could take for a change.
enum class Access { Change, Look };

enum class NewName;

// A regular file that no other process has open, opened for reading and
// writing, or where only looked at, for reading (see Access). Closed at the
// latest when the object goes.
class FileStream {
public:
    // nullopt when the file is missing, not a regular file, may not be read
    // or written, or is held open elsewhere, with why in failure: the same
    // for either access, a file opened to look at being refused wherever
    // the system would refuse to open it for writing. Never creates a file.
    static std::optional<FileStream> Open(const std::string& path, Access access, Failure& failure);

    FileStream(FileStream&& other) noexcept;
    FileStream& operator=(FileStream&&) = delete;
    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;
    ~FileStream();

    // The file's length when it was opened.
    std::uint64_t Size() const { return size_; }
    // After the probe, before anything is written: whether the file may be
    // changed, given whether it begins with a packet. False, with why, for
    // a file opened by a name that is taken only as the tool's own rename
    // cut short, which comes after the masking and leaves the file masked.
    bool MayBeChanged(bool beginsWithPacket);
    // One read of up to buffer.size() bytes at offset; the count read, 0 at
    // or past the end of the file, nullopt on an error.
    std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer);
    // One write of all of data at offset; false on an error or a short write.
    bool WriteAt(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Puts what was written on the disk, the file's length and place
    // included; false when the system reports that it could not. A file
    // that cannot be synced at all (the system says so) counts as synced.
    bool Sync();
    // After the sync, where the filesystem may drop a write and still
    // report it done (FUSE, whose driver may be any program): whether the
    // disk holds expected at offset, read back past the system's cache.
    // Elsewhere true, and nothing is done.
    bool Holds(std::uint64_t offset, std::span<const std::uint8_t> expected);
    // After the rename, puts the new name itself on the disk where the
    // filesystem writes a renamed entry without the file's place and length
    // until the file's own metadata follows (FAT): the file with its
    // metadata, then its folder. Elsewhere the name needs nothing of the
    // tool and nothing is done. False when the system reports it could not.
    bool SyncNewName();
    // False when the system reports an error on closing, which may be a
    // write that failed late. The file is closed either way.
    bool Close();
    // Why the last of these calls that failed, or the rename, failed, or
    // why the rename would fail (ForeseeRename).
    const Failure& LastFailure() const { return failure_; }

private:
    friend bool RenameNoReplace(FileStream& file, const std::string& to);
    friend NewName ForeseeRename(FileStream& file, const std::string& to);

    // A descriptor or handle, whatever the system hands out.
    using Handle = std::intptr_t;
    explicit FileStream(Handle handle) : handle_(handle) {}
    Handle handle_;
    bool open_ = true;
    std::uint64_t size_ = 0;
    Failure failure_;
    // What this system keeps of where the file was found.
    FilePlace place_;
};

// Gives the open file's entry, where it was found, the name that ends to
// (the path + ".ts", in the same folder), never replacing an existing entry
// of that name. Called while the file is still open, so that no other run
// can take it between its last write and its new name. True too when the
// rename is found done already: the old name is gone and the new one is
// this very entry, as when another program renamed it meanwhile. Where the
// system renames in two steps (a new link, then the old name removed), a
// run cut short between them leaves one entry under both names; when that
// entry is this one, the old name is removed and the rename is done. False,
// with both names as they were, when the file cannot be given the new name.
bool RenameNoReplace(FileStream& file, const std::string& to);

// What RenameNoReplace would do now, asked of the system without changing
// anything: the file given the new name, or found under it already (the
// tool's own rename cut short between its two steps), or refused, with why
// in file.LastFailure() as the rename would give it.
enum class NewName { Free, HeldAlready, Refused };
NewName ForeseeRename(FileStream& file, const std::string& to);

}  // namespace platform
