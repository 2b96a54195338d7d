// Every call that a conversion makes, failed in turn: with each error that
// the tool tells apart for it and EIO, by a kill just before it, and for a
// write, by tearing it; and every allocation, failed in turn. Whatever befalls a run, each file ends
// untouched, converted, or under its old name in a state that the report says and the next run finishes;
// every report line is true of the end; every rename comes after a sync of its file.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

// What the sweep needs to know of the calls of the system the program is
// built for: the error numbers that the tool's code tells apart for each
// call, with a plain I/O error, which any call may meet; and the names in
// the log of the file's open for writing, its sync, a write to it, and the
// calls that give it its new name.
struct SystemCalls {
    std::map<std::string, std::vector<int>> errors;
    std::string open;
    std::string openedForWriting;  // what the open's line says of it
    std::string sync;
    // The calls after the rename that make the new name durable, in order,
    // each to succeed before the file is confirmed: everywhere, or only
    // where the work folder needs them (FAT, NTFS).
    std::vector<std::string> newNameSync;
    bool newNameSyncEverywhere = false;
    std::string write;
    std::vector<std::string> renames;
    // A kill shows as the signal, or under wine as this exit status.
    int killedStatus = -1;
};

const SystemCalls& PosixCalls() {
    static const SystemCalls calls = {.errors =
                                          {
                                              {"open64", {ENOENT, EACCES, ELOOP, ENOTDIR, EAGAIN, EIO}},
                                              {"openat64", {ENOENT, EACCES, ELOOP, ENOTDIR, EAGAIN, EIO}},
                                              {"open", {ENOENT, EACCES, ELOOP, ENOTDIR, EAGAIN, EIO}},
                                              {"openat", {ENOENT, EACCES, ELOOP, ENOTDIR, EAGAIN, EIO}},
                                              {"fstat64", {EIO}},
                                              {"fstatat64", {ENOENT, EIO}},
                                              {"readlinkat", {EINVAL, EIO}},
                                              {"fcntl64", {EAGAIN, EBUSY, EINVAL, EBADF, EIO}},
                                              {"flock", {EWOULDBLOCK, ENOLCK, EIO}},
                                              {"pread64", {EINTR, EIO}},
                                              {"read", {EINTR, EIO}},
                                              {"pwrite64", {ENOSPC, EIO}},
                                              {"fdatasync", {EINVAL, ENOSPC, EDQUOT, EIO}},
                                              {"fsync", {EINVAL, EIO}},
                                              {"fstatfs64", {EIO}},
                                              {"close", {EIO}},
                                              {"renameat2", {EINVAL, ENOSYS, EEXIST, ENOENT, EACCES, EIO}},
                                              {"linkat", {EPERM, EEXIST, ENOENT, EACCES, EIO}},
                                              {"unlinkat", {ENOENT, EACCES, EIO}},
                                              {"renameat", {EACCES, EIO}},
                                              {"write", {EPIPE, ENOSPC, EIO}},
                                              {"writev", {EPIPE, ENOSPC, EIO}},
                                              // A check's foresight of a write and of the rename.
                                              {"faccessat", {EACCES, EROFS, EPERM, EIO}},
                                              {"statx", {ENOSYS, EIO}},
                                          },
                                      .open = "open",
                                      .openedForWriting = "reg",
                                      .sync = "fdatasync",
                                      // The file's, then its folder's.
                                      .newNameSync = {"fsync", "fsync"},
                                      .write = "pwrite",
                                      .renames = {"renameat2", "linkat", "renameat", "unlinkat"}};
    return calls;
}

// Windows' error numbers, as winerror.h has them.
constexpr int WindowsInvalidFunction = 1;
constexpr int WindowsFileNotFound = 2;
constexpr int WindowsAccessDenied = 5;
constexpr int WindowsInvalidHandle = 6;
constexpr int WindowsSharingViolation = 32;
constexpr int WindowsLockViolation = 33;
constexpr int WindowsDiskFull = 112;
constexpr int WindowsAlreadyExists = 183;
constexpr int WindowsNameTooLong = 206;
constexpr int WindowsPipeClosing = 232;
constexpr int WindowsMoreData = 234;
constexpr int WindowsIoDevice = 1117;

const SystemCalls& WindowsCalls() {
    static const SystemCalls calls = {
        .errors =
            {
                {"CreateFileW",
                 {WindowsFileNotFound, WindowsAccessDenied, WindowsSharingViolation, WindowsIoDevice}},
                {"GetFileType", {WindowsInvalidHandle, WindowsIoDevice}},
                {"GetFileInformationByHandleEx", {WindowsMoreData, WindowsInvalidFunction, WindowsIoDevice}},
                {"GetFileSizeEx", {WindowsIoDevice}},
                {"SetFilePointerEx", {WindowsIoDevice}},
                {"ReadFile", {WindowsLockViolation, WindowsIoDevice}},
                {"WriteFile", {WindowsDiskFull, WindowsPipeClosing, WindowsIoDevice}},
                {"FlushFileBuffers", {WindowsIoDevice}},
                {"SetFileInformationByHandle", {WindowsAlreadyExists, WindowsAccessDenied, WindowsIoDevice}},
                {"CloseHandle", {WindowsIoDevice}},
                {"GetFullPathNameW", {WindowsNameTooLong, WindowsIoDevice}},
                {"GetFileAttributesW", {WindowsFileNotFound, WindowsIoDevice}},
                {"GetStdHandle", {WindowsInvalidHandle}},
                {"WriteConsoleW", {WindowsInvalidHandle, WindowsIoDevice}},
                {"Wow64DisableWow64FsRedirection", {WindowsInvalidFunction}},
                {"Wow64RevertWow64FsRedirection", {WindowsInvalidFunction}},
            },
        .open = "CreateFileW",
        .openedForWriting = "rw",
        .sync = "FlushFileBuffers",
        // The flush through the renamed file's handle, then its close.
        .newNameSync = {"FlushFileBuffers", "CloseHandle"},
        .newNameSyncEverywhere = true,
        .write = "WriteFile",
        .renames = {"SetFileInformationByHandle"},
        // What tests/windows/fault_inject.cpp ends the process with.
        .killedStatus = 137};
    return calls;
}

const SystemCalls& Calls() { return ToolIsWindows() ? WindowsCalls() : PosixCalls(); }

// A call of the tool's, or an allocation (name "new"), by its number.
struct Call {
    long number;
    std::string name;
    std::size_t offset = 0;  // of a pwrite
    std::size_t size = 0;
};

// The calls of a run, from its log, in order; a pwrite with where it wrote.
std::vector<Call> CallsOf(const std::string& log) {
    std::vector<Call> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "call") {
            Call call;
            words >> call.number >> call.name;
            calls.push_back(call);
        } else if (kind == "new") {
            Call allocation;
            words >> allocation.number;
            allocation.name = "new";
            calls.push_back(allocation);
        } else if (kind == Calls().write && !calls.empty() && calls.back().name.starts_with(Calls().write)) {
            int fd = 0;
            words >> fd >> calls.back().offset >> calls.back().size;
        }
    }
    return calls;
}

// Every fault for one call: its errors, a kill before it, and for a write,
// its first byte landing, each chunk boundary it spans and the byte after
// it, byte 4,096 of the file, all but its last byte, then a kill or a short
// return.
std::vector<std::string> FaultsFor(const Call& call) {
    if (call.name == "new") {
        return {"fails"};
    }
    std::vector<std::string> faults = {"kill"};
    const auto errors = Calls().errors.find(call.name);
    if (errors != Calls().errors.end()) {
        for (const int error : errors->second) {
            faults.push_back(std::to_string(error));
        }
    }
    if (call.name.starts_with(Calls().write) && call.size > 1) {
        std::vector<std::size_t> landings = {1, call.size - 1};
        for (std::size_t at = (call.offset / Chunk + 1) * Chunk; at < call.offset + call.size; at += Chunk) {
            landings.push_back(at - call.offset);
            landings.push_back(at - call.offset + 1);
        }
        if (call.offset < 4096 && 4096 < call.offset + call.size) {
            landings.push_back(4096 - call.offset);
        }
        std::sort(landings.begin(), landings.end());
        landings.erase(std::unique(landings.begin(), landings.end()), landings.end());
        for (const std::size_t landing : landings) {
            if (landing > 0 && landing < call.size) {
                faults.push_back("torn:" + std::to_string(landing) + ":kill");
                faults.push_back("torn:" + std::to_string(landing) + ":short");
            }
        }
    }
    return faults;
}

// A run that went wrong: the call failed, how, and what was wrong.
std::string Described(const Call& call, const std::string& fault, const std::string& wrong) {
    return std::string("call ")
        .append(std::to_string(call.number))
        .append(" ")
        .append(call.name)
        .append(" ")
        .append(fault)
        .append(":")
        .append(wrong);
}

struct Recorded {
    std::string name;
    std::string bytes;
    std::optional<std::size_t> leadIn;  // none: no packet among the first 26 chunks
};

struct SweepCase {
    std::string name;
    std::vector<Recorded> files;
    Route route;
};

// The report's lines for each file, in the order of the arguments; a run
// that ended early has fewer.
std::vector<std::vector<std::string>> ReportByFile(const std::string& out) {
    std::vector<std::vector<std::string>> byFile;
    // A run killed may have passed on part of its last line: only whole
    // lines count.
    std::istringstream in(out.substr(0, out.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line == "Convert:") {
            byFile.emplace_back();
        }
        if (!byFile.empty()) {
            byFile.back().push_back(line);
        }
    }
    return byFile;
}

// What is wrong with how one file ended, given the lines the report holds
// for it (none, where the run ended before the file was taken up), or
// empty. Files under their old name in part masked are left to the next
// run, which must finish them exactly.
std::string CheckFile(const TempDir& dir, const Recorded& file, const std::vector<std::string>& lines,
                      bool runEndedEarly, const std::string& reasons) {
    const bool old = fs::exists(fs::symlink_status(dir / file.name));
    const bool renamed = fs::exists(fs::symlink_status(dir / (file.name + ".ts")));
    const std::string now = old       ? ReadFile(dir / file.name)
                            : renamed ? ReadFile(dir / (file.name + ".ts"))
                                      : "";
    const std::string masked = file.leadIn ? Masked(file.bytes, *file.leadIn) : file.bytes;
    const auto has = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    const std::string found =
        file.leadIn ? "  first TS-Packet found at " + std::to_string(*file.leadIn * Chunk) : "";
    // Killed between the link and the unlink of the two-step rename: the
    // file under both names, masked whole, which the next run finishes.
    if (renamed && old && runEndedEarly && file.leadIn && now == masked &&
        ReadFile(dir / (file.name + ".ts")) == masked) {
        return "";
    }
    if (renamed && (old || now != masked || !file.leadIn)) {
        return "renamed but not converted exactly";
    }
    if (!old && !renamed) {
        return "gone";
    }
    if (lines.empty() || has("  [ERR]: cant open file to convert") || has("  [ERR]: no TS-Packet found")) {
        if (!lines.empty() && renamed) {
            return "renamed though the report says nothing was done";
        }
        if (!lines.empty() && now != file.bytes) {
            return "changed though the report says nothing was done";
        }
        if (has("  [ERR]: no TS-Packet found") && file.leadIn) {
            return "no packet reported, though there is one";
        }
        return "";
    }
    if (lines.size() >= 3 && lines[2] != found && lines[2] != "  [ERR]: cant read file") {
        return "found at the wrong place: " + lines[2];
    }
    if (has("file converted to \"" + file.name + ".ts\"")) {
        return renamed && !old ? "" : "reported converted, but not renamed";
    }
    if (has("  [ERR]: cant rename file to \"" + file.name + ".ts\"")) {
        // Renamed, but the new name not seen to hold it: never confirmed.
        const std::string why = "tsleadin: " + file.name + ": ";
        const bool unseen =
            reasons.find(why + "another program exchanged the name during the run") != std::string::npos ||
            reasons.find(why +
                         "renamed, but whether the new name holds the file converted could not be seen") !=
                std::string::npos;
        if (unseen) {
            return renamed && !old && now == masked ? "" : "not seen under its new name, but not renamed";
        }
        return old && !renamed && now == masked ? "" : "cant rename, but not masked whole under the old name";
    }
    if (has("  [ERR]: cant sync new name \"" + file.name + ".ts\"")) {
        return renamed && !old ? "" : "cant sync its new name, but not renamed";
    }
    if (has("  [ERR]: cant read file") && now != file.bytes) {
        return "changed though it could not be read";
    }
    if (!has("  [ERR]: cant write file") && !has("  [ERR]: cant read file") && !runEndedEarly) {
        return "the report's lines for it end too soon";
    }
    return "";
}

class Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, EveryCallFailedInTurnLeavesEveryFileAsItsReportSays) {
    SKIP_UNLESS_CALLS_CAN_FAIL();
    const SweepCase& c = GetParam();
    if (ToolIsWindows() && c.route != Route::OneStep) {
        GTEST_SKIP() << "the Windows program renames through the file's handle, in one step";
    }
    if (c.route == Route::LinkThenUnlink) {
        SKIP_UNLESS_FILESYSTEM_HAS(Feature::HardLink);
    }
    std::vector<std::string> names;
    for (const Recorded& file : c.files) {
        names.push_back(file.name);
    }
    const auto make = [&](const TempDir& dir) {
        for (const Recorded& file : c.files) {
            WriteFile(dir / file.name, file.bytes);
        }
        WriteFile(dir / "bystander", Recording(1, 5));
    };
    // What a folder holds after a run, but for the run's log.
    const auto contents = [](const TempDir& dir) {
        std::map<std::string, std::string> files;
        for (const std::string& name : Entries(dir.Path())) {
            if (name != "log") {
                files[name] = ReadFile(dir / name);
            }
        }
        return files;
    };
    std::vector<Call> calls;
    RunResult clean;
    std::map<std::string, std::string> cleanFolder;
    {
        TempDir dir;
        make(dir);
        RunOptions options;
        options.faults = RouteFaults(c.route);
        clean = RunLogged(dir, names, dir / "log", options);
        calls = CallsOf(dir / "log");
        cleanFolder = contents(dir);
        ASSERT_FALSE(calls.empty());
    }

    std::vector<std::string> failed;
    std::size_t runs = 0;
    for (const Call& call : calls) {
        for (const std::string& fault : FaultsFor(call)) {
            ++runs;
            TempDir dir;
            make(dir);
            RunOptions options;
            options.faults = RouteFaults(c.route);
            if (call.name == "new") {
                options.faults["FAULT_NEW_AT"] = std::to_string(call.number);
            } else {
                AddFault(options.faults, std::to_string(call.number) + ":" + fault);
            }
            const RunResult run = RunLogged(dir, names, dir / "log", options);

            std::string wrong;
            const bool kills = fault.starts_with("kill") || fault.ends_with(":kill");
            const bool ended = run.exitStatus == 1 ||
                               (kills && (run.signal == SIGKILL || run.exitStatus == Calls().killedStatus));
            if (!ended && run.exitStatus != 0) {
                wrong += " exit status " + std::to_string(run.exitStatus) + ", signal " +
                         std::to_string(run.signal) + ";";
            }
            // A rename only after the file it renames was synced; a
            // confirmation only after the new name was made durable too
            // (on FAT and NTFS, the file, then its folder; on Windows, the
            // flush through the renamed file's handle and its close).
            const std::vector<std::string>& newNameSync = Calls().newNameSync;
            std::string lastOpened;
            bool synced = false;
            std::size_t stepsSinceRename = 0;
            bool renamed = false;
            std::size_t namesSynced = 0;
            std::ifstream log(dir / "log");
            for (std::string line; std::getline(log, line);) {
                std::istringstream words(line);
                std::string kind;
                std::string fd;
                std::string what;
                words >> kind >> fd >> what;
                // A file or folder that cannot be synced at all goes on as
                // synced.
                const auto cannotBeSynced = [&](const std::string& sync) {
                    return !ToolIsWindows() &&
                           line == "failed call " + std::to_string(call.number) + " " + sync &&
                           fault == std::to_string(EINVAL);
                };
                const std::vector<std::string>& renames = Calls().renames;
                if (kind == Calls().open && what == Calls().openedForWriting) {
                    lastOpened = fd;
                    synced = false;
                    renamed = false;
                } else if (renamed && stepsSinceRename < newNameSync.size() &&
                           ((kind == newNameSync[stepsSinceRename] && what == "0") ||
                            cannotBeSynced(newNameSync[stepsSinceRename]))) {
                    if (++stepsSinceRename == newNameSync.size()) {
                        ++namesSynced;
                    }
                } else if ((kind == Calls().sync && fd == lastOpened && what == "0") ||
                           cannotBeSynced(Calls().sync)) {
                    synced = true;
                } else if (std::find(renames.begin(), renames.end(), kind) != renames.end()) {
                    if (!synced && kind != "unlinkat") {
                        wrong += " renamed before a sync: " + line + ";";
                    }
                    renamed = true;
                    stepsSinceRename = 0;
                }
            }
            if (Calls().newNameSyncEverywhere || WorkFolderNeedsNewNameSync()) {
                const auto confirmed = static_cast<std::size_t>(
                    std::count_if(c.files.begin(), c.files.end(), [&](const Recorded& file) {
                        return run.out.find("file converted to \"" + file.name + ".ts\"") !=
                               std::string::npos;
                    }));
                if (confirmed > namesSynced) {
                    wrong += " confirmed before the new name was made durable;";
                }
            }
            log.close();
            // An interrupted call is made again: the run ends as the clean
            // one did.
            if (fault == std::to_string(EINTR) && (run.out != clean.out || contents(dir) != cleanFolder)) {
                wrong += " interrupted, and not ended as the clean run;";
            }
            fs::remove(dir / "log");
            const std::vector<std::vector<std::string>> report = ReportByFile(run.out);
            for (std::size_t i = 0; i < c.files.size(); ++i) {
                const std::string problem =
                    CheckFile(dir, c.files[i], i < report.size() ? report[i] : std::vector<std::string>{},
                              ended && i + 1 >= report.size(), run.err);
                if (!problem.empty()) {
                    wrong.append(" ").append(c.files[i].name).append(": ").append(problem).append(";");
                }
            }
            if (ReadFile(dir / "bystander") != Recording(1, 5)) {
                wrong += " the bystander changed;";
            }

            // The next run, with nothing failing, finishes every file.
            std::vector<std::string> left;
            for (const std::string& name : names) {
                if (fs::exists(fs::symlink_status(dir / name))) {
                    left.push_back(name);
                }
            }
            RunResult next;
            if (!left.empty()) {
                RunOptions again;
                again.faults = RouteFaults(c.route);
                next = RunIn(dir, left, again);
            }
            for (const Recorded& file : c.files) {
                const bool old = fs::exists(fs::symlink_status(dir / file.name));
                const bool renamed = fs::exists(fs::symlink_status(dir / (file.name + ".ts")));
                const bool finished =
                    file.leadIn ? !old && renamed &&
                                      ReadFile(dir / (file.name + ".ts")) == Masked(file.bytes, *file.leadIn)
                                : old && !renamed && ReadFile(dir / file.name) == file.bytes;
                if (!finished) {
                    wrong.append(" ").append(file.name).append(" not finished by the next run");
                    if (!left.empty()) {
                        wrong.append(", which ended ")
                            .append(next.signal != 0 ? "by signal " + std::to_string(next.signal)
                                                     : "with status " + std::to_string(next.exitStatus))
                            .append(" and said: ")
                            .append(next.out)
                            .append(next.err);
                    }
                    wrong.append(";");
                }
            }
            if (!wrong.empty()) {
                failed.push_back(Described(call, fault, wrong).append("\n  report: ").append(run.out));
            }
        }
    }
    ExpectNoRunWentWrong(failed, runs);
}

std::vector<SweepCase> SweepCases() {
    std::vector<SweepCase> cases;
    for (const auto& entry :
         {std::pair{Route::OneStep, "OneStep"}, std::pair{Route::LinkThenUnlink, "LinkThenUnlink"},
          std::pair{Route::LookThenRename, "LookThenRename"}}) {
        const Route route = entry.first;
        const auto add = [&cases, route, routeName = std::string(entry.second)](const std::string& name,
                                                                                std::vector<Recorded> files) {
            cases.push_back({name + routeName, std::move(files), route});
        };
        add("LeadInOf3Chunks", {{"rec", Recording(3, 5), 3}});
        add("NoLeadIn", {{"rec", Recording(0, 5), 0}});
        add("NoPacket", {{"rec", Recording(26, 1), std::nullopt}});
        // A name too long for a string kept in place, so that it is
        // allocated, and so are the strings made of it.
        add("ThreeFiles", {{"a", Recording(3, 5), 3},
                           {"b", Recording(26, 1), std::nullopt},
                           {"c, a recording whose name is long.rec", Recording(1, 5), 1}});
        // The longest lead-in makes the most calls: on the one route only.
        if (route == Route::OneStep) {
            add("LeadInOf25Chunks", {{"rec", Recording(25, 5), 25}});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, Sweep, ::testing::ValuesIn(SweepCases()),
                         [](const auto& info) { return info.param.name; });

// Every call of a check failed in turn, with each error the tool tells
// apart for it and EIO, and every allocation: whatever it meets, the check
// changes nothing, and either says one line for each file or ends, as
// tsleadin does, for its output or for memory, saying why.
TEST(Sweep, EveryCallOfACheckFailedInTurnChangesNothing) {
    SKIP_UNLESS_FAULTS_REACH();
    const std::vector<std::string> names = {"rec", "news.rec", "taken.rec", "gone.rec"};
    const auto make = [](const TempDir& dir) {
        WriteFile(dir / "rec", Recording(2, 5));
        WriteFile(dir / "news.rec", Recording(0, 6));
        WriteFile(dir / "taken.rec", Recording(1, 5));
        WriteFile(dir / "taken.rec.ts", "older");
    };
    // The folder's names, bytes and times of change, but for the log.
    const auto state = [](const TempDir& dir) {
        std::map<std::string, std::string> files;
        for (const std::string& name : Entries(dir.Path())) {
            struct stat status {};
            if (name != "log" && lstat((dir / name).c_str(), &status) == 0) {
                files[name] = ReadFile(dir / name) + " " + std::to_string(status.st_mtim.tv_nsec) + " " +
                              std::to_string(status.st_ctim.tv_sec) + "." +
                              std::to_string(status.st_ctim.tv_nsec);
            }
        }
        return files;
    };
    RunOptions options;
    options.program = Program::Check;
    std::vector<Call> calls;
    {
        TempDir dir;
        make(dir);
        const RunResult clean = RunLogged(dir, names, dir / "log", options);
        ASSERT_EQ(clean.exitStatus, 0);
        calls = CallsOf(dir / "log");
        ASSERT_FALSE(calls.empty());
    }
    std::vector<std::string> failed;
    std::size_t runs = 0;
    for (const Call& call : calls) {
        std::vector<std::string> faults = {"fails"};
        if (call.name != "new") {
            faults = {std::to_string(EIO)};
            const auto errors = Calls().errors.find(call.name);
            if (errors != Calls().errors.end()) {
                for (const int error : errors->second) {
                    faults.push_back(std::to_string(error));
                }
            }
        }
        for (const std::string& fault : faults) {
            ++runs;
            TempDir dir;
            make(dir);
            const std::map<std::string, std::string> before = state(dir);
            RunOptions faulty = options;
            if (call.name == "new") {
                faulty.faults["FAULT_NEW_AT"] = std::to_string(call.number);
            } else {
                AddFault(faulty.faults, std::to_string(call.number) + ":" + fault);
            }
            const RunResult run = RunLogged(dir, names, dir / "log", faulty);
            std::string wrong;
            if (state(dir) != before) {
                wrong += " the folder changed;";
            }
            const std::size_t lines =
                static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n'));
            if (run.exitStatus == 0 && (lines != names.size() || !run.err.empty())) {
                wrong += " " + std::to_string(lines) + " lines, standard error: " + run.err + ";";
            }
            if (run.exitStatus != 0 && (run.exitStatus != 1 || !run.err.starts_with("tsleadin-check: "))) {
                wrong +=
                    " exit status " + std::to_string(run.exitStatus) + ", standard error: " + run.err + ";";
            }
            if (!wrong.empty()) {
                failed.push_back(Described(call, fault, wrong));
            }
        }
    }
    ExpectNoRunWentWrong(failed, runs);
}

// A call added to the tool cannot escape the sweep: every C library function
// that the dynamic program imports and that reaches a file or an output is
// one that the fault library wraps.
TEST(Sweep, EveryCallThatReachesTheSystemIsWrapped) {
    SKIP_UNLESS_FAULTS_REACH();
    const auto symbols = [](const std::string& which, const std::string& file) {
        std::vector<std::string> names;
        const RunResult nm = RunCommand({"nm", "-D", which, file}, "/");
        EXPECT_EQ(nm.exitStatus, 0) << nm.err;
        std::istringstream in(nm.out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string word; words >> word;) {
                fields.push_back(word);
            }
            if (!fields.empty() && fields[fields.size() == 2 ? 0 : 1] != "w") {
                names.push_back(fields.back().substr(0, fields.back().find('@')));
            }
        }
        return names;
    };
    const std::vector<std::string> wrapped = symbols("--defined-only", FAULT_INJECT_PATH);
    // What reaches no file, folder or output: memory and strings, the
    // process's own start, end and signals, the C++ runtime (whose operator
    // new the library wraps too, and whose shared counts ask whether the
    // process has one thread), the caller's user id, a broken invariant's
    // end of the process, and in a sanitized build the sanitizers' own
    // entries; the checked forms of the memory calls that a builder's
    // _FORTIFY_SOURCE=3 makes.
    const std::vector<std::string> reachNothing = {"__errno_location",
                                                   "__libc_single_threaded",
                                                   "__assert_fail",
                                                   "__libc_start_main",
                                                   "__stack_chk_fail",
                                                   "__cxa_finalize",
                                                   "memcpy",
                                                   "memmove",
                                                   "memset",
                                                   "__memcpy_chk",
                                                   "__memmove_chk",
                                                   "__memset_chk",
                                                   "memchr",
                                                   "memcmp",
                                                   "bcmp",
                                                   "strcmp",
                                                   "strlen",
                                                   "strerror",
                                                   "geteuid",
                                                   "signal",
                                                   "_exit",
                                                   "_Unwind_Resume",
                                                   "__gxx_personality_v0",
                                                   "__gcc_personality_v0"};
    // Both programs: the check's calls are logged for what it must never
    // make.
    for (const char* program : {TSLEADIN_PATH, TSLEADIN_CHECK_PATH}) {
        const std::vector<std::string> imported = symbols("--undefined-only", program);
        ASSERT_FALSE(imported.empty()) << program;
        for (const std::string& name : imported) {
            const bool known =
                std::find(wrapped.begin(), wrapped.end(), name) != wrapped.end() ||
                std::find(reachNothing.begin(), reachNothing.end(), name) != reachNothing.end() ||
                name.starts_with("_Z") || name.starts_with("__asan_") || name.starts_with("__ubsan_") ||
                name.starts_with("__sanitizer_");
            EXPECT_TRUE(known) << name << " is imported by " << program
                               << " and neither wrapped by the fault library nor known to reach nothing";
        }
    }
}

// The opens that the Windows fault layer logged of one kind ("rw" for
// writing, "look" to look only), each with its two numbers: the access and
// the share mode, or the access and the flags.
std::vector<std::pair<unsigned long, unsigned long>> LoggedOpens(const std::string& logPath,
                                                                 const std::string& kind) {
    std::vector<std::pair<unsigned long, unsigned long>> opens;
    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);) {
        std::istringstream words(line);
        std::string call;
        std::string handle;
        std::string what;
        std::string first;
        std::string second;
        if (words >> call >> handle >> what >> first >> second && call == "CreateFileW" && what == kind) {
            opens.emplace_back(std::stoul(first, nullptr, 16), std::stoul(second, nullptr, 16));
        }
    }
    return opens;
}

// The same for the Windows program: every kernel32 function that the
// release program imports and that reaches a file or an output is one that
// the test build's fault layer wraps; and the layer is in no release.
// The Windows program opens the file for reading, writing and DELETE (the
// rename through its handle needs it, and wine does not ask for it), and
// shares it with nobody: no other program may write, rename or remove it
// until it has its new name.
TEST(Sweep, WindowsFileIsOpenedForItsRenameAndSharedWithNobody) {
    SKIP_UNLESS_CALLS_CAN_FAIL();
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "the Windows program's open";
    }
    constexpr unsigned long GenericRead = 0x80000000UL;
    constexpr unsigned long GenericWrite = 0x40000000UL;
    constexpr unsigned long Delete = 0x00010000UL;
    TempDir dir;
    WriteFile(dir / "rec", Recording(2, 5));

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log");

    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
    const std::vector<std::pair<unsigned long, unsigned long>> opens = LoggedOpens(dir / "log", "rw");
    ASSERT_EQ(opens.size(), 1U) << "one open for writing";
    EXPECT_EQ(opens[0].first & (GenericRead | GenericWrite | Delete), GenericRead | GenericWrite | Delete);
    EXPECT_EQ(opens[0].second, 0UL) << "the share mode";
}

// The Windows program's two looks after the open: the named entry itself,
// a link not followed (FILE_FLAG_OPEN_REPARSE_POINT), so that a link is
// told from its target; then the folder the path names, junctions and
// mount points on the way followed, as the open followed them.
TEST(Sweep, WindowsLooksAtTheEntryItselfAndAtItsFolderFollowed) {
    SKIP_UNLESS_CALLS_CAN_FAIL();
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "the Windows program's opens";
    }
    constexpr unsigned long OpenReparsePoint = 0x00200000UL;
    constexpr unsigned long BackupSemantics = 0x02000000UL;
    TempDir dir;
    WriteFile(dir / "rec", Recording(2, 5));

    const RunResult run = RunLogged(dir, {"rec"}, dir / "log");

    EXPECT_EQ(run.out, Lines(ConvertedLines("rec", 376)));
    const std::vector<std::pair<unsigned long, unsigned long>> looks = LoggedOpens(dir / "log", "look");
    ASSERT_EQ(looks.size(), 2U) << "the entry's look and its folder's";
    EXPECT_EQ(looks[0].second & (OpenReparsePoint | BackupSemantics), OpenReparsePoint | BackupSemantics);
    EXPECT_EQ(looks[1].second & (OpenReparsePoint | BackupSemantics), BackupSemantics);
}

TEST(Sweep, EveryWindowsCallThatReachesTheSystemIsWrapped) {
    SKIP_UNLESS_CALLS_CAN_FAIL();
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "the Windows program's imports";
    }
    const fs::path faulty = ToolProgram();
    const fs::path release = faulty.parent_path() / "tsleadin.exe";
    ASSERT_TRUE(fs::exists(release)) << release << " beside the test build " << faulty;
    EXPECT_EQ(ReadFile(release).find("FAULT_AT"), std::string::npos) << "the fault layer is in " << release;

    const RunResult objdump = RunCommand({"objdump", "-p", release}, "/");
    ASSERT_EQ(objdump.exitStatus, 0) << objdump.err;
    std::vector<std::string> imported;
    std::istringstream table(objdump.out);
    std::string dll;
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) {
            fields.push_back(word);
        }
        if (fields.size() == 3 && fields[0] == "DLL" && fields[1] == "Name:") {
            dll = fields[2];
        } else if (dll == "KERNEL32.dll" && fields.size() == 3 && fields[0] != "vma:") {
            imported.push_back(fields[2]);
        }
    }
    ASSERT_FALSE(imported.empty()) << objdump.out;

    TempDir dir;
    RunOptions options;
    options.faults["FAULT_LIST"] = "1";
    RunLogged(dir, {}, dir / "log", options);
    std::vector<std::string> wrapped;
    std::ifstream log(dir / "log");
    for (std::string line; std::getline(log, line);) {
        if (line.starts_with("wraps ")) {
            wrapped.push_back(line.substr(6));
        }
    }
    // What reaches no file, folder or output: the runtime's start, end,
    // threads, locks and unwinding, the last error, the command line kept
    // in memory, the conversion of text between code pages, the comparison
    // of names and the text of an error, in memory too, and the error mode,
    // which cannot fail.
    const std::vector<std::string> reachNothing = {"CompareStringOrdinal",
                                                   "CreateSemaphoreW",
                                                   "DeleteCriticalSection",
                                                   "EnterCriticalSection",
                                                   "ExitProcess",
                                                   "FormatMessageW",
                                                   "GetACP",
                                                   "GetCommandLineW",
                                                   "GetCurrentThreadId",
                                                   "GetLastError",
                                                   "GetModuleHandleW",
                                                   "GetProcAddress",
                                                   "GetStartupInfoA",
                                                   "InitializeCriticalSection",
                                                   "IsDBCSLeadByteEx",
                                                   "LeaveCriticalSection",
                                                   "LoadLibraryW",
                                                   "MultiByteToWideChar",
                                                   "RaiseException",
                                                   "ReleaseSemaphore",
                                                   "RtlCaptureContext",
                                                   "RtlLookupFunctionEntry",
                                                   "RtlUnwind",
                                                   "RtlUnwindEx",
                                                   "RtlVirtualUnwind",
                                                   "SetErrorMode",
                                                   "SetLastError",
                                                   "SetUnhandledExceptionFilter",
                                                   "Sleep",
                                                   "TlsAlloc",
                                                   "TlsFree",
                                                   "TlsGetValue",
                                                   "TlsSetValue",
                                                   "VirtualProtect",
                                                   "VirtualQuery",
                                                   "WaitForSingleObject",
                                                   "WideCharToMultiByte",
                                                   "__C_specific_handler"};
    for (const std::string& name : imported) {
        const bool known = std::find(wrapped.begin(), wrapped.end(), name) != wrapped.end() ||
                           std::find(reachNothing.begin(), reachNothing.end(), name) != reachNothing.end();
        EXPECT_TRUE(known) << name
                           << " is imported and neither wrapped by the fault layer nor known to "
                              "reach nothing";
    }
}

}  // namespace
}  // namespace test
