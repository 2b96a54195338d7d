// tsleadin-check: one line for each file, saying what tsleadin would do
// with it, and nothing of the file changed. Each case checks the line, the
// folder before and after, and then runs tsleadin on the same folder, whose
// outcome must be what the line said.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

constexpr uid_t Nobody = 65534;

// All that a check must leave as it was of each entry in a folder: its
// name, kind, identity, mode, names, owner, times of change and bytes.
struct Entry {
    std::string name;
    std::tuple<dev_t, ino_t, mode_t, nlink_t, uid_t> identity;
    std::tuple<long, long, long, long> times;  // mtime and ctime, seconds and nanoseconds
    std::string content;                       // a file's bytes, a link's target
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* out) {
    *out << entry.name << " (mtime " << std::get<0>(entry.times) << "." << std::get<1>(entry.times)
         << ", ctime " << std::get<2>(entry.times) << "." << std::get<3>(entry.times) << ", "
         << entry.content.size() << " bytes)";
}

std::vector<Entry> Snapshot(const std::string& dir) {
    std::vector<Entry> entries;
    for (const std::string& name : Entries(dir)) {
        const std::string path = (fs::path(dir) / name).string();
        struct stat status {};
        EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
        Entry entry{
            name,
            {status.st_dev, status.st_ino, status.st_mode, status.st_nlink, status.st_uid},
            {status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec},
            {}};
        if (S_ISREG(status.st_mode)) {
            entry.content = ReadFile(path);
        } else if (S_ISLNK(status.st_mode)) {
            entry.content = fs::read_symlink(path).string();
        }
        entries.push_back(entry);
    }
    return entries;
}

// The words of the system's error after a reason: on Windows in the
// system's language, so only the reason before them is held to.
bool SaysReason(const std::string& said, const std::string& reason, int systemError) {
    if (systemError == 0) {
        return said == reason;
    }
    if (ToolIsWindows()) {
        return said.starts_with(reason + ": ") && said.size() > reason.size() + 2;
    }
    return said == reason + ": " + std::strerror(systemError);
}

// A line of the check's report, split at its tabs: what, the name as shown,
// and the details.
struct CheckLine {
    std::string what;
    std::string shown;
    std::string details;
};

std::vector<CheckLine> CheckLines(const std::string& out) {
    std::vector<CheckLine> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(line.ends_with("\r")) << line;
        line.pop_back();
        const std::size_t first = line.find('\t');
        const std::size_t second = line.find('\t', first + 1);
        EXPECT_NE(second, std::string::npos) << line;
        if (second == std::string::npos) {
            continue;
        }
        lines.push_back(
            {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return lines;
}

std::string FoundAt(std::size_t offset) {
    const std::size_t chunks = offset / Chunk;
    return "first TS-Packet found at " + std::to_string(offset) + ": " +
           (chunks == 0 ? "nothing" : std::to_string(chunks) + (chunks == 1 ? " chunk" : " chunks")) +
           " to mask";
}

// What tsleadin did with one file, from its report and standard error.
struct Outcome {
    std::string shown;
    std::vector<std::string> report;
    std::string reason;  // its line on standard error, without "tsleadin: NAME: "
};

std::vector<Outcome> Outcomes(const RunResult& run) {
    std::vector<Outcome> outcomes;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) {
        line.pop_back();
        if (line == "Convert:") {
            outcomes.emplace_back();
        } else if (!outcomes.empty()) {
            outcomes.back().report.push_back(line);
        }
    }
    // Each failure's reason follows its file's report lines, in the same
    // order.
    std::istringstream errors(run.err);
    std::size_t next = 0;
    for (std::string line; std::getline(errors, line);) {
        if (line.ends_with("\r")) {
            line.pop_back();
        }
        while (next < outcomes.size() && outcomes[next].report.back().find("[ERR]") == std::string::npos) {
            ++next;
        }
        if (next < outcomes.size()) {
            outcomes[next++].reason = line;
        }
    }
    return outcomes;
}

// The check's line that tsleadin's outcome for a file bears out: the
// conversion's own words for it, taken from what the run then said and
// did. heldAlready: whether NAME.ts was the same file as NAME before the
// run, as the check saw them.
std::string LineBorneOut(const Outcome& outcome, const std::string& shown, bool heldAlready) {
    const std::string said = "tsleadin: " + shown + ": ";
    const std::string reason =
        outcome.reason.starts_with(said) ? outcome.reason.substr(said.size()) : outcome.reason;
    std::optional<std::size_t> found;
    for (const std::string& line : outcome.report) {
        if (line.starts_with("  first TS-Packet found at ")) {
            found = std::stoul(line.substr(std::strlen("  first TS-Packet found at ")));
        }
    }
    const std::string newShown = "\"" + shown + ".ts\"";
    const std::string& last = outcome.report.back();
    if (last == "file converted to " + newShown) {
        if (heldAlready) {
            return "finish\t" + shown + "\t" + FoundAt(*found) + ", and " + newShown +
                   " is this file already, a rename cut short: the old name is removed";
        }
        return (*found == 0 ? "rename\t" : "convert\t") + shown + "\t" + FoundAt(*found) +
               ", then renamed to " + newShown;
    }
    if (found && *found > 0 && last == "  [ERR]: cant rename file to " + newShown) {
        return "mask\t" + shown + "\t" + FoundAt(*found) + ", but cant rename file to " + newShown + ": " +
               reason;
    }
    return "leave\t" + shown + "\t" + reason;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return lstat(a.c_str(), &first) == 0 && lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Runs the check over paths in dir and then tsleadin, as options say:
// the check changes nothing in the folder, and each of its lines is what
// tsleadin then does. The check's lines, for the caller to look at.
std::vector<CheckLine> CheckThenConvert(const TempDir& dir, const std::vector<std::string>& paths,
                                        RunOptions options = {}) {
    const std::vector<Entry> before = Snapshot(dir.Path());
    std::map<std::string, bool> heldAlready;
    for (const std::string& path : paths) {
        heldAlready[path] = SameFile(dir / path, dir / (path + ".ts"));
    }
    options.program = Program::Check;
    const RunResult check = RunIn(dir, paths, options);
    EXPECT_EQ(check.exitStatus, 0);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(Snapshot(dir.Path()), before) << "the check changed the folder";

    options.program = Program::Convert;
    const RunResult run = RunIn(dir, paths, options);
    EXPECT_EQ(run.exitStatus, 0);
    std::vector<CheckLine> lines = CheckLines(check.out);
    const std::vector<Outcome> outcomes = Outcomes(run);
    EXPECT_EQ(lines.size(), outcomes.size()) << check.out << run.out;
    for (std::size_t i = 0; i < lines.size() && i < outcomes.size(); ++i) {
        const CheckLine& line = lines[i];
        EXPECT_EQ(line.what + "\t" + line.shown + "\t" + line.details,
                  LineBorneOut(outcomes[i], line.shown, heldAlready[paths[i]]))
            << "tsleadin's report:\n"
            << run.out << run.err;
    }
    return lines;
}

struct CheckCase {
    const char* name;
    std::string path;
    // Makes the files in dir, sets what both runs need and holds what must
    // stay held while they run.
    std::function<void(const TempDir&, RunOptions&, std::vector<Hold>&)> make;
    std::string what;
    std::string details;  // the tool's own words
    int systemError = 0;  // whose text follows them
    const char* notOnWindows = nullptr;
    std::optional<Feature> needs = std::nullopt;
    // Where the Windows program says otherwise: what and its details.
    std::optional<std::pair<std::string, std::string>> onWindows = std::nullopt;
};

std::function<void(const TempDir&, RunOptions&, std::vector<Hold>&)> Writes(
    const std::vector<std::pair<std::string, std::string>>& files) {
    return [files](const TempDir& dir, RunOptions&, std::vector<Hold>&) {
        for (const auto& [name, bytes] : files) {
            WriteFile(dir / name, bytes);
        }
    };
}

const std::string NotAStream = "not a transport stream: no run of packets starts in the first 26 chunks";

std::vector<CheckCase> CheckCases() {
    return {
        {.name = "LeadIn",
         .path = "rec",
         .make = Writes({{"rec", Recording(2, 5)}}),
         .what = "convert",
         .details = FoundAt(376) + ", then renamed to \"rec.ts\""},
        {.name = "BeginsWithAPacket",
         .path = "rec",
         .make = Writes({{"rec", Recording(0, 6)}}),
         .what = "rename",
         .details = FoundAt(0) + ", then renamed to \"rec.ts\""},
        {.name = "PartMasked",
         .path = "rec",
         .make = Writes({{"rec", PartlyMasked(Recording(3, 5), 0, 3 * Chunk, 3, 1)}}),
         .what = "convert",
         // The chunk whose filler got its sync byte is a packet now, which
         // the stream confirms: it stays, and the chunks before it are masked.
         .details = FoundAt(376) + ", then renamed to \"rec.ts\""},
        {.name = "NoRecording",
         .path = "notes.txt",
         .make = Writes({{"notes.txt", std::string(3000, 'G')}}),
         .what = "leave",
         .details = NotAStream},
        {.name = "Missing",
         .path = "gone.rec",
         .make = Writes({}),
         .what = "leave",
         .details = "no such file"},
        {.name = "AnOptionThatIsNoFile",
         .path = "-n",
         .make = Writes({}),
         .what = "leave",
         .details =
             "no such file; the tools take no options, every argument names a file: tsleadin-check FILE... "
             "tells what tsleadin would do with each, changing nothing"},
        {.name = "Folder",
         .path = "folder",
         .make = [](const TempDir& dir, RunOptions&,
                    std::vector<Hold>&) { fs::create_directory(dir / "folder"); },
         .what = "leave",
         .details = "is a folder"},
        {.name = "LinkNamed",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions&, std::vector<Hold>&) {
                 WriteFile(dir / "target", Recording(1, 5));
                 fs::create_symlink("target", dir / "rec");
             },
         .what = "convert",
         .details = FoundAt(188) + ", then renamed to \"rec.ts\"",
         .needs = Feature::SymbolicLink,
         .onWindows = std::pair<std::string, std::string>{"leave", "a link: name the file it leads to"}},
        {.name = "AnotherUsersLink",
         .path = "evil.rec",
         .make =
             [](const TempDir& dir, RunOptions&, std::vector<Hold>&) {
                 ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
                 WriteFile(dir / "target", Recording(1, 5));
                 fs::create_symlink("target", dir / "evil.rec");
                 ASSERT_EQ(lchown((dir / "evil.rec").c_str(), Nobody, Nobody), 0);
             },
         .what = "leave",
         .details = "a link of another user, not followed",
         .notOnWindows = "Windows refuses every link named",
         .needs = Feature::Owners},
        {.name = "InUse",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions&, std::vector<Hold>& holds) {
                 WriteFile(dir / "rec", Recording(1, 5));
                 holds.push_back(HoldOpenElsewhere(dir.Path(), "rec"));
             },
         .what = "leave",
         .details = "open in another program"},
        {.name = "ReadOnlyFile",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions& options, std::vector<Hold>&) {
                 ASSERT_EQ(chmod(dir.Path().c_str(), 0777), 0);
                 WriteFile(dir / "rec", Recording(1, 5));
                 ASSERT_EQ(chown((dir / "rec").c_str(), Nobody, Nobody), 0);
                 ASSERT_EQ(chmod((dir / "rec").c_str(), 0444), 0);
                 options.asNobody = true;
             },
         .what = "leave",
         .details = "permission denied",
         .notOnWindows = "wine runs only as the owner of its prefix",
         .needs = Feature::PermissionBits},
        {.name = "ImmutableFile",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions&, std::vector<Hold>& holds) {
                 WriteFile(dir / "rec", Recording(1, 5));
                 ASSERT_TRUE(SetImmutable(dir / "rec", true));
                 const std::string path = dir / "rec";
                 holds.push_back(Hold(nullptr, [path](void*) { SetImmutable(path, false); }));
             },
         .what = "leave",
         .details = "the file may not be changed",
         .systemError = EPERM,
         .notOnWindows = "Windows has no immutable files",
         .needs = Feature::Immutable},
        {.name = "FolderNotWritable",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions& options, std::vector<Hold>&) {
                 WriteFile(dir / "rec", Recording(1, 5));
                 ASSERT_EQ(chmod((dir / "rec").c_str(), 0666), 0);
                 ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
                 options.asNobody = true;
             },
         .what = "mask",
         .details = FoundAt(188) + ", but cant rename file to \"rec.ts\": rename refused",
         .systemError = EACCES,
         .notOnWindows = "wine runs only as the owner of its prefix",
         .needs = Feature::PermissionBits},
        {.name = "AnotherUsersFileInAStickyFolder",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions& options, std::vector<Hold>&) {
                 ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);
                 WriteFile(dir / "rec", Recording(1, 5));
                 ASSERT_EQ(chown((dir / "rec").c_str(), Nobody - 1, Nobody - 1), 0);
                 ASSERT_EQ(chmod((dir / "rec").c_str(), 0666), 0);
                 options.asNobody = true;
             },
         .what = "mask",
         .details = FoundAt(188) + ", but cant rename file to \"rec.ts\": rename refused",
         .systemError = EPERM,
         .notOnWindows = "wine runs only as the owner of its prefix",
         .needs = Feature::Owners},
        {.name = "NewNameTaken",
         .path = "rec",
         .make = Writes({{"rec", Recording(1, 5)}, {"rec.ts", "an older file"}}),
         .what = "mask",
         .details = FoundAt(188) + ", but cant rename file to \"rec.ts\": rename refused",
         .systemError = EEXIST},
        {.name = "NewNameTakenOfAFileThatBeginsWithAPacket",
         .path = "rec",
         .make = Writes({{"rec", Recording(0, 6)}, {"rec.ts", "an older file"}}),
         .what = "leave",
         .details = "rename refused",
         .systemError = EEXIST},
        {.name = "RenameCutShort",
         .path = "rec",
         .make =
             [](const TempDir& dir, RunOptions&, std::vector<Hold>&) {
                 WriteFile(dir / "rec", Recording(0, 6));
                 fs::create_hard_link(dir / "rec", dir / "rec.ts");
             },
         .what = "finish",
         .details = FoundAt(0) +
                    ", and \"rec.ts\" is this file already, a rename cut short: the old name is removed",
         .notOnWindows = "Windows renames in one step, and takes the second name for a name taken",
         .needs = Feature::HardLink},
    };
}

class Checks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Checks, SayWhatTsleadinThenDoesAndChangeNothing) {
    const CheckCase& c = GetParam();
    SKIP_FOR_WINDOWS_IF(c.notOnWindows);
    if (c.needs) {
        SKIP_UNLESS_FILESYSTEM_HAS(*c.needs);
    }
    TempDir dir;
    RunOptions options;
    std::vector<Hold> holds;
    c.make(dir, options, holds);
    if (testing::Test::HasFatalFailure()) {
        return;
    }
    const std::vector<CheckLine> lines = CheckThenConvert(dir, {c.path}, options);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].shown, c.path);
    if (ToolIsWindows() && c.onWindows) {
        EXPECT_EQ(lines[0].what, c.onWindows->first);
        EXPECT_EQ(lines[0].details, c.onWindows->second);
        return;
    }
    EXPECT_EQ(lines[0].what, c.what);
    EXPECT_TRUE(SaysReason(lines[0].details, c.details, c.systemError)) << lines[0].details;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Checks, ::testing::ValuesIn(CheckCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A folder as a user has it, every kind at once, with names that the
// report escapes: every line of the check is what tsleadin then does with
// that file, in the same order.
TEST(Check, AMixedFolderIsForetoldLineForLine) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a film.rec", Recording(4, 8)},
        {"news.rec", Recording(0, 6)},
        {"taken.rec", Recording(2, 5)},
        {"taken.rec.ts", "older"},
        {"%1B.rec", Recording(25, 5)},
        {"line\nbreak.rec", Recording(1, 5)},
        {"photo.jpg", std::string(4000, '\xFF')},
        {"short.rec", Recording(1, 3)},
        {"empty", ""},
    };
    // No Windows name holds a line break, nor does one on a filesystem
    // that takes only what Windows takes.
    const bool lineBreaks = !ToolIsWindows() && !Lacks(Feature::AnyBytesInNames);
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : files) {
        if (!lineBreaks && name.find('\n') != std::string::npos) {
            continue;
        }
        WriteFile(dir / name, bytes);
        paths.push_back(name);
    }
    fs::create_directory(dir / "folder");
    paths.insert(paths.end(), {"folder", "missing.rec", "--help"});
    const std::vector<CheckLine> lines = CheckThenConvert(dir, paths);
    std::map<std::string, std::string> what;
    for (const CheckLine& line : lines) {
        what[line.shown] = line.what;
    }
    EXPECT_EQ(what["a film.rec"], "convert");
    EXPECT_EQ(what["news.rec"], "rename");
    EXPECT_EQ(what["taken.rec"], "mask");
    EXPECT_EQ(what["%251B.rec"], "convert");
    EXPECT_EQ(what["photo.jpg"], "leave");
    EXPECT_EQ(what["--help"], "leave");
    if (lineBreaks) {
        EXPECT_EQ(what["line%0Abreak.rec"], "convert");
    }
}

// Nothing that a program watching the folder sees of a check looks like a
// change: no open for writing (which a close after writing would tell), no
// write, no new attributes, no name moved, made or removed.
TEST(Check, LeavesNoTraceForAWatcherOfTheFolder) {
    SKIP_FOR_WINDOWS("the Windows program opens a file as Windows would, which no program watching tells");
    TempDir dir;
    WriteFile(dir / "rec", Recording(2, 5));
    WriteFile(dir / "news.rec", Recording(0, 6));
    WriteFile(dir / "taken.rec", Recording(1, 5));
    WriteFile(dir / "taken.rec.ts", "older");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_NE(watch, -1) << std::strerror(errno);
    if (inotify_add_watch(watch, dir.Path().c_str(), IN_ALL_EVENTS) == -1) {
        close(watch);
        GTEST_SKIP() << "this filesystem: no inotify watch: " << std::strerror(errno);
    }
    RunOptions options;
    options.program = Program::Check;
    const RunResult check = RunIn(dir, {"rec", "news.rec", "taken.rec"}, options);
    EXPECT_EQ(check.exitStatus, 0);
    std::set<std::string> readAndClosed;
    std::vector<std::string> changes;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t count = 0; (count = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + count;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            const std::string name = event->len > 0 ? event->name : "";
            if ((event->mask & IN_CLOSE_NOWRITE) != 0) {
                readAndClosed.insert(name);
            }
            if ((event->mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE)) !=
                0) {
                changes.push_back(name + " " + std::to_string(event->mask));
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(watch);
    EXPECT_EQ(changes, std::vector<std::string>{});
    // The watch saw the check at all: it read each file.
    EXPECT_EQ(readAndClosed, (std::set<std::string>{"rec", "news.rec", "taken.rec"}));
}

// What the check asks of the system: it looks, opens and reads, and makes
// no call that writes, syncs, renames, links or removes anything, for any
// kind of file.
TEST(Check, MakesNoCallThatChangesAFile) {
    SKIP_UNLESS_FAULTS_REACH();
    TempDir dir;
    WriteFile(dir / "rec", Recording(2, 5));
    WriteFile(dir / "news.rec", Recording(0, 6));
    WriteFile(dir / "taken.rec", Recording(1, 5));
    WriteFile(dir / "taken.rec.ts", "older");
    std::vector<std::string> paths = {"rec", "news.rec", "taken.rec"};
    if (!Lacks(Feature::HardLink)) {
        WriteFile(dir / "cut.rec", Recording(0, 6));
        fs::create_hard_link(dir / "cut.rec", dir / "cut.rec.ts");
        paths.push_back("cut.rec");
    }
    RunOptions options;
    options.program = Program::Check;
    const RunResult check = RunLogged(dir, paths, dir / "log", options);
    EXPECT_EQ(check.exitStatus, 0);
    EXPECT_EQ(CheckLines(check.out).size(), paths.size());
    const std::set<std::string> changing = {"pwrite",   "pwrite64",  "fdatasync", "fsync", "renameat2",
                                            "renameat", "rename",    "linkat",    "link",  "unlinkat",
                                            "unlink",   "ftruncate", "fallocate", "syncfs"};
    std::vector<std::string> made;
    for (const std::string& call : LogLines(dir / "log", "call")) {
        const std::string name = call.substr(call.find(' ') + 1);
        if (changing.contains(name)) {
            made.push_back(call);
        }
    }
    EXPECT_EQ(made, std::vector<std::string>{});
    EXPECT_FALSE(LogLines(dir / "log", "pread").empty()) << "no read was logged: the log sees nothing";
}

// Where its output cannot be written, the check ends at once with status 1
// and says why, as tsleadin does; nothing of the file is changed either way.
TEST(Check, EndsWhereItsOutputCannotBeWritten) {
    const std::vector<std::pair<Output, std::string>> outputs = {
        {Output::DiskFull, "No space left on device"},
        {Output::Closed, "Bad file descriptor"},
        {Output::ReadOnly, "Bad file descriptor"},
        {Output::ReaderGone, "Broken pipe"}};
    for (const auto& [output, reason] : outputs) {
        SCOPED_TRACE(reason);
        TempDir dir;
        WriteFile(dir / "rec", Recording(2, 5));
        const std::vector<Entry> before = Snapshot(dir.Path());
        RunOptions options;
        options.program = Program::Check;
        options.output = output;
        const RunResult run = RunIn(dir, {"rec"}, options);
        ExpectEndedWriting(run, reason, "tsleadin-check");
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
}

}  // namespace
}  // namespace test
