// Names as given: the path used unchanged, ".ts" after all of it. Names
// beyond ASCII and beyond 260 characters, as Windows users have them.
// Windows hands a program its command line and its names in UTF-16; the
// tool opens and renames each file by exactly the name it was given. The
// report to a file is in the bytes of the ANSI code page (1252 under wine
// in a UTF-8 locale), with "?" for a character that the code page lacks,
// and to a console in the characters themselves. On Linux a name is the
// bytes the system hands over, and the report holds them unchanged.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

// Names: the path is used unchanged, and ".ts" goes after all of it.

struct PathCase {
    const char* name;
    std::string path;
    const char* notOnWindows = nullptr;  // why the case cannot be shown there
};

class Names : public ::testing::TestWithParam<PathCase> {};

// The error with which this filesystem refuses to rename a file named path
// to path.ts, found out by trying once, or 0 where it renames it: the
// newest kernels' ntfs driver makes a file named with a " but refuses to
// give one such a name (ERANGE).
int RenameRefusal(const std::string& path) {
    TempDir scratch;
    fs::create_directory(scratch / "sub");
    WriteFile(scratch / path, "");
    return std::rename((scratch / path).c_str(), (scratch / (path + ".ts")).c_str()) == 0 ? 0 : errno;
}

TEST_P(Names, PathIsUsedUnchangedAndSuffixAppended) {
    SKIP_FOR_WINDOWS_IF(GetParam().notOnWindows);
    const std::string& path = GetParam().path;
    TempDir dir;
    fs::create_directory(dir / "sub");
    const std::string bytes = Recording(1, 5);
    if (!std::ofstream(dir / path).good()) {
        GTEST_SKIP() << "this filesystem cannot hold the name: " << std::strerror(errno);
    }
    WriteFile(dir / path, bytes);
    const int refused = ToolIsWindows() ? 0 : RenameRefusal(path);

    const RunResult run = RunIn(dir, {path});

    EXPECT_EQ(run.exitStatus, 0);
    if (refused != 0) {
        // What the tool does where the filesystem refuses the new name: says
        // so, and leaves the file masked under its old name.
        EXPECT_EQ(run.out, Lines({"Convert:", "convert file:  " + path, "  first TS-Packet found at 188",
                                  "  [ERR]: cant rename file to \"" + path + ".ts\""}));
        EXPECT_EQ(run.err, ReasonLine(path, std::string("rename refused: ") + std::strerror(refused)));
        EXPECT_EQ(ReadFile(dir / path), Masked(bytes, 1));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / (path + ".ts"))));
        return;
    }
    EXPECT_EQ(run.out, Lines(ConvertedLines(path, 188)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / path)));
    EXPECT_EQ(ReadFile(dir / (path + ".ts")), Masked(bytes, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Names,
    ::testing::Values(PathCase{"EndsInTs", "rec.ts"}, PathCase{"HasExtension", "rec.mpg"},
                      PathCase{"Blanks", "my recording  2.rec"}, PathCase{"LooksLikeOption", "-x"},
                      PathCase{"LooksLikeLongOption", "--help"},
                      PathCase{"Wildcards", "*.rec?", "a Windows name cannot hold * or ?"},
                      PathCase{"Quote", "say \"hi\".rec", "a Windows name cannot hold a double quote"},
                      PathCase{"Latin1Bytes", "\xE9t\xE9.rec",
                               "wine keeps names in UTF-8, not in the bytes of the code page"},
                      PathCase{"InSubdirectory", "sub/rec"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Names, AbsolutePathIsUsedUnchanged) {
    TempDir dir;
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "rec", bytes);
    const RunResult run = RunIn(dir, {dir / "rec"});
    EXPECT_EQ(run.out, Lines(ConvertedLines(dir / "rec", 376)));
    EXPECT_EQ(ReadFile(dir / "rec.ts"), Masked(bytes, 2));
}

TEST(Names, SymbolicLinkIsFollowedForTheBytesAndRenamedItself) {
    SKIP_FOR_WINDOWS("wine moves the target of a POSIX symbolic link; Windows has no such links");
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "target", bytes);
    fs::create_symlink("target", dir / "link");

    const RunResult run = RunIn(dir, {"link"});

    EXPECT_EQ(run.out, Lines(ConvertedLines("link", 188)));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"link.ts", "target"}));
    EXPECT_EQ(fs::read_symlink(dir / "link.ts"), "target");
    EXPECT_EQ(ReadFile(dir / "target"), Masked(bytes, 1));
}

struct NameCase {
    const char* name;
    std::string path;                   // as the user types it, in UTF-8
    std::optional<std::string> beside;  // another file, which must stay as it is
    std::string windowsReport;          // the path in the report, code page 1252
};

class UnicodeName : public ::testing::TestWithParam<NameCase> {};

TEST_P(UnicodeName, ConvertsExactlyTheFileNamed) {
    const NameCase& c = GetParam();
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    const std::string other = Recording(2, 5);
    WriteFile(dir / c.path, bytes);
    if (c.beside) {
        WriteFile(dir / *c.beside, other);
    }

    const RunResult run = RunIn(dir, {c.path});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines(ToolIsWindows() ? c.windowsReport : c.path, 188)));
    std::vector<std::string> names = {c.path + ".ts"};
    if (c.beside) {
        names.push_back(*c.beside);
        EXPECT_EQ(ReadFile(dir / *c.beside), other);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(Entries(dir.Path()), names);
    EXPECT_EQ(ReadFile(dir / (c.path + ".ts")), Masked(bytes, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Names, UnicodeName,
    ::testing::Values(
        // The ANSI command line would turn the macron's letter into its
        // look-alike, and name the other file.
        NameCase{"LookAlikeBesideTheFileItWouldFallTo", "Film \xC4\x81.rec", "Film a.rec", "Film ?.rec"},
        // And the full-width quotation mark into a real one, which would
        // split the name and name the file after the blank.
        NameCase{"FullWidthQuoteBesideTheFileItWouldSplitOff", "x\xEF\xBC\x82 plain.rec", "plain.rec",
                 "x? plain.rec"},
        NameCase{"OutsideTheCodePage", "Film \xE2\x98\x85.rec", std::nullopt, "Film ?.rec"},
        // One character, a surrogate pair in UTF-16: one "?".
        NameCase{"OutsideTheBasicPlane", "Film \xF0\x9F\x8E\xAC.rec", std::nullopt, "Film ?.rec"},
        // Its report is what it always was.
        NameCase{"InsideTheCodePage", "Caf\xC3\xA9.rec", std::nullopt, "Caf\xE9.rec"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file whose path, relative or absolute, is longer than the 260
// characters of the classic form.
class LongPath : public ::testing::TestWithParam<bool> {};

TEST_P(LongPath, Converts) {
    const bool absolute = GetParam();
    TempDir dir;
    const std::string folders =
        std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(60, 'f');
    fs::create_directories(dir / folders);
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / (folders + "/rec"), bytes);
    // wine shows the Linux root as drive Z:.
    const std::string path =
        absolute ? (ToolIsWindows() ? "Z:" : "") + (dir / folders) + "/rec" : folders + "/rec";
    ASSERT_GT(path.size(), 260u);

    const RunResult run = RunIn(dir, {path});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(ConvertedLines(path, 376)));
    EXPECT_EQ(Entries(dir / folders), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / (folders + "/rec.ts")), Masked(bytes, 2));
}

INSTANTIATE_TEST_SUITE_P(Paths, LongPath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Absolute" : "Relative"; });

// A name that is not well-formed UTF-16 is a name like any other on
// Windows, and the tool holds it without loss; but it cannot be shown here.
TEST(UnicodeName, LoneSurrogate) {
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "a Windows name; Linux names are bytes";
    }
    GTEST_SKIP() << "wine builds the Windows command line from the Linux arguments, in UTF-8, "
                    "which cannot hold a lone surrogate; the unit cases of WTF-8 show it kept";
}

// A console is shown the names as the characters they are. wine makes a
// console of a pseudo-terminal and writes to it in UTF-8; on Linux the
// bytes go through unchanged.
TEST(UnicodeName, ConsoleShowsTheNamesAsTheyAre) {
    TempDir dir;
    const std::string name = "Caf\xC3\xA9 \xE2\x98\x85.rec";
    WriteFile(dir / name, Recording(1, 5));
    RunOptions options;
    options.output = Output::Terminal;

    const RunResult run = RunIn(dir, {name}, options);

    EXPECT_EQ(run.exitStatus, 0);
    // A terminal ends its lines its own way, and wine's console adds
    // escapes of its own around them.
    EXPECT_NE(run.out.find("convert file:  " + name + "\r"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("file converted to \"" + name + ".ts\"\r"), std::string::npos) << run.out;
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{name + ".ts"});
}

// cmd opens CON for writing only when the output is sent there: the tool
// must know it for a console all the same, and show the names as the
// characters they are, not the code page's bytes read as the console's.
TEST(UnicodeName, ConsoleOpenedForWritingOnly) {
    if (!ToolIsWindows() || !ToolHasRunner()) {
        GTEST_SKIP() << "cmd's CON is Windows'";
    }
    TempDir dir;
    const std::string name = "Caf\xC3\xA9.rec";
    WriteFile(dir / name, Recording(1, 5));
    fs::copy_file(ToolProgram(), dir / "tsleadin.exe");
    RunOptions options;
    options.workDir = dir.Path();
    options.output = Output::Terminal;

    const RunResult run = RunUnderRunner({"cmd", "/c", "tsleadin.exe " + name + " > CON"}, options);

    EXPECT_NE(run.out.find("convert file:  " + name + "\r"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("file converted to \"" + name + ".ts\"\r"), std::string::npos) << run.out;
    EXPECT_TRUE(fs::exists(dir / (name + ".ts")));
}

// The Linux path of a Windows one, as the runner's prefix maps it; empty
// where it cannot say.
std::string UnixPath(const std::string& windowsPath) {
    RunOptions options;
    options.workDir = "/";
    const RunResult run = RunUnderRunner({"winepath", "-u", windowsPath}, options);
    return run.out.substr(0, run.out.find('\n'));
}

// On 64-bit Windows a 32-bit program's paths under System32 are turned to
// SysWOW64 unless it turns that off: the tool would convert a file that was
// not named. Both folders hold a file of the same name; only the named one
// may change.
TEST(Names, System32PathNamesSystem32) {
    if (!ToolIsWindows() || !ToolHasRunner()) {
        GTEST_SKIP() << "file system redirection is 64-bit Windows'";
    }
    const std::string system32 = UnixPath("C:\\Windows\\System32");
    const std::string sysWow64 = UnixPath("C:\\Windows\\SysWOW64");
    if (system32.empty() || !fs::is_directory(sysWow64)) {
        GTEST_SKIP() << "a 32-bit prefix, which has no SysWOW64 and no redirection";
    }
    const std::string name = "tsleadin-test-" + std::to_string(getpid()) + ".rec";
    const std::string bytes = Recording(2, 5);
    const fs::path named = fs::path(system32) / name;
    const fs::path namesake = fs::path(sysWow64) / name;
    WriteFile(named, bytes);
    WriteFile(namesake, bytes);
    const Hold removed(nullptr, [=](void*) {
        for (const fs::path& file : {named, namesake}) {
            fs::remove(file);
            fs::remove(fs::path(file).concat(".ts"));
        }
    });
    TempDir dir;

    const std::string path = "C:\\Windows\\System32\\" + name;
    const RunResult run = RunIn(dir, {path});

    EXPECT_EQ(run.out, Lines(ConvertedLines(path, 376)));
    EXPECT_EQ(ReadFile(fs::path(named).concat(".ts")), Masked(bytes, 2));
    EXPECT_EQ(ReadFile(namesake), bytes);
    EXPECT_FALSE(fs::exists(fs::path(namesake).concat(".ts")));
}

// The Linux folder of one of the drives that the runner's prefix makes for
// the cases, P: and Q:, each with a serial number of its own; empty where
// the prefix has none.
std::string CasesDrive(char letter) {
    const std::string folder = UnixPath(std::string(1, letter) + ":\\");
    return !folder.empty() && fs::exists(fs::path(folder) / ".windows-serial") ? folder : std::string();
}

// A folder of a case's own on such a drive, removed with what it holds.
class FolderOnDrive {
public:
    FolderOnDrive(char letter, const std::string& name) {
        const std::string drive = CasesDrive(letter);
        if (!drive.empty()) {
            path_ = fs::path(drive) / name;
            fs::create_directories(path_);
        }
    }
    ~FolderOnDrive() {
        if (!path_.empty()) {
            fs::remove_all(path_);
        }
    }
    FolderOnDrive(const FolderOnDrive&) = delete;
    FolderOnDrive& operator=(const FolderOnDrive&) = delete;
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// A file in a drive's root, named by its full path from another folder of
// that drive: the folder that path names is the root itself, not the
// drive's current folder.
TEST(Names, FileInADrivesRootByItsFullPath) {
    if (!ToolIsWindows() || !ToolHasRunner()) {
        GTEST_SKIP() << "a drive's root is Windows'";
    }
    const std::string name = "tsleadin-test-" + std::to_string(getpid());
    const FolderOnDrive elsewhere('p', name);
    if (elsewhere.Path().empty()) {
        GTEST_SKIP() << "the runner's prefix has no drive P: of the cases'";
    }
    const fs::path file = elsewhere.Path().parent_path() / (name + ".rec");
    const Hold removed(nullptr, [=](void*) {
        fs::remove(file);
        fs::remove(fs::path(file).concat(".ts"));
    });
    const std::string bytes = Recording(1, 5);
    WriteFile(file, bytes);
    RunOptions options;
    options.workDir = elsewhere.Path();

    const RunResult run = RunTool({"P:\\" + name + ".rec"}, options);

    EXPECT_EQ(run.out, Lines(ConvertedLines("P:\\" + name + ".rec", 188)));
    EXPECT_EQ(ReadFile(fs::path(file).concat(".ts")), Masked(bytes, 1));
}

// A link on one drive to the same path on another: the names on their
// volumes are the same, and only the volume tells the link from its
// target, which keeps its name and its bytes.
TEST(Links, ToTheSamePathOnAnotherDrive) {
    if (!ToolIsWindows() || !ToolHasRunner()) {
        GTEST_SKIP() << "drives are Windows'";
    }
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::SymbolicLink);
    const std::string name = "tsleadin-test-" + std::to_string(getpid());
    const FolderOnDrive p('p', name);
    const FolderOnDrive q('q', name);
    if (p.Path().empty() || q.Path().empty()) {
        GTEST_SKIP() << "the runner's prefix has no drives P: and Q: of the cases'";
    }
    const std::string bytes = Recording(1, 5);
    WriteFile(q.Path() / "a.rec", bytes);
    fs::create_symlink(q.Path() / "a.rec", p.Path() / "a.rec");
    TempDir dir;

    const RunResult run = RunIn(dir, {"P:\\" + name + "\\a.rec"});

    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(run.err, ReasonLine("P:\\" + name + "\\a.rec", "a link: name the file it leads to"));
    EXPECT_EQ(ReadFile(q.Path() / "a.rec"), bytes);
    EXPECT_EQ(Entries(p.Path()), std::vector<std::string>{"a.rec"});
    EXPECT_EQ(Entries(q.Path()), std::vector<std::string>{"a.rec"});
}

// A name that differs from the file's only in case, beyond a to z too, names
// that file, as the volume compares names.
TEST(UnicodeName, CaseAsideBeyondAscii) {
    if (!ToolIsWindows()) {
        GTEST_SKIP() << "Linux names are bytes, case and all";
    }
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "\xC3\x84rger.rec", bytes);  // Ärger.rec

    const RunResult run = RunIn(dir, {"\xC3\xA4rger.rec"});  // ärger.rec

    // The report is in the ANSI code page, whatever it is.
    EXPECT_NE(run.out.find("  first TS-Packet found at 188\r\nfile converted to \""), std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> entries = Entries(dir.Path());
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(ReadFile(dir / entries.front()), Masked(bytes, 1));
}

// A path that ends in a slash, or whose last name is "." or "..", names a
// folder or nothing that could be renamed with ".ts": refused.
TEST(Names, PathEndingInASlashOrADotIsRefused) {
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "rec", bytes);
    fs::create_directory(dir / "sub");
    WriteFile(dir / "sub/rec", bytes);

    const RunResult run = RunIn(dir, {"rec/", "sub/.", "sub/..", ".", ".."});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out,
              Lines(Join({CantOpenLines, CantOpenLines, CantOpenLines, CantOpenLines, CantOpenLines})));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"rec", "sub"}));
    EXPECT_EQ(ReadFile(dir / "rec"), bytes);
    EXPECT_EQ(ReadFile(dir / "sub/rec"), bytes);
}

// A path whose last component the system drops or folds opens one file and
// would rename it into another folder; refused before anything is done,
// the file untouched. On Linux such a name is no file, or ends in "." and
// is refused as well.
TEST(Names, PathWhoseNewNameLiesInAnotherFolderIsRefused) {
    TempDir dir;
    const std::string bytes = Recording(1, 5);
    for (const std::string name : {"a.rec", "b.rec", "e.rec"}) {
        WriteFile(dir / name, bytes);
    }

    const RunResult run = RunIn(dir, {"a.rec\\.", "b.rec/.", "e.rec\\x\\.."});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(Join({CantOpenLines, CantOpenLines, CantOpenLines})));
    EXPECT_EQ(Entries(dir.Path()), (std::vector<std::string>{"a.rec", "b.rec", "e.rec"}));
    for (const std::string name : {"a.rec", "b.rec", "e.rec"}) {
        EXPECT_EQ(ReadFile(dir / name), bytes);
    }
}

}  // namespace
}  // namespace test
