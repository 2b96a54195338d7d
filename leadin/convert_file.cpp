#include "leadin/leadin.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "leadin/probe_and_mask.h"
#include "platform/platform.h"

namespace leadin {

using platform::FileStream;
using platform::WriteReportLine;

namespace {

// The character that starts bytes, in UTF-8 (or WTF-8, which the Windows
// part holds an unpaired surrogate in): its length and code point; length
// 0 where no well-formed character starts there.
struct Character {
    std::size_t length = 0;
    char32_t code = 0;
};

Character CharacterAt(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || bytes.size() < length) {
        return {};
    }
    char32_t code = lead & (0x7FU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0U) != 0x80U) {
            return {};
        }
        code = (code << 6U) | (byte(i) & 0x3FU);
    }
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF) {
        return {};
    }
    return {length, code};
}

bool IsSurrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// What ends a line, sends a terminal a command or reorders the text for
// some reader: the C0 and C1 controls and DEL, the line and paragraph
// separators, the bidirectional marks, embeddings, overrides and isolates;
// % itself, which the shown form opens with; and an encoded surrogate
// where names are bytes, which no terminal shows as a character.
bool Hidden(char32_t code) {
    return code < 0x20 || code == 0x7F || code == '%' || (code >= 0x80 && code <= 0x9F) || code == 0x061C ||
           code == 0x200E || code == 0x200F || code == 0x2028 || code == 0x2029 ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
           (IsSurrogate(code) && !platform::NamesHoldSurrogates());
}

// The path as the report shows it: each byte of a hidden character as %HH,
// and each byte 0x80 to 0x9F outside any well-formed character (a C1
// control of a single-byte code page) too. So no name can forge or hide a
// report line, send the terminal a command or reorder what a reader sees,
// and each name shown stands for one name only. Every other character, of
// any script, stays as it is.
std::string Shown(std::string_view path) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(path.size());
    for (std::size_t i = 0; i < path.size();) {
        const auto byte = static_cast<unsigned char>(path[i]);
        Character character{1, byte};
        bool hidden = byte <= 0x9F && Hidden(byte);
        if (byte >= 0x80) {
            const Character whole = CharacterAt(path.substr(i));
            if (whole.length != 0) {
                character = whole;
                hidden = Hidden(whole.code);
            }
        }
        for (std::size_t j = 0; j < character.length; ++j) {
            const auto each = static_cast<unsigned char>(path[i + j]);
            if (hidden) {
                shown += '%';
                shown += hex[each >> 4U];
                shown += hex[each & 0x0FU];
            } else {
                shown += static_cast<char>(each);
            }
        }
        i += character.length;
    }
    return shown;
}

// The tool's own words for why a file failed, the same on every system.
std::string_view ReasonText(platform::Reason reason) {
    using platform::Reason;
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
            return "more than one name, in a folder that others may write, with fs.protected_hardlinks 0: "
                   "another user may have linked it here; set fs.protected_hardlinks to 1, or convert it by "
                   "a name in a folder that only its owner may write";
        case Reason::NamedLink:
            return "a link: name the file it leads to";
        case Reason::DanglingLink:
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
            return "another program exchanged the name during the run: the new name does not hold the file "
                   "converted";
        case Reason::NewNameUnchecked:
            return "renamed, but whether the new name holds the file converted could not be seen";
        case Reason::NewNameNotSynced:
            return "new name not synced";
    }
    return "failed";
}

std::string Decimal(std::size_t number) {
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number);
    return {digits.data(), end.ptr};
}

// Why a file without a packet at a chunk start was refused, from where the
// probe saw a stream all the same: the user can tell a stream the tool
// cannot mask from a file that is no stream, or too short to tell.
std::string NoPacketReason(const Probe& probe) {
    if (const std::optional<StrayRun>& stray = probe.stray) {
        if (stray->stride == TimeCodedPacketSize) {
            return "an M2TS stream, with a time code in front of each packet, which players read as it is: "
                   "the tool handles 188-byte streams only";
        }
        if (stray->stride == ParityPacketSize) {
            return "a stream of 204-byte packets, each with 16 bytes of Reed-Solomon parity behind it, as "
                   "some DVB capture devices write: the tool handles 188-byte packets only";
        }
        const std::string offset = Decimal(stray->offset);
        if (stray->offset % PacketSize != 0) {
            return "the packets start at byte " + offset +
                   ", not at a chunk start: the lead-in is not a whole number of 188-byte chunks, and the "
                   "tool masks whole chunks only, so the file is left as it is";
        }
        return "the packets start at byte " + offset +
               ": the lead-in is longer than the 25 chunks (4,700 bytes) that the tool masks";
    }
    if (const std::optional<ShortRun>& tooShort = probe.tooShort) {
        const std::string offset = Decimal(tooShort->offset);
        const std::string chunks =
            tooShort->packets == 1 ? "only its last chunk, at byte " + offset + ", opens like a packet"
                                   : "only its last " + Decimal(static_cast<std::size_t>(tooShort->packets)) +
                                         " chunks, from byte " + offset + ", open like packets";
        return "too short to tell from other data: " + chunks +
               ", and the tool takes a stream only where five packets in a row confirm it";
    }
    return "not a transport stream: no run of packets starts in the first 26 chunks";
}

// The failure's line on standard error, after its report line: the
// reason, what it shows of the file's own (shown as names are), then the
// system's text.
void Explain(std::string_view shown, const platform::Failure& failure) {
    if (failure.detail.empty()) {
        platform::WriteReason(shown, ReasonText(failure.reason), failure.error);
        return;
    }
    const std::string text = std::string(ReasonText(failure.reason)) + " " + Shown(failure.detail);
    platform::WriteReason(shown, text, failure.error);
}

}  // namespace

void ConvertFile(const std::string& path) {
    WriteReportLine({"Convert:"});
    platform::Failure failure;
    std::optional<FileStream> file = FileStream::Open(path, failure);
    const std::string shown = Shown(path);
    if (!file) {
        WriteReportLine({"  [ERR]: cant open file to convert"});
        Explain(shown, failure);
        return;
    }
    WriteReportLine({"convert file:  ", shown});

    const Probe probe = FindFirstPacket(*file);
    if (probe.readFailed) {
        WriteReportLine({"  [ERR]: cant read file"});
        Explain(shown, file->LastFailure());
        return;
    }
    const std::optional<int> leadInCount = probe.leadInCount;
    if (!leadInCount) {
        WriteReportLine({"  [ERR]: no TS-Packet found"});
        platform::WriteReason(shown, NoPacketReason(probe), 0);
        return;
    }
    if (!file->MayBeChanged(*leadInCount == 0)) {
        WriteReportLine({"  [ERR]: cant open file to convert"});
        Explain(shown, file->LastFailure());
        return;
    }
    WriteReportLine(
        {"  first TS-Packet found at ", Decimal(static_cast<std::size_t>(*leadInCount) * PacketSize)});

    // Made before the file is changed: should memory run out for it, the
    // file is left as its report so far says.
    const std::string newPath = path + ".ts";
    // A file whose lead-in may be only partly masked keeps its name, so the
    // user can tell which one failed.
    const bool masked = MaskLeadIn(*file, *leadInCount);
    // On the disk before the new name is: after a power cut the next run
    // takes a name ending in ".ts" for done. A file found at 0 is synced too,
    // as an earlier run cut short before its sync may have masked it.
    if (!masked || !file->Sync() || !file->Holds(0, MaskedLeadIn(*leadInCount))) {
        WriteReportLine({"  [ERR]: cant write file"});
        Explain(shown, file->LastFailure());
        return;
    }
    // Renamed while still open, so that the new name can be made durable
    // through the file itself, and no other run takes the file in between.
    if (!platform::RenameNoReplace(*file, newPath)) {
        WriteReportLine({"  [ERR]: cant rename file to \"", shown, ".ts\""});
        Explain(shown, file->LastFailure());
        return;
    }
    // Converted and renamed, but the new name may not be on the disk yet:
    // not to be confirmed.
    const bool durable = file->SyncNewName();
    const bool closed = file->Close();
    if (!durable || !closed) {
        WriteReportLine({"  [ERR]: cant sync new name \"", shown, ".ts\""});
        Explain(shown, file->LastFailure());
        return;
    }
    WriteReportLine({"file converted to \"", shown, ".ts\""});
}

}  // namespace leadin
