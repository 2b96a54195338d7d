// What the Windows part decides from what the system answered, as plain
// functions of those answers: built and tested on every host, since wine
// answers some calls as no Windows does (it opens a classic path of any
// length, for one). Unit is a UTF-16 code unit type: wchar_t on Windows,
// char16_t elsewhere.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::windows_rules {

// The classic form of a path holds at most 259 characters and the null.
inline constexpr std::size_t ClassicPathLimit = 260;

// The name to open or rename by, from the path as given and its full path
// (GetFullPathNameW's, empty where that failed). As given where the
// classic form holds it, and where it is extended already or names a
// device; else the extended form of the full path, \\?\C:\... or
// \\?\UNC\server\share\... for a network path.
template <typename Unit>
std::basic_string<Unit> SystemPathFrom(std::basic_string_view<Unit> name, std::basic_string_view<Unit> full) {
    const auto starts = [](std::basic_string_view<Unit> text, const char* prefix) {
        const std::size_t length = std::char_traits<char>::length(prefix);
        if (text.size() < length) {
            return false;
        }
        for (std::size_t i = 0; i < length; ++i) {
            if (text[i] != static_cast<Unit>(prefix[i])) {
                return false;
            }
        }
        return true;
    };
    if (starts(name, "\\\\?\\") || starts(name, "\\\\.\\") || full.empty() ||
        full.size() < ClassicPathLimit || starts(full, "\\\\?\\") || starts(full, "\\\\.\\")) {
        return std::basic_string<Unit>(name);
    }
    std::basic_string<Unit> extended;
    for (const char c : std::string_view(starts(full, "\\\\") ? "\\\\?\\UNC\\" : "\\\\?\\")) {
        extended += static_cast<Unit>(c);
    }
    extended.append(full.substr(starts(full, "\\\\") ? 2 : 0));
    return extended;
}

// Whether the new name (the path with ".ts"), full as Windows reads it,
// lies in the folder of the full path itself. A path whose last component
// the system drops or folds ("a.rec\.", "b.rec/.", "e.rec\x\..") opens one
// file and would rename it into another folder: refused before anything is
// done. "rec." stays: the file "rec" becomes "rec..ts" beside it.
template <typename Unit>
bool NewNameBesideTheFile(std::basic_string_view<Unit> full, std::basic_string_view<Unit> fullNew) {
    const auto folder = [](std::basic_string_view<Unit> path) {
        const std::size_t slash = path.rfind(static_cast<Unit>('\\'));
        return slash == std::basic_string_view<Unit>::npos ? std::basic_string_view<Unit>()
                                                           : path.substr(0, slash);
    };
    return !full.empty() && !fullNew.empty() && folder(full) == folder(fullNew) &&
           fullNew.back() != static_cast<Unit>('\\');
}

// Whether an opened handle is a file on a file system: of the disk type,
// with a name of its own below the root of its volume (a raw volume,
// \\.\C:, opens as a disk with an empty name or just "\"; a raw disk's
// driver has no names at all, nameOnVolume nullopt). A name too long for
// the buffer is a name.
template <typename Unit>
bool IsFileOnVolume(bool diskType, const std::optional<std::basic_string_view<Unit>>& nameOnVolume) {
    if (!diskType || !nameOnVolume) {
        return false;
    }
    for (const Unit c : *nameOnVolume) {
        if (c != static_cast<Unit>('\\')) {
            return true;
        }
    }
    return false;
}

// Windows' attribute bits and reparse tags that the rules read, spelt out,
// since this header is built on every host.
inline constexpr std::uint32_t InvalidAttributes = 0xFFFFFFFF;
inline constexpr std::uint32_t ReadOnlyAttribute = 0x1;
inline constexpr std::uint32_t DirectoryAttribute = 0x10;
inline constexpr std::uint32_t ReparsePointAttribute = 0x400;
inline constexpr std::uint32_t SymbolicLinkTag = 0xA000000C;
inline constexpr std::uint32_t MountPointTag = 0xA0000003;

// What an open refused for access denied met: Windows says the same for a
// folder opened as a file, a file marked read-only and one whose access
// rights close it, so the name's attributes tell them apart. Attributes
// that could not be read (InvalidAttributes) tell nothing.
enum class Denied { Folder, ReadOnlyFile, Access };
inline Denied AccessDenied(std::uint32_t attributes) {
    if (attributes == InvalidAttributes) {
        return Denied::Access;
    }
    if ((attributes & DirectoryAttribute) != 0) {
        return Denied::Folder;
    }
    return (attributes & ReadOnlyAttribute) != 0 ? Denied::ReadOnlyFile : Denied::Access;
}

// Whether an entry opened without following it is a link: a symbolic link,
// or a junction to a file, whose rename through the handle of what it
// leads to would move that target beside the link. A reparse point of
// another kind (a deduplicated or a cloud file) is a file of its own.
inline bool IsLinkEntry(std::uint32_t attributes, std::uint32_t reparseTag) {
    return (attributes & ReparsePointAttribute) != 0 &&
           (reparseTag == SymbolicLinkTag || reparseTag == MountPointTag);
}

// Which file a handle holds: its volume's serial number and its index on
// that volume.
struct FileOnVolume {
    std::uint32_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileOnVolume&) const = default;
};

// Whether a handle opened by a name holds the entry of that name, not what
// a link of that name leads to, whose rename through the handle would
// rename the target and move it beside the link. From the handle's name on
// its volume and which file it is; those of the entry itself opened without
// following a link (the same where the entry is no link; where the system
// cannot tell, as wine with a link of the host's, both are the target's);
// the full path given; and the name on its volume of the folder that path
// names, which a junction or mount point on the way leads to, and that
// volume's serial number. The handle must lie on the folder's volume (a
// name on a volume leaves the volume out: C:\r\a.rec and D:\r\a.rec are
// both \r\a.rec), be the entry's own file, and lie in that folder under the
// last name given, case aside as the volume sets it aside (sameName), but
// where the one given is a short name (with a ~), which the system reads as
// a long one: a link whose target has the same last name in another folder
// is told apart.
template <typename Unit, typename SameName>
bool HoldsTheNamedEntry(std::basic_string_view<Unit> handleName, FileOnVolume handle,
                        std::basic_string_view<Unit> entryName, FileOnVolume entry,
                        std::basic_string_view<Unit> givenFull, std::basic_string_view<Unit> givenFolder,
                        std::uint32_t folderVolume, SameName sameName) {
    using View = std::basic_string_view<Unit>;
    const auto slashAt = [](View path) { return path.find_last_of(static_cast<Unit>('\\')); };
    const auto last = [&](View path) {
        return slashAt(path) == View::npos ? path : path.substr(slashAt(path) + 1);
    };
    const auto folder = [&](View path) {
        return slashAt(path) == View::npos ? View() : path.substr(0, slashAt(path));
    };
    const auto trimmed = [](View path) {
        while (!path.empty() && path.back() == static_cast<Unit>('\\')) {
            path.remove_suffix(1);
        }
        return path;
    };
    const View given = last(givenFull);
    const bool shortName = given.find(static_cast<Unit>('~')) != View::npos;
    const bool sameFolder = sameName(trimmed(folder(handleName)), trimmed(givenFolder));
    return handleName == entryName && handle == entry && handle.volume == folderVolume && sameFolder &&
           (sameName(last(handleName), given) || shortName);
}

// Text for an ANSI code page, whichever it is: each character it lacks, a
// surrogate pair counting as one, becomes one "?", so that a script reads
// one byte where there was one character, never a look-alike. An unpaired
// surrogate is no character, which no code page holds, UTF-8 among them
// (whose conversion would make it U+FFFD, the same as a real U+FFFD).
// holds(units) says whether the code page has the character of those
// units.
template <typename Unit, typename Holds>
std::size_t QuestionMarksForMissing(std::basic_string_view<Unit> text, Unit* into, Holds holds) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto unit = static_cast<char16_t>(text[i]);
        const bool pair = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() &&
                          static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
                          static_cast<char16_t>(text[i + 1]) <= 0xDFFF;
        const std::size_t length = pair ? 2 : 1;
        const bool unpaired = !pair && unit >= 0xD800 && unit <= 0xDFFF;
        if (!unpaired && holds(text.substr(i, length))) {
            for (std::size_t j = 0; j < length; ++j) {
                into[written++] = text[i + j];
            }
        } else {
            into[written++] = static_cast<Unit>('?');
        }
        i += length;
    }
    return written;
}

}  // namespace platform::windows_rules
