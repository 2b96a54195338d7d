// The least that converting a batch costs: for each of N fresh files named
// f0 to fN-1 in the current directory, each with a lead-in of K chunks, only
// the system calls that converting one needs, in one of two ways:
//   chunks       open, K + 1 reads and K writes of 188 bytes, a sync, close,
//                rename, as the tool once converted
//   fewest       what a safe conversion cannot do without: the look at the
//                name without following it, its kind read from that
//                descriptor, the open through it and the close of the look,
//                the lease, one read of the probed bytes, one write of the
//                lead-in with its sync bytes held back and then each sync
//                byte, the sync, the close, the rename that never
//                replaces and the look at the new name
// "chunks" without its sync, as "chunks-unsynced", gives what the sync
// costs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr off_t Chunk = 188;

bool ByChunks(const std::string& name, off_t leadIn, bool sync) {
    std::array<unsigned char, Chunk> chunk{};
    const int fd = open(name.c_str(), O_RDWR);
    if (fd < 0) {
        return false;
    }
    bool done = true;
    for (off_t offset = 0; done && offset <= leadIn; offset += Chunk) {
        done = pread(fd, chunk.data(), chunk.size(), offset) > 0;
    }
    for (off_t offset = 0; done && offset < leadIn; offset += Chunk) {
        done = pwrite(fd, chunk.data(), chunk.size(), offset) == Chunk;
    }
    done = done && (!sync || fdatasync(fd) == 0);
    return close(fd) == 0 && done && std::rename(name.c_str(), (name + ".ts").c_str()) == 0;
}

bool Fewest(const std::string& name, off_t leadIn) {
    std::array<unsigned char, 30 * Chunk> head{};
    const int look = openat(AT_FDCWD, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (look < 0) {
        return false;
    }
    struct stat status {};
    std::string proc = "/proc/self/fd/";
    proc += std::to_string(look);
    const int fd = fstat(look, &status) == 0 && S_ISREG(status.st_mode)
                       ? open(proc.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
                       : -1;
    if (close(look) != 0 || fd < 0) {
        return false;
    }
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(status.st_size, 30 * Chunk));
    bool done = fcntl(fd, F_SETLEASE, F_WRLCK) == 0 && pread(fd, head.data(), wanted, 0) > 0 &&
                pwrite(fd, head.data(), static_cast<std::size_t>(leadIn), 0) == leadIn;
    for (off_t offset = leadIn - Chunk; done && offset >= 0; offset -= Chunk) {
        done = pwrite(fd, head.data(), 1, offset) == 1;
    }
    done = done && fdatasync(fd) == 0;
    struct stat renamed {};
    return close(fd) == 0 && done &&
           renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, (name + ".ts").c_str(), RENAME_NOREPLACE) == 0 &&
           fstatat(AT_FDCWD, (name + ".ts").c_str(), &renamed, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view style = argc == 4 ? argv[3] : "";
    if (style != "chunks" && style != "chunks-unsynced" && style != "fewest") {
        std::fprintf(stderr, "usage: floor COUNT LEAD_IN_CHUNKS chunks|chunks-unsynced|fewest\n");
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    const off_t leadIn = std::strtol(argv[2], nullptr, 10) * Chunk;
    for (long i = 0; i < count; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        if (!(style == "fewest" ? Fewest(name, leadIn) : ByChunks(name, leadIn, style == "chunks"))) {
            return 1;
        }
    }
    return 0;
}
