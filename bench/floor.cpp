// The least that converting a batch costs: for each of N fresh files named
// f0 to fN-1 in the current directory, only the system calls that
// converting one with a lead-in of two chunks needs (open, the three probe
// reads, two 188-byte writes, close, rename) and nothing else.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floor COUNT\n");
        return 2;
    }
    const long count = std::strtol(argv[1], nullptr, 10);
    std::array<unsigned char, 188> chunk{};
    for (long i = 0; i < count; ++i) {
        std::string name = "f";
        name += std::to_string(i);
        const int fd = open(name.c_str(), O_RDWR);
        if (fd < 0) {
            return 1;
        }
        for (off_t offset = 0; offset <= 376; offset += 188) {
            if (pread(fd, chunk.data(), chunk.size(), offset) <= 0) {
                return 1;
            }
        }
        for (off_t offset = 0; offset <= 188; offset += 188) {
            if (pwrite(fd, chunk.data(), chunk.size(), offset) != 188) {
                return 1;
            }
        }
        if (close(fd) != 0 || std::rename(name.c_str(), (name + ".ts").c_str()) != 0) {
            return 1;
        }
    }
    return 0;
}
