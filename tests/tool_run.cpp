#include "tool_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "write_hold.h"

namespace test {
namespace {

constexpr uid_t Nobody = 65534;
// How often a program is started where wine did not start it
// (WineDidNotStart).
constexpr int WineStarts = 3;

void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

struct Settings {
    std::string tool = TSLEADIN_PATH;
    std::string check = TSLEADIN_CHECK_PATH;
    std::string runner;
    std::string holdOpen;
    std::string workDir;
    std::string renameRoute = "one-step";
    std::string system = "posix";
    std::string preload = "yes";
};

Settings settings;

const std::string& Tool() { return settings.tool; }
const std::string& Runner() { return settings.runner; }

// argv for starting program with args, through the runner when there is one.
std::vector<std::string> CommandLine(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> line;
    if (!Runner().empty()) {
        line.push_back(Runner());
    }
    line.push_back(program);
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Environment(const RunOptions& options, const std::string& preload) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "FAULT_", 6) != 0 && std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) {
            env.emplace_back(*entry);
        }
    }
    if (!options.faults.empty() && FaultsReach()) {
        env.push_back("LD_PRELOAD=" + preload);
    }
    for (const auto& [name, value] : options.faults) {
        env.push_back(name);
        env.back().append("=").append(value);
    }
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Between fork and exec: only calls that are safe there, and on any failure
// an exit status no test expects.
[[noreturn]] void StartChild(const RunOptions& options, int out, int err, int holdWrites, char** argv,
                             char** envp) {
    if (holdWrites >= 0 && !HoldWritesOfThisProcess(holdWrites)) {
        _exit(124);
    }
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(options.workDir.c_str()) < 0) {
        _exit(121);
    }
    if (close_range(3, ~0U, 0) < 0) {
        _exit(121);
    }
    const rlimit addressSpace{options.addressSpace, options.addressSpace};
    if (options.addressSpace > 0 && setrlimit(RLIMIT_AS, &addressSpace) < 0) {
        _exit(121);
    }
    if (options.beforeExec && !options.beforeExec()) {
        _exit(125);
    }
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
    execvpe(argv[0], argv, envp);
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
        case Output::Terminal: {
            pipeEnds[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (pipeEnds[0] < 0 || grantpt(pipeEnds[0]) != 0 || unlockpt(pipeEnds[0]) != 0) {
                return -1;
            }
            return open(ptsname(pipeEnds[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        case Output::DiskFull:
            return open("/dev/full", O_WRONLY | O_CLOEXEC);
        case Output::Pipe:
        case Output::ReaderGone:
            if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
                return -1;
            }
            if (options.output == Output::ReaderGone) {
                close(pipeEnds[0]);
                pipeEnds[0] = -1;
            }
            return pipeEnds[1];
    }
    return -1;
}

// Reads until the end of the pipe, or until the text read so far ends with
// until, when that is given.
std::string ReadPipe(int fd, std::chrono::steady_clock::time_point deadline, std::string_view until = {}) {
    std::string text;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline && (until.empty() || !text.ends_with(until))) {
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

// Reads a terminal until the child has ended and nothing more is there.
std::string ReadTerminal(int fd, pid_t child, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char buffer[4096];
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (ended) {
            break;
        }
        siginfo_t info{};
        ended = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child;
    }
    close(fd);
    return text;
}

// The child's wait status; one that runs past the deadline is killed.
int Wait(pid_t child, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(child, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waited = waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Check(waited == child, "waitpid");
    return status;
}

// Where a run's standard output and error are caught: outside the
// filesystem under test, from which nobody may not be able to run a program.
TempDir CaptureDir() { return TempDir(std::filesystem::temp_directory_path().string()); }

// Runs the command argv in the way options say, in a directory of its own
// for what it writes to standard output and error.
RunResult Run(std::vector<std::string> argStrings, const RunOptions& options, const TempDir& capture,
              const std::string& preload = FAULT_INJECT_PATH) {
    const int err = open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(err >= 0, "open capture");
    int pipeEnds[2] = {-1, -1};
    const int out = OpenOutput(options, capture / "out", pipeEnds);
    if (out < 0) {
        close(err);
        if (pipeEnds[0] >= 0) {
            close(pipeEnds[0]);
        }
        throw std::runtime_error("cannot open the tool's standard output");
    }

    std::vector<std::string> envStrings = Environment(options, preload);
    std::vector<char*> argv = Pointers(argStrings);
    std::vector<char*> envp = Pointers(envStrings);

    int holdWrites[2] = {-1, -1};
    if (options.atFirstWrite) {
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, holdWrites) == 0, "socketpair");
    }

    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    const pid_t child = fork();
    Check(child >= 0, "fork");
    if (child == 0) {
        StartChild(options, out, options.errorsWithOutput ? out : err, holdWrites[1], argv.data(),
                   envp.data());
    }
    close(out);
    close(err);
    std::optional<FirstWriteHolder> holder;
    if (options.atFirstWrite) {
        close(holdWrites[1]);
        try {
            holder.emplace(holdWrites[0], options.atFirstWrite->path, options.atFirstWrite->act);
        } catch (const std::runtime_error&) {
            Wait(child, deadline);
            throw;
        }
    }

    RunResult result;
    if (options.output == Output::Pipe) {
        result.out = ReadPipe(pipeEnds[0], deadline);
    }
    // A terminal's reader sees no end while any process holds the other
    // side (wine's own may), so it reads for as long as the tool runs.
    if (options.output == Output::Terminal) {
        result.out = ReadTerminal(pipeEnds[0], child, deadline);
    }
    const int status = Wait(child, deadline);
    result.actedAtFirstWrite = holder && holder->Acted();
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

// Now and then wine fails to start a program at all: the address its shared
// user data must have is taken ("wine: failed to map the shared user data"),
// and it ends with status 1 before any of the program's code has run. Every
// line it wrote is then wine's own; the tool's begin "tsleadin: ".
bool WineDidNotStart(const RunResult& run) {
    if (run.exitStatus != 1 || !run.out.empty() || run.err.empty()) {
        return false;
    }
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("wine: ") && !line.starts_with("err:")) {
            return false;
        }
    }
    return true;
}

// Runs argv, a program of the tool's system or its runner, as Run does; a
// run that wine did not start is made again, as nothing of it reached a file.
RunResult RunThroughRunner(const std::vector<std::string>& argv, const RunOptions& options,
                           const TempDir& capture, const std::string& preload = FAULT_INJECT_PATH) {
    RunResult run = Run(argv, options, capture, preload);
    for (int start = 1; start < WineStarts && WineDidNotStart(run); ++start) {
        run = Run(argv, options, capture, preload);
    }
    return run;
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
    if (!options.faults.empty() && !CallsCanFail()) {
        throw std::logic_error("the fault library cannot reach into this program");
    }
    const TempDir capture = CaptureDir();
    const std::string& built = options.program == Program::Check ? settings.check : Tool();
    std::string program = built;
    std::string preload = FAULT_INJECT_PATH;
    if (options.asNobody) {
        // The build tree may be out of nobody's reach.
        program = capture / std::filesystem::path(built).filename();
        preload = capture / "fault_inject.so";
        std::filesystem::copy_file(built, program);
        std::filesystem::copy_file(FAULT_INJECT_PATH, preload);
        Check(chmod(capture.Path().c_str(), 0755) == 0, "chmod");
    }
    return RunThroughRunner(CommandLine(program, args), options, capture, preload);
}

RunResult RunUnderRunner(const std::vector<std::string>& argv, const RunOptions& options) {
    std::vector<std::string> line = {Runner()};
    line.insert(line.end(), argv.begin(), argv.end());
    return RunThroughRunner(line, options, CaptureDir());
}

const std::string& ToolProgram() { return Tool(); }

std::vector<std::string> ToolCommand() { return CommandLine(Tool(), {}); }

RunResult RunCommand(const std::vector<std::string>& argv, const std::string& workDir) {
    RunOptions options;
    options.workDir = workDir;
    return Run(argv, options, CaptureDir());
}

bool TakeSettings(int argc, char** argv) {
    const std::pair<std::string_view, std::string*> known[] = {
        {"--tool=", &settings.tool},        {"--check=", &settings.check},
        {"--runner=", &settings.runner},    {"--hold-open=", &settings.holdOpen},
        {"--work-dir=", &settings.workDir}, {"--rename-route=", &settings.renameRoute},
        {"--system=", &settings.system},    {"--preload=", &settings.preload}};
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto setting = std::find_if(std::begin(known), std::end(known),
                                          [&](const auto& k) { return arg.starts_with(k.first); });
        if (setting == std::end(known)) {
            std::fprintf(stderr, "unknown setting: %s\n", argv[i]);
            return false;
        }
        *setting->second = arg.substr(setting->first.size());
    }
    if ((settings.system != "posix" && settings.system != "windows") ||
        (settings.preload != "yes" && settings.preload != "no" && settings.preload != "built-in")) {
        std::fprintf(stderr, "--system takes posix or windows, --preload yes, no or built-in\n");
        return false;
    }
    if (ExpectedRenameCalls().empty()) {
        std::fprintf(stderr, "unknown rename route: %s\n", settings.renameRoute.c_str());
        return false;
    }
    if (!settings.workDir.empty()) {
        SetWorkFolder(settings.workDir);
    }
    return true;
}

std::vector<std::string> ExpectedRenameCalls() {
    if (settings.renameRoute == "one-step") {
        return {"renameat2"};
    }
    if (settings.renameRoute == "link") {
        return {"renameat2", "linkat", "unlinkat"};
    }
    if (settings.renameRoute == "look") {
        return {"renameat2", "linkat", "renameat"};
    }
    return {};
}

std::optional<std::string> ToolUnusable() {
    if (!std::filesystem::exists(Tool())) {
        return "the program under test, " + Tool() + ", is not there";
    }
    if (!Runner().empty() && RunCommand({Runner(), "--version"}, ".").exitStatus != 0) {
        return "its runner does not start here: " + Runner();
    }
    return std::nullopt;
}

bool ToolIsWindows() { return settings.system == "windows"; }

bool ToolHasRunner() { return !Runner().empty(); }

bool FaultsReach() { return settings.system == "posix" && settings.preload == "yes"; }

bool CallsCanFail() { return FaultsReach() || settings.preload == "built-in"; }

namespace {

// A Windows program that holds the file until its standard input ends.
class WindowsHolder {
public:
    // Wine now and then fails to start a program at all (WineDidNotStart):
    // a helper that never said it held the file is started again.
    WindowsHolder(const std::string& dir, const std::string& name) {
        for (int start = 0; start < WineStarts; ++start) {
            if (Hold(dir, name)) {
                return;
            }
        }
        throw std::runtime_error("hold_open did not hold the file");
    }
    ~WindowsHolder() { LetGo(); }
    WindowsHolder(const WindowsHolder&) = delete;
    WindowsHolder& operator=(const WindowsHolder&) = delete;

private:
    // Starts the helper and waits for its word that the file is open;
    // false, with the helper ended, when it does not come.
    bool Hold(const std::string& dir, const std::string& name) {
        int input[2];
        int output[2];
        Check(pipe2(input, O_CLOEXEC) == 0 && pipe2(output, O_CLOEXEC) == 0, "pipe");
        std::vector<std::string> argStrings = CommandLine(settings.holdOpen, {name});
        std::vector<char*> argv = Pointers(argStrings);
        child_ = fork();
        Check(child_ >= 0, "fork");
        if (child_ == 0) {
            if (dup2(input[0], 0) < 0 || dup2(output[1], 1) < 0 || chdir(dir.c_str()) < 0) {
                _exit(121);
            }
            execv(argv[0], argv.data());
            _exit(123);
        }
        close(input[0]);
        close(output[1]);
        toChild_ = input[1];
        const std::string said =
            ReadPipe(output[0], std::chrono::steady_clock::now() + RunOptions{}.limit, "held\n");
        if (said != "held\n") {
            LetGo();
            return false;
        }
        return true;
    }

    // Ends its standard input, and so the helper. Called from the
    // destructor, so a failed wait is let pass: the test is over by then.
    void LetGo() noexcept {
        close(toChild_);
        try {
            Wait(child_, std::chrono::steady_clock::now() + RunOptions{}.limit);
        } catch (const std::runtime_error&) {
        }
    }

    pid_t child_ = -1;
    int toChild_ = -1;
};

}  // namespace

Hold HoldOpenElsewhere(const std::string& dir, const std::string& name) {
    if (ToolIsWindows()) {
        return std::make_shared<WindowsHolder>(dir, name);
    }
    const int fd = open((dir + "/" + name).c_str(), O_RDWR | O_CLOEXEC);
    Check(fd >= 0, "open");
    return {nullptr, [fd](void*) { close(fd); }};
}

}  // namespace test
