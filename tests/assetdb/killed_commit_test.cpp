// The real kelvaro on its asset database where things go wrong.
//
// Killed at the steps of a commit, a revert and a delete that change the
// disk (each rename, exchange, folder made or removed, file unlinked or
// linked or written, fsync; a bounded sample, every step with
// MORVEX_KILL_SWEEP=full), through strace's fault injection: the next
// start-up shows the state before the command or the one after it, never a
// mix, and leaves no staging folder behind. Skipped where strace is missing.
//
// On a root it may not write: it says so, naming the folder.
#ifdef KELVARO_PATH
#include "common/kelvaro_tree.h"
#include "common/kill_kit.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>


namespace fs = std::filesystem;

namespace {

using killkit::Outcome;
using killkit::Read;
using killkit::Spawn;

// "temp", eight of [0-9a-z], a counter, and maybe ".old".
bool IsStagingName(const std::string &name) {
    if (name.rfind("temp", 0) != 0 || name.size() < 13) return false;
    for (size_t i = 4; i < 12; ++i)
        if (!std::isdigit(uint8_t(name[i])) && !(name[i] >= 'a' && name[i] <= 'z')) return false;
    size_t end = name.size();
    if (end > 4 && name.compare(end - 4, 4, ".old") == 0) end -= 4;
    if (end <= 12) return false;
    for (size_t i = 12; i < end; ++i)
        if (!std::isdigit(uint8_t(name[i]))) return false;
    return true;
}

// The staging folders ("temp<suffix>", "temp<suffix>.old") below the root.
std::vector<std::string> StagingFolders(const std::string &root) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() && IsStagingName(name)) found.push_back(it->path().string());
    }
    return found;
}

class KilledCommand : public ::testing::Test {
protected:
    void SetUp() override {
        if (!killkit::CanTrace(tmp.File("probe.txt"))) GTEST_SKIP() << "strace cannot trace here";
        // A consist made and committed by the program, then opened for edit
        // and changed: the pristine root every run starts from.
        pristine = tmp.File("pristine");
        Kelvaro(pristine);
        std::ofstream(tmp.File("trains.txt"))
            << "train-0\r\n{\r\n  name \"My Train\"\r\n  list\r\n  {\r\n    car-0 <kuid:12345:7>\r\n  }\r\n}\r\n";
        ASSERT_EQ(Program(pristine, {"importconsists", tmp.File("trains.txt")}).status, 0);
        ASSERT_EQ(Program(pristine, {"edit", "<kuid:-2:1001>"}).status, 0);
        ASSERT_TRUE(fs::exists(pristine + "/editing/My Train/config.txt"));
        std::ofstream(pristine + "/editing/My Train/config.txt")
            << "kuid <kuid:-2:1001>\r\nkind \"consist\"\r\nusername \"Edited Train\"\r\n";
        std::ofstream(pristine + "/editing/My Train/extra.txt") << "an added file";
        ASSERT_EQ(Program(pristine, {"status", "<kuid:-2:1001>"}).status, 0);
    }

    void Kelvaro(const std::string &root) { testutil::LayOutKelvaro(root + "/bin"); }

    Outcome Program(const std::string &root, std::vector<std::string> args) {
        args.insert(args.begin(), root + "/bin/kelvaro");
        return Spawn(args, tmp.File("out.txt"));
    }

    // A fresh copy of the pristine root (the program linked again).
    std::string Fresh() {
        const std::string root = tmp.File("run");
        killkit::CopyRoot(pristine, root);
        Kelvaro(root);
        return root;
    }

    // Kills the command at its file-changing system calls in turn (a
    // bounded sample, every one with MORVEX_KILL_SWEEP=full); check looks
    // at the root after the next start-up. Gives the number of points.
    template <class Check> int KillAtEachStep(const std::vector<std::string> &command, Check check) {
        const std::string counted = Fresh();
        std::vector<std::string> args = command;
        args.insert(args.begin(), counted + "/bin/kelvaro");
        const std::vector<killkit::Point> points = killkit::PointsOf(args, tmp.File("points.txt"));
        for (const killkit::Point &point : killkit::Sample(points, 4)) {
            const std::string root = Fresh();
            std::vector<std::string> killedArgs = command;
            killedArgs.insert(killedArgs.begin(), root + "/bin/kelvaro");
            const std::vector<std::string> prefix = killkit::KillPrefix(point);
            killedArgs.insert(killedArgs.begin(), prefix.begin(), prefix.end());
            const Outcome killed = Spawn(killedArgs, tmp.File("out.txt"));
            const Outcome after = Program(root, {"status", "<kuid:-2:1001>"});
            SCOPED_TRACE("killed at " + killkit::Describe(point) + ", status: " + after.out);
            check(root, after, killed);
            EXPECT_EQ(StagingFolders(root), std::vector<std::string>());
        }
        return int(points.size());
    }

    testutil::TempFolder tmp;
    std::string pristine;
};

bool OpenForEdit(const Outcome &status) { return status.out.find("<kuid:-2:1001> : E") != std::string::npos; }

TEST_F(KilledCommand, CommitLeavesTheOldOrTheNewState) {
    const int steps = KillAtEachStep({"commit", "<kuid:-2:1001>"}, [&](const std::string &root, const Outcome &after,
                                                                      const Outcome &killed) {
        const std::string editing = root + "/editing/My Train";
        if (OpenForEdit(after)) {
            // Before: the edited folder whole, the committed copy as it was.
            EXPECT_EQ(killed.out.find("Committed"), std::string::npos);
            EXPECT_EQ(Read(editing + "/extra.txt"), "an added file");
            EXPECT_NE(Read(editing + "/config.txt").find("Edited Train"), std::string::npos);
        } else {
            // After: no editing folder; the committed copy holds the edit.
            EXPECT_FALSE(fs::exists(editing));
            const Outcome config = Program(root, {"printconfig", "<kuid:-2:1001>"});
            EXPECT_NE(config.out.find("Edited Train"), std::string::npos) << config.out;
        }
        EXPECT_EQ(after.status, 0) << after.out;
    });
    EXPECT_GT(steps, 3);
}

TEST_F(KilledCommand, RevertLeavesTheOldOrTheNewState) {
    KillAtEachStep({"revert", "<kuid:-2:1001>"}, [&](const std::string &root, const Outcome &after, const Outcome &) {
        const std::string editing = root + "/editing/My Train";
        if (OpenForEdit(after))
            EXPECT_EQ(Read(editing + "/extra.txt"), "an added file");
        else
            EXPECT_FALSE(fs::exists(editing));
        EXPECT_EQ(after.status, 0) << after.out;
    });
}

TEST_F(KilledCommand, DeleteLeavesTheOldOrTheNewState) {
    KillAtEachStep({"delete", "<kuid:-2:1001>"}, [&](const std::string &root, const Outcome &after, const Outcome &) {
        const std::string editing = root + "/editing/My Train";
        if (after.status == 0) {
            // Not deleted: open for edit in its whole editing folder.
            EXPECT_TRUE(OpenForEdit(after));
            EXPECT_EQ(Read(editing + "/extra.txt"), "an added file");
        } else {
            EXPECT_NE(after.out.find("Unknown AssetID"), std::string::npos) << after.out;
            EXPECT_FALSE(fs::exists(editing));
            EXPECT_TRUE(fs::is_empty(root + "/editing"));
        }
    });
}

// A root folder the program may not write: every command stops at once
// with a message that names the folder (the database cannot be shared
// without its lock file there). Run as an unprivileged user when the test
// runs as root, who may write anywhere.
TEST(UnwritableRoot, IsNamed) {
    testutil::TempFolder tmp;
    const std::string root = tmp.File("root");
    testutil::LayOutKelvaro(root + "/bin");
    const uid_t nobody = 65534;
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        // The way down to the program must be open to that user.
        for (fs::path p = root; p.has_parent_path() && p != p.parent_path(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0 && p.string().rfind(tmp.Path(), 0) == 0)
                ::chmod(p.c_str(), st.st_mode | 0005);
        }
        ::chmod(tmp.Path().c_str(), 0755);
    }
    ASSERT_EQ(::chmod(root.c_str(), 0555), 0);
    const std::string err = tmp.File("err.txt");
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) ::_exit(100);
        ::dup2(fd, 2);
        ::dup2(fd, 1);
        if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(101);
        const std::string program = root + "/bin/kelvaro";
        ::execl(program.c_str(), program.c_str(), "version", static_cast<char *>(nullptr));
        ::_exit(102);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod(root.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255) << Read(err);
    EXPECT_EQ(Read(err), "- The folder " + root + " cannot be written to (Permission denied).\n");
    EXPECT_FALSE(fs::exists(root + "/assets.tdx.lock"));
}

} // namespace
#endif
