// patchapply and the target's file rights: a target folder its user may
// not write fails with exit 2 and the system's reason, never with the usage
// text, and keeps its bytes; a patched archive keeps its owner and mode.
// Run as an unprivileged user when the test runs as root.
#include "bexlin/PatchConverter.h"
#include "vka_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Archive(const std::vector<std::pair<std::string, std::string>> &members) {
    return vka::Stored(members);
}

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int Convert(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    PatchConverter converter;
    const int code = converter.ParseArgs(int(args.size()), argv.data()) ? converter.Run() : 1;
    bexlin::ShutdownAssetArchives();
    return code;
}

TEST(ReadOnlyTarget, FailsWithTheReasonAndKeepsTheTarget) {
    std::string templ = (fs::temp_directory_path() / "readonlytestXXXXXX").string();
    const std::string dir = mkdtemp(templ.data());
    const std::string target = dir + "/t/old.vka", output = dir + "/printed.txt";
    fs::create_directories(dir + "/t");
    std::ofstream(dir + "/old.vka", std::ios::binary) << Archive({{"a.txt", "hello"}});
    std::ofstream(target, std::ios::binary) << Archive({{"a.txt", "hello"}});
    // The patch adds a member: no outside diff program is needed for it.
    std::ofstream(dir + "/new.vka", std::ios::binary) << Archive({{"a.txt", "hello"}, {"b.txt", "world!"}});
    testing::internal::CaptureStdout();
    const int made = Convert({"bexlin", "patchdiff", dir + "/old.vka", dir + "/new.vka", dir + "/out"});
    const std::string diffOut = testing::internal::GetCapturedStdout();
    ASSERT_EQ(made, 0) << diffOut;
    ASSERT_TRUE(fs::exists(dir + "/out/old-diff.vka")) << diffOut;

    const std::string before = Read(target);
    const bool asRoot = ::geteuid() == 0;
    const uid_t nobody = 65534;
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir + "/out").c_str(), 0755);
    ::chmod((dir + "/out/old-diff.vka").c_str(), 0644);
    // The archive itself may be written (a read-only archive is refused
    // before its folder is tried): the folder is what stops the run.
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    ASSERT_EQ(::chmod((dir + "/t").c_str(), 0555), 0);
    {
        std::ofstream(output) << "";
        ::chmod(output.c_str(), 0666);
    }

    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(output.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0) ::_exit(100);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(101);
        const int code = Convert({"bexlin", "patchapply", target, dir + "/out/old-diff.vka"});
        std::fflush(stdout);
        ::_exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::chmod((dir + "/t").c_str(), 0755);
    const std::string printed = Read(output);
    ASSERT_TRUE(WIFEXITED(status)) << printed;
    EXPECT_EQ(WEXITSTATUS(status), 2) << printed;
    // One line naming the folder and the system's reason; no usage text.
    EXPECT_EQ(printed, "Unable to write in \"" + dir + "/t\": Permission denied\n");
    EXPECT_EQ(Read(target), before);
    for (const auto &entry : fs::directory_iterator(dir + "/t"))
        EXPECT_EQ(entry.path().filename(), "old.vka") << "left behind: " << entry.path();
    fs::remove_all(dir);
}

// The patched archive keeps its owner and mode: patchapply writes a new
// file beside the target and renames it over, which would otherwise leave
// it with the runner's owner and the umask's mode. Changing the owner
// needs root.
TEST(PatchedTarget, KeepsItsOwnerAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    std::string templ = (fs::temp_directory_path() / "ownertestXXXXXX").string();
    const std::string dir = mkdtemp(templ.data());
    const std::string target = dir + "/old.vka";
    std::ofstream(dir + "/base.vka", std::ios::binary) << Archive({{"a.txt", "hello"}});
    std::ofstream(target, std::ios::binary) << Archive({{"a.txt", "hello"}});
    std::ofstream(dir + "/new.vka", std::ios::binary) << Archive({{"a.txt", "hello"}, {"b.txt", "world!"}});
    testing::internal::CaptureStdout();
    const int made = Convert({"bexlin", "patchdiff", dir + "/base.vka", dir + "/new.vka", dir + "/out"});
    const bool given = ::chown(target.c_str(), 65534, 65534) == 0 && ::chmod(target.c_str(), 0640) == 0;
    struct stat before {};
    ::stat(target.c_str(), &before);
    const int applied = made == 0 && given ? Convert({"bexlin", "patchapply", target, dir + "/out/base-diff.vka"}) : -1;
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(made, 0) << printed;
    ASSERT_TRUE(given);
    EXPECT_EQ(applied, 0) << printed;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, before.st_ino) << "the archive was not written anew"; // the patch added b.txt
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    fs::remove_all(dir);
}

} // namespace
