// Runs the built tool as a user or a script would: in a directory of files,
// with standard output of a chosen kind, optionally with faults injected at
// the system-call boundary.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace test {

enum class Output {
    File,        // a regular file (the default)
    Pipe,        // a pipe read by the test
    CharDevice,  // /dev/null
    DiskFull,    // /dev/full
    Closed,      // descriptor 1 not open at all
    ReadOnly,    // a file open for reading only
    ReaderGone,  // a pipe whose read end is closed
};

struct RunOptions {
    std::string workDir;  // the tool starts here
    Output output = Output::File;
    bool closeStdin = false;
    bool closeStderr = false;
    // Runs the tool as nobody when the tests run as root, for refusals that
    // root is never given.
    bool asNobody = false;
    // Settings of the fault library; any setting preloads it.
    std::map<std::string, std::string> faults;
};

struct RunResult {
    int exitStatus = -1;  // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options);

// A directory of its own for one test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace test
