// Whole kelvaro commands as a user runs them, each beside its yardstick,
// so that a later change can be held against their cost (CPU time of the
// child: user + system; the wall time beside it):
//   rebuild N           `kelvaro version` on a root of N local assets and
//                       no assets.tdx (it scans, reads, checks and
//                       validates every asset, then saves), beside a walk
//                       in this process that lists every folder of "local"
//                       and reads every config.txt and parses it with the
//                       rebuild's reader (the yardstick), and beside the
//                       same walk that only reads the bytes;
//   rebuildchecked N    the same with assets of a build the validation
//                       checks in full (the first one's are newer: it
//                       refuses them at once);
//   rebuildcold N       the rebuild beside the walk that reads only the
//                       bytes, each started with cold caches (the system's
//                       page, folder and inode caches dropped first; this
//                       needs root, and is skipped with a message
//                       otherwise): wall and CPU time of both;
//   createcdp N         `kelvaro createcdp` of N local assets;
//   installfrompath N R `kelvaro installfrompath` of a tree of N asset
//                       folders into a root whose database holds R records
//                       (0: a fresh root).
// Run pinned to one processor, e.g. `taskset -c 3 command_cost_bench`.
// Arguments: the measures to run ("rebuild 10000 createcdp 250 createcdp
// 1000 installfrompath 100 0 installfrompath 100 100000" by default, each
// keyword followed by its sizes), "rounds=<n>" (3).
// KELVARO names the program (default: the one built beside this bench);
// KELVARO_BEFORE an older build: each round then runs the older program and
// the newer one in turn on equal copies of the root (paired), and the
// packages both write are compared byte for byte.
#include "child_run.h"

#include "contentdata/ACSChunkRef.h"
#include "contentdata/ConfigText.h"
#include "contentdata/KUID.h"
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/UserData.h"
#include "vokbase/Exception.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef MORVEX_SOURCE_DIR
#define MORVEX_SOURCE_DIR "."
#endif
#ifndef KELVARO_PATH
#define KELVARO_PATH ""
#endif

namespace fs = std::filesystem;

namespace {

struct Program {
    std::string label;
    std::string path;
};

std::vector<Program> Programs() {
    std::vector<Program> programs;
    const char *before = std::getenv("KELVARO_BEFORE");
    if (before && *before) programs.push_back({"before", before});
    const char *now = std::getenv("KELVARO");
    programs.push_back({before && *before ? "after" : "kelvaro", now && *now ? now : KELVARO_PATH});
    if (programs.back().path.empty()) {
        std::fprintf(stderr, "command_cost_bench: built without kelvaro; set KELVARO to the program\n");
        std::exit(2);
    }
    return programs;
}

double SelfCpu() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's folder in an install tree at root.
void LayOut(const std::string &root, const std::string &program) {
    const std::string source = MORVEX_SOURCE_DIR;
    fs::create_directories(root + "/bin");
    std::error_code ec;
    fs::create_hard_link(program, root + "/bin/kelvaro", ec);
    if (ec) fs::copy_file(program, root + "/bin/kelvaro");
    fs::copy(source + "/install-data/ZUDData", root + "/bin/ZUDData", fs::copy_options::recursive);
    fs::copy(source + "/install-data/data", root + "/bin/data", fs::copy_options::recursive);
    fs::copy_file(source + "/install-data/plugins.ini", root + "/bin/plugins.ini");
}

// N local assets in "local" (a config.txt, a mesh file and a thumbnail
// each, as a commit leaves them but with the text form); their KUIDs.
std::vector<KUID> MakeLocalAssets(const std::string &root, int count, const char *build = "3.5") {
    std::vector<KUID> kuids;
    std::mt19937 rng(7);
    for (int i = 0; i < count; ++i) {
        const KUID kuid(int32_t(1000 + rng() % 400000), i + 1, 0);
        kuids.push_back(kuid);
        const std::string folder = root + "/local/" + HashFolderName(kuid) + "/content " + std::to_string(i);
        fs::create_directories(folder);
        std::ofstream(folder + "/config.txt")
            << "kuid <kuid:" << kuid.userId << ":" << kuid.contentId << ">\nusername \"Generated asset " << i
            << "\"\nkind \"scenery\"\ncategory-class \"BR\"\ncategory-region \"UK;DE\"\ncategory-era \"1950s\"\n"
               "morvex-build "
            << build << "\nmesh-table {\n  default {\n    mesh \"thing.im\"\n    auto-create 1\n  }\n}\n";
        std::ofstream(folder + "/thing.im") << std::string(200 + rng() % 800, 'm');
        std::ofstream(folder + "/thumbnail.jpg") << std::string(100 + rng() % 400, 't');
    }
    return kuids;
}

// Lists every folder below folder and reads every config.txt; the bytes read.
// With parse, each text is also read into a tree by the configuration reader
// the rebuild uses (ConfigTextRead, from memory, as the rebuild reads it), and
// the tree dropped: the reading work of the rebuild, without its records,
// checks and database.
size_t WalkAndRead(const std::string &folder, bool parse) {
    size_t bytes = 0;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    std::string text;
    while (struct dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = folder + "/" + e->d_name;
        if (e->d_type == DT_DIR) {
            bytes += WalkAndRead(path, parse);
        } else if (std::strcmp(e->d_name, "config.txt") == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buffer[4096];
            text.clear();
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                bytes += size_t(n);
                if (parse) text.append(buffer, size_t(n));
            }
            ::close(fd);
            if (parse) {
                auto *block = new Vok::DynamicBuffer;
                block->SetExternal(text.data(), uint32_t(text.size()));
                TBuffer stream(block, true);
                ACSChunkRef tree;
                try {
                    ConfigTextRead(tree, stream, false);
                } catch (const Vok::Exception &) {
                    return 0;
                }
                if (tree.IsEmpty() || tree.ChildCount() == 0) return 0;
            }
        }
    }
    ::closedir(dir);
    return bytes;
}

// Writes what is dirty and drops the system's clean caches (pages, folders,
// inodes), so that what comes next reads the disk. False when it may not
// (not root, or no such control).
bool DropCaches() {
    ::sync();
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::write(fd, "3\n", 2) == 2;
    ::close(fd);
    return done;
}

double WallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bench::ChildUsage Run(const std::string &root, const std::vector<std::string> &args) {
    std::vector<std::string> full = {root + "/bin/kelvaro"};
    full.insert(full.end(), args.begin(), args.end());
    return bench::RunChild(full, {.folder = root, .quiet = true, .peakWhileRunning = false});
}

void RemoveDatabase(const std::string &root) {
    for (const char *name : {"/assets.tdx", "/cache/assets.tdx", "/cache/assets.bku"}) ::unlink((root + name).c_str());
}

struct Series {
    std::vector<double> cpu;
    std::vector<double> wall;
    int failures = 0;
    void Add(const bench::ChildUsage &u) {
        cpu.push_back(u.cpu);
        wall.push_back(u.seconds);
        if (u.status != 0) ++failures;
    }
    double Median() const { return MedianOf(cpu); }
    double WallMedian() const { return MedianOf(wall); }
    static double MedianOf(const std::vector<double> &values) {
        if (values.empty()) return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::string All() const {
        std::string text;
        char one[32];
        for (double c : cpu) {
            std::snprintf(one, sizeof one, "%s%.3f", text.empty() ? "" : " ", c);
            text += one;
        }
        return text;
    }
};

void Print(const char *what, const std::vector<Program> &programs, const std::vector<Series> &series,
           double yardstick, const char *yardstickName) {
    for (size_t p = 0; p < programs.size(); ++p) {
        std::printf("%-40s %-8s cpu median %8.3f s  (%s)", what, programs[p].label.c_str(), series[p].Median(),
                    series[p].All().c_str());
        if (yardstick > 0) std::printf("  %.2fx %s", series[p].Median() / yardstick, yardstickName);
        std::printf("  wall median %.3f s", series[p].WallMedian());
        if (series[p].failures) std::printf("  FAILED %d", series[p].failures);
        std::printf("\n");
    }
    if (programs.size() == 2 && series[0].Median() > 0)
        std::printf("%-40s after / before %.2f\n", what, series[1].Median() / series[0].Median());
    std::fflush(stdout);
}

int g_failed = 0;

void Rebuild(const std::string &work, const std::vector<Program> &programs, int assets, int rounds, bool checked) {
    const std::string root = work + "/rebuild";
    fs::create_directories(root);
    // Build 3.5 is newer than the validation checks (it refuses such an
    // asset at once, as the project's other benches have it); 3.1 is
    // checked in full.
    MakeLocalAssets(root, assets, checked ? "3.1" : "3.5");
    std::vector<Series> series(programs.size());
    std::vector<double> walks, byteWalks;
    for (int r = 0; r < rounds; ++r) {
        double start = SelfCpu();
        size_t bytes = WalkAndRead(root + "/local", false);
        byteWalks.push_back(SelfCpu() - start);
        if (bytes == 0) g_failed = 1;
        start = SelfCpu();
        bytes = WalkAndRead(root + "/local", true);
        walks.push_back(SelfCpu() - start);
        if (bytes == 0) g_failed = 1;
        for (size_t p = 0; p < programs.size(); ++p) {
            fs::remove_all(root + "/bin");
            LayOut(root, programs[p].path);
            RemoveDatabase(root);
            const bench::ChildUsage u = Run(root, {"version"});
            series[p].Add(u);
            if (u.status != 0 || !fs::exists(root + "/assets.tdx")) g_failed = 1;
        }
    }
    const double walk = Series::MedianOf(walks);
    const double byteWalk = Series::MedianOf(byteWalks);
    char what[64];
    std::snprintf(what, sizeof what, "rebuild %d assets%s", assets, checked ? " (checked)" : "");
    std::printf("%-40s walk     cpu median %8.3f s  (each config.txt read and parsed)\n", what, walk);
    std::printf("%-40s bytes    cpu median %8.3f s  (each config.txt read only)\n", what, byteWalk);
    Print(what, programs, series, walk, "the walk");
    for (size_t p = 0; p < programs.size(); ++p)
        std::printf("%-40s %-8s %.2fx the walk that reads only\n", what, programs[p].label.c_str(),
                    byteWalk > 0 ? series[p].Median() / byteWalk : 0.0);
    fs::remove_all(root);
}

// The rebuild and the walk that only reads the bytes, each after the caches
// were dropped (paired rounds: the program's own files, the libraries and
// the root are all read from the disk again). The walk runs in this
// process, so the rebuild's figures also carry reading its program and
// libraries from the disk.
void RebuildCold(const std::string &work, const std::vector<Program> &programs, int assets, int rounds) {
    if (::geteuid() != 0 || !DropCaches()) {
        std::printf("rebuildcold %d: skipped (dropping the system's caches needs root)\n", assets);
        std::fflush(stdout);
        return;
    }
    const std::string root = work + "/rebuild";
    fs::create_directories(root);
    MakeLocalAssets(root, assets);
    std::vector<Series> series(programs.size());
    std::vector<double> walkCpu, walkWall;
    for (int r = 0; r < rounds; ++r) {
        for (size_t p = 0; p < programs.size(); ++p) {
            fs::remove_all(root + "/bin");
            LayOut(root, programs[p].path);
            RemoveDatabase(root);
            if (!DropCaches()) g_failed = 1;
            const bench::ChildUsage u = Run(root, {"version"});
            series[p].Add(u);
            if (u.status != 0 || !fs::exists(root + "/assets.tdx")) g_failed = 1;
        }
        if (!DropCaches()) g_failed = 1;
        const double wall = WallNow();
        const double cpu = SelfCpu();
        if (WalkAndRead(root + "/local", false) == 0) g_failed = 1;
        walkCpu.push_back(SelfCpu() - cpu);
        walkWall.push_back(WallNow() - wall);
    }
    const double walk = Series::MedianOf(walkCpu);
    const double walkWallMedian = Series::MedianOf(walkWall);
    char what[64];
    std::snprintf(what, sizeof what, "rebuild %d assets, cold", assets);
    std::printf("%-40s bytes    cpu median %8.3f s  wall median %.3f s  (each config.txt read only)\n", what, walk,
                walkWallMedian);
    Print(what, programs, series, walk, "the walk's cpu");
    for (size_t p = 0; p < programs.size(); ++p)
        std::printf("%-40s %-8s wall %.2fx the walk's wall\n", what, programs[p].label.c_str(),
                    walkWallMedian > 0 ? series[p].WallMedian() / walkWallMedian : 0.0);
    fs::remove_all(root);
}

void CreateCdp(const std::string &work, const std::vector<Program> &programs, int assets, int rounds) {
    const std::string root = work + "/createcdp";
    fs::create_directories(root);
    const std::vector<KUID> kuids = MakeLocalAssets(root, assets);
    LayOut(root, programs.back().path);
    if (Run(root, {"version"}).status != 0) g_failed = 1; // the database, once
    std::vector<std::string> args = {"createcdp", ""};
    for (const KUID &kuid : kuids) {
        char text[KUID::kTagTextRoom];
        args.emplace_back(text, kuid.FormatTagText(text));
    }
    std::vector<Series> series(programs.size());
    std::vector<std::string> packages(programs.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t p = 0; p < programs.size(); ++p) {
            fs::remove_all(root + "/bin");
            LayOut(root, programs[p].path);
            args[1] = work + "/out-" + std::to_string(p) + ".cdp";
            ::unlink(args[1].c_str());
            const bench::ChildUsage u = Run(root, args);
            series[p].Add(u);
            if (u.status != 0) g_failed = 1;
            packages[p] = ReadFile(args[1]);
        }
        if (programs.size() == 2 && packages[0] != packages[1]) {
            std::printf("createcdp %d: the two programs wrote different packages\n", assets);
            g_failed = 1;
        }
    }
    char what[64];
    std::snprintf(what, sizeof what, "createcdp %d assets (%zu KB)", assets, packages.back().size() / 1024);
    Print(what, programs, series, 0, "");
    fs::remove_all(root);
}

// A database file of records whose local folders are not there (their
// loads and saves cost as a root of that size does).
void MakeDatabase(const std::string &path, int records) {
    std::mt19937 rng(100000);
    for (int i = 0; i < records; ++i) {
        auto *r = new QADAssetRecord;
        r->kuid = KUID(int32_t(500000 + rng() % 400000), int32_t(i + 1), 0);
        const std::string name = "Asset " + std::to_string(i);
        r->name = Vok::String(name.c_str());
        r->categories = "TR;TV;LOCO";
        r->regions = "UK;DE";
        const std::string local = "local/" + HashFolderName(r->kuid) + "/content " + std::to_string(i);
        r->localFolder = Vok::String(local.c_str());
        r->size = int32_t(rng() % 5000000);
        r->build = 3.5f;
        InsertLoadedRecord(r);
    }
    SaveDatabaseFile(path.c_str());
    ClearTables();
}

void InstallFromPath(const std::string &work, const std::vector<Program> &programs, int assets, int records,
                     int rounds) {
    const std::string tree = work + "/tree";
    fs::remove_all(tree);
    for (int i = 0; i < assets; ++i) {
        const std::string folder = tree + "/asset " + std::to_string(i);
        fs::create_directories(folder);
        std::ofstream(folder + "/config.txt")
            << "kuid <kuid:77:" << (i + 1) << ">\r\nkind \"scenery\"\r\nusername \"Tree asset " << i
            << "\"\r\nmorvex-build 3.1\r\n";
        std::ofstream(folder + "/notes.txt") << "notes of asset " << i;
    }
    const std::string database = work + "/records.tdx";
    if (records > 0) MakeDatabase(database, records);
    std::vector<Series> series(programs.size());
    for (int r = 0; r < rounds; ++r) {
        for (size_t p = 0; p < programs.size(); ++p) {
            const std::string root = work + "/install";
            fs::remove_all(root);
            LayOut(root, programs[p].path);
            if (records > 0) fs::copy_file(database, root + "/assets.tdx");
            const bench::ChildUsage u = Run(root, {"installfrompath", tree});
            series[p].Add(u);
            if (u.status != 0) g_failed = 1;
            fs::remove_all(root);
        }
    }
    char what[64];
    std::snprintf(what, sizeof what, "installfrompath %d into %d records", assets, records);
    Print(what, programs, series, 0, "");
    ::unlink(database.c_str());
    fs::remove_all(tree);
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 3;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "rounds=", 7) == 0) {
            rounds = std::max(1, std::atoi(argv[i] + 7));
            continue;
        }
        words.push_back(argv[i]);
    }
    if (words.empty()) {
        std::istringstream defaults(
            "rebuild 10000 createcdp 250 createcdp 1000 installfrompath 100 0 installfrompath 100 100000");
        for (std::string w; defaults >> w;) words.push_back(w);
    }
    const std::vector<Program> programs = Programs();
    const char *tmp = std::getenv("TMPDIR");
    std::string work = std::string(tmp && *tmp ? tmp : "/tmp") + "/command_cost_XXXXXX";
    if (!mkdtemp(work.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    auto number = [&](size_t at) { return at < words.size() ? std::atoi(words[at].c_str()) : -1; };
    for (size_t i = 0; i < words.size();) {
        const std::string &what = words[i];
        if ((what == "rebuild" || what == "rebuildchecked") && number(i + 1) > 0) {
            Rebuild(work, programs, number(i + 1), rounds, what == "rebuildchecked");
            i += 2;
        } else if (what == "rebuildcold" && number(i + 1) > 0) {
            RebuildCold(work, programs, number(i + 1), rounds);
            i += 2;
        } else if (what == "createcdp" && number(i + 1) > 0) {
            CreateCdp(work, programs, number(i + 1), rounds);
            i += 2;
        } else if (what == "installfrompath" && number(i + 1) > 0 && number(i + 2) >= 0) {
            InstallFromPath(work, programs, number(i + 1), number(i + 2), rounds);
            i += 3;
        } else {
            std::fprintf(stderr, "command_cost_bench: cannot read the measure at \"%s\"\n", what.c_str());
            fs::remove_all(work);
            return 2;
        }
    }
    fs::remove_all(work);
    return g_failed;
}
