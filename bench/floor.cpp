// The least that converting a batch costs: for each of N fresh files named
// f0 to fN-1 in the current directory, each with a lead-in of K chunks, only
// the system calls that converting one needs (open, K + 1 probe reads, K
// writes of 188 bytes, close, rename) and nothing else; with "sync", an
// fdatasync before each close too, as a conversion that must survive a
// power cut makes.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "sync")) {
        std::fprintf(stderr, "usage: floor COUNT LEAD_IN_CHUNKS [sync]\n");
        return 2;
    }
    const bool sync = argc == 4;
    const long count = std::strtol(argv[1], nullptr, 10);
    const off_t leadIn = std::strtol(argv[2], nullptr, 10) * 188;
    std::array<unsigned char, 188> chunk{};
    for (long i = 0; i < count; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        const int fd = open(name.c_str(), O_RDWR);
        if (fd < 0) {
            return 1;
        }
        for (off_t offset = 0; offset <= leadIn; offset += 188) {
            if (pread(fd, chunk.data(), chunk.size(), offset) <= 0) {
                return 1;
            }
        }
        for (off_t offset = 0; offset < leadIn; offset += 188) {
            if (pwrite(fd, chunk.data(), chunk.size(), offset) != 188) {
                return 1;
            }
        }
        if ((sync && fdatasync(fd) != 0) || close(fd) != 0 || std::rename(name.c_str(), (name + ".ts").c_str()) != 0) {
            return 1;
        }
    }
    return 0;
}
