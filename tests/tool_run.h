// Runs the built tool as a user or a script would: in a directory of files,
// with standard output of a chosen kind, optionally with faults injected at
// the system-call boundary.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "work_folder.h"

namespace test {

// The tool under test is a setting of the suite, given on its command line:
//   --tool=PROGRAM      the program under test (the host's build by default)
//   --check=PROGRAM     its tsleadin-check, of the same build (the host's
//                       by default)
//   --runner=PROGRAM    what starts it: wine for a Windows build, qemu-user
//                       for another processor's
//   --system=S          what the program is built for, posix (the default)
//                       or windows: what it may be held to
//   --preload=no        the fault library cannot reach into the program (a
//                       static build, or one run by an emulator); the cases
//                       that need it skip
//   --preload=built-in  the program carries a fault layer of its own (the
//                       Windows test build, tests/windows/fault_inject.cpp),
//                       which takes FAULT_LOG, FAULT_AT and FAULT_LIST
//   --hold-open=PROGRAM the Windows helper that holds a file open
//   --work-dir=DIR      where the tests make their files (see work_folder.h)
//   --rename-route=R    how the work folder's filesystem lets the tool
//                       rename without replacing: one-step (the default),
//                       link (a hard link, then unlink) or look (look, then
//                       rename)
// Reads them from what GoogleTest left of argv; false, with a message, for
// an argument it does not know.
bool TakeSettings(int argc, char** argv);

// The calls of the rename, in order, that the work folder's filesystem is
// expected to make the tool take: renameat2, then linkat and unlinkat, or linkat
// and renameat, as far as it has to go.
std::vector<std::string> ExpectedRenameCalls();

// Why the program under test cannot be run here (its runner does not
// start: qemu-user or this wine not installed), or nullopt.
std::optional<std::string> ToolUnusable();

// Whether the program under test is a Windows build.
bool ToolIsWindows();
// Whether something else starts it (wine, qemu-user): what that runner
// needs of the process is then part of every run.
bool ToolHasRunner();
// Whether the fault library can be preloaded into the program under test.
bool FaultsReach();
// Whether the program under test fails its calls on its own when asked,
// through FAULT_LOG and FAULT_AT alone: where the library is preloaded, or
// the program carries a fault layer of its own.
bool CallsCanFail();

// Skips a case that needs faults injected or calls logged.
#define SKIP_UNLESS_FAULTS_REACH()                                             \
    if (!::test::FaultsReach()) {                                              \
        GTEST_SKIP() << "the fault library cannot reach into this program (a " \
                        "Windows, static or emulated build)";                  \
    }

// Skips a case that needs only calls failed by number and logged.
#define SKIP_UNLESS_CALLS_CAN_FAIL()                                                 \
    if (!::test::CallsCanFail()) {                                                   \
        GTEST_SKIP() << "no fault reaches this program (a release build, static or " \
                        "emulated)";                                                 \
    }

// Skips a case that the Windows build under wine cannot show, saying why.
#define SKIP_FOR_WINDOWS(reason)                                  \
    if (::test::ToolIsWindows()) {                                \
        GTEST_SKIP() << "Windows build under wine: " << (reason); \
    }

// The same for a table case that says why it cannot be shown, or nullptr.
#define SKIP_FOR_WINDOWS_IF(reason) \
    if ((reason) != nullptr) {      \
        SKIP_FOR_WINDOWS(reason);   \
    }

enum class Output {
    File,        // a regular file (the default)
    Pipe,        // a pipe read by the test
    CharDevice,  // /dev/null
    Terminal,    // a pseudo-terminal read by the test, as a console would be
    DiskFull,    // /dev/full
    Closed,      // descriptor 1 not open at all
    ReadOnly,    // a file open for reading only
    ReaderGone,  // a pipe whose read end is closed
};

// Which of the build's two programs a run starts.
enum class Program {
    Convert,  // tsleadin
    Check,    // tsleadin-check
};

struct RunOptions {
    Program program = Program::Convert;
    std::string workDir;  // the tool starts here
    Output output = Output::File;
    // Standard error to where standard output goes, as "> log 2>&1" has it:
    // both then in out.
    bool errorsWithOutput = false;
    bool closeStdin = false;
    bool closeStderr = false;
    // Runs the tool as nobody when the tests run as root, for refusals that
    // root is never given.
    bool asNobody = false;
    // Settings of the fault library; any setting preloads it. Only where
    // FaultsReach(), or FAULT_LOG, FAULT_AT and FAULT_LIST where
    // CallsCanFail().
    std::map<std::string, std::string> faults;
    // The most address space the tool may have (RLIMIT_AS), in bytes; 0 for
    // no limit.
    std::size_t addressSpace = 0;
    // Another program's act on the file at path, made at the moment the
    // program under test first writes to it, while that write waits
    // (write_hold.h). Only where WritesCannotBeHeld() is nullopt.
    struct Act {
        std::string path;
        std::function<void()> act;
    };
    std::optional<Act> atFirstWrite;
    // How long the run may take before it is taken for hung and killed: a
    // guard against a hang, never a bound on a slow run, on a busy machine
    // too. Beneath CTest's timeout of each entry, so that a hang is reported
    // by its case, with what the run printed.
    std::chrono::seconds limit{270};
    // Made in the child that becomes the program, between fork and exec,
    // before it takes another user: only calls that are safe there. False
    // ends it with exit status 125.
    std::function<bool()> beforeExec;
};

struct RunResult {
    int exitStatus = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
    // Whether options.atFirstWrite's act was made: the program wrote to
    // that file.
    bool actedAtFirstWrite = false;
};

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options);

// Runs argv through the runner of the program under test (wine's cmd, for
// one), in options.workDir, with its output as options say: for what only
// a program of the tool's own system can show. The program under test is
// ToolProgram().
RunResult RunUnderRunner(const std::vector<std::string>& argv, const RunOptions& options);
const std::string& ToolProgram();
// What starts the program under test: its runner, where it has one, and
// the program.
std::vector<std::string> ToolCommand();

// Runs another program, found on PATH, in workDir; exit status 123 when it
// cannot be started.
RunResult RunCommand(const std::vector<std::string>& argv, const std::string& workDir);

// Something a test holds while the tool runs; let go when destroyed.
using Hold = std::shared_ptr<void>;

// Another process holds dir/name open for reading and writing, sharing it
// as a player would: on POSIX the test itself, for the Windows build a
// Windows program under the same runner.
Hold HoldOpenElsewhere(const std::string& dir, const std::string& name);

}  // namespace test
