/* Loaded into the tool with LD_PRELOAD by the end-to-end tests. It stands
 * between the tool and the C library at the calls whose failures a real
 * file cannot be made to produce, fails them when asked, and logs what the
 * tool does with its files and its standard output, so that the tests can
 * see the real code path at work.
 *
 * Settings, all by environment variable:
 *   FAULT_LOG=path            append one line per call of interest
 *   FAULT_AT=fault;fault;...  the calls to fail, each fault WHICH:WHAT.
 *                             WHICH names the call: N, call number N of
 *                             the run (as the log numbers them); NAME#N,
 *                             the N-th call of NAME; NAME, every call of
 *                             NAME. NAME is the function's name, its "64"
 *                             form included (pwrite is pwrite64 too). A
 *                             fault for one call comes before one for
 *                             every call. WHAT says how it fails:
 *                               E         with error number E, without
 *                                         being made
 *                               kill      the process ends with SIGKILL
 *                                         before it, as a user, a
 *                                         shutdown or the OOM killer might
 *                               torn:B:kill, torn:B:short
 *                                         a pwrite puts only its first B
 *                                         bytes into the file, as a write
 *                                         cut between pages or split by a
 *                                         filesystem does; then the process
 *                                         ends with SIGKILL, or the call
 *                                         returns short (ENOSPC when
 *                                         nothing was written), as on a
 *                                         full disk
 *                                         (a writev: only its first B
 *                                         bytes, and it returns short)
 *                               short     a pwrite writes half of its bytes
 *                               late:E    a close of a regular file open
 *                                         for reading and writing closes
 *                                         it, then reports error E
 *   FAULT_UNLINK_RACE=path    unlink of exactly that path finds it removed
 *                             a moment before, as by another run: it is
 *                             removed, and the call fails with ENOENT
 *   FAULT_UNLINK_RACE_NEW=path
 *                             and in the same moment another process puts
 *                             a file of its own in path's place
 *   FAULT_SWAP_AT_OPEN=name:other
 *                             as the tool opens the file named name for
 *                             reading or writing (by that name, or through
 *                             its descriptor in /proc), another process
 *                             renames other over it first: a swap of the
 *                             name between the tool's look at it and its
 *                             open; other "fifo":
 *                             it removes the file and makes a FIFO of that
 *                             name instead
 *   FAULT_NEW_MIN=bytes       operator new of at least that many bytes fails
 *                             (fault_new.cpp)
 *   FAULT_NEW_AT=n            the n-th operator new fails (fault_new.cpp)
 *   FAULT_HOLD_RENAME=path    the first renameat2 logs that it is held, waits
 *                             until path exists, so that another run can
 *                             come between this one's close and its rename
 *   FAULT_OPEN_DURING_WRITE=1 at the first pwrite, another process opens the
 *                             same file, as a player or a recorder might
 *   FAULT_SYNC_WITHHELD=1     every sync (fdatasync, fsync) reports success
 *                             and does nothing
 *   FAULT_FSYNC_WITHHELD=1    only fsync does: the syncs of a new name
 *   FAULT_FAT_DEVICE=n        fstatfs of a file on the device numbered n
 *                             (st_dev) says FAT
 *   FAULT_FS_TYPE=n:magic     and says the filesystem of that magic number
 *                             (hexadecimal: 65735546 for FUSE)
 *   FAULT_DROP_PAST=B         a pwrite keeps only its bytes before byte B of
 *                             the file and reports all of them written, as
 *                             a FUSE driver that drops writes may
 *   FAULT_REOPEN_AS=path      the open through /proc/self/fd reaches path
 *   FAULT_HARDLINKS=v         a read of /proc/sys/fs/protected_hardlinks
 *                             says v, whatever the host's setting is
 *   FAULT_ATTACK=n,m,...:a:b  before each of the calls numbered n, m, ...,
 *                             another user (uid 65534) exchanges the entries
 *                             a and b (renameat2 RENAME_EXCHANGE, from the
 *                             tool's working folder), as someone who may
 *                             write a shared folder can at any moment
 *
 * Every call that the library wraps is numbered in the order the tool makes
 * it and logged as "call N name" before it is made, so that a test can
 * address any moment of a run by its number.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

long Setting(const char* name) {
    const char* value = getenv(name);
    return value ? strtol(value, NULL, 10) : 0;
}

static void Log(const char* format, ...) {
    const char* path = getenv("FAULT_LOG");
    if (!path) {
        return;
    }
    char line[4200];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0) {
        return;
    }
    if ((size_t)length > sizeof line - 2) {
        length = (int)sizeof line - 2;
    }
    line[length++] = '\n';
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    syscall(SYS_write, fd, line, (size_t)length);
    syscall(SYS_close, fd);
}

/* For fault_new.cpp: each allocation in turn, by its number. */
void LogAllocation(long number) { Log("new %ld", number); }

/* The first line of every log, so that a test can tell an empty log from
 * none. */
__attribute__((constructor)) static void Loaded(void) { Log("loaded %d", (int)getpid()); }

/* Set while the library itself is at work, so that what it calls is
 * neither numbered nor faulted. */
static int inside = 0;
#define QUIETLY(code) \
    do {              \
        ++inside;     \
        code;         \
        --inside;     \
    } while (0)
static long callCount = 0;

/* Whether n is among the numbers listed before the first colon of setting. */
static int Listed(const char* setting, long n) {
    const char* at = setting;
    while (*at != '\0' && *at != ':') {
        char* end = NULL;
        long listed = strtol(at, &end, 10);
        if (end == at) {
            return 0;
        }
        if (listed == n) {
            return 1;
        }
        at = *end == ',' ? end + 1 : end;
    }
    return 0;
}

/* FAULT_ATTACK: the exchange, made by another user in a child process that
 * the tool waits for, so that the moment is exact. */
static void Attack(long n) {
    const char* setting = getenv("FAULT_ATTACK");
    const char* first = setting ? strchr(setting, ':') : NULL;
    const char* second = first ? strchr(first + 1, ':') : NULL;
    if (!second || !Listed(setting, n)) {
        return;
    }
    char one[4096];
    snprintf(one, sizeof one, "%.*s", (int)(second - first - 1), first + 1);
    pid_t child = fork();
    if (child == 0) {
        const gid_t none[1] = {65534};
        if (syscall(SYS_setgroups, 1, none) != 0 || syscall(SYS_setgid, 65534) != 0 ||
            syscall(SYS_setuid, 65534) != 0) {
            _exit(2);
        }
        _exit(syscall(SYS_renameat2, AT_FDCWD, one, AT_FDCWD, second + 1, 2 /* RENAME_EXCHANGE */) == 0 ? 0
                                                                                                        : 1);
    }
    int status = 0;
    long waited = child > 0 ? (long)waitpid(child, &status, 0) : -1;
    Log("attacked at %ld %d", n, waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

/* What a call is to suffer, as FAULT_AT says. */
enum Action { NONE, FAIL, TEAR, SHORT, LATE };
struct Fault {
    enum Action action;
    int error;    /* FAIL, LATE */
    long landing; /* TEAR: the bytes that land */
    int kills;    /* TEAR: the process ends after them */
};

/* The calls of each name so far, a name's "64" form counted with it. */
static struct {
    char name[32];
    long count;
} callsByName[64];

/* name without its "64" form. */
static size_t BaseLength(const char* name) {
    size_t length = strlen(name);
    return length > 2 && strcmp(name + length - 2, "64") == 0 ? length - 2 : length;
}

static long CountCallOf(const char* name) {
    size_t length = BaseLength(name);
    for (size_t i = 0; i < sizeof callsByName / sizeof callsByName[0]; ++i) {
        if (callsByName[i].name[0] == '\0') {
            snprintf(callsByName[i].name, sizeof callsByName[i].name, "%.*s", (int)length, name);
        }
        if (strlen(callsByName[i].name) == length && strncmp(callsByName[i].name, name, length) == 0) {
            return ++callsByName[i].count;
        }
    }
    return 0;
}

/* Whether which (the text before a fault's first colon) names call number
 * n, the count-th of its name; for one call (1) or for every call of the
 * name (2), 0 where it does not. */
static int Names(const char* which, size_t whichLength, long n, const char* name, long count) {
    char* end = NULL;
    long number = strtol(which, &end, 10);
    if (end != which && (size_t)(end - which) == whichLength) {
        return number == n ? 1 : 0;
    }
    const char* hash = memchr(which, '#', whichLength);
    size_t nameLength = hash ? (size_t)(hash - which) : whichLength;
    if (nameLength != BaseLength(name) || strncmp(which, name, nameLength) != 0) {
        return 0;
    }
    if (!hash) {
        return 2;
    }
    return strtol(hash + 1, NULL, 10) == count ? 1 : 0;
}

/* What FAULT_AT asks of call n, the count-th of its name. A kill is made
 * here. */
static struct Fault FaultFor(long n, const char* name, long count) {
    struct Fault fault = {NONE, 0, -1, 0};
    const char* setting = getenv("FAULT_AT");
    const char* chosen = NULL;
    int chosenFor = 0;
    for (const char* at = setting; at && *at != '\0';) {
        const char* end = strchr(at, ';');
        size_t length = end ? (size_t)(end - at) : strlen(at);
        const char* colon = memchr(at, ':', length);
        int named = colon ? Names(at, (size_t)(colon - at), n, name, count) : 0;
        if (named != 0 && (chosenFor == 0 || named < chosenFor)) {
            chosen = colon + 1;
            chosenFor = named;
        }
        at = end ? end + 1 : at + length;
    }
    if (!chosen) {
        return fault;
    }
    char how[8] = "";
    if (strncmp(chosen, "kill", 4) == 0) {
        Log("killed at call %ld %s", n, name);
        kill(getpid(), SIGKILL);
    } else if (sscanf(chosen, "torn:%ld:%7[a-z]", &fault.landing, how) == 2) {
        fault.action = TEAR;
        fault.kills = strcmp(how, "kill") == 0;
    } else if (strncmp(chosen, "short", 5) == 0) {
        fault.action = SHORT;
    } else if (strncmp(chosen, "late:", 5) == 0) {
        fault.action = LATE;
        fault.error = (int)strtol(chosen + 5, NULL, 10);
    } else {
        fault.action = FAIL;
        fault.error = (int)strtol(chosen, NULL, 10);
        Log("failed call %ld %s", n, name);
    }
    return fault;
}

/* Numbers and logs a call of the tool's, makes the attacks due before it,
 * and says what it is to suffer. */
static struct Fault Enter(const char* name) {
    struct Fault fault = {NONE, 0, -1, 0};
    if (inside) {
        return fault;
    }
    inside = 1;
    int saved = errno;
    ++callCount;
    long count = CountCallOf(name);
    Log("call %ld %s", callCount, name);
    Attack(callCount);
    fault = FaultFor(callCount, name, count);
    errno = saved;
    inside = 0;
    return fault;
}

/* Fails the call, without making it, where FAULT_AT asks; else leaves what
 * else it asks in fault_. */
#define ENTER(name)                                            \
    struct Fault fault_ __attribute__((unused)) = Enter(name); \
    do {                                                       \
        if (fault_.action == FAIL) {                           \
            errno = fault_.error;                              \
            return -1;                                         \
        }                                                      \
    } while (0)

/* The next definition of a C library function; a union because ISO C has no
 * cast from an object pointer to a function pointer. */
#define REAL(name, type)         \
    (((union {                   \
         void* object;           \
         type function;          \
     }){dlsym(RTLD_NEXT, name)}) \
         .function)

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

/* Whether dirfd is this process's folder of descriptors in /proc, through
 * which the tool opens again what it looked at. */
static int IsOwnDescriptors(int dirfd) {
    if (dirfd < 0) {
        return 0;
    }
    char link[64];
    char path[64];
    char own[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t length = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
    if (length < 0) {
        return 0;
    }
    path[length] = '\0';
    snprintf(own, sizeof own, "/proc/%d/fd", (int)getpid());
    return strcmp(path, own) == 0;
}

/* The name that an open through a descriptor reaches (/proc/self/fd/N, or N
 * in the folder of descriptors): the last name of the file that descriptor
 * N is open on; else path itself. */
static const char* NameOpened(int dirfd, const char* path, char* name, size_t size) {
    ssize_t length = -1;
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        length = syscall(SYS_readlinkat, AT_FDCWD, path, name, size - 1);
    } else if (IsOwnDescriptors(dirfd)) {
        length = syscall(SYS_readlinkat, dirfd, path, name, size - 1);
    }
    if (length < 0) {
        return path;
    }
    name[length] = '\0';
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

/* The swap of FAULT_SWAP_AT_OPEN, made once, before path is opened for
 * reading or writing: by its name, or through the descriptor of an earlier
 * look at it. */
static void SwapAtOpen(int dirfd, const char* path, int flags) {
    static int swapped = 0;
    const char* setting = getenv("FAULT_SWAP_AT_OPEN");
    const char* colon = setting ? strchr(setting, ':') : NULL;
    char target[4096];
    const char* name = NameOpened(dirfd, path, target, sizeof target);
    if (swapped || (flags & O_PATH) || !colon || strlen(name) != (size_t)(colon - setting) ||
        strncmp(name, setting, (size_t)(colon - setting)) != 0) {
        return;
    }
    swapped = 1;
    int saved = errno;
    char swappedName[4096];
    snprintf(swappedName, sizeof swappedName, "%.*s", (int)(colon - setting), setting);
    if (strcmp(colon + 1, "fifo") == 0) {
        /* The file removed and a FIFO made in its place. */
        long done = syscall(SYS_unlinkat, AT_FDCWD, swappedName, 0) == 0 ? mkfifo(swappedName, 0644) : -1;
        Log("swapped %s %ld", swappedName, done);
    } else {
        long done = syscall(SYS_renameat, AT_FDCWD, colon + 1, AT_FDCWD, swappedName);
        Log("swapped %s %ld", swappedName, done);
    }
    errno = saved;
}

/* What kind of file a descriptor is open on, for the log. */
static const char* Kind(int fd) {
    struct stat status;
    if (fd < 0 || syscall(SYS_fstat, fd, &status) != 0) {
        return "-";
    }
    switch (status.st_mode & S_IFMT) {
        case S_IFREG:
            return "reg";
        case S_IFDIR:
            return "dir";
        case S_IFLNK:
            return "lnk";
        case S_IFCHR:
            return "chr";
        case S_IFBLK:
            return "blk";
        case S_IFIFO:
            return "fifo";
        case S_IFSOCK:
            return "sock";
        default:
            return "?";
    }
}

/* The descriptor open on fs.protected_hardlinks, whose read FAULT_HARDLINKS
 * answers. */
static int hardLinksSetting = -1;

/* An open with O_PATH, which neither reads nor writes, is logged as a
 * look; an open through /proc/self/fd with the name it reaches. */
static int LoggedOpen(int fd, int dirfd, const char* path, int flags) {
    int saved = errno;
    const char* setting = "sys/fs/protected_hardlinks";
    size_t length = strlen(path);
    if (fd >= 0 && length >= strlen(setting) && strcmp(path + length - strlen(setting), setting) == 0) {
        hardLinksSetting = fd;
    }
    char target[4096];
    Log("%s %d %s %s", (flags & O_PATH) ? "look" : "open", fd, Kind(fd),
        NameOpened(dirfd, path, target, sizeof target));
    errno = saved;
    return fd;
}

/* The mode, which is there only when the flags create a file. */
static mode_t TakeMode(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define WITH_MODE(last, dirfd, call)         \
    va_list args;                            \
    va_start(args, last);                    \
    mode_t mode = TakeMode(flags, args);     \
    va_end(args);                            \
    ENTER(__func__);                         \
    QUIETLY(SwapAtOpen(dirfd, path, flags)); \
    return LoggedOpen(call, dirfd, path, flags)

int open(const char* path, int flags, ...) {
    WITH_MODE(flags, AT_FDCWD, REAL("open", OpenFn)(path, flags, mode));
}
int open64(const char* path, int flags, ...) {
    WITH_MODE(flags, AT_FDCWD, REAL("open64", OpenFn)(path, flags, mode));
}
/* FAULT_REOPEN_AS=path: the tool's open through its own folder of
 * descriptors, for reading or writing, reaches path instead, as a folder
 * mounted over that folder in someone else's namespace could make it. */
static const char* ReopenedAs(int dirfd, int flags) {
    const char* other = getenv("FAULT_REOPEN_AS");
    return other && !(flags & O_PATH) && IsOwnDescriptors(dirfd) ? other : NULL;
}

int openat(int dirfd, const char* path, int flags, ...) {
    const char* other = ReopenedAs(dirfd, flags);
    WITH_MODE(flags, dirfd,
              REAL("openat", OpenAtFn)(other ? AT_FDCWD : dirfd, other ? other : path, flags, mode));
}
int openat64(int dirfd, const char* path, int flags, ...) {
    const char* other = ReopenedAs(dirfd, flags);
    WITH_MODE(flags, dirfd,
              REAL("openat64", OpenAtFn)(other ? AT_FDCWD : dirfd, other ? other : path, flags, mode));
}

/* The forms that fortified code calls where the flags need no mode, or are
 * not known where the call is made. */
int __open64_2(const char* path, int flags) {
    ENTER("open64");
    QUIETLY(SwapAtOpen(AT_FDCWD, path, flags));
    return LoggedOpen(REAL("open64", OpenFn)(path, flags), AT_FDCWD, path, flags);
}
int __openat64_2(int dirfd, const char* path, int flags) {
    const char* other = ReopenedAs(dirfd, flags);
    ENTER("openat64");
    QUIETLY(SwapAtOpen(dirfd, path, flags));
    return LoggedOpen(REAL("openat64", OpenAtFn)(other ? AT_FDCWD : dirfd, other ? other : path, flags),
                      dirfd, path, flags);
}

typedef ssize_t (*ReadFn)(int, void*, size_t);

ssize_t read(int fd, void* buffer, size_t count) {
    ENTER("read");
    const char* answer = getenv("FAULT_HARDLINKS");
    if (fd == hardLinksSetting && answer && count > 0) {
        char value[8];
        size_t length = (size_t)snprintf(value, sizeof value, "%s\n", answer);
        length = length < count ? length : count;
        memcpy(buffer, value, length);
        Log("read %d setting %s", fd, answer);
        return (ssize_t)length;
    }
    return REAL("read", ReadFn)(fd, buffer, count);
}

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);

static ssize_t LoggedPread(const char* which, int fd, void* buffer, size_t count, off_t offset) {
    ENTER(which);
    ssize_t result = REAL(which, PreadFn)(fd, buffer, count, offset);
    int saved = errno;
    Log("pread %d %lld %zu %zd", fd, (long long)offset, count, result);
    errno = saved;
    return result;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    return LoggedPread("pread", fd, buffer, count, offset);
}
ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    return LoggedPread("pread64", fd, buffer, count, offset);
}

static pid_t otherOpener = 0;
static int otherOpenersFile = -1;

static int OtherOpenerDone(void) { return waitpid(otherOpener, NULL, WNOHANG) == otherOpener; }

/* Another process opens the file the tool is writing, and so breaks the
 * lease the tool holds on it. Its open waits until the tool lets go. The log
 * says whether the tool held a lease ("lease 1"), and at the tool's close of
 * the file whether that lease was being broken still ("released breaking
 * 1"): had the tool waited out the kernel's break of its lease, the kernel
 * would have ended the break, and the other process's wait, first. */
static void OpenFromAnotherProcess(int fd) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length < 0) {
        return;
    }
    path[length] = '\0';
    const int leased = fcntl(fd, F_GETLEASE) == F_WRLCK;
    Log("lease %d", leased);
    pid_t child = fork();
    if (child == 0) {
        /* The shared descriptor would keep the lease alive. */
        syscall(SYS_close, fd);
        int other = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY);
        Log("other process opened %d", other >= 0);
        _exit(0);
    }
    if (child < 0) {
        return;
    }
    otherOpener = child;
    otherOpenersFile = fd;
    /* The tool writes on only once the other process is in its open (the
     * lease being broken) or, without a lease, past it, however long a
     * loaded machine takes to run it: the suite's limit on a run ends a
     * child that never does. */
    struct timespec pause = {0, 1000L * 1000};
    while (!(leased && fcntl(fd, F_GETLEASE) != F_WRLCK) && !OtherOpenerDone()) {
        nanosleep(&pause, NULL);
    }
}

/* Whether the lease on the file open at fd is being broken still, as the
 * kernel shows the locks of that descriptor: so from the breaker's open
 * until the tool lets go, unless the kernel ends the break first, as it
 * does once the breaker has waited its time (lease-break-time). */
static int LeaseBreaking(int fd) {
    char name[64];
    char line[256];
    snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    FILE* info = fopen(name, "re");
    if (!info) {
        return 0;
    }
    int breaking = 0;
    while (!breaking && fgets(line, sizeof line, info)) {
        breaking = strncmp(line, "lock:", 5) == 0 && strstr(line, "LEASE  BREAKING") != NULL;
    }
    fclose(info);
    return breaking;
}

/* The tool goes on from its close of the file only once the other
 * process's open, which waited for it, has ended: so that the test sees the
 * other process get its file, and nothing the tool does after the close
 * races with it. */
static void AwaitOtherOpener(void) {
    if (!OtherOpenerDone()) {
        waitpid(otherOpener, NULL, 0);
    }
    otherOpener = 0;
    otherOpenersFile = -1;
}

static ssize_t FaultyPwrite(const char* which, int fd, const void* data, size_t count, off_t offset) {
    static long calls = 0;
    ENTER(which);
    if (++calls == 1 && Setting("FAULT_OPEN_DURING_WRITE")) {
        QUIETLY(OpenFromAnotherProcess(fd));
    }
    ssize_t result;
    if (fault_.action == TEAR) {
        size_t landing = (size_t)fault_.landing < count ? (size_t)fault_.landing : count;
        result = landing > 0 ? REAL(which, PwriteFn)(fd, data, landing, offset) : 0;
        Log("torn %d %lld %zu %zd", fd, (long long)offset, count, result);
        if (fault_.kills) {
            kill(getpid(), SIGKILL);
        }
        if (result == 0) {
            errno = ENOSPC;
            result = -1;
        }
    } else if (fault_.action == SHORT) {
        result = REAL(which, PwriteFn)(fd, data, count / 2, offset);
    } else if (getenv("FAULT_DROP_PAST")) {
        /* A driver that keeps only what lies before byte B of the file and
         * reports the whole write done. */
        off_t past = (off_t)Setting("FAULT_DROP_PAST");
        size_t kept = offset >= past ? 0 : (size_t)(past - offset) < count ? (size_t)(past - offset) : count;
        result = kept > 0 ? REAL(which, PwriteFn)(fd, data, kept, offset) : 0;
        if (result == (ssize_t)kept) {
            result = (ssize_t)count;
        }
    } else {
        result = REAL(which, PwriteFn)(fd, data, count, offset);
    }
    int saved = errno;
    Log("pwrite %d %lld %zu %zd", fd, (long long)offset, count, result);
    errno = saved;
    return result;
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    return FaultyPwrite("pwrite", fd, data, count, offset);
}
ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
    return FaultyPwrite("pwrite64", fd, data, count, offset);
}

typedef ssize_t (*WriteFn)(int, const void*, size_t);

ssize_t write(int fd, const void* data, size_t count) {
    ENTER("write");
    ssize_t result = REAL("write", WriteFn)(fd, data, count);
    if (fd == STDOUT_FILENO) {
        int saved = errno;
        Log("stdout %zu %zd", count, result);
        errno = saved;
    }
    return result;
}

static int IsFileOpenForWriting(int fd) {
    struct stat status;
    int flags = fcntl(fd, F_GETFL);
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && flags != -1 && (flags & O_ACCMODE) == O_RDWR;
}

int close(int fd) {
    struct Fault fault = Enter("close");
    if (fault.action == FAIL) {
        /* A failed close still lets go of the descriptor, as Linux does. */
        syscall(SYS_close, fd);
        errno = fault.error;
        return -1;
    }
    int failing = 0;
    QUIETLY(failing = fault.action == LATE && IsFileOpenForWriting(fd));
    if (fd == otherOpenersFile) {
        int breaking = 0;
        QUIETLY(breaking = LeaseBreaking(fd));
        Log("released breaking %d", breaking);
    }
    int result = (int)syscall(SYS_close, fd);
    if (fd == hardLinksSetting) {
        hardLinksSetting = -1; /* the number may be given to another file */
    }
    Log("close %d", fd);
    if (fd == otherOpenersFile) {
        AwaitOtherOpener();
    }
    if (failing && result == 0) {
        errno = fault.error;
        return -1;
    }
    return result;
}

typedef int (*RenameAt2Fn)(int, const char*, int, const char*, unsigned);

/* Until the file named by FAULT_HOLD_RENAME exists, for at most a minute. */
static void HoldBeforeRename(void) {
    const char* until = getenv("FAULT_HOLD_RENAME");
    if (!until) {
        return;
    }
    Log("held before rename");
    struct timespec pause = {0, 10L * 1000 * 1000};
    struct stat status;
    for (int i = 0; i < 6000 && stat(until, &status) != 0; ++i) {
        nanosleep(&pause, NULL);
    }
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags) {
    static long calls = 0;
    ENTER("renameat2");
    if (++calls == 1) {
        QUIETLY(HoldBeforeRename());
    }
    Log("renameat2 %s %s", from, to);
    return REAL("renameat2", RenameAt2Fn)(olddirfd, from, newdirfd, to, flags);
}

/* rename and renameat, link and linkat, unlink and unlinkat: one each,
 * the path forms working from the current folder. */
static int Rename(const char* kind, int olddirfd, const char* from, int newdirfd, const char* to) {
    ENTER(kind);
    Log("%s %s %s", kind, from, to);
    return (int)syscall(SYS_renameat, olddirfd, from, newdirfd, to);
}

int rename(const char* from, const char* to) { return Rename("rename", AT_FDCWD, from, AT_FDCWD, to); }
int renameat(int olddirfd, const char* from, int newdirfd, const char* to) {
    return Rename("renameat", olddirfd, from, newdirfd, to);
}

static int Link(const char* kind, int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
    ENTER(kind);
    Log("%s %s %s", kind, from, to);
    return (int)syscall(SYS_linkat, olddirfd, from, newdirfd, to, flags);
}

int link(const char* from, const char* to) { return Link("link", AT_FDCWD, from, AT_FDCWD, to, 0); }
int linkat(int olddirfd, const char* from, int newdirfd, const char* to, int flags) {
    return Link("linkat", olddirfd, from, newdirfd, to, flags);
}

static int Unlink(const char* kind, int dirfd, const char* path, int flags) {
    ENTER(kind);
    Log("%s %s", kind, path);
    const char* raced = getenv("FAULT_UNLINK_RACE");
    if (raced && strcmp(raced, path) == 0 && syscall(SYS_unlinkat, dirfd, path, flags) == 0) {
        const char* changed = getenv("FAULT_UNLINK_RACE_NEW");
        if (changed) {
            /* Written beside it and renamed over it, as programs replace a
             * file: made while the file is still there, the new one cannot
             * take over its inode number. */
            char beside[4096];
            snprintf(beside, sizeof beside, "%s.new", changed);
            int fd = (int)syscall(SYS_openat, dirfd, beside, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                syscall(SYS_write, fd, "another file", (size_t)12);
                syscall(SYS_close, fd);
                syscall(SYS_renameat, dirfd, beside, dirfd, changed);
            }
        }
        errno = ENOENT;
        return -1;
    }
    return (int)syscall(SYS_unlinkat, dirfd, path, flags);
}

int unlink(const char* path) { return Unlink("unlink", AT_FDCWD, path, 0); }
int unlinkat(int dirfd, const char* path, int flags) { return Unlink("unlinkat", dirfd, path, flags); }

/* The calls that only look, numbered so that a moment between them can be
 * chosen: the stat family, reading a link, fcntl and flock. */
typedef int (*StatFn)(const char*, struct stat*);
typedef int (*Stat64Fn)(const char*, struct stat64*);
typedef int (*FstatFn)(int, struct stat*);
typedef int (*Fstat64Fn)(int, struct stat64*);
typedef int (*FstatAtFn)(int, const char*, struct stat*, int);
typedef int (*FstatAt64Fn)(int, const char*, struct stat64*, int);
typedef int (*StatxFn)(int, const char*, int, unsigned, struct statx*);
typedef ssize_t (*ReadlinkFn)(const char*, char*, size_t);
typedef ssize_t (*ReadlinkAtFn)(int, const char*, char*, size_t);
typedef int (*FcntlFn)(int, int, ...);
typedef int (*FlockFn)(int, int);
typedef int (*FaccessAtFn)(int, const char*, int, int);

#define PASS_ON(name, type, ...) \
    ENTER(#name);                \
    return REAL(#name, type)(__VA_ARGS__)

int stat(const char* path, struct stat* status) { PASS_ON(stat, StatFn, path, status); }
int stat64(const char* path, struct stat64* status) { PASS_ON(stat64, Stat64Fn, path, status); }
int lstat(const char* path, struct stat* status) { PASS_ON(lstat, StatFn, path, status); }
int lstat64(const char* path, struct stat64* status) { PASS_ON(lstat64, Stat64Fn, path, status); }
int fstat(int fd, struct stat* status) { PASS_ON(fstat, FstatFn, fd, status); }
int fstat64(int fd, struct stat64* status) { PASS_ON(fstat64, Fstat64Fn, fd, status); }
int fstatat(int dirfd, const char* path, struct stat* status, int flags) {
    PASS_ON(fstatat, FstatAtFn, dirfd, path, status, flags);
}
int fstatat64(int dirfd, const char* path, struct stat64* status, int flags) {
    PASS_ON(fstatat64, FstatAt64Fn, dirfd, path, status, flags);
}
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* status) {
    PASS_ON(statx, StatxFn, dirfd, path, flags, mask, status);
}
ssize_t readlink(const char* path, char* buffer, size_t size) {
    PASS_ON(readlink, ReadlinkFn, path, buffer, size);
}
ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
    PASS_ON(readlinkat, ReadlinkAtFn, dirfd, path, buffer, size);
}
int flock(int fd, int operation) { PASS_ON(flock, FlockFn, fd, operation); }
int faccessat(int dirfd, const char* path, int mode, int flags) {
    PASS_ON(faccessat, FaccessAtFn, dirfd, path, mode, flags);
}

typedef int (*SyncFn)(int);
typedef ssize_t (*WritevFn)(int, const struct iovec*, int);

/* FAULT_SYNC_WITHHELD=1: every sync is reported done and none is made, as
 * a program that never syncs would leave its files; FAULT_FSYNC_WITHHELD=1:
 * every fsync, as a program that syncs a file's data and never its new
 * name would. */
static int Sync(const char* name, int fd, long withheld) {
    int done = withheld ? 0 : REAL(name, SyncFn)(fd);
    int saved = errno;
    Log("%s %d %d", name, fd, done);
    errno = saved;
    return done;
}
int fdatasync(int fd) {
    ENTER("fdatasync");
    return Sync("fdatasync", fd, Setting("FAULT_SYNC_WITHHELD"));
}
int fsync(int fd) {
    ENTER("fsync");
    return Sync("fsync", fd, Setting("FAULT_SYNC_WITHHELD") || Setting("FAULT_FSYNC_WITHHELD"));
}
typedef int (*FstatfsFn)(int, struct statfs*);
typedef int (*Fstatfs64Fn)(int, struct statfs64*);

/* FAULT_FAT_DEVICE=n: a file on the device numbered n (st_dev) is said to
 * be on FAT, as one on a USB stick beside the home disk would be. */
static int OnTheFatDevice(int fd) {
    const char* device = getenv("FAULT_FAT_DEVICE");
    struct stat status;
    return device && syscall(SYS_fstat, fd, &status) == 0 &&
           (unsigned long long)status.st_dev == strtoull(device, NULL, 10);
}
/* FAULT_FS_TYPE=n:magic: a file on the device numbered n is said to be on
 * the filesystem of that magic number (hexadecimal), as fstatfs gives it. */
static int SaidType(int fd, __fsword_t* type) {
    const char* setting = getenv("FAULT_FS_TYPE");
    const char* colon = setting ? strchr(setting, ':') : NULL;
    struct stat status;
    if (!colon || syscall(SYS_fstat, fd, &status) != 0 ||
        (unsigned long long)status.st_dev != strtoull(setting, NULL, 10)) {
        return 0;
    }
    *type = (__fsword_t)strtoull(colon + 1, NULL, 16);
    return 1;
}
static int SaidFat(int done, int fd, __fsword_t* type) {
    if (done == 0 && OnTheFatDevice(fd)) {
        *type = 0x4d44; /* MSDOS_SUPER_MAGIC */
    } else if (done == 0) {
        SaidType(fd, type);
    }
    return done;
}
int fstatfs(int fd, struct statfs* status) {
    ENTER("fstatfs");
    return SaidFat(REAL("fstatfs", FstatfsFn)(fd, status), fd, &status->f_type);
}
int fstatfs64(int fd, struct statfs64* status) {
    ENTER("fstatfs64");
    return SaidFat(REAL("fstatfs64", Fstatfs64Fn)(fd, status), fd, &status->f_type);
}
ssize_t writev(int fd, const struct iovec* pieces, int count) {
    ENTER("writev");
    ssize_t result = 0;
    if (fault_.action == TEAR) {
        /* torn:B:short: only the first B bytes of the pieces go out, as a
         * nearly full pipe takes part of a write. */
        struct iovec part[16];
        int parts = 0;
        size_t left = (size_t)fault_.landing;
        for (int i = 0; i < count && parts < 16 && left > 0; ++i) {
            part[parts] = pieces[i];
            part[parts].iov_len = pieces[i].iov_len < left ? pieces[i].iov_len : left;
            left -= part[parts].iov_len;
            ++parts;
        }
        result = parts > 0 ? REAL("writev", WritevFn)(fd, part, parts) : 0;
    } else {
        result = REAL("writev", WritevFn)(fd, pieces, count);
    }
    if (fd == STDOUT_FILENO) {
        int saved = errno;
        size_t total = 0;
        for (int i = 0; i < count; ++i) {
            total += pieces[i].iov_len;
        }
        Log("stdout %zu %zd", total, result);
        errno = saved;
    }
    return result;
}

#define FCNTL(name)                                    \
    int name(int fd, int command, ...) {               \
        va_list args;                                  \
        va_start(args, command);                       \
        long argument = va_arg(args, long);            \
        va_end(args);                                  \
        PASS_ON(name, FcntlFn, fd, command, argument); \
    }
FCNTL(fcntl)
FCNTL(fcntl64)
