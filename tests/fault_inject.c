/* Loaded into the tool with LD_PRELOAD by the end-to-end tests. It stands
 * between the tool and the C library at the calls whose failures a real
 * file cannot be made to produce, fails them when asked, and logs what the
 * tool does with its files and its standard output, so that the tests can
 * see the real code path at work.
 *
 * Settings, all by environment variable:
 *   FAULT_LOG=path            append one line per call of interest
 *   FAULT_PWRITE_FAIL=n       the n-th pwrite fails with EIO
 *   FAULT_PWRITE_SHORT=n      the n-th pwrite writes only half of its bytes
 *   FAULT_TORN_WRITE=at:n:how the first pwrite that reaches into the 188
 *                             bytes from offset at puts only its first n
 *                             bytes into the file, as a write cut between
 *                             pages or split by a filesystem does; then,
 *                             how=kill, the process ends with SIGKILL, or,
 *                             how=short, the call returns short (ENOSPC
 *                             when nothing was written), as on a full disk
 *   FAULT_CLOSE_FAIL=1        closing a regular file open for reading and
 *                             writing closes it, then reports EIO
 *   FAULT_RENAMEAT2=errno     renameat2 fails with that error number
 *   FAULT_LINK=errno          link fails with that error number
 *   FAULT_UNLINK=path         unlink of exactly that path fails with EACCES
 *   FAULT_UNLINK_RACE=path    unlink of exactly that path finds it removed
 *                             a moment before, as by another run: it is
 *                             removed, and the call fails with ENOENT
 *   FAULT_UNLINK_RACE_NEW=path
 *                             and in the same moment another process puts
 *                             a file of its own in path's place
 *   FAULT_SWAP_AT_OPEN=name:other
 *                             as the tool opens exactly name, another
 *                             process renames other over it first: a swap
 *                             of the name between the tool's look at it and
 *                             its open; other "fifo": it removes the file
 *                             and makes a FIFO of that name instead
 *   FAULT_KILL=call:n         the n-th call of pwrite, renameat2, link or
 *                             unlink ends the process with SIGKILL before it
 *                             is made, as a user, a shutdown or the OOM
 *                             killer might
 *   FAULT_NEW_MIN=bytes       operator new of at least that many bytes fails
 *                             (fault_new.cpp)
 *   FAULT_HOLD_RENAME=path    the first renameat2 logs that it is held, waits
 *                             until path exists, so that another run can
 *                             come between this one's close and its rename
 *   FAULT_OPEN_DURING_WRITE=1 at the first pwrite, another process opens the
 *                             same file, as a player or a recorder might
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

/* The first line of every log, so that a test can tell an empty log from
 * none. */
__attribute__((constructor)) static void Loaded(void) { Log("loaded %d", (int)getpid()); }

static void KillAt(const char* call, long count) {
    const char* setting = getenv("FAULT_KILL");
    size_t length = strlen(call);
    if (setting && strncmp(setting, call, length) == 0 && setting[length] == ':' &&
        strtol(setting + length + 1, NULL, 10) == count) {
        Log("killed at %s %ld", call, count);
        kill(getpid(), SIGKILL);
    }
}

/* The next definition of a C library function; a union because ISO C has no
 * cast from an object pointer to a function pointer. */
#define REAL(name, type) (((union { void* object; type function; }){dlsym(RTLD_NEXT, name)}).function)

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);

/* The swap of FAULT_SWAP_AT_OPEN, made once, before path is opened. */
static void SwapAtOpen(const char* path) {
    static int swapped = 0;
    const char* setting = getenv("FAULT_SWAP_AT_OPEN");
    const char* colon = setting ? strchr(setting, ':') : NULL;
    if (swapped || !colon || strlen(path) != (size_t)(colon - setting) ||
        strncmp(path, setting, (size_t)(colon - setting)) != 0) {
        return;
    }
    swapped = 1;
    int saved = errno;
    if (strcmp(colon + 1, "fifo") == 0) {
        /* The file removed and a FIFO made in its place, which may be given
         * the file's freed inode number: the log says whether it was. */
        struct stat before;
        struct stat after;
        long done = stat(path, &before) == 0 && syscall(SYS_unlinkat, AT_FDCWD, path, 0) == 0
                        ? mkfifo(path, 0644)
                        : -1;
        Log("swapped %s %ld same inode %d", path, done,
            done == 0 && stat(path, &after) == 0 && after.st_ino == before.st_ino);
    } else {
        long done = syscall(SYS_renameat, AT_FDCWD, colon + 1, AT_FDCWD, path);
        Log("swapped %s %ld", path, done);
    }
    errno = saved;
}

static int LoggedOpen(int fd, const char* path) {
    int saved = errno;
    Log("open %d %s", fd, path);
    errno = saved;
    return fd;
}

/* The mode, which is there only when the flags create a file. */
static mode_t TakeMode(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define WITH_MODE(last, call)              \
    va_list args;                          \
    va_start(args, last);                  \
    mode_t mode = TakeMode(flags, args);   \
    va_end(args);                          \
    SwapAtOpen(path);                      \
    return LoggedOpen(call, path)

int open(const char* path, int flags, ...) {
    WITH_MODE(flags, REAL("open", OpenFn)(path, flags, mode));
}
int open64(const char* path, int flags, ...) {
    WITH_MODE(flags, REAL("open64", OpenFn)(path, flags, mode));
}
int openat(int dirfd, const char* path, int flags, ...) {
    WITH_MODE(flags, REAL("openat", OpenAtFn)(dirfd, path, flags, mode));
}
int openat64(int dirfd, const char* path, int flags, ...) {
    WITH_MODE(flags, REAL("openat64", OpenAtFn)(dirfd, path, flags, mode));
}

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);

static ssize_t LoggedPread(const char* which, int fd, void* buffer, size_t count, off_t offset) {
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

static int OtherOpenerDone(void) { return waitpid(otherOpener, NULL, WNOHANG) == otherOpener; }

/* Another process opens the file the tool is writing, and so breaks the
 * lease the tool holds on it. Its open waits until the tool lets go. */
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
    /* The tool writes on only once the other process is in its open (the
     * lease being broken) or, without a lease, past it: on a loaded machine
     * the child may not run for a while. */
    struct timespec pause = {0, 10L * 1000 * 1000};
    for (int i = 0; i < 1000; ++i) {
        if ((leased && fcntl(fd, F_GETLEASE) != F_WRLCK) || OtherOpenerDone()) {
            return;
        }
        nanosleep(&pause, NULL);
    }
}

/* The tool renames the file only once the other process's open has ended:
 * ntfs-3g, through FUSE, finds the file by its name again when the open
 * goes on after the lease is let go, and the link route may have removed
 * that name by then. */
static void AwaitOtherOpener(void) {
    struct timespec pause = {0, 10L * 1000 * 1000};
    for (int i = 0; otherOpener > 0 && i < 1000 && !OtherOpenerDone(); ++i) {
        nanosleep(&pause, NULL);
    }
    otherOpener = 0;
}

/* Whether this write is the one FAULT_TORN_WRITE tears; if so, how many of
 * its bytes land and whether the process dies after them. */
static int TearsHere(size_t count, off_t offset, size_t* landing, int* kills) {
    static int torn = 0;
    const char* setting = getenv("FAULT_TORN_WRITE");
    long long at = 0;
    long bytes = 0;
    char how[8] = "";
    if (torn || !setting || sscanf(setting, "%lld:%ld:%7s", &at, &bytes, how) != 3 ||
        offset >= at + 188 || offset + (off_t)count <= at) {
        return 0;
    }
    torn = 1;
    *landing = (size_t)bytes < count ? (size_t)bytes : count;
    *kills = strcmp(how, "kill") == 0;
    return 1;
}

static ssize_t FaultyPwrite(const char* which, int fd, const void* data, size_t count, off_t offset) {
    static long calls = 0;
    ++calls;
    KillAt("pwrite", calls);
    if (calls == 1 && Setting("FAULT_OPEN_DURING_WRITE")) {
        OpenFromAnotherProcess(fd);
    }
    size_t landing = 0;
    int kills = 0;
    ssize_t result;
    if (TearsHere(count, offset, &landing, &kills)) {
        result = landing > 0 ? REAL(which, PwriteFn)(fd, data, landing, offset) : 0;
        Log("torn %d %lld %zu %zd", fd, (long long)offset, count, result);
        if (kills) {
            kill(getpid(), SIGKILL);
        }
        if (result == 0) {
            errno = ENOSPC;
            result = -1;
        }
    } else if (calls == Setting("FAULT_PWRITE_FAIL")) {
        errno = EIO;
        result = -1;
    } else if (calls == Setting("FAULT_PWRITE_SHORT")) {
        result = REAL(which, PwriteFn)(fd, data, count / 2, offset);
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
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && flags != -1 &&
           (flags & O_ACCMODE) == O_RDWR;
}

int close(int fd) {
    int failing = Setting("FAULT_CLOSE_FAIL") && IsFileOpenForWriting(fd);
    int result = (int)syscall(SYS_close, fd);
    Log("close %d", fd);
    if (failing && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

static int Refused(const char* setting) {
    long error = Setting(setting);
    if (error > 0) {
        errno = (int)error;
        return 1;
    }
    return 0;
}

typedef int (*RenameAt2Fn)(int, const char*, int, const char*, unsigned);
typedef int (*LinkFn)(const char*, const char*);
typedef int (*RenameFn)(const char*, const char*);
typedef int (*UnlinkFn)(const char*);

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
    KillAt("renameat2", ++calls);
    if (calls == 1) {
        HoldBeforeRename();
    }
    AwaitOtherOpener();
    Log("renameat2 %s %s", from, to);
    if (Refused("FAULT_RENAMEAT2")) {
        return -1;
    }
    return REAL("renameat2", RenameAt2Fn)(olddirfd, from, newdirfd, to, flags);
}

int rename(const char* from, const char* to) {
    AwaitOtherOpener();
    Log("rename %s %s", from, to);
    return REAL("rename", RenameFn)(from, to);
}

int link(const char* from, const char* to) {
    static long calls = 0;
    KillAt("link", ++calls);
    AwaitOtherOpener();
    Log("link %s %s", from, to);
    if (Refused("FAULT_LINK")) {
        return -1;
    }
    return REAL("link", LinkFn)(from, to);
}

int unlink(const char* path) {
    static long calls = 0;
    KillAt("unlink", ++calls);
    Log("unlink %s", path);
    const char* refused = getenv("FAULT_UNLINK");
    if (refused && strcmp(refused, path) == 0) {
        errno = EACCES;
        return -1;
    }
    const char* raced = getenv("FAULT_UNLINK_RACE");
    if (raced && strcmp(raced, path) == 0 && REAL("unlink", UnlinkFn)(path) == 0) {
        const char* changed = getenv("FAULT_UNLINK_RACE_NEW");
        if (changed) {
            /* Written beside it and renamed over it, as programs replace a
             * file: made while the file is still there, the new one cannot
             * take over its inode number. */
            char beside[4096];
            snprintf(beside, sizeof beside, "%s.new", changed);
            int fd = (int)syscall(SYS_openat, AT_FDCWD, beside, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                syscall(SYS_write, fd, "another file", (size_t)12);
                syscall(SYS_close, fd);
                syscall(SYS_renameat, AT_FDCWD, beside, AT_FDCWD, changed);
            }
        }
        errno = ENOENT;
        return -1;
    }
    return REAL("unlink", UnlinkFn)(path);
}
