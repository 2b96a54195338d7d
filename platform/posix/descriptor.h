// A descriptor that is closed when it goes, so that every way out of a
// lookup lets go of the folders it opened on the way.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace platform::posix {

class Descriptor {
public:
    // AT_FDCWD, the working folder, stands for a folder that is never closed.
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        Descriptor gone(std::move(*this));
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0 || fd_ == AT_FDCWD; }
    // Hands the descriptor over, to be closed by whoever takes it.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A folder held by every part of a look-up that needs it, closed when the
// last of them lets go.
using SharedDescriptor = std::shared_ptr<Descriptor>;

}  // namespace platform::posix
