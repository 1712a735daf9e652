// Every command of the real kelvaro that changes files, killed at its
// file-changing system calls in turn (a bounded sample; every call with
// MORVEX_KILL_SWEEP=full): after the next start the root is in the state
// before the command or the one after it, as a whole (every file of every
// asset, each asset's status), with nothing left over that no record names.
// Two writers on one root: each piece of work is done once, or refused.
//
// A row of the table is a command and the assets whose status counts; a
// new command is one more row (the pristine root also holds "{root}/tex"
// with "a.texture.txt" and its image for the texture batch). Skipped where
// strace is missing.
#ifdef KELVARO_PATH
#include "common/kelvaro_tree.h"
#include "common/kill_kit.h"
#include "common/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using killkit::Outcome;

namespace {

// Kill points tried per command on every run (all of them in a full sweep).
constexpr size_t kSampledPoints = 3;

struct KillRow {
    const char *name;
    std::vector<std::string> args;   // "{root}" stands for the root
    std::vector<std::string> kuids;  // whose status is part of the state
    // Files that a killed run may leave changed in the old state: a KUID
    // handed out ("settings/kuid.txt") is never handed out again.
    std::vector<std::string> spent = {};
};

// The commands, on the pristine root below:
//   <kuid:-2:1001> committed, open for edit with changes;
//   <kuid:-2:1002> committed (a bystander for the others);
//   <kuid:-2:2001> installed from a folder: open for edit, never committed;
//   "{root}/out/pack.cdp" an older package beside the user's "pack.tmp";
//   "{root}/new/" a package of <kuid:-2:3001>, unknown to the root, and the
//   folder tree of <kuid:-2:3002>;
//   "{root}/tex/" a texture description with an older output beside it;
//   "{root}/scripts/" a script with an older scrambled copy beside it;
//   "{outside}/new.cdp" a copy of new.cdp in a folder outside the roots
//   (dpxparse writes its outputs beside it: they are not the root's state);
//   "{outside}/trains.txt" a list of a train the root does not hold yet.
const std::vector<KillRow> &Rows() {
    static const std::vector<KillRow> rows = {
        {"commit first", {"commit", "<kuid:-2:2001>"}, {"<kuid:-2:2001>"}},
        {"commit second", {"commit", "<kuid:-2:1001>"}, {"<kuid:-2:1001>"}},
        {"commit not open", {"commit", "<kuid:-2:1002>"}, {"<kuid:-2:1002>"}},
        {"edit", {"edit", "<kuid:-2:1002>"}, {"<kuid:-2:1002>"}},
        {"revert", {"revert", "<kuid:-2:1001>"}, {"<kuid:-2:1001>"}},
        {"revert never committed", {"revert", "<kuid:-2:2001>"}, {"<kuid:-2:2001>"}},
        {"delete", {"delete", "<kuid:-2:1001>"}, {"<kuid:-2:1001>"}},
        {"installfrompath", {"installfrompath", "{root}/new/tree"}, {"<kuid:-2:3002>"}},
        {"installcdp new", {"installcdp", "{root}/new/new.cdp"}, {"<kuid:-2:3001>"}},
        {"installcdp over installed", {"installcdp", "{root}/new/other.cdp"}, {"<kuid:-2:1002>"}},
        {"createcdp", {"createcdp", "{root}/out/pack.cdp", "<kuid:-2:1002>"}, {}},
        {"compresstexture", {"compresstexture", "{root}/tex"}, {}},
        {"encrypt", {"encrypt", "{root}/scripts/s.gs"}, {}},
        {"dpxparse", {"dpxparse", "{outside}/new.cdp"}, {"<kuid:-2:3001>"}},
        {"importconsists", {"importconsists", "{outside}/trains.txt"}, {}, {"settings/kuid.txt"}},
        {"repairdatabase", {"repairdatabase"}, {}},
        {"plain save", {"generatekuid"}, {}},
        // Files written at a name the user gives, over an earlier one:
        // "{root}/keep/keys.txt" (a keyword backup) and "{root}/keep/build.log"
        // (a compiler's build log, appended to).
        {"backupkeywords over a backup", {"backupkeywords", "{root}/keep/keys.txt"}, {}},
        // (The compiled library is a file of its own, written before the log.)
        {"compile log", {"compile", "-b{root}/keep/build.log", "{root}/scripts/s.gs"}, {}, {"scripts/s.gsl"}},
    };
    return rows;
}

std::string Substitute(const std::string &arg, const std::string &root, const std::string &outside) {
    std::string out = arg;
    size_t at = out.find("{root}");
    if (at != std::string::npos) out.replace(at, 6, root);
    at = out.find("{outside}");
    if (at != std::string::npos) out.replace(at, 9, outside);
    return out;
}

// The part of a path that differs from run to run ("content " and "edit "
// folders take a random name) in one form. A texture description under its
// conversion name is the description: the next conversion gives it its name
// back (its bytes are unchanged either way).
std::string Normal(const std::string &relative) {
    std::string out;
    std::string part;
    std::istringstream parts(relative);
    const std::string converting = ".convert-tex.txt";
    while (std::getline(parts, part, '/')) {
        if (part.rfind("content ", 0) == 0) part = "content *";
        if (part.rfind("edit ", 0) == 0) part = "edit *";
        if (part.size() > converting.size() &&
            part.compare(part.size() - converting.size(), converting.size(), converting) == 0)
            part = part.substr(0, part.size() - converting.size()) + ".texture.txt";
        out += (out.empty() ? "" : "/") + part;
    }
    return out;
}

// Every file and folder of the root (its content for files), leaving out
// the program, the database's own files and the log.
std::map<std::string, std::string> Snapshot(const std::string &root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        const std::string top = relative.substr(0, relative.find('/'));
        if (top == "bin" || top == "cache" || top == "assets.tdx" || top == "assets.tdx.lock" || top == "logs" ||
            (top.size() > 4 && top.compare(top.size() - 4, 4, ".log") == 0)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // An empty hash folder is part of the layout of "local", not data.
        if (it->is_directory() && relative.rfind("local/hash-", 0) == 0 && relative.size() == 13 &&
            fs::is_empty(it->path()))
            continue;
        files[Normal(relative)] = it->is_directory() ? std::string("<folder>") : killkit::Read(it->path().string());
    }
    return files;
}

struct State {
    std::map<std::string, std::string> files;
    std::string status;
};

bool operator==(const State &a, const State &b) { return a.files == b.files && a.status == b.status; }

// The state without the files named.
State Without(State state, const std::vector<std::string> &names) {
    for (const std::string &name : names) state.files.erase(name);
    return state;
}

// What differs between two snapshots, for a failure's message.
std::string Difference(const State &a, const State &b) {
    std::string text;
    for (const auto &[name, content] : a.files) {
        if (!b.files.count(name))
            text += "  only before: " + name + "\n";
        else if (b.files.at(name) != content)
            text += "  changed: " + name + "\n";
    }
    for (const auto &[name, content] : b.files)
        if (!a.files.count(name)) text += "  only after: " + name + "\n";
    if (a.status != b.status) text += "  status: " + a.status + " / " + b.status + "\n";
    return text;
}

class KilledCommands : public ::testing::Test {
protected:
    // The pristine root is made once for the suite: every case starts from
    // copies of it.
    static void SetUpTestSuite() {
        shared = new testutil::TempFolder();
        if (!killkit::CanTrace(shared->File("probe.txt"))) return;
        traceable = true;
        const std::string root = shared->File("pristine");
        made = MakePristine(root);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        if (!traceable) GTEST_SKIP() << "strace cannot trace here";
        ASSERT_TRUE(made) << "the pristine root could not be made";
        pristine = shared->File("pristine");
    }

    // Lays out the pristine root; false when a step of it failed.
    static bool MakePristine(const std::string &pristine) {
        const std::string scratchFolder = shared->File("setup");
        fs::create_directories(scratchFolder);
        auto run = [&](const std::string &root, std::vector<std::string> args) {
            args.insert(args.begin(), root + "/bin/kelvaro");
            return killkit::Spawn(args, scratchFolder + "/out.txt", true).status == 0;
        };
        Lay(pristine);
        std::ofstream(scratchFolder + "/trains.txt")
            << "train-0\r\n{\r\n  name \"My Train\"\r\n  list\r\n  {\r\n    car-0 <kuid:12345:7>\r\n  }\r\n}\r\n"
            << "train-1\r\n{\r\n  name \"Other Train\"\r\n  list\r\n  {\r\n    car-0 <kuid:12345:8>\r\n  }\r\n}\r\n";
        if (!run(pristine, {"importconsists", scratchFolder + "/trains.txt"})) return false;
        if (!run(pristine, {"edit", "<kuid:-2:1001>"})) return false;
        std::ofstream(pristine + "/editing/My Train/config.txt")
            << "kuid <kuid:-2:1001>\r\nkind \"consist\"\r\nusername \"Edited Train\"\r\n";
        std::ofstream(pristine + "/editing/My Train/extra.txt") << "an added file";
        // A folder tree installed without a commit: open for edit only.
        Tree(scratchFolder + "/fresh", "<kuid:-2:2001>", "Fresh Scenery");
        if (!run(pristine, {"installfrompath", scratchFolder + "/fresh"})) return false;
        // Packages and a folder tree for the installs, made on a scratch root.
        const std::string scratch = scratchFolder + "/root";
        Lay(scratch);
        Tree(scratchFolder + "/newasset", "<kuid:-2:3001>", "New Scenery");
        if (!run(scratch, {"installfrompath", scratchFolder + "/newasset"})) return false;
        if (!run(scratch, {"commit", "<kuid:-2:3001>"})) return false;
        fs::create_directories(pristine + "/new");
        if (!run(scratch, {"createcdp", pristine + "/new/new.cdp", "<kuid:-2:3001>"})) return false;
        fs::create_directories(shared->File("outside"));
        fs::copy_file(pristine + "/new/new.cdp", shared->File("outside/new.cdp"));
        std::ofstream(shared->File("outside/trains.txt"))
            << "train-0\r\n{\r\n  name \"Third Train\"\r\n  list\r\n  {\r\n    car-0 <kuid:12345:9>\r\n  }\r\n}\r\n";
        if (!run(pristine, {"createcdp", pristine + "/new/other.cdp", "<kuid:-2:1002>"})) return false;
        Tree(pristine + "/new/tree/a", "<kuid:-2:3002>", "Tree Scenery");
        fs::create_directories(pristine + "/out");
        std::ofstream(pristine + "/out/pack.cdp") << "an older package";
        std::ofstream(pristine + "/out/pack.tmp") << "the user's own file";
        fs::create_directories(pristine + "/keep");
        std::ofstream(pristine + "/keep/keys.txt") << "an earlier keyword backup\r\n";
        std::ofstream(pristine + "/keep/build.log") << "an earlier build log\n";
        // A texture description and its image, for the texture batch's row.
        fs::create_directories(pristine + "/tex");
        fs::copy_file(INSTALL_DATA "/../tests/e2e/fixtures/red-4x4.png", pristine + "/tex/a.png");
        std::ofstream(pristine + "/tex/a.texture.txt") << "Primary=a.png\r\nHint=dxt1\r\n";
        std::ofstream(pristine + "/tex/a.texture") << "an older output";
        fs::create_directories(pristine + "/scripts");
        std::ofstream(pristine + "/scripts/s.gs") << "class S { int f() { return 1; } };\n";
        std::ofstream(pristine + "/scripts/s.gse") << "an older scrambled script";
        return true;
    }

    static void Tree(const std::string &folder, const std::string &kuid, const std::string &name) {
        fs::create_directories(folder);
        std::ofstream(folder + "/config.txt")
            << "kuid " << kuid << "\r\nkind \"scenery\"\r\nusername \"" << name << "\"\r\nmorvex-build 3.1\r\n";
        std::ofstream(folder + "/notes.txt") << "notes of " << name;
    }

    static void Lay(const std::string &root) { testutil::LayOutKelvaro(root + "/bin"); }

    Outcome Run(const std::string &root, std::vector<std::string> args, const std::vector<std::string> &prefix = {}) {
        for (std::string &a : args) a = Substitute(a, root, shared->File("outside"));
        args.insert(args.begin(), root + "/bin/kelvaro");
        args.insert(args.begin(), prefix.begin(), prefix.end());
        return killkit::Spawn(args, tmp.File("out.txt"), true);
    }

    // A fresh copy of the pristine root (the program laid out again).
    std::string Fresh(const std::string &name) {
        const std::string root = tmp.File(name);
        killkit::CopyRoot(pristine, root);
        Lay(root);
        return root;
    }

    // The state of a root as the next start sees it.
    State Observe(const std::string &root, const KillRow &row) {
        State state;
        for (const std::string &kuid : row.kuids) state.status += Run(root, {"status", kuid}).out;
        if (row.kuids.empty()) state.status = Run(root, {"status", "<kuid:-2:1002>"}).out;
        state.files = Snapshot(root);
        return state;
    }

    static testutil::TempFolder *shared;
    static bool traceable, made;
    testutil::TempFolder tmp;
    std::string pristine;
};

testutil::TempFolder *KilledCommands::shared = nullptr;
bool KilledCommands::traceable = false;
bool KilledCommands::made = false;

TEST_F(KilledCommands, LeaveTheOldOrTheNewState) {
    // KELVARO_KILL_ROWS=<text>: only the rows whose name holds the text.
    const char *only = std::getenv("KELVARO_KILL_ROWS");
    for (const KillRow &row : Rows()) {
        if (only && !std::strstr(row.name, only)) continue;
        SCOPED_TRACE(row.name);
        const State before = Observe(Fresh("before"), row);
        // The whole run, traced: the new state and the kill points.
        const std::string whole = Fresh("whole");
        std::vector<std::string> args = row.args;
        for (std::string &a : args) a = Substitute(a, whole, shared->File("outside"));
        args.insert(args.begin(), whole + "/bin/kelvaro");
        const std::vector<killkit::Point> points = killkit::PointsOf(args, tmp.File("points.txt"));
        const State after = Observe(whole, row);
        EXPECT_FALSE(points.empty());
        for (const killkit::Point &point : killkit::Sample(points, kSampledPoints)) {
            SCOPED_TRACE("killed at " + killkit::Describe(point));
            const std::string root = Fresh("run");
            const Outcome killed = Run(root, row.args, killkit::KillPrefix(point));
            State seen = Observe(root, row);
            // A row's spent files lie outside its check, in both states.
            const bool old = Without(seen, row.spent) == Without(before, row.spent),
                       now = Without(seen, row.spent) == Without(after, row.spent);
            EXPECT_TRUE(old || now) << "killed run: " << killed.out << "\nagainst the old state:\n"
                                    << Difference(before, seen) << "against the new state:\n"
                                    << Difference(after, seen);
            // A run that was not killed (the call did not come) is the new state.
            if (killed.status != 128 + SIGKILL) {
                EXPECT_TRUE(now) << killed.out << "\nagainst the new state:\n" << Difference(after, seen);
            }
        }
    }
}

// dpxparse is one operation: a package of several assets, one of them an
// update of an installed asset, killed at its file-changing calls. After the
// next start every asset of the package is in its old state or every one in
// its new state, and the per-asset packages and thumbnails beside the
// package match: none of them in the old state, all of them in the new.
TEST_F(KilledCommands, DpxparseIsOneOperation) {
    // The package, made on a copy of the pristine root: <kuid:-2:3001> and
    // <kuid:-2:3003> unknown to the pristine root, <kuid:-2:1002> changed.
    const std::string maker = Fresh("maker");
    const std::string made = tmp.File("made");
    fs::create_directories(made);
    ASSERT_EQ(Run(maker, {"installcdp", "{root}/new/new.cdp"}).status, 0);
    Tree(made + "/third", "<kuid:-2:3003>", "Third Scenery");
    ASSERT_EQ(Run(maker, {"installfrompath", made + "/third"}).status, 0);
    ASSERT_EQ(Run(maker, {"commit", "<kuid:-2:3003>"}).status, 0);
    ASSERT_EQ(Run(maker, {"edit", "<kuid:-2:1002>"}).status, 0);
    bool changed = false;
    for (const auto &entry : fs::directory_iterator(maker + "/editing")) {
        if (!entry.is_directory()) continue;
        std::ofstream(entry.path().string() + "/update.txt") << "the update's own file";
        changed = true;
    }
    ASSERT_TRUE(changed);
    ASSERT_EQ(Run(maker, {"commit", "<kuid:-2:1002>"}).status, 0);
    const std::string package = made + "/several.cdp";
    ASSERT_EQ(Run(maker, {"createcdp", package, "<kuid:-2:3001>", "<kuid:-2:3003>", "<kuid:-2:1002>"}).status, 0)
        << killkit::Read(tmp.File("out.txt"));

    const KillRow row = {"dpxparse several", {}, {"<kuid:-2:3001>", "<kuid:-2:3003>", "<kuid:-2:1002>"}};
    // A root and a folder beside it holding the package, where the outputs go.
    auto fresh = [&](const std::string &name, std::string &beside) {
        const std::string root = Fresh(name);
        beside = tmp.File(name + "-beside");
        fs::remove_all(beside);
        fs::create_directories(beside);
        fs::copy_file(package, beside + "/several.cdp");
        return root;
    };
    auto observe = [&](const std::string &root, const std::string &beside) {
        State state = Observe(root, row);
        for (const auto &entry : fs::directory_iterator(beside))
            state.files["beside/" + entry.path().filename().string()] = killkit::Read(entry.path().string());
        return state;
    };
    std::string beside;
    const State before = observe(fresh("before", beside), beside);
    const std::string whole = fresh("whole", beside);
    const std::vector<killkit::Point> points =
        killkit::PointsOf({whole + "/bin/kelvaro", "dpxparse", beside + "/several.cdp"}, tmp.File("points.txt"));
    const State after = observe(whole, beside);
    ASSERT_FALSE(points.empty());
    EXPECT_TRUE(after.files.count("beside/kuid -2 1002.cdp")) << Difference(before, after);
    for (const killkit::Point &point : killkit::Sample(points, 4)) {
        SCOPED_TRACE("killed at " + killkit::Describe(point));
        const std::string root = fresh("run", beside);
        const Outcome killed = Run(root, {"dpxparse", beside + "/several.cdp"}, killkit::KillPrefix(point));
        const State seen = observe(root, beside);
        EXPECT_TRUE(seen == before || seen == after) << "killed run: " << killed.out << "\nagainst the old state:\n"
                                                     << Difference(before, seen) << "against the new state:\n"
                                                     << Difference(after, seen);
        if (killed.status != 128 + SIGKILL) {
            EXPECT_TRUE(seen == after) << killed.out;
        }
    }
}

// The user's own files are never the program's: "pack.tmp" beside the
// package stays as it was, whatever the run.
TEST_F(KilledCommands, CreatecdpLeavesTheUsersFileAlone) {
    const std::string root = Fresh("pack");
    ASSERT_EQ(Run(root, {"createcdp", "{root}/out/pack.cdp", "<kuid:-2:1002>"}).status, 0);
    EXPECT_EQ(killkit::Read(root + "/out/pack.tmp"), "the user's own file");
    for (const auto &entry : fs::directory_iterator(root + "/out")) {
        const std::string leaf = entry.path().filename().string();
        EXPECT_TRUE(leaf == "pack.cdp" || leaf == "pack.tmp") << leaf;
    }
    // Files named as an earlier save named its finished copies, or as this
    // one names them, are not proven the save's own (no claim names them,
    // and a process id that is gone or repeats proves nothing): they stay.
    pid_t dead = 0;
    {
        pid_t pid = -1;
        char arg0[] = "/bin/true";
        char *argv[] = {arg0, nullptr};
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        dead = pid;
    }
    const std::vector<std::string> lookalikes = {
        root + "/out/pack.cdp." + std::to_string(dead) + "-1.partial",
        root + "/out/pack.cdp.0123456789abcdef.partial",
        root + "/out/pack.cdp.notes.partial",
    };
    for (const std::string &path : lookalikes) std::ofstream(path) << "the user's notes";
    ASSERT_EQ(Run(root, {"createcdp", "{root}/out/pack.cdp", "<kuid:-2:1002>"}).status, 0);
    Run(root, {"status", "<kuid:-2:1002>"});
    for (const std::string &path : lookalikes) EXPECT_EQ(killkit::Read(path), "the user's notes") << path;
    EXPECT_EQ(killkit::Read(root + "/out/pack.tmp"), "the user's own file");
}

// Outputs written outside the root keep their claims beside them: a
// command killed between naming its finished output and the rename leaves
// that file and its claim there, and the next command that writes into the
// folder removes both. Each rename of the command in turn (a bounded
// number); after the next run the folder holds what one whole run makes of
// it, and nothing else.
TEST_F(KilledCommands, OutputsOutsideTheRootKilledBeforeTheirRenameAreSettledByTheNextRun) {
    struct Row {
        const char *name;
        std::vector<std::string> args; // "{outside}" stands for a folder outside the root
    };
    const Row rows[] = {
        {"backupkeywords", {"backupkeywords", "{outside}/keys.txt"}},
        {"createcdp", {"createcdp", "{outside}/pack.cdp", "<kuid:-2:1002>"}},
        {"compile", {"compile", "-b{outside}/build.log", "{outside}/s.gs"}},
    };
    auto lay = [&](const std::string &away) {
        fs::remove_all(away);
        fs::create_directories(away);
        std::ofstream(away + "/keys.txt") << "an earlier keyword backup\r\n";
        std::ofstream(away + "/pack.cdp") << "an older package";
        std::ofstream(away + "/build.log") << "an earlier build log\n";
        std::ofstream(away + "/s.gs") << "class S { int f() { return 1; } };\n";
        std::ofstream(away + "/s.gsl") << "an older library";
        std::ofstream(away + "/mine.partial") << "the user's own file";
    };
    auto files = [](const std::string &away) {
        std::map<std::string, std::string> found;
        for (const auto &entry : fs::directory_iterator(away))
            found[entry.path().filename().string()] = killkit::Read(entry.path().string());
        return found;
    };
    auto command = [&](const std::string &root, const std::string &away, const Row &row) {
        std::vector<std::string> args = {root + "/bin/kelvaro"};
        for (const std::string &a : row.args) args.push_back(Substitute(a, root, away));
        return args;
    };
    const std::string away = tmp.File("away");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // What one whole run makes of the folder, and the run's renames.
        lay(away);
        std::vector<std::string> whole = command(Fresh("whole"), away, row);
        int renames = 0;
        for (const killkit::Point &point : killkit::PointsOf(whole, tmp.File("points.txt")))
            if (point.call == "rename") renames = std::max(renames, point.occurrence);
        const std::map<std::string, std::string> after = files(away);
        ASSERT_GT(renames, 0);
        int windows = 0;
        for (int occurrence = 1; occurrence <= std::min(renames, 3); ++occurrence) {
            SCOPED_TRACE("killed at rename #" + std::to_string(occurrence));
            lay(away);
            const std::string root = Fresh("run");
            std::vector<std::string> args = killkit::KillPrefix({"rename", occurrence});
            const std::vector<std::string> words = command(root, away, row);
            args.insert(args.end(), words.begin(), words.end());
            killkit::Spawn(args, tmp.File("out.txt"), true);
            // A finished output not in place lies there only under its
            // claim.
            for (const auto &[name, bytes] : files(away)) {
                if (name == "mine.partial" || name.size() < 8 || name.compare(name.size() - 8, 8, ".partial") != 0)
                    continue;
                ++windows;
                EXPECT_TRUE(fs::exists(away + "/" + name + ".claim")) << name;
            }
            const Outcome again = killkit::Spawn(command(root, away, row), tmp.File("out.txt"), true);
            EXPECT_EQ(again.status, 0) << again.out;
            EXPECT_EQ(files(away), after);
        }
        EXPECT_GT(windows, 0) << "no kill fell between an output's naming and its rename";
    }
}

// Two writers on one root at once: each command's work is done once (the
// second waits for the first), or one is refused with a message; the end
// state is that of the two run one after the other, in either order.
TEST_F(KilledCommands, TwoWritersOnOneRoot) {
    const std::vector<std::string> first = {"commit", "<kuid:-2:1001>"};
    const std::vector<std::string> second = {"delete", "<kuid:-2:1002>"};
    const KillRow both = {"both", {}, {"<kuid:-2:1001>", "<kuid:-2:1002>"}};
    std::vector<State> allowed;
    for (int order = 0; order < 2; ++order) {
        const std::string root = Fresh("serial");
        EXPECT_EQ(Run(root, order ? second : first).status, 0);
        EXPECT_EQ(Run(root, order ? first : second).status, 0);
        allowed.push_back(Observe(root, both));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string root = Fresh("parallel");
        std::vector<std::string> a = first, b = second;
        a.insert(a.begin(), root + "/bin/kelvaro");
        b.insert(b.begin(), root + "/bin/kelvaro");
        posix_spawn_file_actions_t actions;
        pid_t pids[2] = {-1, -1};
        const std::string outs[2] = {tmp.File("a.txt"), tmp.File("b.txt")};
        const std::vector<std::string> *commands[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, outs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            std::vector<std::string> copy = *commands[i];
            std::vector<char *> argv;
            for (std::string &s : copy) argv.push_back(s.data());
            argv.push_back(nullptr);
            ASSERT_EQ(posix_spawn(&pids[i], argv[0], &actions, nullptr, argv.data(), environ), 0);
            posix_spawn_file_actions_destroy(&actions);
        }
        int statuses[2] = {0, 0};
        for (int i = 0; i < 2; ++i) ::waitpid(pids[i], &statuses[i], 0);
        bool refused = false;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(WIFEXITED(statuses[i]));
            if (WEXITSTATUS(statuses[i]) != 0) {
                refused = true;
                EXPECT_FALSE(killkit::Read(outs[i]).empty()) << "refused without a message";
            }
        }
        const State seen = Observe(root, both);
        if (!refused) {
            EXPECT_TRUE(seen == allowed[0] || seen == allowed[1]) << Difference(allowed[0], seen);
        }
    }
}

// installfrompath of a tree of several assets saves the database once, at
// its end, not once per asset; killed at any point, each asset is left as
// it was (unknown, no folder) or installed (its status and its editing
// folder as a whole run leaves them), and nothing else of the root changes.
TEST_F(KilledCommands, InstallFromPathSavesOnceAndLeavesEachAssetOldOrNew) {
    struct Asset {
        const char *folder, *kuid, *name;
    };
    const std::vector<Asset> assets = {{"a", "<kuid:-2:3101>", "Tree One"},
                                       {"b", "<kuid:-2:3102>", "Tree Two"},
                                       {"c", "<kuid:-2:3103>", "Tree Three"}};
    auto lay = [&](const std::string &root) {
        for (const Asset &a : assets) Tree(root + "/many/" + a.folder, a.kuid, a.name);
    };
    // Each asset's part of the state: its status and its editing folder.
    auto partOf = [](const State &state, const std::string &statusLine, const Asset &a) {
        std::map<std::string, std::string> files;
        const std::string prefix = std::string("editing/") + a.name;
        for (const auto &[name, content] : state.files)
            if (name.rfind(prefix, 0) == 0) files[name] = content;
        return std::make_pair(statusLine, files);
    };
    auto observe = [&](const std::string &root, std::vector<std::string> &lines) {
        lines.clear();
        for (const Asset &a : assets) lines.push_back(Run(root, {"status", a.kuid}).out);
        State state;
        state.files = Snapshot(root);
        return state;
    };
    auto rest = [&](State state) {
        for (auto it = state.files.begin(); it != state.files.end();) {
            bool mine = false;
            for (const Asset &a : assets) mine = mine || it->first.rfind(std::string("editing/") + a.name, 0) == 0;
            it = mine ? state.files.erase(it) : std::next(it);
        }
        return state;
    };

    std::vector<std::string> beforeLines, afterLines;
    const std::string old = Fresh("before");
    lay(old);
    const State before = observe(old, beforeLines);

    const std::string whole = Fresh("whole");
    lay(whole);
    const std::vector<std::string> args = {whole + "/bin/kelvaro", "installfrompath", whole + "/many"};
    // The saves: renames that put a database file in place.
    std::vector<std::string> traced = {killkit::kStrace, "-f", "-qq", "-o", tmp.File("renames.txt"), "-e",
                                       "trace=rename,renameat,renameat2"};
    traced.insert(traced.end(), args.begin(), args.end());
    ASSERT_EQ(killkit::Spawn(traced, tmp.File("out.txt"), true).status, 0);
    std::istringstream renames(killkit::Read(tmp.File("renames.txt")));
    int saves = 0;
    for (std::string line; std::getline(renames, line);)
        if (line.find("/assets.tdx\"") != std::string::npos && line.find("cache/assets.tdx\", \"") != std::string::npos)
            ++saves;
    EXPECT_EQ(saves, 1);
    const State after = observe(whole, afterLines);
    for (size_t i = 0; i < assets.size(); ++i) ASSERT_NE(beforeLines[i], afterLines[i]) << assets[i].kuid;

    const std::string again = Fresh("points");
    lay(again);
    std::vector<std::string> pointArgs = args;
    pointArgs[0] = again + "/bin/kelvaro";
    pointArgs[2] = again + "/many";
    const std::vector<killkit::Point> points = killkit::PointsOf(pointArgs, tmp.File("points.txt"));
    EXPECT_FALSE(points.empty());
    for (const killkit::Point &point : killkit::Sample(points, 4)) {
        SCOPED_TRACE("killed at " + killkit::Describe(point));
        const std::string root = Fresh("run");
        lay(root);
        Run(root, {"installfrompath", "{root}/many"}, killkit::KillPrefix(point));
        std::vector<std::string> lines;
        const State seen = observe(root, lines);
        EXPECT_TRUE(rest(seen) == rest(before) || rest(seen) == rest(after)) << Difference(rest(before), rest(seen));
        for (size_t i = 0; i < assets.size(); ++i) {
            const auto part = partOf(seen, lines[i], assets[i]);
            EXPECT_TRUE(part == partOf(before, beforeLines[i], assets[i]) || part == partOf(after, afterLines[i], assets[i]))
                << assets[i].kuid << ": " << lines[i];
        }
    }
}

} // namespace
#endif
