#include "write_hold.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace test {
namespace {

#if defined(__x86_64__)
constexpr bool KnownProcessor = true;
#else
constexpr bool KnownProcessor = false;
#endif

// The calls that write to a file, by their numbers for each processor a
// program may run as here: the 32-bit wine and the Windows program it runs
// are i386 processes on an x86-64 kernel. Wine writes a file with lseek and
// write, the host's program with pwrite64.
struct WriteCalls {
    std::uint32_t arch;
    std::array<std::uint32_t, 5> numbers;  // write, pwrite64, writev, pwritev, pwritev2
};
constexpr std::array<WriteCalls, 2> HeldCalls = {{
    {AUDIT_ARCH_X86_64, {1, 18, 20, 296, 328}},
    {AUDIT_ARCH_I386, {4, 181, 146, 333, 379}},
}};

constexpr sock_filter Statement(unsigned code, std::uint32_t k) {
    return {static_cast<std::uint16_t>(code), 0, 0, k};
}
constexpr sock_filter Jump(std::uint32_t k, std::size_t ifEqual, std::size_t otherwise) {
    return {static_cast<std::uint16_t>(BPF_JMP | BPF_JEQ | BPF_K), static_cast<std::uint8_t>(ifEqual),
            static_cast<std::uint8_t>(otherwise), k};
}

// For each processor: its calls wait for the holder; every other call, and
// every call of another processor, goes on at once.
constexpr std::size_t GroupLength = 4 + std::tuple_size_v<decltype(WriteCalls::numbers)>;
constexpr auto FilterProgram() {
    std::array<sock_filter, HeldCalls.size() * GroupLength + 2> program{};
    const std::size_t held = program.size() - 1;
    std::size_t i = 0;
    for (const WriteCalls& calls : HeldCalls) {
        const std::size_t next = i + GroupLength;
        program[i++] = Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
        program[i] = Jump(calls.arch, 0, next - i - 1);
        ++i;
        program[i++] = Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        for (const std::uint32_t number : calls.numbers) {
            program[i] = Jump(number, held - i - 1, 0);
            ++i;
        }
        program[i++] = Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }
    program[i++] = Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    program[i] = Statement(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    return program;
}
constexpr auto Filter = FilterProgram();

// The listener's descriptor, or -1 with errno set.
int InstallFilter() {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return -1;
    }
    sock_fprog program{static_cast<unsigned short>(Filter.size()), const_cast<sock_filter*>(Filter.data())};
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

// A message of one byte that carries one descriptor.
struct DescriptorMessage {
    DescriptorMessage() {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;

    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
};

int ReceiveDescriptor(int socket) {
    DescriptorMessage message;
    if (recvmsg(socket, &message.header, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr* control = CMSG_FIRSTHDR(&message.header);
    if (control == nullptr || control->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(control), sizeof fd);
    return fd;
}

}  // namespace

std::optional<std::string> WritesCannotBeHeld() {
    if (!KnownProcessor) {
        return std::string("the filter that holds writes knows only x86-64's call numbers");
    }
    static const std::optional<std::string> why = []() -> std::optional<std::string> {
        const pid_t child = fork();
        if (child < 0) {
            return std::string("fork: ") + std::strerror(errno);
        }
        if (child == 0) {
            _exit(InstallFilter() < 0 ? errno : 0);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            return std::string("the probe of seccomp user notifications did not end");
        }
        if (WEXITSTATUS(status) != 0) {
            return std::string("no seccomp user notifications here: ") + std::strerror(WEXITSTATUS(status));
        }
        return std::nullopt;
    }();
    return why;
}

bool HoldWritesOfThisProcess(int socket) {
    const int listener = InstallFilter();
    if (listener < 0) {
        return false;
    }
    DescriptorMessage message;
    cmsghdr* control = CMSG_FIRSTHDR(&message.header);
    control->cmsg_level = SOL_SOCKET;
    control->cmsg_type = SCM_RIGHTS;
    control->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(control), &listener, sizeof listener);
    const bool sent = sendmsg(socket, &message.header, 0) == 1;
    close(listener);
    return sent;
}

FirstWriteHolder::FirstWriteHolder(int socket, const std::string& path, std::function<void()> act)
    : act_(std::move(act)) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0) {
        close(socket);
        throw std::runtime_error("no file to hold the first write to: " + path);
    }
    device_ = file.st_dev;
    inode_ = file.st_ino;
    listener_ = ReceiveDescriptor(socket);
    close(socket);
    if (listener_ < 0) {
        throw std::runtime_error("the program's writes could not be held");
    }
    server_ = std::thread([this] { Serve(); });
}

FirstWriteHolder::~FirstWriteHolder() {
    stop_ = true;
    if (server_.joinable()) {
        server_.join();
    }
    if (listener_ >= 0) {
        close(listener_);
    }
}

bool FirstWriteHolder::Acted() const { return acted_; }

bool FirstWriteHolder::WritesToTheFile(pid_t pid, unsigned long long fd) const {
    const std::string open = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd & 0xFFFFFFFFu);
    struct stat file {};
    return stat(open.c_str(), &file) == 0 && file.st_dev == device_ && file.st_ino == inode_;
}

// Every held write is let go on; the act comes first at the first one to
// the file, while that write waits. The kernel may hand over larger
// structures than these headers know, hence the sizes it gives; where it
// gives none, the headers' hold.
void FirstWriteHolder::Serve() {
    seccomp_notif_sizes sizes{};
    syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    std::vector<std::byte> request(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<std::byte> response(
        std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    while (!stop_) {
        pollfd ready{listener_, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) {
            continue;
        }
        if ((ready.revents & POLLIN) == 0) {
            if ((ready.revents & POLLHUP) != 0) {
                return;  // every process that could be held has ended
            }
            continue;
        }
        std::fill(request.begin(), request.end(), std::byte{0});
        auto* held = reinterpret_cast<seccomp_notif*>(request.data());
        if (ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, held) != 0) {
            continue;  // the writer ended before its call was handed over
        }
        if (!acted_ && WritesToTheFile(static_cast<pid_t>(held->pid), held->data.args[0]) &&
            ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &held->id) == 0) {
            act_();
            acted_ = true;
        }
        std::fill(response.begin(), response.end(), std::byte{0});
        auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
        answer->id = held->id;
        answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        // Fails only where the writer was killed meanwhile.
        ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, answer);
    }
}

}  // namespace test
