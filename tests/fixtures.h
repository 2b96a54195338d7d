// What the end-to-end cases share: recordings and what the tool makes of
// them, the report lines it writes, files and folders read back, the fault
// log, and running the tool in a case's own folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace test {

namespace fs = std::filesystem;

constexpr std::size_t Chunk = 188;

// Table cases show in test output by their names. In each file's unnamed
// namespace, where its cases are, so that GoogleTest finds it.
namespace {
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
}  // namespace

// The filler packet, spelt out byte by byte: sync byte, PID 0x1FFF, then zeros.
std::string Filler();

// A recording: leadInChunks chunks of header whose first bytes are never
// 0x47, then packets whose bytes other than the sync byte are never 0x47, so
// that only chunk starts meant to match can match. Every byte differs from
// its neighbours (but for a few packets' byte 3), so a byte written in the
// wrong place shows. Each packet has a payload (byte 3 0x10 and its
// continuity counter), as a stream's packets have.
std::string Recording(int leadInChunks, int packets);

// Random chunks whose first bytes are never 0x47.
std::string RandomLeadIn(std::mt19937& random, std::size_t chunks);

// What a file holds after k lead-in chunks were masked.
std::string Masked(std::string bytes, std::size_t k);

// What a file holds when the masking of its k lead-in chunks stopped: of
// its first write, which puts every chunk's filler packet with a zero where
// its sync byte goes, bytes landedFrom to landedTo - 1 of the file landed,
// and then syncBytes of the sync bytes, written from chunk k - 1 down.
std::string PartlyMasked(std::string bytes, std::size_t landedFrom, std::size_t landedTo, std::size_t k,
                         std::size_t syncBytes);

// The report: lines ended with CR LF, and the lines for one file.
std::string Lines(const std::vector<std::string>& lines);
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts);
std::vector<std::string> ConvertedLines(const std::string& path, std::size_t offset);
std::vector<std::string> NoPacketLines(const std::string& path);
// The line on standard error that says why the file at shown (as the
// report shows it) failed: "tsleadin: SHOWN: REASON", ended as the
// program's system ends lines.
std::string ReasonLine(const std::string& shown, const std::string& reason);
// What a run without a packet in path says on standard error.
std::string NoPacketReason(const std::string& path);
inline const std::vector<std::string> CantOpenLines = {"Convert:", "  [ERR]: cant open file to convert"};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// The names in dir, sorted.
std::vector<std::string> Entries(const std::string& dir);

// The lines of the fault log of one kind ("open", "pwrite", ...), without
// the kind.
std::vector<std::string> LogLines(const std::string& log, const std::string& kind);
// Sizes of the writes that reached standard output, from the fault log.
std::vector<std::size_t> OutputWrites(const std::string& log);

// The fault library's FAULT_FS_TYPE that says dir's device is the
// filesystem of that magic number (hexadecimal, as fstatfs gives it).
std::string FilesystemTypeFault(const TempDir& dir, const std::string& magic);
inline constexpr const char* FuseMagic = "65735546";

// Runs the tool in dir with a log of its calls, where the fault library can
// see them; elsewhere the log stays empty.
RunResult RunLogged(const TempDir& dir, const std::vector<std::string>& args, const std::string& log,
                    RunOptions options = {});
RunResult RunIn(const TempDir& dir, const std::vector<std::string>& args, RunOptions options = {});

// Checks, from the fault log, that the tool never opened any of names.
// False where there is no log to read, the fault library not reaching into
// this program, so that the caller can say the check was not made.
bool CheckNeverOpened(const std::string& log, const std::vector<std::string>& names);

#define NOT_SEEN_UNLESS_FAULTS_REACH(seen, what)                                                            \
    if (!(seen)) {                                                                                          \
        GTEST_SKIP() << "the fault library cannot reach into this program, so whether it opened " << (what) \
                     << " is not seen; the rest was checked";                                               \
    }

// The run of program ended at a report line that could not be written. The
// reason is the system's own text; Windows words it differently.
void ExpectEndedWriting(const RunResult& run, const std::string& posixReason,
                        const std::string& program = "tsleadin");

// For a case that runs the tool many times: fails it when any run went
// wrong, telling how many of runs did and the first few in full.
void ExpectNoRunWentWrong(const std::vector<std::string>& failed, std::size_t runs);

// How the rename goes, as the filesystem allows or the faults force.
enum class Route { OneStep, LinkThenUnlink, LookThenRename };
std::map<std::string, std::string> RouteFaults(Route route);
// Adds one fault (WHICH:WHAT, as the fault library takes them) to those of
// FAULT_AT.
void AddFault(std::map<std::string, std::string>& faults, const std::string& fault);
inline void PrintTo(Route route, std::ostream* out) { *out << "route " << static_cast<int>(route); }

}  // namespace test
