#include "platform/posix/look_up.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/file_identity.h"
#include "platform/posix/proc.h"

namespace platform::posix {
namespace {

// As many links as Linux follows in one path.
constexpr int MaxLinksFollowed = 40;

constexpr int LookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

// In a folder that others may write, another user can plant a link there
// to a file or folder of yours that they could not write themselves, or
// turn a folder on the way into such a link. So a link is followed only
// when it belongs to the caller or to root (whose links grant nobody
// anything, root being able to write every file already), or when its
// owner owns both the folder that holds it and what it leads to: the
// kernel's rule for sticky world-writable folders, for every link met,
// whatever fs.protected_symlinks says. The folder is looked at only where
// the link is neither the caller's nor root's.
//
// What another user's link leads to, and everything reached through it,
// is that user's: once such a link's target is taken, every later name of
// the path (each folder, a "..", the file itself) and what a later link
// leads to must be its owner's too, or the file is refused. Their own
// folder may lie inside one of yours that they cannot enter; nothing of
// yours, nor of a third user's, is reached through their link, whatever
// lies beyond it. Name the real path of your own file instead.
bool GrantsNothing(const struct stat& link) { return link.st_uid == 0 || link.st_uid == geteuid(); }

// nullopt, with errno set, where the folder's owner cannot be seen.
std::optional<bool> LinkMayBeFollowed(int folder, const struct stat& link, const struct stat& leadsTo) {
    if (GrantsNothing(link)) {
        return true;
    }
    if (link.st_uid != leadsTo.st_uid) {
        return false;
    }
    struct stat holder {};
    if (fstatat(folder, "", &holder, AT_EMPTY_PATH) == -1) {
        return std::nullopt;
    }
    return holder.st_uid == link.st_uid;
}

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

// What the walk has reached: held by a descriptor of its own, or borrowed
// (the working folder, or a folder that something else of the walk holds);
// and its status, where it has been read.
struct Reached {
    Descriptor owned;
    int at = AT_FDCWD;
    bool statusRead = false;
    struct stat status {};
};

// A link followed whose rule waits for what it leads to, which is reached
// once the walk has taken every name of its target: when what is left of
// the path is as short as it was when the link was met.
struct PendingLink {
    Descriptor holder;  // the folder that holds the link, where the walk owned it
    int holderAt = AT_FDCWD;
    struct stat link {};
    std::size_t restLength = 0;
    std::string target;  // what the link says
};

// One path taken name by name, as the kernel takes it but by descriptor,
// with one rule at every link met: each name opened in the folder reached
// so far without following it, a link's target put in front of what is
// left of the path (taken from the link's folder, or from the root where
// it is absolute), and the link checked against what its target leads to.
// ".." is the kernel's to take, from the folder reached so far, as it takes
// it after following a link.
class Walk {
public:
    std::optional<NamedEntry> LookUp(std::string_view path);
    std::optional<Failure> failure;

private:
    // At a failed call, with its errno still as the call left it; or where
    // the tool refuses, for its reason. The first failure met is the one
    // kept.
    std::nullopt_t Failed() {
        if (!failure) {
            failure = OpenFailure(errno);
            // Missing inside a link's target, or a file where its target
            // needs a folder: the link dangles, and what it says tells the
            // user more than the name given.
            if ((errno == ENOENT || errno == ENOTDIR) && !pending_.empty()) {
                failure = Failure{Reason::DanglingLink, 0, pending_.back().target};
            }
        }
        return std::nullopt;
    }
    std::nullopt_t Refused(Reason reason) {
        if (!failure) {
            failure = Failure{reason, 0};
        }
        return std::nullopt;
    }

    std::optional<Reached> Open(int at, const std::string& name, bool wantFolder);
    bool Confined(Reached& what);
    bool Step(const std::string& name, bool last, NamedEntry& named);
    bool Follow(Reached link);
    bool CheckLinksDone(NamedEntry& named);
    bool ReadStatus(Reached& what);

    std::string path_;
    std::string_view rest_;
    Reached current_;
    std::vector<PendingLink> pending_;
    int linksLeft_ = MaxLinksFollowed;
    // The owner of the first link followed that is neither the caller's
    // nor root's, once its target is taken; and how many links were then
    // still pending: names taken with no more pending are later names of
    // the path, while the names inside a later link's target are judged by
    // where that target leads, as the first link's are.
    std::optional<uid_t> confinedTo_;
    std::size_t confinedDepth_ = 0;
};

bool Walk::ReadStatus(Reached& what) {
    if (what.statusRead) {
        return true;
    }
    const int done = what.at == AT_FDCWD ? fstatat(AT_FDCWD, "", &what.status, AT_EMPTY_PATH)
                                         : fstat(what.at, &what.status);
    if (done == -1) {
        Failed();
        return false;
    }
    what.statusRead = true;
    return true;
}

// Opens one name, never following a link. A folder is opened with
// O_DIRECTORY, which also mounts an automounted share instead of stopping
// at its empty mount point; only where that open fails because the entry is
// no folder may it be a link to one. Whatever is opened is held by its own
// descriptor, so that nobody can swap it between the look and the use; its
// status is read wherever it was not opened as a folder.
std::optional<Reached> Walk::Open(int at, const std::string& name, bool wantFolder) {
    Reached next;
    if (wantFolder) {
        next.owned = Descriptor(openat(at, name.c_str(), LookFlags | O_DIRECTORY));
        if (next.owned.Valid()) {
            next.at = next.owned.Get();
            return next;
        }
        if (errno != ENOTDIR && errno != ELOOP) {
            return Failed();
        }
    }
    next.owned = Descriptor(openat(at, name.c_str(), LookFlags));
    if (!next.owned.Valid()) {
        return Failed();
    }
    next.at = next.owned.Get();
    if (!ReadStatus(next)) {
        return std::nullopt;
    }
    return next;
}

// Past another user's link, what the walk reaches must be that user's.
bool Walk::Confined(Reached& what) {
    if (!confinedTo_ || pending_.size() > confinedDepth_) {
        return true;
    }
    if (!ReadStatus(what)) {
        return false;
    }
    if (what.status.st_uid != *confinedTo_) {
        Refused(Reason::OthersLink);
        return false;
    }
    return true;
}

// The rule, for each link whose target the walk has taken whole.
bool Walk::CheckLinksDone(NamedEntry& named) {
    while (!pending_.empty() && rest_.size() <= pending_.back().restLength) {
        if (!ReadStatus(current_)) {
            return false;
        }
        PendingLink& link = pending_.back();
        const std::optional<bool> mayBeFollowed =
            LinkMayBeFollowed(link.holderAt, link.link, current_.status);
        if (!mayBeFollowed) {
            Failed();
            return false;
        }
        if (!*mayBeFollowed) {
            Refused(Reason::OthersLink);
            return false;
        }
        // A target that led back to the link's own folder ("." or ""):
        // the walk goes on from there, and now holds it.
        if (current_.at == link.holderAt && !current_.owned.Valid()) {
            current_.owned = std::move(link.holder);
        }
        // A target that was the file's last name: the file's folder is the
        // link's, which the walk now holds for it.
        if (named.fileFolder == link.holderAt && !named.fileFolderHeld.Valid()) {
            named.fileFolderHeld = std::move(link.holder);
        }
        const bool grantsNothing = GrantsNothing(link.link);
        const uid_t owner = link.link.st_uid;
        pending_.pop_back();
        if (!Confined(current_)) {
            return false;
        }
        if (confinedTo_) {
            confinedDepth_ = std::min(confinedDepth_, pending_.size());
        } else if (!grantsNothing) {
            confinedTo_ = owner;
            confinedDepth_ = pending_.size();
        }
    }
    return true;
}

// Goes on with the link's target in front of what is left, from the link's
// folder (the one reached so far) or from the root. The target is read from
// the link's own descriptor, so it is the target of the link whose owner is
// checked.
bool Walk::Follow(Reached link) {
    if (linksLeft_-- == 0) {
        Refused(Reason::TooManyLinks);
        return false;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(link.at, "", target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
        if (length > 0) {
            errno = ENAMETOOLONG;
        }
        Failed();
        return false;
    }
    target.resize(static_cast<std::size_t>(length));
    PendingLink pending;
    pending.holderAt = current_.at;
    pending.holder = std::move(current_.owned);
    pending.link = link.status;
    pending.restLength = rest_.size();
    pending.target = target;
    pending_.push_back(std::move(pending));
    path_ = target + "/" + std::string(rest_);
    rest_ = path_;
    current_.owned = Descriptor();
    current_.at = pending_.back().holderAt;
    current_.statusRead = false;
    if (target.starts_with('/')) {
        current_.owned = Descriptor(open("/", LookFlags | O_DIRECTORY));
        if (!current_.owned.Valid()) {
            Failed();
            return false;
        }
        current_.at = current_.owned.Get();
    }
    return true;
}

// Takes one name: every one a folder but the last. The path's own last name
// is the named entry: the folder reached is kept as the one that holds it,
// and the entry's own status before any link it is is followed.
bool Walk::Step(const std::string& name, bool last, NamedEntry& named) {
    const bool namedEntry = last && pending_.empty();
    if (namedEntry) {
        named.folder = std::move(current_.owned);
        if (!named.folder.Valid()) {
            named.folder = Descriptor(current_.at);
        }
        current_.at = named.folder.Get();
    }
    std::optional<Reached> next = Open(current_.at, name, !last);
    if (!next || !Confined(*next)) {
        return false;
    }
    if (namedEntry) {
        named.name = name;
        named.entry = next->status;
    }
    if (next->statusRead && S_ISLNK(next->status.st_mode)) {
        const NameInFolder asNamed{current_.at, name};
        Failure refusal;
        const std::optional<SecondName> judged =
            JudgeNames(next->status, current_.at, namedEntry ? &asNamed : nullptr, refusal);
        if (!judged || *judged == SecondName::Refused) {
            failure = failure.value_or(refusal);
            return false;
        }
        if (namedEntry) {
            named.linkNames = *judged;
        }
        return Follow(std::move(*next));
    }
    if (last) {
        named.fileFolder = current_.at;
        named.fileFolderHeld = std::move(current_.owned);
        named.fileName = name;
    }
    if (!last && next->statusRead && !S_ISDIR(next->status.st_mode)) {
        errno = ENOTDIR;
        Failed();
        return false;
    }
    current_ = std::move(*next);
    return true;
}

std::optional<NamedEntry> Walk::LookUp(std::string_view path) {
    const std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.empty() || last == "." || last == "..") {
        return Refused(Reason::IsFolder);
    }
    NamedEntry named;
    path_ = std::string(path);
    rest_ = path_;
    // A path from the root; any other from the working folder, which nobody
    // else can swap: no descriptor of its own is needed.
    if (path.starts_with('/')) {
        current_.owned = Descriptor(open("/", LookFlags | O_DIRECTORY));
        if (!current_.owned.Valid()) {
            return Failed();
        }
        current_.at = current_.owned.Get();
    }
    while (true) {
        SkipEmptyNames(rest_);
        if (!CheckLinksDone(named)) {
            return std::nullopt;
        }
        if (rest_.empty()) {
            break;
        }
        const std::string name(TakeName(rest_));
        std::string_view after = rest_;
        SkipEmptyNames(after);
        if (!Step(name, after.empty(), named)) {
            return std::nullopt;
        }
    }
    if (!ReadStatus(current_)) {
        return std::nullopt;
    }
    named.status = current_.status;
    // What is borrowed is a folder that the walk came back to: no file.
    named.target = std::move(current_.owned);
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
        Walk walk;
        const std::optional<NamedEntry> named = walk.LookUp(stem);
        failure = !named                           ? walk.failure.value_or(Failure{})
                  : S_ISDIR(named->status.st_mode) ? Failure{Reason::IsFolder, 0}
                                                   : Failure{Reason::NotAFolder, 0};
        return std::nullopt;
    }
    Walk walk;
    std::optional<NamedEntry> named = walk.LookUp(path);
    if (!named) {
        failure = walk.failure.value_or(Failure{});
    }
    return named;
}

}  // namespace platform::posix
