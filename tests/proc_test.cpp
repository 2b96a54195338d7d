// A run where /proc is not the kernel's: a tmpfs another user may write
// mounted over it, or a folder whose self leads into a real proc filesystem
// mounted elsewhere, as in a mount namespace or a chroot. The file looked
// at is opened through its descriptor in /proc, so such a /proc could hand
// the run any file: every file is refused instead. And a file that a
// filesystem gives another copy of when it is opened for writing (an
// overlay) is the file looked up all the same.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "tool_run.h"

namespace test {
namespace {

constexpr uid_t Nobody = 65534;

enum class FalseProc {
    Empty,               // a tmpfs over /proc, nothing in it
    Planted,             // the other user's links self/fd/3 to 20, to root's file
    SelfIntoARealProc,   // the other user's link self, to another process's folder in a
                         // real proc: one of root's that has root's file at 3 to 20
    OverOwnDescriptors,  // the kernel's proc, but a tmpfs over the run's own fd folder
                         // in it, with the other user's links 3 to 20 to root's file
};

struct FalseProcCase {
    const char* name;
    FalseProc proc;
};

// In the child that becomes the program: a mount namespace of its own,
// every mount in it private, so that nothing reaches the machine's own
// /proc, then a tmpfs of mode 1777 over /proc, and what the other user
// puts there. Only calls that are safe between fork and exec.
struct Setting {
    FalseProc proc;
    const char* rootsFile;
    const char* realProc;
    const char* anotherProcess;  // in realProc
    std::array<std::array<char, 24>, 18> links{};

    // "/proc/PID/fd" of this process, which becomes the program.
    static std::array<char, 40> OwnDescriptors() {
        std::array<char, 40> path{"/proc/"};
        char* end = std::to_chars(path.data() + 6, path.data() + 30, getpid()).ptr;
        std::memcpy(end, "/fd", 4);
        return path;
    }

    bool operator()() const {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return false;
        }
        std::array<char, 40> descriptors = OwnDescriptors();
        const bool overProc = proc != FalseProc::OverOwnDescriptors;
        if (mount("tmpfs", overProc ? "/proc" : descriptors.data(), "tmpfs", 0, "mode=1777") != 0) {
            return false;
        }
        if (proc == FalseProc::SelfIntoARealProc && mount("proc", realProc, "proc", 0, nullptr) != 0) {
            return false;
        }
        const pid_t other = fork();
        if (other == 0) {
            const gid_t none[1] = {Nobody};
            if (setgroups(1, none) != 0 || setgid(Nobody) != 0 || setuid(Nobody) != 0) {
                _exit(1);
            }
            bool made = true;
            if (proc == FalseProc::Planted) {
                made = mkdir("/proc/self", 0755) == 0 && mkdir("/proc/self/fd", 0755) == 0;
                for (const auto& link : links) {
                    made = made && symlink(rootsFile, link.data()) == 0;
                }
            } else if (proc == FalseProc::SelfIntoARealProc) {
                made = symlink(anotherProcess, "/proc/self") == 0;
            } else if (proc == FalseProc::OverOwnDescriptors) {
                const std::size_t length = std::strlen(descriptors.data());
                for (int n = 3; made && n <= 20; ++n) {
                    char* end =
                        std::to_chars(descriptors.data() + length + 1, descriptors.data() + 38, n).ptr;
                    descriptors[length] = '/';
                    *end = '\0';
                    made = symlink(rootsFile, descriptors.data()) == 0;
                }
            }
            _exit(made ? 0 : 1);
        }
        int status = 0;
        return other > 0 && waitpid(other, &status, 0) == other && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }
};

class NotTheKernels : public ::testing::TestWithParam<FalseProcCase> {};

TEST_P(NotTheKernels, ProcLeadsNoFileAnywhere) {
    SKIP_FOR_WINDOWS("/proc is Linux's");
#ifdef TSLEADIN_SANITIZED
    GTEST_SKIP() << "the sanitizers read the process's maps from /proc";
#endif
    if (ToolHasRunner()) {
        GTEST_SKIP() << "its runner (qemu-user) needs the kernel's /proc itself";
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting over /proc needs root";
    }
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::Owners);
    SKIP_UNLESS_FILESYSTEM_HAS(Feature::PermissionBits);
    TempDir dir;
    const std::string rootsBytes = Recording(1, 5);
    const std::string usersBytes = Recording(1, 6);
    ASSERT_EQ(mkdir((dir / "secret").c_str(), 0700), 0);
    WriteFile(dir / "secret/root.rec", rootsBytes);
    ASSERT_EQ(chmod((dir / "secret/root.rec").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
    WriteFile(dir / "shared/evil.rec", usersBytes);
    ASSERT_EQ(chown((dir / "shared/evil.rec").c_str(), Nobody, Nobody), 0);
    ASSERT_EQ(mkdir((dir / "realproc").c_str(), 0755), 0);

    const std::string rootsFile = dir / "secret/root.rec";
    const pid_t holder = fork();
    if (holder == 0) {
        // Only to find it: held so, it keeps no lease from being taken.
        const int fd = open(rootsFile.c_str(), O_PATH);
        for (int n = 3; n <= 20; ++n) {
            if (fd != n) {
                dup2(fd, n);
            }
        }
        pause();
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    const auto letGo = [holder] {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    };
    const std::string realProc = dir / "realproc";
    const std::string anotherProcess = realProc + "/" + std::to_string(holder);
    Setting setting{GetParam().proc, rootsFile.c_str(), realProc.c_str(), anotherProcess.c_str()};
    for (std::size_t i = 0; i < setting.links.size(); ++i) {
        const std::string link = "/proc/self/fd/" + std::to_string(i + 3);
        link.copy(setting.links[i].data(), setting.links[i].size() - 1);
    }
    RunOptions options;
    options.beforeExec = setting;

    const RunResult run = RunIn(dir, {"shared/evil.rec"}, options);
    letGo();

    if (run.exitStatus == 125) {
        GTEST_SKIP() << "no mount namespace of its own can be made here";
    }
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(run.err, ReasonLine("shared/evil.rec", "/proc is not the kernel's"));
    EXPECT_EQ(ReadFile(rootsFile), rootsBytes) << "root's file changed";
    EXPECT_EQ(Entries(dir / "secret"), std::vector<std::string>{"root.rec"});
    EXPECT_EQ(Entries(dir / "shared"), std::vector<std::string>{"evil.rec"});
    EXPECT_EQ(ReadFile(dir / "shared/evil.rec"), usersBytes);
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, NotTheKernels,
    ::testing::Values(FalseProcCase{"Empty", FalseProc::Empty}, FalseProcCase{"Planted", FalseProc::Planted},
                      FalseProcCase{"SelfIntoARealProc", FalseProc::SelfIntoARealProc},
                      FalseProcCase{"OverOwnDescriptors", FalseProc::OverOwnDescriptors}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test

namespace test {
namespace {

// Overlayfs copies a file of its lower layer up when it is opened for
// writing: the file reopened through /proc is that copy, and it must be
// taken for the file looked up, so that a recording there is converted,
// and the lower layer is left as it was.
TEST(AsRoot, RecordingInAnOverlaysLowerLayerIsConverted) {
    SKIP_FOR_WINDOWS("overlayfs is Linux's");
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting an overlay needs root";
    }
    TempDir dir;
    for (const char* folder : {"lower", "upper", "work", "merged"}) {
        fs::create_directory(dir / folder);
    }
    const std::string bytes = Recording(2, 5);
    WriteFile(dir / "lower/rec", bytes);
    const std::string layers =
        "lowerdir=" + (dir / "lower") + ",upperdir=" + (dir / "upper") + ",workdir=" + (dir / "work");
    if (mount("overlay", (dir / "merged").c_str(), "overlay", 0, layers.c_str()) != 0) {
        GTEST_SKIP() << "no overlay over this filesystem: " << std::strerror(errno);
    }
    const std::string merged = dir / "merged";
    const std::unique_ptr<const std::string, void (*)(const std::string*)> mounted(
        &merged,
        [](const std::string* at) { EXPECT_EQ(umount(at->c_str()), 0) << "cannot unmount " << *at; });

    const RunResult run = RunIn(dir, {"merged/rec"});

    EXPECT_EQ(run.out, Lines(ConvertedLines("merged/rec", 376)));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Entries(merged), std::vector<std::string>{"rec.ts"});
    EXPECT_EQ(ReadFile(dir / "merged/rec.ts"), Masked(bytes, 2));
    EXPECT_EQ(ReadFile(dir / "lower/rec"), bytes);
}

// The reopen through /proc led to another file with the same number on
// another device, as the first file of two fresh tmpfs mounts has: the
// device tells them apart, and neither is written.
TEST(AsRoot, ReopenReachingTheSameNumberOnAnotherDeviceIsRefused) {
    SKIP_UNLESS_FAULTS_REACH();
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting tmpfs needs root";
    }
    const TempDir dir(fs::temp_directory_path().string());
    std::vector<std::unique_ptr<const std::string, void (*)(const std::string*)>> mounts;
    for (const char* folder : {"one", "two"}) {
        fs::create_directory(dir / folder);
        ASSERT_EQ(mount("tmpfs", (dir / folder).c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
        mounts.emplace_back(new std::string(dir / folder), [](const std::string* at) {
            EXPECT_EQ(umount(at->c_str()), 0) << "cannot unmount " << *at;
            delete at;
        });
    }
    const std::string bytes = Recording(1, 5);
    WriteFile(dir / "one/rec", bytes);
    WriteFile(dir / "two/rec", bytes);
    struct stat one {};
    struct stat two {};
    ASSERT_EQ(stat((dir / "one/rec").c_str(), &one), 0);
    ASSERT_EQ(stat((dir / "two/rec").c_str(), &two), 0);
    if (one.st_ino != two.st_ino) {
        GTEST_SKIP() << "the two tmpfs files have different numbers here";
    }
    RunOptions options;
    options.faults["FAULT_REOPEN_AS"] = dir / "two/rec";

    const RunResult run = RunIn(dir, {"one/rec"}, options);

    EXPECT_EQ(run.out, Lines(CantOpenLines));
    EXPECT_EQ(run.err, ReasonLine("one/rec", "the open reached another file than the one looked up"));
    EXPECT_EQ(ReadFile(dir / "one/rec"), bytes);
    EXPECT_EQ(ReadFile(dir / "two/rec"), bytes);
    EXPECT_EQ(Entries(dir / "one"), std::vector<std::string>{"rec"});
}

}  // namespace
}  // namespace test
