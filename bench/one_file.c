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
    unsigned char chunk[188] = {0x47, 0x1F, 0xFF};
    struct stat status;
    /* Start-up: the standard descriptors, SIGPIPE and SIGIO, stdout's kind. */
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            return 1;
        }
    }
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR || signal(SIGIO, SIG_IGN) == SIG_ERR ||
        fcntl(1, F_GETFL) < 0 || fstat(1, &status) != 0) {
        return 1;
    }
    if (stat("f", &status) != 0) {
        return 1;
    }
    const int fd = open("f", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &status) != 0 || fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        return 1;
    }
    unsigned char read_into[188];
    for (off_t offset = 0; offset <= 376; offset += 188) {
        if (pread(fd, read_into, sizeof read_into, offset) <= 0) {
            return 1;
        }
    }
    for (off_t offset = 188; offset >= 0; offset -= 188) {
        if (pwrite(fd, chunk + 1, sizeof chunk - 1, offset + 1) != 187 ||
            pwrite(fd, chunk, 1, offset) != 1) {
            return 1;
        }
    }
    if (close(fd) != 0 || renameat2(AT_FDCWD, "f", AT_FDCWD, "f.ts", RENAME_NOREPLACE) != 0) {
        return 1;
    }
    return write(1, report, sizeof report - 1) == (ssize_t)(sizeof report - 1) ? 0 : 1;
}
