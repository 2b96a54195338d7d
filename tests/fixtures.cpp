/*
 * Builds the byte streams, expected texts and fault settings that tests of the tool use, and
 * checks what a run leaves behind. A test typically makes a recording, writes it to a temporary
 * directory, runs the tool there, then compares the files, messages or fault log with what these
 * helpers predict. The stream builders work in units of Chunk bytes and mark a packet with 0x47 at
 * a chunk's start. The log readers depend on a run that was given the same log path beforehand.
 */
#include "fixtures.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace test {

// A null packet of an MPEG transport stream: sync byte 0x47, then PID 0x1FFF. The remaining bytes
// stay zero.
std::string Filler() {
    std::string packet(Chunk, '\0');
    packet[0] = '\x47';
    packet[1] = '\x1F';
    packet[2] = '\xFF';
    return packet;
}

std::string Recording(int leadInChunks, int packets) {
    std::string bytes;
    for (int c = 0; c < leadInChunks + packets; ++c) {
        for (std::size_t i = 0; i < Chunk; ++i) {
            // The pattern depends on chunk and position, so misplaced data shows. It can hit the
            // sync value: chunk 0, byte 10 gives 71, which is 0x47, and becomes 0x48. In the
            // result 0x47 therefore stands only at packet starts.
            char b = static_cast<char>((c * 31 + static_cast<int>(i) * 7 + 1) % 251);
            if (b == '\x47') {
                b = '\x48';
            }
            bytes += b;
        }
        const std::size_t start = static_cast<std::size_t>(c) * Chunk;
        if (c < leadInChunks) {
            bytes[start] = '\x48';
        } else {
            // A payload and a continuity counter, as a stream's packets have.
            bytes[start] = '\x47';
            // The counter begins at the first packet, not at the lead-in, and wraps after 16:
            // packets 0 and 16 both get 0x10.
            bytes[start + 3] = static_cast<char>(0x10 | ((c - leadInChunks) & 0x0F));
        }
    }
    return bytes;
}

// Each replacement has the length it replaces, so the size and all later offsets hold, provided
// bytes has at least k whole chunks.
std::string Masked(std::string bytes, std::size_t k) {
    for (std::size_t c = 0; c < k; ++c) {
        bytes.replace(c * Chunk, Chunk, Filler());
    }
    return bytes;
}

// Models a masking that stopped midway: filler without its sync bytes covers landedFrom up to, but
// not including, landedTo, and only the last syncBytes of the k chunks have 0x47 set.
std::string PartlyMasked(std::string bytes, std::size_t landedFrom, std::size_t landedTo, std::size_t k,
                         std::size_t syncBytes) {
    std::string held = Filler();
    held[0] = '\0';
    for (std::size_t at = landedFrom; at < landedTo; ++at) {
        bytes[at] = held[at % Chunk];
    }
    // Runs backwards and after the filler, which would otherwise zero these sync bytes again. With
    // k = 5 and syncBytes = 2 it marks chunks 4 and 3. syncBytes must not exceed k, or the
    // unsigned difference wraps and nothing is marked.
    for (std::size_t c = k; c-- > k - syncBytes;) {
        bytes[c * Chunk] = '\x47';
    }
    return bytes;
}

std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\r\n";
    }
    return text;
}

std::vector<std::string> ConvertedLines(const std::string& path, std::size_t offset) {
    return {"Convert:", "convert file:  " + path, "  first TS-Packet found at " + std::to_string(offset),
            "file converted to \"" + path + ".ts\""};
}

std::vector<std::string> NoPacketLines(const std::string& path) {
    return {"Convert:", "convert file:  " + path, "  [ERR]: no TS-Packet found"};
}

std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // ASSERT_TRUE leaves only this function, so the calling test continues after a failure.
    ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

std::string FilesystemTypeFault(const TempDir& dir, const std::string& magic) {
    struct stat folder {};
    EXPECT_EQ(stat(dir.Path().c_str(), &folder), 0) << dir.Path();
    return std::to_string(static_cast<unsigned long long>(folder.st_dev)) + ":" + magic;
}

std::vector<std::string> LogLines(const std::string& log, const std::string& kind) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        // The space keeps a kind from matching a longer word that begins with it. For "stdout",
        // the line "stdout 512" yields "512".
        if (line.rfind(kind + " ", 0) == 0) {
            lines.push_back(line.substr(kind.size() + 1));
        }
    }
    return lines;
}

std::vector<std::size_t> OutputWrites(const std::string& log) {
    std::vector<std::size_t> sizes;
    for (const std::string& line : LogLines(log, "stdout")) {
        sizes.push_back(std::stoul(line));
    }
    return sizes;
}

RunResult RunLogged(const TempDir& dir, const std::vector<std::string>& args, const std::string& log,
                    RunOptions options) {
    options.workDir = dir.Path();
    // options is a copy, so the caller's fault map does not gain the log entry.
    if (CallsCanFail()) {
        options.faults["FAULT_LOG"] = log;
    }
    return RunTool(args, options);
}

RunResult RunIn(const TempDir& dir, const std::vector<std::string>& args, RunOptions options) {
    options.workDir = dir.Path();
    return RunTool(args, options);
}

// The result tells whether the log could be examined, not whether the expectations held.
bool CheckNeverOpened(const std::string& log, const std::vector<std::string>& names) {
    if (!FaultsReach()) {
        return false;
    }
    // Without this, a missing or empty log would pass as proof that nothing was opened.
    EXPECT_FALSE(LogLines(log, "loaded").empty()) << "no fault log at " << log;
    for (const std::string& opened : LogLines(log, "open")) {
        for (const std::string& name : names) {
            EXPECT_FALSE(opened.ends_with(" " + name)) << opened;
        }
    }
    return true;
}

std::string ReasonLine(const std::string& shown, const std::string& reason) {
    return "tsleadin: " + shown + ": " + reason + (ToolIsWindows() ? "\r\n" : "\n");
}

std::string NoPacketReason(const std::string& path) {
    return ReasonLine(path, "not a transport stream: no run of packets starts in the first 26 chunks");
}

void ExpectEndedWriting(const RunResult& run, const std::string& posixReason, const std::string& program) {
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 1);
    const std::string prefix = program + ": cannot write to standard output: ";
    if (ToolIsWindows()) {
        // On Windows the reason's wording is left open; only the prefix and line ending are
        // checked.
        EXPECT_TRUE(run.err.starts_with(prefix) && run.err.ends_with("\r\n")) << run.err;
    } else {
        EXPECT_EQ(run.err, prefix + posixReason + "\n");
    }
}

void ExpectNoRunWentWrong(const std::vector<std::string>& failed, std::size_t runs) {
    std::string told;
    for (std::size_t i = 0; i < failed.size() && i < 5; ++i) {
        told += failed[i] + "\n";
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << runs << " runs went wrong, among them:\n"
                                << told;
}

void AddFault(std::map<std::string, std::string>& faults, const std::string& fault) {
    std::string& at = faults["FAULT_AT"];
    // Appends instead of replacing, so faults set earlier, such as those from RouteFaults, stay in
    // force: "a" then "b" gives "a;b".
    at += (at.empty() ? "" : ";") + fault;
}

std::map<std::string, std::string> RouteFaults(Route route) {
    switch (route) {
        case Route::OneStep:
            return {};
        case Route::LinkThenUnlink:  // a filesystem without RENAME_NOREPLACE
            return {{"FAULT_AT", "renameat2:" + std::to_string(EINVAL)}};
        case Route::LookThenRename:  // and without hard links, as FAT
            return {{"FAULT_AT", "renameat2:" + std::to_string(EINVAL) + ";linkat:" + std::to_string(EPERM)}};
    }
    return {};
}

std::string RandomLeadIn(std::mt19937& random, std::size_t chunks) {
    // The distribution is over int because the standard does not allow char types here.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(chunks * Chunk, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(byte(random));
    }
    // Only chunk starts are cleared of 0x47; elsewhere it may remain, unlike in Recording.
    for (std::size_t c = 0; c < chunks; ++c) {
        if (bytes[c * Chunk] == '\x47') {
            bytes[c * Chunk] = '\x46';
        }
    }
    return bytes;
}

}  // namespace test
