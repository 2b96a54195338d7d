// The benchmark: makes its own data in a temporary directory, times the tool
// against the size of a file, against the least a batch can cost and against
// copying, counts its system calls and its memory, times one file as a whole
// process, and prints one table of medians.
// Usage: tsleadin_bench TOOL FLOOR STATIC_TOOL ONE_FILE_FLOOR
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t MiB = std::uintmax_t{1} << 20;
constexpr std::uintmax_t GiB = std::uintmax_t{1} << 30;
constexpr int Runs = 9;
constexpr int CopyRuns = 3;
constexpr int BatchFiles = 10000;
constexpr int ProcessRuns = 301;

struct Outcome {
    double milliseconds = 0;
    long peakKiB = 0;
    int status = -1;
};

// Runs argv in dir, standard output to dir/out, standard error to
// dir/err, timing it from fork to the end of the wait.
Outcome Run(const std::vector<std::string>& argv, const fs::path& dir) {
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        pointers.push_back(const_cast<char*>(arg.c_str()));
    }
    pointers.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork");
    }
    if (child == 0) {
        const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) < 0) {
            _exit(126);
        }
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        throw std::runtime_error("cannot wait for " + argv[0]);
    }
    Outcome outcome;
    outcome.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    outcome.peakKiB = usage.ru_maxrss;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

Outcome MustRun(const std::vector<std::string>& argv, const fs::path& dir) {
    const Outcome outcome = Run(argv, dir);
    if (outcome.status != 0) {
        throw std::runtime_error(argv[0] + " failed; see " + (dir / "err").string());
    }
    return outcome;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Chunks of header in front of five packets, which confirm the first: 2
// for every file here but the second batch.
std::string LeadInAndPacket(int leadInChunks = 2) {
    std::string bytes(static_cast<std::size_t>(leadInChunks) * 188, '\x11');
    for (int packet = 0; packet < 5; ++packet) {
        // A payload and the continuity counter, as a stream's packets have.
        bytes += std::string{'\x47', '\x00', '\x00', static_cast<char>(0x10 | packet)};
        bytes += std::string(184, '\0');
    }
    return bytes;
}

void MakeFile(const fs::path& path, std::uintmax_t size, int leadInChunks = 2) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << LeadInAndPacket(leadInChunks);
    }
    fs::resize_file(path, size);
}

bool Found(const char* program) {
    const std::string check = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(check.c_str()) == 0;
}

std::string Slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Table {
public:
    void Section(const std::string& title) { std::printf("%s\n", title.c_str()); }
    void Row(const std::string& what, const std::string& value, const std::string& ratio = "") {
        std::printf("  %-48s %16s %14s\n", what.c_str(), value.c_str(), ratio.c_str());
    }
};

std::string Format(const char* format, double value) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

// 1. The same lead-in in front of sparse files of three sizes.
void CostAgainstSize(const std::string& tool, const fs::path& work, Table& table) {
    table.Section("1. cost against size: a lead-in of 2 chunks in front of a sparse file");
    const std::vector<std::pair<std::string, std::uintmax_t>> sizes = {
        {"1 MiB", MiB}, {"1 GiB", GiB}, {"64 GiB", 64 * GiB}};
    std::vector<double> medians;
    for (const auto& [name, size] : sizes) {
        std::vector<double> times;
        for (int run = 0; run < Runs; ++run) {
            MakeFile(work / "big", size);
            times.push_back(MustRun({tool, "big"}, work).milliseconds);
            fs::remove(work / "big.ts");
        }
        medians.push_back(Median(times));
        table.Row("convert a " + name + " file", Format("%.3f ms", medians.back()),
                  Format("%.2f", medians.back() / medians.front()));
    }
}

std::vector<std::string> MakeBatch(const fs::path& dir, int leadInChunks = 2, int files = BatchFiles) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
        names.emplace_back("f").append(std::to_string(i));
        MakeFile(dir / names.back(), std::uintmax_t{8} * 1024, leadInChunks);
    }
    return names;
}

// The median time of runs over a fresh batch in dir: the tool given every
// name, or a floor given the count, the lead-in and its other arguments.
double BatchTime(const std::string& program, bool isTool, const std::vector<std::string>& floorArgs,
                 const fs::path& dir, int leadIn, int files, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        std::vector<std::string> argv = MakeBatch(dir, leadIn, files);
        if (isTool) {
            argv.insert(argv.begin(), program);
        } else {
            argv = {program, std::to_string(files), std::to_string(leadIn)};
            argv.insert(argv.end(), floorArgs.begin(), floorArgs.end());
        }
        times.push_back(MustRun(argv, dir).milliseconds);
    }
    return Median(times);
}

// The median of values, and how far they spread on either side of it, in
// percent.
std::string Spread(const std::vector<double>& values) {
    const auto [least, most] = std::minmax_element(values.begin(), values.end());
    const double median = Median(values);
    return Format("-%.0f%%", 100 * (median - *least) / median) +
           Format(" +%.0f%%", 100 * (*most - median) / median);
}

// 2. One run over a batch of small files, against the two floors, for a
// short and a long lead-in, on tmpfs where it can be had (/dev/shm), where a
// sync costs next to nothing and the calls are what is compared. The three
// take turns, so that the machine's moods fall on all alike.
void Batch(const std::string& tool, const std::string& floor, const fs::path& work, Table& table) {
    const bool shm = fs::is_directory("/dev/shm");
    table.Section(std::string("2. a batch of 10,000 files of 8 KiB, on ") +
                  (shm ? "tmpfs" : "the temporary folder"));
    const fs::path dir = shm ? fs::path("/dev/shm") / work.filename() / "batch" : work / "batch";
    for (const int leadIn : {2, 20}) {
        const std::string chunks = std::to_string(leadIn);
        std::vector<double> toolTimes;
        std::vector<double> chunkTimes;
        std::vector<double> fewestTimes;
        for (int run = 0; run < Runs; ++run) {
            toolTimes.push_back(BatchTime(tool, true, {}, dir, leadIn, BatchFiles, 1));
            chunkTimes.push_back(BatchTime(floor, false, {"chunks"}, dir, leadIn, BatchFiles, 1));
            fewestTimes.push_back(BatchTime(floor, false, {"fewest"}, dir, leadIn, BatchFiles, 1));
        }
        const double tool = Median(toolTimes);
        const double fewest = Median(fewestTimes);
        const double byChunks = Median(chunkTimes);
        table.Row("tsleadin, lead-in of " + chunks + " chunks",
                  Format("%.0f files/s", BatchFiles / (tool / 1000)) + " (" + Spread(toolTimes) + ")",
                  Format("%.2f x fewest, ", tool / fewest) + Format("%.2f x by chunks", tool / byChunks));
        table.Row("floor, fewest calls: look, open, lease, 1 read, " + std::to_string(leadIn + 1) +
                      " writes, sync, close, rename",
                  Format("%.0f files/s", BatchFiles / (fewest / 1000)) + " (" + Spread(fewestTimes) + ")",
                  "1.00");
        table.Row("floor, by chunks: open, " + std::to_string(leadIn + 1) + " reads, " + chunks +
                      " writes, sync, close, rename",
                  Format("%.0f files/s", BatchFiles / (byChunks / 1000)) + " (" + Spread(chunkTimes) + ")",
                  Format("%.2f x fewest", byChunks / fewest));
    }
    fs::remove_all(shm ? dir.parent_path() : dir);
}

// 2b. What the sync costs a file where it writes to a disk: the floor with
// and without it, and the tool, over a smaller batch in the temporary folder.
void SyncCost(const std::string& tool, const std::string& floor, const fs::path& work, Table& table) {
    constexpr int Files = 500;
    constexpr int SyncRuns = 5;
    table.Section("2b. the sync, on the temporary folder's disk: 500 files of 8 KiB, lead-in of 2 chunks");
    const fs::path dir = work / "synced";
    const double withSync = BatchTime(floor, false, {"chunks"}, dir, 2, Files, SyncRuns);
    const double without = BatchTime(floor, false, {"chunks-unsynced"}, dir, 2, Files, SyncRuns);
    const double toolTime = BatchTime(tool, true, {}, dir, 2, Files, SyncRuns);
    table.Row("floor by chunks with the sync, per file", Format("%.3f ms", withSync / Files));
    table.Row("floor by chunks without it, per file", Format("%.3f ms", without / Files));
    table.Row("tsleadin, per file", Format("%.3f ms", toolTime / Files),
              Format("%.2f x floor with the sync", toolTime / withSync));
    fs::remove_all(dir);
}

// A real transport stream of about 1 GiB behind a lead-in of 2 chunks, or
// nullopt without ffmpeg.
std::optional<fs::path> MakeRealStream(const fs::path& work) {
    if (!Found("ffmpeg")) {
        return std::nullopt;
    }
    MustRun({"ffmpeg",  "-v",         "error", "-y",
             "-f",      "lavfi",      "-i",    "testsrc=duration=10:size=720x576:rate=25",
             "-f",      "lavfi",      "-i",    "sine=frequency=440:duration=10",
             "-c:v",    "mpeg2video", "-b:v",  "15M",
             "-c:a",    "mp2",        "-f",    "mpegts",
             "short.ts"},
            work);
    MustRun({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i", "short.ts", "-map", "0", "-c", "copy",
             "-fs", std::to_string(GiB), "-f", "mpegts", "long.ts"},
            work);
    const fs::path recording = work / "recording";
    {
        std::ofstream out(recording, std::ios::binary);
        out << LeadInAndPacket().substr(0, 376);
        std::ifstream in(work / "long.ts", std::ios::binary);
        out << in.rdbuf();
    }
    fs::remove(work / "short.ts");
    fs::remove(work / "long.ts");
    return recording;
}

// 3. Converting in place against copying what follows the lead-in.
void AgainstCopying(const std::string& tool, const fs::path& work, Table& table) {
    table.Section("3. 1 GiB with a lead-in of 2 chunks: in place against copying");
    const std::optional<fs::path> real = MakeRealStream(work);
    const fs::path recording = real ? *real : work / "recording";
    if (!real) {
        MakeFile(recording, GiB);
    }
    const std::string head = LeadInAndPacket().substr(0, 376);
    std::vector<double> toolTimes;
    std::vector<double> tailTimes;
    std::vector<double> ffmpegTimes;
    for (int run = 0; run < CopyRuns; ++run) {
        toolTimes.push_back(MustRun({tool, "recording"}, work).milliseconds);
        // Back as it was for the next run.
        fs::rename(work / "recording.ts", recording);
        std::fstream file(recording, std::ios::binary | std::ios::in | std::ios::out);
        file << head;
        file.close();
        tailTimes.push_back(MustRun({"sh", "-c", "tail -c +377 recording > copy.ts"}, work).milliseconds);
        fs::remove(work / "copy.ts");
        if (real) {
            ffmpegTimes.push_back(MustRun({"ffmpeg", "-v", "error", "-y", "-i", "recording", "-map", "0",
                                           "-c", "copy", "copy.ts"},
                                          work)
                                      .milliseconds);
            fs::remove(work / "copy.ts");
        }
    }
    const double tool1 = Median(toolTimes);
    table.Row("tsleadin", Format("%.3f ms", tool1), "1");
    table.Row("tail -c +377 into a new file", Format("%.1f ms", Median(tailTimes)),
              Format("%.0f", Median(tailTimes) / tool1));
    if (real) {
        table.Row("ffmpeg -i IN -map 0 -c copy OUT.ts", Format("%.1f ms", Median(ffmpegTimes)),
                  Format("%.0f", Median(ffmpegTimes) / tool1));
    } else {
        table.Row("ffmpeg -map 0 -c copy", "no ffmpeg", "");
    }
    fs::remove(recording);
}

// The calls that strace counted, from its summary's total line.
double SystemCalls(const std::vector<std::string>& argv, const fs::path& dir) {
    std::vector<std::string> traced = {"strace", "-c", "-f", "-o", (dir / "strace").string()};
    traced.insert(traced.end(), argv.begin(), argv.end());
    MustRun(traced, dir);
    std::istringstream summary(Slurp(dir / "strace"));
    for (std::string line; std::getline(summary, line);) {
        if (line.find("total") != std::string::npos) {
            std::istringstream fields(line);
            std::string percent;
            std::string seconds;
            std::string perCall;
            double calls = 0;
            fields >> percent >> seconds >> perCall >> calls;
            return calls;
        }
    }
    throw std::runtime_error("no total in strace's summary");
}

// 4. System calls and peak memory.
void Resources(const std::string& tool, const std::string& floor, const fs::path& work, Table& table) {
    table.Section("4. resources");
    const fs::path dir = work / "batch";
    const bool strace = Found("strace");
    if (strace) {
        MakeBatch(dir);
        const double one = SystemCalls({tool, "f0"}, dir);
        std::vector<std::string> argv = MakeBatch(dir);
        argv.insert(argv.begin(), tool);
        const double many = SystemCalls(argv, dir);
        MakeBatch(dir);
        const double floorMany = SystemCalls({floor, std::to_string(BatchFiles), "2", "fewest"}, dir);
        MakeFile(work / "big", 64 * GiB);
        const double big = SystemCalls({tool, "big"}, work);
        fs::remove(work / "big.ts");
        table.Row("system calls for 1 file of 8 KiB, the whole process", Format("%.0f", one));
        table.Row("system calls for 1 file of 64 GiB, the whole process", Format("%.0f", big));
        table.Row("system calls per file, 10,000 files", Format("%.2f", many / BatchFiles),
                  Format("floor %.2f", floorMany / BatchFiles));
    } else {
        table.Row("system calls", "no strace");
    }
    MakeBatch(dir);
    const long oneKiB = MustRun({tool, "f0"}, dir).peakKiB;
    std::vector<std::string> argv = MakeBatch(dir);
    argv.insert(argv.begin(), tool);
    const long manyKiB = MustRun(argv, dir).peakKiB;
    MakeFile(work / "big", 64 * GiB);
    const long bigKiB = MustRun({tool, "big"}, work).peakKiB;
    fs::remove(work / "big.ts");
    table.Row("peak resident memory, 1 file of 8 KiB", Format("%.0f KiB", static_cast<double>(oneKiB)));
    table.Row("peak resident memory, 10,000 files", Format("%.0f KiB", static_cast<double>(manyKiB)));
    table.Row("peak resident memory, 1 file of 64 GiB", Format("%.0f KiB", static_cast<double>(bigKiB)));
    fs::remove_all(dir);
}

// 5. One file as a whole process, where starting the process is most of the
// cost: the dynamic and the static program against a static C program that
// makes the same system calls. The three take turns, so that a change in the
// machine's load falls on all of them.
void WholeProcess(const std::vector<std::string>& programs, const fs::path& work, Table& table) {
    table.Section("5. one file of 8 KiB with a lead-in of 2 chunks, as a whole process");
    std::vector<std::vector<double>> times(programs.size());
    for (int run = 0; run < ProcessRuns; ++run) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            MakeFile(work / "f", std::uintmax_t{8} * 1024);
            times[p].push_back(MustRun({programs[p], "f"}, work).milliseconds);
            fs::remove(work / "f.ts");
        }
    }
    const double floor = Median(times.back());
    const std::array<const char*, 3> names = {"tsleadin, dynamically linked", "tsleadin, static",
                                              "static C program, the same calls"};
    for (std::size_t p = 0; p < programs.size(); ++p) {
        table.Row(names.at(p), Format("%.3f ms", Median(times[p])), Format("%.2f", Median(times[p]) / floor));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tsleadin_bench TOOL FLOOR STATIC_TOOL ONE_FILE_FLOOR\n");
        return 2;
    }
    const std::string tool = fs::absolute(argv[1]).string();
    const std::string floor = fs::absolute(argv[2]).string();
    const std::string staticTool = fs::absolute(argv[3]).string();
    const std::string oneFileFloor = fs::absolute(argv[4]).string();
    std::string pattern = (fs::temp_directory_path() / "tsleadin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    try {
        Table table;
        std::printf("tsleadin benchmark: medians of %d runs (%d for the copies of 1 GiB, %d for row 5)\n",
                    Runs, CopyRuns, ProcessRuns);
        CostAgainstSize(tool, work, table);
        Batch(tool, floor, work, table);
        SyncCost(tool, floor, work, table);
        AgainstCopying(tool, work, table);
        Resources(tool, floor, work, table);
        WholeProcess({tool, staticTool, oneFileFloor}, work, table);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "tsleadin_bench: %s\n", failure.what());
        fs::remove_all(work);
        return 1;
    }
    fs::remove_all(work);
    return 0;
}
