#include "platform/posix/look_up.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform::posix {
namespace {

// As many links as Linux follows in one path.
constexpr int MaxLinksFollowed = 40;

constexpr int LookFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

struct Walk {
    int linksLeft = MaxLinksFollowed;
    // Why the walk failed, as found at the first failure.
    std::optional<Failure> failure;

    // At a failed call, with its errno still as the call left it.
    std::nullopt_t Failed() {
        if (!failure) {
            failure = OpenFailure(errno);
        }
        return std::nullopt;
    }
    std::nullopt_t Refused(Reason reason) {
        if (!failure) {
            failure = Failure{reason, 0};
        }
        return std::nullopt;
    }
};

struct Found {
    Descriptor at;
    struct stat status {};
};

std::optional<Found> Resolve(int folder, std::string_view path, bool wantFolder, bool needStatus,
                             Walk& walk);

// In a folder that others may write, another user can plant a link there
// to a file or folder of yours that they could not write themselves, or
// turn a folder on the way into such a link. So a link is followed only
// when it belongs to the caller or to root (whose links grant nobody
// anything, root being able to write every file already), or when its
// owner owns both the folder that holds it and what it leads to: the
// kernel's rule for sticky world-writable folders, for every link met,
// whatever fs.protected_symlinks says. Another user's link in a folder of
// their own leads only to their own things. The folder is looked at only
// where the link is neither the caller's nor root's.
bool LinkMayBeFollowed(int folder, const struct stat& link, const struct stat& leadsTo) {
    if (link.st_uid == 0 || link.st_uid == geteuid()) {
        return true;
    }
    struct stat holder {};
    return link.st_uid == leadsTo.st_uid && fstatat(folder, "", &holder, AT_EMPTY_PATH) == 0 &&
           holder.st_uid == link.st_uid;
}

// What the link, opened in folder, leads to, every link on the way checked
// in turn. A relative target is taken from the link's own folder. The
// target is read from the link's own descriptor, so it is the target of the
// link whose owner is checked.
std::optional<Found> Follow(int folder, const Descriptor& link, const struct stat& linkStatus,
                            bool wantFolder, Walk& walk) {
    if (walk.linksLeft-- == 0) {
        return walk.Refused(Reason::TooManyLinks);
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = readlinkat(link.Get(), "", target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
        if (length > 0) {
            errno = ENAMETOOLONG;
        }
        return walk.Failed();
    }
    target.resize(static_cast<std::size_t>(length));
    std::optional<Found> found = Resolve(folder, target, wantFolder, true, walk);
    if (!found) {
        return std::nullopt;
    }
    if (!LinkMayBeFollowed(folder, linkStatus, found->status)) {
        return walk.Refused(Reason::OthersLink);
    }
    return found;
}

// One entry of folder, opened without following a link. A folder is opened
// with O_DIRECTORY, which also mounts an automounted share instead of
// stopping at its empty mount point; only where that open fails because the
// entry is no folder may it be a link to one. Whatever is opened is held by
// its own descriptor, so that nobody can swap it between the look and the
// use.
std::optional<Found> Step(int folder, const std::string& name, bool wantFolder, bool needStatus,
                          Walk& walk) {
    Found found{Descriptor(openat(folder, name.c_str(), LookFlags | (wantFolder ? O_DIRECTORY : 0))), {}};
    if (!found.at.Valid()) {
        if (!wantFolder || (errno != ENOTDIR && errno != ELOOP)) {
            return walk.Failed();
        }
        found.at = Descriptor(openat(folder, name.c_str(), LookFlags));
        if (!found.at.Valid()) {
            return walk.Failed();
        }
    } else if (wantFolder && !needStatus) {
        return found;
    }
    if (fstat(found.at.Get(), &found.status) == -1) {
        return walk.Failed();
    }
    if (S_ISLNK(found.status.st_mode)) {
        return Follow(folder, found.at, found.status, wantFolder, walk);
    }
    if (wantFolder && !S_ISDIR(found.status.st_mode)) {
        errno = ENOTDIR;
        return walk.Failed();
    }
    return found;
}

// The next name of a path, past empty ones and ".", which change nothing;
// empty at the end.
std::string_view NextName(std::string_view& rest) {
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!name.empty() && name != ".") {
            return name;
        }
    }
    return {};
}

// What path leads to from folder, each name a folder but the last (and the
// last too where wantFolder), every link on the way followed under the rule.
// ".." is the kernel's to take, from the folder reached so far, as it takes
// it after following a link. The status of what is found is read where
// needStatus.
std::optional<Found> Resolve(int folder, std::string_view path, bool wantFolder, bool needStatus,
                             Walk& walk) {
    Found current;
    if (path.starts_with('/')) {
        current.at = Descriptor(open("/", LookFlags | O_DIRECTORY));
        if (!current.at.Valid()) {
            return walk.Failed();
        }
    }
    std::string_view rest = path;
    std::string_view name = NextName(rest);
    if (name.empty()) {
        // Nothing but slashes and dots: the root, or the folder itself.
        if (!current.at.Valid()) {
            current.at = Descriptor(openat(folder, ".", LookFlags | O_DIRECTORY));
        }
        if (!current.at.Valid() || (needStatus && fstat(current.at.Get(), &current.status) == -1)) {
            return walk.Failed();
        }
        return current;
    }
    while (!name.empty()) {
        std::string_view after = rest;
        const std::string_view following = NextName(after);
        const bool last = following.empty();
        std::optional<Found> next = Step(current.at.Valid() ? current.at.Get() : folder, std::string(name),
                                         wantFolder || !last, needStatus && last, walk);
        if (!next) {
            return std::nullopt;
        }
        current = std::move(*next);
        name = following;
        rest = after;
    }
    return current;
}

}  // namespace

Failure OpenFailure(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return {Reason::NoSuchFile, 0};
        case EISDIR:
            return {Reason::IsFolder, 0};
        case EACCES:
        case EPERM:
            return {Reason::PermissionDenied, 0};
        case EROFS:
            return {Reason::ReadOnlyFilesystem, 0};
        case ELOOP:
            return {Reason::TooManyLinks, 0};
        case EMFILE:
        case ENFILE:
            return {Reason::TooManyOpenFiles, 0};
        case EAGAIN:
        case EBUSY:
        case ETXTBSY:
            return {Reason::OpenElsewhere, 0};
        default:
            return {Reason::CannotOpen, error};
    }
}

namespace {

std::optional<NamedEntry> LookUpIn(std::string_view path, Walk& walk) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        return walk.Refused(Reason::IsFolder);
    }
    NamedEntry named;
    named.name = std::string(name);
    // A name without a slash is in the working folder itself, which nobody
    // else can swap: no descriptor of its own is needed.
    if (slash == std::string_view::npos) {
        named.folder = Descriptor(AT_FDCWD);
    } else {
        std::optional<Found> folder = Resolve(AT_FDCWD, path.substr(0, slash + 1), true, false, walk);
        if (!folder) {
            return std::nullopt;
        }
        named.folder = std::move(folder->at);
    }
    named.target = Descriptor(openat(named.folder.Get(), named.name.c_str(), LookFlags));
    if (!named.target.Valid() || fstat(named.target.Get(), &named.entry) == -1) {
        return walk.Failed();
    }
    named.status = named.entry;
    if (S_ISLNK(named.entry.st_mode)) {
        std::optional<Found> found = Follow(named.folder.Get(), named.target, named.entry, false, walk);
        if (!found) {
            return std::nullopt;
        }
        named.target = std::move(found->at);
        named.status = found->status;
    }
    return named;
}

}  // namespace

std::optional<NamedEntry> LookUp(std::string_view path, Failure& failure) {
    Walk walk;
    std::optional<NamedEntry> named = LookUpIn(path, walk);
    if (!named) {
        failure = walk.failure.value_or(Failure{});
    }
    return named;
}

}  // namespace platform::posix
