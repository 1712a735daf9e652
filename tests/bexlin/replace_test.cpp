// Replacing an archive: the write lock between runs, and which folders a
// later run may remove as leftovers of an ended one (a marker beside it
// naming the target and held by nobody; never a name alone).
#include "bexlin/ArchiveReplace.h"

#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Replace : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.Path().empty());
        char *real = ::realpath(tmp.Path().c_str(), nullptr);
        root = real;
        std::free(real);
        target = root + "/arc.vka";
        std::ofstream(target) << "old";
    }
    testutil::TempFolder tmp;
    std::string root, target;
};

TEST_F(Replace, LeftoversAreRemovedOnlyWhenProvenEnded) {
    const std::string marker = "bexlin work folder\n" + target + "\n";
    const struct {
        const char *name;
        const char *markerText; // null: no marker
        bool held;              // the marker is locked by a live run
        bool markerIsLink;
        bool removed;
    } cases[] = {
        {".arc-work-AAAAAA", "ours", false, false, true},
        {".arc-work-BBBBBB", "ours", true, false, false},      // its run goes on
        {".arc-work-CCCCCC", nullptr, false, false, false},    // no marker: the name alone
        {".arc-work-DDDDDD", "bexlin work folder\n/elsewhere/arc.vka\n", false, false, false},
        {".arc-work-EEEEEE", "ours", false, true, false},      // the marker is a link
        {".arc-work-FFFFFFF", "ours", false, false, false},    // not the name of one
        // A run through a link of another name made it: the marker, not the
        // name, says which archive it served.
        {".other-work-GGGGGG", "ours", false, false, true},
        {".bexlin-work-KKKKKK", "ours", false, false, true},
        {"arc-work-HHHHHH", "ours", false, false, false},
    };
    std::vector<int> held;
    for (const auto &c : cases) {
        const std::string folder = root + "/" + c.name;
        fs::create_directories(folder);
        std::ofstream(folder + "/inside.txt") << "user data";
        if (!c.markerText) continue;
        const std::string text = std::string(c.markerText) == "ours" ? marker : c.markerText;
        if (c.markerIsLink) {
            std::ofstream(root + "/real-marker") << text;
            fs::create_symlink(root + "/real-marker", folder + ".mark");
        } else {
            std::ofstream(folder + ".mark") << text;
        }
        if (c.held) {
            const int fd = ::open((folder + ".mark").c_str(), O_RDONLY);
            ASSERT_TRUE(Vok::Platform::TakeLock(fd));
            held.push_back(fd);
        }
    }
    // A marker whose folder was removed already (a kill between the two).
    std::ofstream(root + "/.arc-work-IIIIII.mark") << marker;
    // A proven marker beside a link to a user's folder: the link is no work
    // folder of ours, and what it points at stays.
    fs::create_directories(root + "/user");
    std::ofstream(root + "/user/keep.txt") << "user data";
    fs::create_directory_symlink(root + "/user", root + "/.arc-work-JJJJJJ");
    std::ofstream(root + "/.arc-work-JJJJJJ.mark") << marker;
    EXPECT_EQ(ArchiveReplace::RemoveLeftovers(target), 4);
    EXPECT_FALSE(fs::exists(root + "/.arc-work-IIIIII.mark"));
    EXPECT_FALSE(fs::exists(root + "/.arc-work-AAAAAA.mark"));
    for (const auto &c : cases) EXPECT_EQ(fs::exists(root + "/" + c.name), !c.removed) << c.name;
    for (int fd : held) ::close(fd);
    // Once its run ended, the held one goes too, on the next run.
    EXPECT_EQ(ArchiveReplace::RemoveLeftovers(target), 1);
    EXPECT_FALSE(fs::exists(root + "/.arc-work-BBBBBB"));
    EXPECT_EQ(Read(root + "/real-marker"), marker);
    EXPECT_EQ(Read(root + "/user/keep.txt"), "user data");
    EXPECT_TRUE(fs::is_symlink(root + "/.arc-work-JJJJJJ"));
}

TEST_F(Replace, PutReplacesTheTargetAndRemovesTheWorkFolder) {
    ::chmod(target.c_str(), 0640);
    ArchiveReplace replace;
    ASSERT_TRUE(replace.Begin(target, ArchiveReplace::Target::kArchive, true)) << replace.Error();
    EXPECT_TRUE(replace.Existed());
    EXPECT_EQ(Read(replace.CopyPath()), "old");
    std::ofstream(replace.WorkPath("built")) << "new";
    EXPECT_EQ(replace.Put(replace.WorkPath("built")), ArchiveReplace::Commit::kDone);
    const std::string work = replace.WorkFolder();
    EXPECT_TRUE(ArchiveReplace::IsWorkFolder(work));
    EXPECT_TRUE(fs::exists(work + ".mark"));
    replace.End();
    EXPECT_FALSE(fs::exists(work + ".mark"));
    EXPECT_EQ(Read(target), "new");
    struct stat info;
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(work));
}

TEST_F(Replace, ASecondWriterWaitsThenGivesUp) {
    ArchiveReplace first, second;
    ASSERT_TRUE(first.Begin(target, ArchiveReplace::Target::kArchive, false));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.Begin(target, ArchiveReplace::Target::kArchive, false, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_NE(second.Error().find("is being written by another run"), std::string::npos) << second.Error();
    // The first run's work folder is not a leftover while it runs.
    EXPECT_TRUE(fs::exists(first.WorkFolder()));
}

TEST_F(Replace, AWaitingWriterLocksTheFileThatReplacedTheOldOne) {
    ArchiveReplace first;
    ASSERT_TRUE(first.Begin(target, ArchiveReplace::Target::kArchive, false));
    std::ofstream(first.WorkPath("built")) << "first";
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(first.Put(first.WorkPath("built")), ArchiveReplace::Commit::kDone);
        first.End();
    });
    ArchiveReplace second;
    ASSERT_TRUE(second.Begin(target, ArchiveReplace::Target::kArchive, true, 5000)) << second.Error();
    later.join();
    // The copy the second run works on is the first run's result.
    EXPECT_EQ(Read(second.CopyPath()), "first");
}

TEST_F(Replace, ANewTargetThatAppearedIsNotReplaced) {
    const std::string fresh = root + "/fresh.vka";
    ArchiveReplace replace;
    ASSERT_TRUE(replace.Begin(fresh, ArchiveReplace::Target::kArchive, true));
    EXPECT_FALSE(replace.Existed());
    std::ofstream(replace.WorkPath("built")) << "mine";
    std::ofstream(fresh) << "theirs";
    EXPECT_EQ(replace.Put(replace.WorkPath("built")), ArchiveReplace::Commit::kTargetAppeared);
    EXPECT_EQ(Read(fresh), "theirs");
    ASSERT_TRUE(replace.TakeAppeared());
    EXPECT_EQ(Read(replace.CopyPath()), "theirs");
}

TEST_F(Replace, WhatStandsAtTheNameDecidesWhatIsWritten) {
    // (kind, what stands at the name, mode of the file there, accepted,
    // the file the link leads to is written)
    using Kind = ArchiveReplace::Target;
    const struct {
        const char *label;
        Kind kind;
        bool link;
        unsigned mode;
        bool accepted;
        bool throughLink;
    } cases[] = {
        {"archive 0644", Kind::kArchive, false, 0644, true, false},
        {"archive 0444", Kind::kArchive, false, 0444, false, false},
        {"archive 0555", Kind::kArchive, false, 0555, false, false},
        {"archive 0200", Kind::kArchive, false, 0200, true, false},
        {"archive link to 0644", Kind::kArchive, true, 0644, true, true},
        {"archive link to 0444", Kind::kArchive, true, 0444, false, false},
        {"new file 0444", Kind::kNewFile, false, 0444, true, false},
        {"new file link to 0644", Kind::kNewFile, true, 0644, true, false},
        {"new file link to 0444", Kind::kNewFile, true, 0444, true, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string file = root + "/f" + std::to_string(n) + ".vka";
        const std::string elsewhere = root + "/user" + std::to_string(n) + ".txt";
        const std::string at = c.link ? root + "/l" + std::to_string(n) + ".vka" : file;
        ++n;
        const std::string real = c.link ? elsewhere : file;
        std::ofstream(real) << "user data";
        ::chmod(real.c_str(), c.mode);
        if (c.link) fs::create_symlink(real, at);
        ArchiveReplace replace;
        const bool began = replace.Begin(at, c.kind, false, 200);
        EXPECT_EQ(began, c.accepted) << c.label << ": " << replace.Error();
        if (!began) {
            EXPECT_NE(replace.Error().find("Permission denied"), std::string::npos) << c.label << replace.Error();
            EXPECT_EQ(Read(real), "user data") << c.label;
            continue;
        }
        std::ofstream(replace.WorkPath("built")) << "new";
        EXPECT_EQ(replace.Put(replace.WorkPath("built")), ArchiveReplace::Commit::kDone) << c.label;
        replace.End();
        EXPECT_EQ(Read(real), c.throughLink ? "new" : c.link ? "user data" : "new") << c.label;
        EXPECT_EQ(fs::is_symlink(at), c.throughLink) << c.label;
        if (c.link && !c.throughLink) {
            EXPECT_EQ(Read(at), "new") << c.label;
        }
    }
}

TEST_F(Replace, TheWorkFolderFitsTheFileLayerAtEveryFolderLength) {
    for (size_t length : {size_t(200), size_t(254), size_t(259), size_t(400)}) {
        std::string folder = root;
        while (folder.size() + 1 < length) folder += "/" + std::string(std::min<size_t>(100, length - folder.size() - 1), 'd');
        fs::create_directories(folder);
        const std::string arc = folder + "/a.vka";
        std::ofstream(arc) << "old";
        ArchiveReplace replace;
        ASSERT_TRUE(replace.Begin(arc, ArchiveReplace::Target::kArchive, true)) << replace.Error();
        const std::string mount = replace.MountPath(ArchiveReplace::kCopyName);
        EXPECT_LE(mount.size(), ArchiveReplace::kMaxPathLength) << length;
        EXPECT_EQ(Read(mount), "old") << length;
        std::ofstream(replace.MountPath("built")) << "new";
        EXPECT_EQ(replace.Put(replace.WorkPath("built")), ArchiveReplace::Commit::kDone) << length;
        replace.End();
        EXPECT_EQ(Read(arc), "new");
        // Nothing but the archive is left in its folder.
        int entries = 0;
        for (const auto &entry : fs::directory_iterator(folder)) entries += entry.is_regular_file() || entry.is_directory();
        EXPECT_EQ(entries, 1) << length;
    }
    EXPECT_EQ(ArchiveReplace::LengthRefusal("Archive", std::string(259, 'x')), "");
    EXPECT_EQ(ArchiveReplace::LengthRefusal("Archive", std::string(260, 'x')),
              "Archive path too long: 260 bytes (at most 259)");
}

// A run killed while it worked: its work folder and marker stay, its lock
// goes with the process.
std::string KilledRun(const std::string &target, ArchiveReplace::Target kind) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "";
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ArchiveReplace replace;
        const bool began = replace.Begin(target, kind, true);
        const std::string work = began ? replace.WorkFolder() : "";
        (void)!::write(pipeFds[1], work.data(), work.size());
        ::_exit(began ? 0 : 1);
    }
    ::close(pipeFds[1]);
    char text[4096];
    const ssize_t n = ::read(pipeFds[0], text, sizeof text);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return n > 0 ? std::string(text, size_t(n)) : "";
}

TEST_F(Replace, LeftoversAreSettledWhateverNameTheRunHad) {
    // (the name the killed run was given, the name the next run gives)
    fs::create_directories(root + "/links");
    fs::create_symlink(target, root + "/links/other.vka");
    fs::create_symlink(target, root + "/ARC-link.vka");
    const struct {
        std::string killedAs;
        std::string settledAs;
    } cases[] = {
        {root + "/links/other.vka", target},
        {root + "/ARC-link.vka", root + "/links/other.vka"},
        {target, root + "/ARC.VKA"}, // the file layer finds arc.vka
        {root + "/ARC.VKA", root + "/links/other.vka"},
    };
    for (const auto &c : cases) {
        const std::string work = KilledRun(c.killedAs, ArchiveReplace::Target::kArchive);
        ASSERT_FALSE(work.empty()) << c.killedAs;
        // Beside the real archive, whatever the name.
        EXPECT_EQ(work.substr(0, root.size() + 1), root + "/") << work;
        EXPECT_EQ(work.find('/', root.size() + 1), std::string::npos) << work;
        ASSERT_TRUE(fs::exists(work)) << c.killedAs;
        // A reader's settling, then a writer's.
        EXPECT_EQ(ArchiveReplace::RemoveLeftovers(ArchiveReplace::RealTarget(c.settledAs)), 1) << c.settledAs;
        EXPECT_FALSE(fs::exists(work)) << c.killedAs;
        EXPECT_FALSE(fs::exists(work + ".mark")) << c.killedAs;
        EXPECT_NE(KilledRun(c.killedAs, ArchiveReplace::Target::kArchive), "");
        ArchiveReplace next;
        ASSERT_TRUE(next.Begin(c.settledAs, ArchiveReplace::Target::kArchive, false)) << next.Error();
        next.End();
        int left = 0;
        for (const auto &entry : fs::directory_iterator(root))
            left += entry.path().filename().string().find("-work-") != std::string::npos;
        EXPECT_EQ(left, 0) << c.killedAs;
    }
    EXPECT_EQ(Read(target), "old");
    // A new archive a killed run was making: its leftover is settled by a
    // later run on the name, though no archive exists.
    const std::string fresh = root + "/fresh.vka";
    const std::string work = KilledRun(fresh, ArchiveReplace::Target::kArchive);
    ASSERT_TRUE(fs::exists(work));
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(ArchiveReplace::RemoveLeftovers(ArchiveReplace::RealTarget(fresh)), 1);
    EXPECT_FALSE(fs::exists(work));
}

} // namespace
