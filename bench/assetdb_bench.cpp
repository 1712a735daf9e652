// Opening a shared database: QADOpenDatabase on a root whose `assets.tdx`
// holds 100,000 generated records, up to the first read guard, side by side
// with read() of the file's bytes. Rebuilding: QADOpenDatabase on a root
// without a database file whose "local" holds 100,000 asset folders
// (config.txt and two small files each), up to the first read guard, side
// by side with a walk that lists every folder and reads every config.txt,
// and with `find -exec cat` doing the same. The roots live in temporary
// folders removed at exit; ASSETDB_BENCH_TREE=<folder> keeps the generated
// tree in that folder (made when it has no "local" yet), so that builds can
// be compared on one tree, and ASSETDB_BENCH_ASSETS=<n> makes it smaller.
// Editing: on that tree, a command's open, edit of one asset and save
// against its open and the status of one asset.
#include "kelvaro/AssetServices.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/UserData.h"
#include "vokbase/platform/Platform.h"

#include "read_bytes.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRecords = 100000;

struct Fixture {
    std::string root;
    std::string path;
    size_t fileSize = 0;

    Fixture() {
        root = Vok::Platform::TempFolder() + "/assetdb_open_bench_" + std::to_string(getpid());
        std::filesystem::create_directories(root + "/cache");
        path = root + "/assets.tdx";
        std::mt19937 rng(100000);
        for (int i = 0; i < kRecords; ++i) {
            auto *r = new QADAssetRecord;
            r->kuid = KUID(int32_t(1000 + rng() % 400000), int32_t(i), 0);
            const std::string name = "Asset " + std::to_string(i);
            r->name = Vok::String(name.c_str());
            r->categories = "TR;TV;LOCO";
            r->regions = "UK;DE";
            const std::string local = "local/hash-" + std::to_string(rng() % 256) + "/" + name;
            r->installedPath = Vok::String(local.c_str());
            r->size = int32_t(rng() % 5000000);
            r->build = 3.5f;
            InsertLoadedRecord(r); // takes the record
        }
        SaveDatabaseFile(path.c_str());
        fileSize = std::filesystem::file_size(path);
        ClearTables();
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Fixture &Data() {
    static Fixture f;
    return f;
}

void BM_OpenToFirstReadGuard(benchmark::State &state) {
    Fixture &f = Data();
    QADOpenParams params;
    std::snprintf(params.rootPath, sizeof params.rootPath, "%s", f.root.c_str());
    size_t records = 0;
    for (auto _ : state) {
        if (!QADOpenDatabase(params)) state.SkipWithError("open failed");
        {
            QADDatabaseGuard guard(false, 0);
            if (!guard.IsHeld()) state.SkipWithError("no guard");
            records = GetDatabase().assetList.size();
        }
        state.PauseTiming();
        QADCloseDatabase();
        ClearTables();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
    state.counters["records"] = double(records);
}
BENCHMARK(BM_OpenToFirstReadGuard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ReadBytes(benchmark::State &state) {
    Fixture &f = Data();
    benchread::ReadBytes(state, f.path, f.fileSize);
}
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Rebuild by scanning

// ASSETDB_BENCH_ASSETS sets a smaller tree (for counting system calls).
int TreeAssets() {
    static const int n = [] {
        const char *text = std::getenv("ASSETDB_BENCH_ASSETS");
        const int asked = text ? std::atoi(text) : 0;
        return asked > 0 && asked < kRecords ? asked : kRecords;
    }();
    return n;
}

struct Tree {
    std::string root;
    size_t configBytes = 0;

    bool kept = false; // ASSETDB_BENCH_TREE names a folder that holds the tree across runs
    std::vector<KUID> kuids; // of the first assets

    Tree() {
        const char *keep = std::getenv("ASSETDB_BENCH_TREE");
        kept = keep && *keep;
        root = kept ? std::string(keep) : Vok::Platform::TempFolder() + "/assetdb_rebuild_bench_" + std::to_string(getpid());
        const bool made = kept && std::filesystem::exists(root + "/local");
        std::filesystem::create_directories(root + "/cache");
        std::mt19937 rng(7);
        for (int i = 0; i < TreeAssets(); ++i) {
            const KUID kuid(int32_t(1000 + rng() % 400000), i + 1, 0);
            (void)rng(); // (the draw that once chose the hash folder; the sizes stay as they were)
            // A scan adds an asset only from its own KUID's hash folder.
            const std::string folder = root + "/local/" + HashFolderName(kuid) + "/content " + std::to_string(i);
            if (kuids.size() < 64) kuids.push_back(kuid);
            std::string config = "kuid <kuid:" + std::to_string(kuid.userId) + ":" + std::to_string(kuid.contentId) +
                                 ">\nusername \"Generated asset " + std::to_string(i) +
                                 "\"\nkind \"scenery\"\ncategory-class \"BR\"\ncategory-region \"UK;DE\"\n"
                                 "category-era \"1950s\"\nmorvex-build 3.5\nmesh-table {\n  default {\n"
                                 "    mesh \"thing.im\"\n    auto-create 1\n  }\n}\n";
            const std::string thing(200 + rng() % 800, 'm'), thumbnail(100 + rng() % 400, 't');
            configBytes += config.size();
            if (made) continue;
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/config.txt") << config;
            std::ofstream(folder + "/thing.im") << thing;
            std::ofstream(folder + "/thumbnail.jpg") << thumbnail;
        }
    }
    ~Tree() {
        std::error_code ec;
        if (!kept) std::filesystem::remove_all(root, ec);
    }
    void RemoveDatabaseFiles() const {
        for (const char *name : {"/assets.tdx", "/cache/assets.tdx", "/cache/assets.bku"}) ::unlink((root + name).c_str());
    }
};

Tree &Generated() {
    static Tree t;
    return t;
}

void BM_RebuildToFirstReadGuard(benchmark::State &state) {
    Tree &t = Generated();
    QADOpenParams params;
    std::snprintf(params.rootPath, sizeof params.rootPath, "%s", t.root.c_str());
    size_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        t.RemoveDatabaseFiles();
        state.ResumeTiming();
        if (!QADOpenDatabase(params)) state.SkipWithError("open failed");
        {
            QADDatabaseGuard guard(false, 0);
            if (!guard.IsHeld()) state.SkipWithError("no guard");
            records = GetDatabase().assetList.size();
        }
        state.PauseTiming();
        GetDatabase().dirty = 0; // nothing to save: the next round rebuilds again
        QADCloseDatabase();
        state.ResumeTiming();
    }
    if (records != size_t(TreeAssets())) state.SkipWithError("not every asset was found");
    state.counters["records"] = double(records);
}
BENCHMARK(BM_RebuildToFirstReadGuard)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

// ---------------------------------------------------------------------------
// Editing one asset against asking for its status, on the rebuilt tree
// (its database saved once): each round opens the database (a load of the
// whole file), then either opens one asset for edit (its folder copied to
// "editing") and saves the database, or takes what `status` shows of it,
// and closes. Between rounds the edit is reverted, untimed; each round
// takes the next asset.

// The database's folder services (the copy into "editing") as the program
// registers them.
QADOpenParams TreeParams(const Tree &t) {
    static const bool registered = [] {
        RegisterAssetServices();
        return true;
    }();
    (void)registered;
    QADOpenParams params;
    std::snprintf(params.rootPath, sizeof params.rootPath, "%s", t.root.c_str());
    params.startDownloadClient = false;
    return params;
}

// The tree with its database file.
Tree &Saved() {
    Tree &t = Generated();
    static const bool saved = [&t] {
        if (std::filesystem::exists(t.root + "/assets.tdx")) return true;
        if (!QADOpenDatabase(TreeParams(t))) return false;
        const bool ok = QADSaveDatabase();
        QADCloseDatabase();
        return ok;
    }();
    (void)saved;
    return t;
}

void BM_EditOneAsset(benchmark::State &state) {
    Tree &t = Saved();
    const QADOpenParams params = TreeParams(t);
    size_t round = 0;
    for (auto _ : state) {
        const KUID kuid = t.kuids[round++ % t.kuids.size()];
        const char *failed = !QADOpenDatabase(params)                       ? "open failed"
                             : QADOpenAsset(kuid, true, nullptr).IsEmpty() ? "edit failed"
                             : !QADSaveDatabase()                          ? "save failed"
                                                                           : nullptr;
        QADCloseDatabase();
        if (failed) {
            state.SkipWithError(failed);
            break;
        }
        state.PauseTiming();
        QADOpenDatabase(params);
        QADRevertAsset(QADOpenAsset(kuid, true, nullptr), nullptr);
        QADCloseDatabase();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EditOneAsset)->Unit(benchmark::kMillisecond)->Iterations(8)->MeasureProcessCPUTime();

void BM_StatusOfOneAsset(benchmark::State &state) {
    Tree &t = Saved();
    const QADOpenParams params = TreeParams(t);
    size_t round = 0;
    for (auto _ : state) {
        const KUID kuid = t.kuids[round++ % t.kuids.size()];
        QADAssetState info;
        const char *failed = !QADOpenDatabase(params)               ? "open failed"
                             : !QADGetAssetInfo(kuid, info, -1)    ? "unknown asset"
                                                                   : nullptr;
        if (!failed) {
            benchmark::DoNotOptimize(QADIsDependencyFaulty(kuid, false));
            benchmark::DoNotOptimize(QADIsAssetLocallyModified(kuid));
        }
        QADCloseDatabase();
        if (failed) {
            state.SkipWithError(failed);
            break;
        }
    }
}
BENCHMARK(BM_StatusOfOneAsset)->Unit(benchmark::kMillisecond)->Iterations(8)->MeasureProcessCPUTime();

// Lists every folder the rebuild lists and reads every config.txt.
size_t WalkAndRead(const std::string &folder, int depth) {
    size_t bytes = 0;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return 0;
    while (struct dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = folder + "/" + e->d_name;
        if (e->d_type == DT_DIR) {
            bytes += WalkAndRead(path, depth + 1);
        } else if (std::strcmp(e->d_name, "config.txt") == 0) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes += size_t(n);
            ::close(fd);
        }
    }
    ::closedir(dir);
    return bytes;
}

void BM_WalkReadingEveryConfig(benchmark::State &state) {
    Tree &t = Generated();
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = WalkAndRead(t.root + "/local", 0);
        benchmark::DoNotOptimize(bytes);
    }
    if (bytes != t.configBytes) state.SkipWithError("walk read the wrong bytes");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_WalkReadingEveryConfig)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FindExecCat(benchmark::State &state) {
    Tree &t = Generated();
    const std::string command = "find '" + t.root + "/local' -name config.txt -exec cat {} + > /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
}
BENCHMARK(BM_FindExecCat)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
