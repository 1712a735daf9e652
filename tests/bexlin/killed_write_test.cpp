// The real bexlin where its archive writes go wrong.
//
// "archive a" onto an existing archive and "patchapply" are killed at each
// step that changes the disk (each rename, folder made or removed, file
// unlinked or linked, fsync, write, copy), through strace's fault
// injection: the archive then lists as the old one or the new one, never a
// mix, and the next run on it removes what the killed run left. Two
// writers at once each keep their change. Skipped where strace is missing
// (the two-writer cases need no strace).
#ifdef BEXLIN_PATH
#include "common/kill_kit.h"
#include "common/kill_sweep.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

// The next system call a run is killed at: each one for a full sweep
// (MORVEX_KILL_SWEEP=full), otherwise every third, which still reaches the
// end of the run.
int NextKillStep(int step) {
    return step + (killsweep::Full() ? 1 : 3);
}

const char *const kStrace = "/usr/bin/strace";
const char *const kSteps =
    "rename,renameat,renameat2,mkdir,mkdirat,rmdir,unlink,unlinkat,link,linkat,fsync,pwrite64,write,"
    "copy_file_range,ftruncate";

// The leak checker of a sanitized build cannot run under ptrace: it would
// end a traced run with 1.
const char *const kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out;
};

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t Start(const std::vector<std::string> &args, const std::string &outFile, const std::string &folder) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

Outcome Finish(pid_t pid, const std::string &outFile) {
    Outcome run;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = Read(outFile);
    return run;
}

// Work folders of bexlin runs (".<stem>-work-XXXXXX") and their markers in
// a folder.
std::vector<std::string> WorkFolders(const std::string &folder) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.' && name.find("-work-") != std::string::npos) found.push_back(name);
    }
    return found;
}

class ArchiveWriters : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.Path().empty());
        // The install tree: bexlin, vokpatch beside it, vokdiff below the
        // root.
        fs::create_directories(tmp.File("root/bin"));
        fs::create_directories(tmp.File("root/tools/MorvexPatch/bin"));
        fs::copy_file(BEXLIN_PATH, tmp.File("root/bin/bexlin"));
        fs::copy_file(VOKPATCH_PATH, tmp.File("root/bin/vokpatch"));
        fs::copy_file(VOKDIFF_PATH, tmp.File("root/tools/MorvexPatch/bin/vokdiff"));
        fs::create_directories(tmp.File("files"));
        Write("files/a.txt", std::string(3000, 'a'));
        Write("files/b.txt", "bee");
        Write("files/c.txt", std::string(5000, 'c') + "changed");
        Write("files/d.txt", "dee");
    }

    void Write(const std::string &name, const std::string &text) { std::ofstream(tmp.File(name)) << text; }

    std::vector<std::string> Command(std::vector<std::string> args, int killAt) const {
        args.insert(args.begin(), tmp.File("root/bin/bexlin"));
        if (killAt > 0) {
            const std::string inject = std::string("inject=") + kSteps + ":signal=KILL:when=" + std::to_string(killAt);
            args.insert(args.begin(), {kStrace, "-f", "-qq", "-o", "/dev/null", "-E", kNoLeakCheck, "-e",
                                       std::string("trace=") + kSteps, "-e", inject});
        }
        return args;
    }

    Outcome Bexlin(const std::vector<std::string> &args, int killAt = 0, const std::string &out = "out.txt") {
        return Finish(Start(Command(args, killAt), tmp.File(out), tmp.Path()), tmp.File(out));
    }

    // The members as "l" lists them, or the failure.
    std::string List(const std::string &archive) {
        const Outcome listed = Bexlin({"archive", "l", archive});
        return listed.status == 0 ? listed.out : "failed: " + listed.out;
    }

    bool HaveStrace() {
        if (::access(kStrace, X_OK) != 0) return false;
        const std::string probe = tmp.File("probe.txt");
        return Finish(Start({kStrace, "-f", "-o", "/dev/null", "/bin/true"}, probe, tmp.Path()), probe).status == 0;
    }

    testutil::TempFolder tmp;
};

TEST_F(ArchiveWriters, AddKilledAtEachStepLeavesTheOldOrTheNewArchive) {
    if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(Bexlin({"archive", "-c", "a", "arc.vka", "files/a.txt", "files/b.txt"}).status, 0);
    const std::string pristine = Read(tmp.File("arc.vka"));
    const std::string before = List("arc.vka");
    ASSERT_EQ(Bexlin({"archive", "-c", "a", "arc.vka", "files/c.txt", "files/b.txt"}).status, 0);
    const std::string after = List("arc.vka");
    ASSERT_NE(before, after);
    int step = 1;
    for (; step < 300; step = NextKillStep(step)) {
        Write("arc.vka", pristine);
        const Outcome killed = Bexlin({"archive", "-c", "a", "arc.vka", "files/c.txt", "files/b.txt"}, step);
        const bool finished = killed.status != 128 + SIGKILL;
        SCOPED_TRACE("killed at step " + std::to_string(step));
        const std::string listed = List("arc.vka");
        EXPECT_TRUE(listed == before || listed == after) << listed;
        // The next run on the archive takes away what the killed one left.
        EXPECT_EQ(Bexlin({"archive", "a", "arc.vka", "files/d.txt"}).status, 0);
        EXPECT_EQ(WorkFolders(tmp.Path()), std::vector<std::string>());
        EXPECT_NE(List("arc.vka").find("d.txt"), std::string::npos);
        if (finished) break;
    }
    EXPECT_LT(step, 300);
    EXPECT_GT(step, 5);
}

TEST_F(ArchiveWriters, NewArchiveKilledAtEachStepIsMissingOrWhole) {
    if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(Bexlin({"archive", "a", "whole.vka", "files/a.txt", "files/b.txt"}).status, 0);
    const std::string whole = List("whole.vka");
    int step = 1;
    for (; step < 300; step = NextKillStep(step)) {
        fs::remove(tmp.File("new.vka"));
        const Outcome killed = Bexlin({"archive", "a", "new.vka", "files/a.txt", "files/b.txt"}, step);
        SCOPED_TRACE("killed at step " + std::to_string(step));
        if (fs::exists(tmp.File("new.vka"))) {
            EXPECT_EQ(List("new.vka"), whole);
        }
        if (killed.status != 128 + SIGKILL) break;
    }
    EXPECT_LT(step, 300);
}

TEST_F(ArchiveWriters, PatchApplyKilledAtEachStepLeavesTheOldOrThePatchedArchive) {
    if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(Bexlin({"archive", "a", "old.vka", "files/a.txt", "files/b.txt", "files/d.txt"}).status, 0);
    Write("files/b.txt", "bee, changed");
    ASSERT_EQ(Bexlin({"archive", "a", "new.vka", "files/a.txt", "files/b.txt", "files/c.txt"}).status, 0);
    ASSERT_EQ(Bexlin({"patchdiff", "old.vka", "new.vka", "out"}).status, 0);
    const std::string pristine = Read(tmp.File("old.vka"));
    const std::string before = List("old.vka");
    int step = 1;
    for (; step < 400; step = NextKillStep(step)) {
        Write("target.vka", pristine);
        const Outcome killed = Bexlin({"patchapply", "target.vka", "out/old-diff.vka"}, step);
        SCOPED_TRACE("killed at step " + std::to_string(step));
        const std::string listed = List("target.vka");
        const bool patched = listed.find("c.txt") != std::string::npos;
        if (!patched) {
            EXPECT_EQ(listed, before);
        } else {
            EXPECT_EQ(listed.find("d.txt"), std::string::npos) << listed;
        }
        // The next run on the archive, a reader too, takes away what the
        // killed one left; the patch still applies where it was not.
        EXPECT_EQ(Bexlin({"archive", "l", "target.vka"}).status, 0);
        EXPECT_EQ(WorkFolders(tmp.Path()), std::vector<std::string>());
        if (!patched) {
            EXPECT_EQ(Bexlin({"patchapply", "target.vka", "out/old-diff.vka"}).status, 0);
        }
        EXPECT_EQ(WorkFolders(tmp.Path()), std::vector<std::string>());
        if (killed.status != 128 + SIGKILL) break;
    }
    EXPECT_LT(step, 400);
    EXPECT_GT(step, 5);
}

// A disk that is full when the patched file is written: the run says the
// system's reason for the file it could not write (bspatch itself would
// only say "Success"), fails, and keeps the archive.
TEST_F(ArchiveWriters, PatchApplyOnAFullDiskSaysWhy) {
    if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(Bexlin({"archive", "a", "old.vka", "files/a.txt", "files/b.txt"}).status, 0);
    Write("files/b.txt", "bee, changed");
    ASSERT_EQ(Bexlin({"archive", "a", "new.vka", "files/a.txt", "files/b.txt"}).status, 0);
    ASSERT_EQ(Bexlin({"patchdiff", "old.vka", "new.vka", "out"}).status, 0);
    const std::string pristine = Read(tmp.File("old.vka"));
    const std::vector<std::string> args = {kStrace, "-f", "-qq", "-o", "/dev/null", "-E", kNoLeakCheck, "-e",
                                           "trace=fallocate", "-e", "inject=fallocate:error=ENOSPC",
                                           tmp.File("root/bin/bexlin"), "patchapply", "old.vka", "out/old-diff.vka"};
    const Outcome full = Finish(Start(args, tmp.File("full.txt"), tmp.Path()), tmp.File("full.txt"));
    EXPECT_EQ(full.status, 2) << full.out;
    EXPECT_NE(full.out.find(">>>> WRITE ERROR b.txt: "), std::string::npos) << full.out;
    EXPECT_NE(full.out.find("/outFile: No space left on device\n"), std::string::npos) << full.out;
    EXPECT_EQ(full.out.find("Patched b.txt"), std::string::npos) << full.out;
    EXPECT_EQ(Read(tmp.File("old.vka")), pristine);
    EXPECT_EQ(WorkFolders(tmp.Path()), std::vector<std::string>());
}

// An extraction killed at any file-changing call (each call and each of its
// occurrences, as the trace of a whole run lists them) leaves every
// member's file missing or whole, with nothing else in the folder: a copy
// has no name until it is complete. Over older files each one is the older
// file or the member; only a kill between naming a finished copy and
// renaming it over the older file may leave that one copy beside it, with
// the claim that names it, and the next extraction into the folder removes
// both.
TEST_F(ArchiveWriters, ExtractKilledAtEachCallLeavesWholeFilesOnly) {
    if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(Bexlin({"archive", "a", "arc.vka", "files/a.txt", "files/c.txt", "files/b.txt"}).status, 0);
    const std::string names[] = {"a.txt", "c.txt", "b.txt"};
    for (const bool over : {false, true}) {
        auto lay = [&] {
            fs::remove_all(tmp.File("x"));
            fs::create_directories(tmp.File("x"));
            if (over)
                for (const std::string &name : names) Write("x/" + name, "older " + name);
        };
        lay();
        const std::vector<std::string> extract = {tmp.File("root/bin/bexlin"), "archive", "-p" + tmp.File("x") + "/",
                                                  "e", tmp.File("arc.vka")};
        std::vector<killkit::Point> points = killkit::PointsOf(extract, tmp.File("points.txt"));
        ASSERT_FALSE(points.empty());
        if (!killsweep::Full()) points = killkit::Sample(points, 4);
        for (const killkit::Point &point : points) {
            SCOPED_TRACE(std::string(over ? "over older files" : "into an empty folder") + ", killed at " +
                         killkit::Describe(point));
            lay();
            std::vector<std::string> args = {kStrace, "-f", "-qq", "-o", "/dev/null", "-E", kNoLeakCheck,
                                             "-e", "trace=" + point.call,
                                             "-e", "inject=" + point.call + ":signal=KILL:when=" +
                                                       std::to_string(point.occurrence)};
            args.insert(args.end(), extract.begin(), extract.end());
            const Outcome killed = Finish(Start(args, tmp.File("out.txt"), tmp.Path()), tmp.File("out.txt"));
            int copies = 0, claims = 0;
            for (const auto &entry : fs::directory_iterator(tmp.File("x"))) {
                const std::string name = entry.path().filename().string();
                const bool member = std::find(std::begin(names), std::end(names), name) != std::end(names);
                if (!member) {
                    const bool claim = name.size() > 6 && name.compare(name.size() - 6, 6, ".claim") == 0;
                    (claim ? claims : copies) += 1;
                    // Killed between naming the copy and renaming it over
                    // the older file: the copy and its claim; killed at the
                    // claim's own removal after the rename: the claim alone.
                    const bool window = point.call == "rename" || point.call == "linkat";
                    const bool claimRemoval = claim && (point.call == "unlink" || point.call == "unlinkat");
                    EXPECT_TRUE(over && (window || claimRemoval) && name.find(".partial") != std::string::npos)
                        << "left in the folder: " << name;
                    continue;
                }
                const std::string text = Read(entry.path().string());
                EXPECT_TRUE(text == Read(tmp.File("files/" + name)) || (over && text == "older " + name))
                    << name << " holds " << text.size() << " bytes";
            }
            EXPECT_LE(copies, claims);
            EXPECT_LE(claims, 1);
            if (killed.status != 128 + SIGKILL) {
                for (const std::string &name : names)
                    EXPECT_EQ(Read(tmp.File("x/" + name)), Read(tmp.File("files/" + name))) << name;
            }
            // The next extraction into the folder: the members whole and
            // nothing beside them.
            EXPECT_EQ(Finish(Start(extract, tmp.File("again.txt"), tmp.Path()), tmp.File("again.txt")).status, 0);
            std::vector<std::string> left;
            for (const auto &entry : fs::directory_iterator(tmp.File("x"))) left.push_back(entry.path().filename().string());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, std::vector<std::string>({"a.txt", "b.txt", "c.txt"}));
            for (const std::string &name : names)
                EXPECT_EQ(Read(tmp.File("x/" + name)), Read(tmp.File("files/" + name))) << name;
        }
    }
}

// A kill in the one window that leaves anything (between naming the
// finished copy and renaming it over the older file), for each member in
// turn: the next bexlin command that writes into that folder, whatever it
// extracts there, removes the copy and its claim; an older file of another
// name stays as it was, and a claim in use by a running extraction stays.
TEST_F(ArchiveWriters, ExtractKilledBeforeItsRenameIsSettledByTheNextRun) {
    if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(Bexlin({"archive", "a", "arc.vka", "files/a.txt", "files/c.txt", "files/b.txt"}).status, 0);
    ASSERT_EQ(Bexlin({"archive", "a", "other.vka", "files/d.txt"}).status, 0);
    const std::string names[] = {"a.txt", "c.txt", "b.txt"};
    const std::vector<std::string> extract = {tmp.File("root/bin/bexlin"), "archive", "-p" + tmp.File("x") + "/", "e",
                                              tmp.File("arc.vka")};
    const std::pair<int, bool> cases[] = {{1, false}, {2, true}, {3, false}};
    for (const auto &[occurrence, sameArchive] : cases) {
        SCOPED_TRACE("killed at rename #" + std::to_string(occurrence) +
                     (sameArchive ? ", the same extraction again" : ", another archive into the folder"));
        fs::remove_all(tmp.File("x"));
        fs::create_directories(tmp.File("x"));
        for (const std::string &name : names) Write("x/" + name, "older " + name);
        Write("x/mine.txt", "the user's");
        std::vector<std::string> args = {kStrace, "-f", "-qq", "-o", "/dev/null", "-E", kNoLeakCheck,
                                         "-e", "trace=rename", "-e",
                                         "inject=rename:signal=KILL:when=" + std::to_string(occurrence)};
        args.insert(args.end(), extract.begin(), extract.end());
        EXPECT_EQ(Finish(Start(args, tmp.File("out.txt"), tmp.Path()), tmp.File("out.txt")).status, 128 + SIGKILL);
        int partials = 0, claims = 0;
        for (const auto &entry : fs::directory_iterator(tmp.File("x"))) {
            const std::string name = entry.path().filename().string();
            if (name.size() > 14 && name.compare(name.size() - 14, 14, ".partial.claim") == 0)
                ++claims;
            else if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0)
                ++partials;
        }
        EXPECT_EQ(partials, 1);
        EXPECT_EQ(claims, 1);
        if (sameArchive)
            EXPECT_EQ(Finish(Start(extract, tmp.File("again.txt"), tmp.Path()), tmp.File("again.txt")).status, 0);
        else
            EXPECT_EQ(Bexlin({"archive", "-p" + tmp.File("x") + "/", "e", tmp.File("other.vka")}).status, 0);
        std::vector<std::string> left;
        for (const auto &entry : fs::directory_iterator(tmp.File("x"))) left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected = {"a.txt", "b.txt", "c.txt", "mine.txt"};
        if (!sameArchive) expected.insert(expected.begin() + 3, "d.txt");
        EXPECT_EQ(left, expected);
        for (int i = 0; i < 3; ++i) {
            // The killed run put the members before the one it was
            // killed at; the next run puts them all.
            const std::string text = Read(tmp.File("x/" + names[i]));
            if (sameArchive || i < occurrence - 1)
                EXPECT_EQ(text, Read(tmp.File("files/" + names[i]))) << names[i];
            else
                EXPECT_EQ(text, "older " + names[i]) << names[i];
        }
        EXPECT_EQ(Read(tmp.File("x/mine.txt")), "the user's");
    }
}

// A patch whose difference for a file states a new length of 3 GiB in a
// hundred bytes, with no bytes for it: vokpatch refuses it without taking
// memory for the stated length, patchapply takes no disk room for it
// before (every reservation within a few times its inputs), fails, and
// keeps the archive.
TEST_F(ArchiveWriters, ADifferenceStatingGigabytesTakesNoRoomForThem) {
    if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(Bexlin({"archive", "a", "old.vka", "files/a.txt", "files/b.txt"}).status, 0);
    Write("files/b.txt", "bee, changed");
    ASSERT_EQ(Bexlin({"archive", "a", "new.vka", "files/a.txt", "files/b.txt"}).status, 0);
    ASSERT_EQ(Bexlin({"patchdiff", "old.vka", "new.vka", "out"}).status, 0);
    // The difference: a control block of one triple adding 3 GiB from an
    // empty difference block (each bzip2-coded, by hand).
    auto number = [](uint64_t value) {
        std::string bytes;
        for (int i = 0; i < 8; ++i) bytes += char((value >> (8 * i)) & 0xFF);
        return bytes;
    };
    auto bz = [](const std::string &plain) {
        std::vector<char> coded(plain.size() + 700);
        unsigned size = unsigned(coded.size());
        EXPECT_EQ(BZ2_bzBuffToBuffCompress(coded.data(), &size, const_cast<char *>(plain.data()),
                                           unsigned(plain.size()), 9, 0, 0),
                  BZ_OK);
        return std::string(coded.data(), size);
    };
    const uint64_t huge = uint64_t(3) << 30;
    const std::string control = bz(number(huge) + number(0) + number(0)), empty = bz("");
    fs::create_directories(tmp.File("craft"));
    Write("craft/b.txt", "BSDIFF40" + number(control.size()) + number(empty.size()) + number(huge) + control + empty + empty);
    ASSERT_LT(fs::file_size(tmp.File("craft/b.txt")), 200u);
    fs::copy_file(tmp.File("out/old-diff.vka"), tmp.File("crafted.vka"));
    ASSERT_EQ(Finish(Start({tmp.File("root/bin/bexlin"), "archive", "a", tmp.File("crafted.vka"), "b.txt"},
                           tmp.File("craft.txt"), tmp.File("craft")),
                     tmp.File("craft.txt"))
                  .status,
              0);

    // vokpatch alone, in a child that reports the largest memory of its own
    // children.
    fs::copy_file(tmp.File("files/a.txt"), tmp.File("source.txt"));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t reporter = ::fork();
    if (reporter == 0) {
        ::close(pipeFds[0]);
        const Outcome run = Finish(Start({tmp.File("root/bin/vokpatch"), tmp.File("source.txt"),
                                          tmp.File("craft/b.txt"), tmp.File("result.txt")},
                                         tmp.File("vokpatch.txt"), tmp.Path()),
                                   tmp.File("vokpatch.txt"));
        struct rusage usage {};
        ::getrusage(RUSAGE_CHILDREN, &usage);
        const long report[2] = {long(run.status), usage.ru_maxrss};
        (void)!::write(pipeFds[1], report, sizeof report);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    long report[2] = {-1, -1};
    EXPECT_EQ(::read(pipeFds[0], report, sizeof report), ssize_t(sizeof report));
    ::close(pipeFds[0]);
    ::waitpid(reporter, nullptr, 0);
    EXPECT_EQ(report[0], 1);
    EXPECT_LT(report[1], 1L << 20) << "kilobytes at most"; // far below the 3 GiB stated

    // patchapply, its disk reservations traced.
    const std::string pristine = Read(tmp.File("old.vka"));
    const std::vector<std::string> args = {kStrace, "-f", "-qq", "-o", tmp.File("fallocate.txt"), "-E", kNoLeakCheck,
                                           "-e", "trace=fallocate", tmp.File("root/bin/bexlin"), "patchapply",
                                           "old.vka", "crafted.vka"};
    const Outcome applied = Finish(Start(args, tmp.File("apply.txt"), tmp.Path()), tmp.File("apply.txt"));
    EXPECT_NE(applied.status, 0) << applied.out;
    EXPECT_NE(applied.out.find(">>>> PATCH ERROR b.txt"), std::string::npos) << applied.out;
    EXPECT_EQ(Read(tmp.File("old.vka")), pristine);
    EXPECT_EQ(WorkFolders(tmp.Path()), std::vector<std::string>());
    std::istringstream traced(Read(tmp.File("fallocate.txt")));
    int reservations = 0;
    for (std::string line; std::getline(traced, line);) {
        const size_t call = line.find("fallocate(");
        if (call == std::string::npos) continue;
        const size_t close = line.find(')', call);
        const size_t comma = line.rfind(',', close);
        ASSERT_NE(comma, std::string::npos) << line;
        ++reservations;
        EXPECT_LE(std::stoull(line.substr(comma + 1, close - comma - 1)), uint64_t(80) << 20) << line;
    }
    EXPECT_GT(reservations, 0);
}

TEST_F(ArchiveWriters, TwoAddsAtOnceKeepBothMembers) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(tmp.File("two.vka"));
        ASSERT_EQ(Bexlin({"archive", "a", "two.vka", "files/b.txt"}).status, 0);
        std::vector<pid_t> runs;
        const char *names[] = {"files/a.txt", "files/c.txt", "files/d.txt"};
        for (int i = 0; i < 3; ++i)
            runs.push_back(Start(Command({"archive", "-c", "a", "two.vka", names[i]}, 0),
                                 tmp.File("two" + std::to_string(i) + ".txt"), tmp.Path()));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Finish(runs[size_t(i)], tmp.File("two" + std::to_string(i) + ".txt")).status, 0);
        // Every member is there, and every one extracts whole (CRC checked).
        const std::string listed = List("two.vka");
        for (const char *name : {"a.txt", "b.txt", "c.txt", "d.txt"})
            EXPECT_NE(listed.find(std::string(".. ./") + name), std::string::npos) << listed;
        fs::remove_all(tmp.File("x"));
        fs::create_directories(tmp.File("x"));
        EXPECT_EQ(Bexlin({"archive", "-px", "e", "two.vka"}).status, 0);
        EXPECT_EQ(Read(tmp.File("x/c.txt")), Read(tmp.File("files/c.txt")));
        EXPECT_EQ(WorkFolders(tmp.Path()), std::vector<std::string>());
    }
}

TEST_F(ArchiveWriters, TwoAddsMakingOneNewArchiveKeepBothMembers) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove(tmp.File("fresh.vka"));
        const pid_t first = Start(Command({"archive", "a", "fresh.vka", "files/a.txt"}, 0), tmp.File("f1.txt"), tmp.Path());
        const pid_t second = Start(Command({"archive", "a", "fresh.vka", "files/d.txt"}, 0), tmp.File("f2.txt"), tmp.Path());
        EXPECT_EQ(Finish(first, tmp.File("f1.txt")).status, 0);
        EXPECT_EQ(Finish(second, tmp.File("f2.txt")).status, 0);
        const std::string listed = List("fresh.vka");
        EXPECT_NE(listed.find(".. ./a.txt"), std::string::npos) << listed;
        EXPECT_NE(listed.find(".. ./d.txt"), std::string::npos) << listed;
    }
}

TEST_F(ArchiveWriters, AnAddDuringPatchApplyWaitsAndKeepsItsMember) {
    if (!HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(Bexlin({"archive", "a", "old.vka", "files/a.txt", "files/b.txt"}).status, 0);
    Write("files/b.txt", "bee, changed");
    ASSERT_EQ(Bexlin({"archive", "a", "new.vka", "files/a.txt", "files/b.txt"}).status, 0);
    ASSERT_EQ(Bexlin({"patchdiff", "old.vka", "new.vka", "out"}).status, 0);
    fs::copy_file(tmp.File("old.vka"), tmp.File("target.vka"));
    // patchapply is held back a second at each sync while it holds the lock.
    const pid_t apply = Start({kStrace, "-f", "-qq", "-o", "/dev/null", "-E", kNoLeakCheck, "-e", "trace=fsync", "-e",
                               "inject=fsync:delay_enter=1000000", tmp.File("root/bin/bexlin"), "patchapply",
                               "target.vka", "out/old-diff.vka"},
                              tmp.File("apply.txt"), tmp.Path());
    ::usleep(300000);
    const Outcome add = Bexlin({"archive", "a", "target.vka", "files/d.txt"});
    const Outcome applied = Finish(apply, tmp.File("apply.txt"));
    EXPECT_EQ(applied.status, 0) << applied.out;
    EXPECT_EQ(add.status, 0) << add.out;
    fs::create_directories(tmp.File("y"));
    EXPECT_EQ(Bexlin({"archive", "-py", "e", "target.vka"}).status, 0);
    EXPECT_EQ(Read(tmp.File("y/b.txt")), "bee, changed");
    EXPECT_EQ(Read(tmp.File("y/d.txt")), "dee");
}

} // namespace
#endif
