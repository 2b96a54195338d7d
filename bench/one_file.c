/* The least that converting one file as a whole process costs: a static C
 * program that makes the system calls the tool makes for a file "f" with a
 * lead-in of two chunks, from start-up to exit, and nothing else. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(void) {
    static const char report[] =
        "Convert:\r\nconvert file:  f\r\n  first TS-Packet found at 376\r\n"
        "file converted to \"f.ts\"\r\n";
    const unsigned char chunk[1] = {0x47};
    struct stat status;
    /* Start-up: the standard descriptors, SIGPIPE and SIGIO, stdout's kind. */
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            return 1;
        }
    }
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGIO, SIG_IGN) == SIG_ERR || fcntl(1, F_GETFL) < 0 ||
        fstat(1, &status) != 0) {
        return 1;
    }
    /* The look, the open through it, the lease. */
    const int look = openat(AT_FDCWD, "f", O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (look < 0 || fstat(look, &status) != 0) {
        return 1;
    }
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", look);
    const int fd = open(proc, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || close(look) != 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        return 1;
    }
    /* One read of the probed bytes, the lead-in with its sync bytes held
     * back, then each sync byte, the sync. */
    unsigned char head[5640];
    unsigned char leadIn[376] = {0};
    if (pread(fd, head, sizeof head, 0) <= 0 || pwrite(fd, leadIn, sizeof leadIn, 0) != 376) {
        return 1;
    }
    for (off_t offset = 188; offset >= 0; offset -= 188) {
        if (pwrite(fd, chunk, 1, offset) != 1) {
            return 1;
        }
    }
    /* The rename, and the look at what the new name holds. */
    if (fdatasync(fd) != 0 || close(fd) != 0 ||
        renameat2(AT_FDCWD, "f", AT_FDCWD, "f.ts", RENAME_NOREPLACE) != 0 ||
        fstatat(AT_FDCWD, "f.ts", &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return 1;
    }
    return write(1, report, sizeof report - 1) == (ssize_t)(sizeof report - 1) ? 0 : 1;
}
