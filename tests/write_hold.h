// Another program's act on a file at an exact moment of a run: the moment
// the program under test (or its runner, for it) first writes to that file.
// The kernel holds that write (a seccomp user notification) until the act
// is done, so the moment is the same for every program the suite runs: the
// host's, one under qemu-user, a Windows one under wine. Nothing is
// preloaded into the program, and its calls are made as they are.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace test {

// Why writes cannot be held here (a kernel without seccomp user
// notifications, a processor whose call numbers the filter does not
// know), or nullopt.
std::optional<std::string> WritesCannotBeHeld();

// Between fork and exec, in the child: makes its writes wait for the
// holder, whose listener it sends over the socket. Only calls that are
// safe after fork; false where it failed.
bool HoldWritesOfThisProcess(int socket);

// The parent's side: takes the listener from the socket, then lets every
// held write go on, making the act first at the first one to the file at
// path.
class FirstWriteHolder {
public:
    FirstWriteHolder(int socket, const std::string& path, std::function<void()> act);
    ~FirstWriteHolder();
    FirstWriteHolder(const FirstWriteHolder&) = delete;
    FirstWriteHolder& operator=(const FirstWriteHolder&) = delete;

    // Whether the act was made: false where the program never wrote to
    // the file. Call once the program has ended.
    bool Acted() const;

private:
    void Serve();
    bool WritesToTheFile(pid_t pid, unsigned long long fd) const;

    int listener_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::function<void()> act_;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> acted_ = false;
    std::thread server_;
};

}  // namespace test
