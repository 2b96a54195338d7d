#include "platform/posix/look_up.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/file_identity.h"
#include "platform/posix/proc.h"

namespace platform::posix {

// A path walked as the kernel walks it, but by descriptor, so that what is
// checked on the way is what is used, with one rule at every link met.
//
// One loop takes the path name by name. Each name is opened in the folder
// reached so far without following it; a link's target is put in front of
// what is left of the path, taken from the link's folder, or from the root
// where it is absolute; ".." is the kernel's to take, from the folder
// reached so far. A link's rule needs what its target leads to, which the
// walk reaches only once it has taken every name of that target: each link
// followed waits in a list until then, holding the folder it lies in, and
// is judged when what is left of the path is as short again as it was when
// the link was met. Every folder the walk holds is shared by whatever needs
// it (the step that goes on from it, the links that lie in it, the named
// entry's and the file's folders) and closed when the last lets go; only
// the working folder, AT_FDCWD, costs no descriptor.
//
// The rules, pure functions of what the walk read, are in rules.h. For the
// caller root, with fs.protected_hardlinks as given:
//
//   path                what lies there                        result
//   film.rec            root's file                            the file
//   pub/ln.rec          root's link to ../secret/film.rec      the file: root's link grants nothing
//   share/ln.rec        alice's link, in root's sticky share,  refused: a link of another user
//                       to root's file
//   alice/ln.rec        alice's link, in her folder, to her    the file: all of it hers
//                       own file
//   alice/dir/../r.rec  alice's link dir to her folder, then   refused: past her link, only her
//                       root's file beside it                  things
//   share/evil.rec      a second name of root's 0600 file      refused where the setting is 0:
//                                                              more than one name
//   a.rec               a.rec -> b.rec -> gone.rec             refused: a link to something
//                                                              missing: gone.rec
//   loop                loop -> loop                           refused: too many links
//   plain.rec/x         a file where a folder is wanted        refused: no such file
namespace {

// As many links as Linux follows in one path.
constexpr std::size_t MaxLinksFollowed = 40;

constexpr int LookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// Takes the names that change nothing ("", ".") off the front of rest.
void SkipEmptyNames(std::string_view& rest) {
    while (!rest.empty() && (rest.front() == '/' || rest == "." || rest.starts_with("./"))) {
        rest.remove_prefix(rest.front() == '/' ? 1 : std::min<std::size_t>(rest.size(), 2));
    }
}

// Takes the next name off the front of rest, which starts with one.
std::string_view TakeName(std::string_view& rest) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
    return name;
}

SharedDescriptor Shared(int fd) { return std::make_shared<Descriptor>(fd); }

// What a step opened: its descriptor, and its status where it was read (a
// folder opened as one needs none).
struct Opened {
    SharedDescriptor held;
    std::optional<struct stat> status;
};

// A link followed whose rule waits for what its target leads to.
struct WaitingLink {
    SharedDescriptor folder;  // that holds the link
    struct stat link {};
    std::size_t restLength = 0;  // what is left of the path once its target is taken
    std::string target;          // what the link says
};

// Why a call failed, with its errno as the call left it: missing inside a
// link's target, or a file where that target needs a folder, the link
// dangles, and what it says tells the user more than the name given.
Failure CallFailed(int error, const std::vector<WaitingLink>& waiting) {
    if ((error == ENOENT || error == ENOTDIR) && !waiting.empty()) {
        return {Reason::DanglingLink, 0, waiting.back().target};
    }
    return OpenFailure(error);
}

// The status of what the walk reached, read where it was not.
bool ReadStatus(Opened& reached) {
    if (reached.status) {
        return true;
    }
    struct stat status {};
    const int fd = reached.held->Get();
    if ((fd == AT_FDCWD ? fstatat(AT_FDCWD, "", &status, AT_EMPTY_PATH) : fstat(fd, &status)) == -1) {
        return false;
    }
    reached.status = status;
    return true;
}

// Opens one name in folder, never following a link. A folder is opened
// with O_DIRECTORY, which also mounts an automounted share instead of
// stopping at its empty mount point; only where that open fails because the
// entry is no folder may it be a link to one, and it is opened again as
// anything. Its status is read wherever it was not opened as a folder.
// nullopt with errno set where a call failed.
std::optional<Opened> OpenName(int folder, const std::string& name, bool wantFolder) {
    if (wantFolder) {
        const int fd = openat(folder, name.c_str(), LookFlags | O_DIRECTORY);
        if (fd >= 0) {
            return Opened{Shared(fd), std::nullopt};
        }
        if (errno != ENOTDIR && errno != ELOOP) {
            return std::nullopt;
        }
    }
    Opened opened{Shared(openat(folder, name.c_str(), LookFlags)), std::nullopt};
    if (!opened.held->Valid() || !ReadStatus(opened)) {
        return std::nullopt;
    }
    return opened;
}

// What a link says, read from the link's own descriptor, so that it is the
// target of the link whose owner is checked.
std::optional<std::string> ReadLink(int link) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(link, "", target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
        if (length > 0) {
            errno = ENAMETOOLONG;
        }
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Past another user's link, what the walk reaches must be theirs.
std::optional<Failure> Confine(const Confinement& confinement, const std::vector<WaitingLink>& waiting,
                               Opened& reached) {
    if (!confinement.Applies(waiting.size())) {
        return std::nullopt;
    }
    if (!ReadStatus(reached)) {
        return CallFailed(errno, waiting);
    }
    if (!confinement.Admits(*reached.status)) {
        return Failure{Reason::OthersLink, 0};
    }
    return std::nullopt;
}

// The rule of each waiting link whose target the walk has taken whole, now
// that what is left of the path is restLength long, the latest link first:
// at is what its target reached.
std::optional<Failure> JudgeTakenLinks(std::vector<WaitingLink>& waiting, std::size_t restLength, Opened& at,
                                       Confinement& confinement) {
    while (!waiting.empty() && restLength <= waiting.back().restLength) {
        if (!ReadStatus(at)) {
            return CallFailed(errno, waiting);
        }
        const WaitingLink& link = waiting.back();
        // Root's link grants nothing whoever runs: who runs is asked only for
        // another's.
        const uid_t caller = link.link.st_uid == 0 ? 0 : geteuid();
        LinkVerdict verdict = JudgeLink(link.link, *at.status, caller);
        if (verdict == LinkVerdict::FollowedIfItsFolderIsTheirs) {
            struct stat folder {};
            if (fstatat(link.folder->Get(), "", &folder, AT_EMPTY_PATH) == -1) {
                return CallFailed(errno, waiting);
            }
            verdict = FolderIsTheLinks(folder, link.link) ? LinkVerdict::Followed : LinkVerdict::Refused;
        }
        if (verdict == LinkVerdict::Refused) {
            return Failure{Reason::OthersLink, 0};
        }
        const struct stat judged = link.link;
        waiting.pop_back();
        if (std::optional<Failure> outside = Confine(confinement, waiting, at)) {
            return outside;
        }
        confinement = confinement.After(judged, caller, waiting.size());
    }
    return std::nullopt;
}

// Goes on with the target of link, which lies in the folder reached: put in
// front of what is left of the path, and taken from that folder, or from
// the root where it is absolute. The link waits for its rule.
std::optional<Failure> Follow(const Opened& link, std::vector<WaitingLink>& waiting, std::string& path,
                              std::string_view& rest, Opened& at) {
    const std::optional<std::string> target = ReadLink(link.held->Get());
    if (!target) {
        return CallFailed(errno, waiting);
    }
    waiting.push_back({at.held, *link.status, rest.size(), *target});
    path = *target + "/" + std::string(rest);
    rest = path;
    at =
        Opened{target->starts_with('/') ? Shared(open("/", LookFlags | O_DIRECTORY)) : at.held, std::nullopt};
    if (!at.held->Valid()) {
        return CallFailed(errno, waiting);
    }
    return std::nullopt;
}

std::optional<NamedEntry> Walk(std::string_view given, Failure& failure) {
    // A last name that no file can have, which no ".ts" could be put after.
    const std::string_view lastGiven = given.substr(given.rfind('/') + 1);
    if (lastGiven.empty() || lastGiven == "." || lastGiven == "..") {
        failure = {Reason::IsFolder, 0};
        return std::nullopt;
    }
    std::string path(given);
    std::string_view rest = path;
    std::vector<WaitingLink> waiting;
    std::size_t followed = 0;
    Confinement confinement;
    NamedEntry named;
    const auto failed = [&](const Failure& why) {
        failure = why;
        return std::nullopt;
    };
    // A path from the root; any other from the working folder, which nobody
    // else can swap.
    Opened at{Shared(given.starts_with('/') ? open("/", LookFlags | O_DIRECTORY) : AT_FDCWD), std::nullopt};
    if (!at.held->Valid()) {
        return failed(CallFailed(errno, waiting));
    }
    while (true) {
        SkipEmptyNames(rest);
        if (std::optional<Failure> refused = JudgeTakenLinks(waiting, rest.size(), at, confinement)) {
            return failed(*refused);
        }
        if (rest.empty()) {
            break;
        }
        const std::string name(TakeName(rest));
        std::string_view after = rest;
        SkipEmptyNames(after);
        const bool last = after.empty();
        // The path's own last name is the named entry, in the folder reached.
        const bool namedEntry = last && waiting.empty();
        if (namedEntry) {
            named.folder = at.held;
        }
        std::optional<Opened> next = OpenName(at.held->Get(), name, !last);
        if (!next) {
            return failed(CallFailed(errno, waiting));
        }
        if (std::optional<Failure> outside = Confine(confinement, waiting, *next)) {
            return failed(*outside);
        }
        if (namedEntry) {
            named.name = name;
            named.entry = next->status.value_or(named.entry);
        }
        if (next->status && S_ISLNK(next->status->st_mode)) {
            const NameInFolder asNamed{at.held->Get(), name};
            const std::optional<SecondName> names =
                JudgeNames(*next->status, at.held->Get(), namedEntry ? &asNamed : nullptr, failure);
            if (!names || *names == SecondName::Refused) {
                return std::nullopt;
            }
            named.linkNames = namedEntry ? *names : named.linkNames;
            if (followed++ == MaxLinksFollowed) {
                return failed({Reason::TooManyLinks, 0});
            }
            if (std::optional<Failure> broken = Follow(*next, waiting, path, rest, at)) {
                return failed(*broken);
            }
            continue;
        }
        if (last) {
            named.fileFolder = at.held;
            named.fileName = name;
        }
        if (!last && next->status && !S_ISDIR(next->status->st_mode)) {
            return failed(CallFailed(ENOTDIR, waiting));
        }
        at = std::move(*next);
    }
    assert(waiting.empty());
    assert(named.folder && named.fileFolder);
    if (!ReadStatus(at)) {
        return failed(CallFailed(errno, waiting));
    }
    named.status = *at.status;
    // The file, held by the walk alone; a folder that the walk came back to
    // (a link to ".") is held elsewhere too, and is no file.
    if (at.held.use_count() == 1) {
        named.target = std::move(*at.held);
    }
    return named;
}

}  // namespace

std::optional<SecondName> JudgeNames(const struct stat& entry, int folder, const NameInFolder* named,
                                     Failure& failure) {
    if (entry.st_nlink <= 1) {
        return SecondName::Taken;
    }
    // Fails closed: a setting that cannot be read refuses the file.
    const std::optional<bool> guarded = KernelGuardsHardLinks(failure);
    if (!guarded) {
        return std::nullopt;
    }
    if (*guarded) {
        return SecondName::Taken;
    }
    struct stat holder {};
    if (fstatat(folder, "", &holder, AT_EMPTY_PATH) == -1) {
        failure = OpenFailure(errno);
        return std::nullopt;
    }
    struct stat beside {};
    const std::string newName = named != nullptr ? std::string(named->name) + ".ts" : std::string();
    const bool besideSeen = named != nullptr && OthersMayWrite(holder, entry.st_uid) &&
                            fstatat(named->folder, newName.c_str(), &beside, AT_SYMLINK_NOFOLLOW) == 0;
    const SecondName judged = JudgeSecondName(entry, holder, besideSeen ? &beside : nullptr);
    if (judged == SecondName::Refused) {
        failure = {Reason::OthersHardLink, 0};
    }
    return judged;
}

std::optional<NamedEntry> LookUp(std::string_view path, Failure& failure) {
    // A name that ends in a slash names a folder, which is never converted:
    // what it names is looked up all the same, to tell the user whether it
    // is a folder, something else, or missing.
    if (path.ends_with('/')) {
        std::string_view stem = path;
        while (stem.ends_with('/')) {
            stem.remove_suffix(1);
        }
        const std::string_view last = stem.substr(stem.rfind('/') + 1);
        if (last.empty() || last == "." || last == "..") {
            failure = {Reason::IsFolder, 0};
            return std::nullopt;
        }
        const std::optional<NamedEntry> named = Walk(stem, failure);
        if (named) {
            failure = {S_ISDIR(named->status.st_mode) ? Reason::IsFolder : Reason::NotAFolder, 0};
        }
        return std::nullopt;
    }
    return Walk(path, failure);
}

}  // namespace platform::posix
