#include "tool_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test {
namespace {

constexpr auto RunLimit = std::chrono::seconds(60);
constexpr uid_t Nobody = 65534;

void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Environment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "FAULT_", 6) != 0 && std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) {
            env.emplace_back(*entry);
        }
    }
    if (!options.faults.empty()) {
        env.push_back(std::string("LD_PRELOAD=") + FAULT_INJECT_PATH);
    }
    for (const auto& [name, value] : options.faults) {
        env.push_back(name + "=" + value);
    }
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Between fork and exec: only calls that are safe there, and on any failure
// an exit status no test expects.
[[noreturn]] void StartChild(const RunOptions& options, const std::string& program, int out,
                             int err, char** argv, char** envp) {
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(options.workDir.c_str()) < 0) {
        _exit(121);
    }
    close_range(3, ~0U, 0);
    if (options.asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) < 0 || setgid(Nobody) < 0 || setuid(Nobody) < 0)) {
        _exit(122);
    }
    if (options.closeStdin) {
        close(0);
    }
    if (options.output == Output::Closed) {
        close(1);
    }
    if (options.closeStderr) {
        close(2);
    }
    execve(program.c_str(), argv, envp);
    _exit(123);
}

int OpenOutput(const RunOptions& options, const std::string& capture, int pipeEnds[2]) {
    switch (options.output) {
        case Output::File:
        case Output::Closed:
            return open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        case Output::ReadOnly:
            std::ofstream(capture).flush();
            return open(capture.c_str(), O_RDONLY | O_CLOEXEC);
        case Output::CharDevice:
            return open("/dev/null", O_WRONLY | O_CLOEXEC);
        case Output::DiskFull:
            return open("/dev/full", O_WRONLY | O_CLOEXEC);
        case Output::Pipe:
        case Output::ReaderGone:
            Check(pipe2(pipeEnds, O_CLOEXEC) == 0, "pipe");
            if (options.output == Output::ReaderGone) {
                close(pipeEnds[0]);
                pipeEnds[0] = -1;
            }
            return pipeEnds[1];
    }
    return -1;
}

std::string ReadPipe(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

int Wait(pid_t child, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
    TempDir capture;
    std::string program = TSLEADIN_PATH;
    if (options.asNobody) {
        // The build tree may be out of nobody's reach.
        const std::string copy = capture / "tsleadin";
        std::filesystem::copy_file(program, copy);
        Check(chmod(capture.Path().c_str(), 0755) == 0, "chmod");
        program = copy;
    }
    int pipeEnds[2] = {-1, -1};
    const int out = OpenOutput(options, capture / "out", pipeEnds);
    const int err = open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(out >= 0 && err >= 0, "open capture");

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = Environment(options);
    std::vector<char*> argv = Pointers(argStrings);
    std::vector<char*> envp = Pointers(envStrings);

    const auto deadline = std::chrono::steady_clock::now() + RunLimit;
    const pid_t child = fork();
    Check(child >= 0, "fork");
    if (child == 0) {
        StartChild(options, program, out, err, argv.data(), envp.data());
    }
    close(out);
    close(err);

    RunResult result;
    if (options.output == Output::Pipe) {
        result.out = ReadPipe(pipeEnds[0], deadline);
    }
    const int status = Wait(child, deadline);
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    if (options.output == Output::File) {
        result.out = Slurp(capture / "out");
    }
    result.err = Slurp(capture / "err");
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tsleadin-test-XXXXXX").string();
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace test
