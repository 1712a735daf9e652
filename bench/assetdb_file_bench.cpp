// Loading and saving `assets.tdx` with 25,000, 50,000 and 100,000
// generated records, side by side with read() of the same file's bytes
// (the load should stay within a small multiple of the read, and both the
// load and the save should grow linearly), the load alone into empty
// tables (as a process makes it), the load of installed paths in another
// writer's form and of assets with a dependency each, the shared-folder
// pass every open makes, and the heap taken per loaded record. The records are made here,
// deterministically, with names, categories, regions, eras, keywords and
// installed locations of typical lengths; the file lives in a temporary
// folder removed at exit.
//
// The BM_Process* cases run each load in a process of its own (this
// program started again in a child mode), as a command meets it: every
// page the load touches is fresh, the kernel clears it first, and the
// close lets the records go. Beside them the same child reading the file
// through a 1 MB block, and one that does nothing (the start of a
// process). They report the child's CPU time (user + system) and its
// peak resident size per record, at 100,000 and 200,000 records, with and
// without a dependency an asset: the load should grow with the records
// (at most 2.3x from 100,000 to 200,000).
// ASSETDB_FILE_BENCH_KEEP=<folder> also copies each file made there, as
// "assets-<records>.tdx", or "assets-<records>-deps.tdx" with a dependency
// an asset (for measuring whole processes on those roots).
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/SharedFolders.h"
#include "kelvaro/assetdb/UserData.h"
#include "vokbase/AllocArena.h"
#include "vokbase/BulkMemory.h"
#include "vokbase/RecordText.h"
#include "vokbase/VokString.h"
#include "vokbase/platform/Platform.h"

#include "read_bytes.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int kRecords = 100000;

// The installed paths as this program saves them ("hash-XX/name"), or in
// another writer's form ("hash-XX\\name", which the load puts in the kept
// form).
enum class Form { Kept, Other };

struct Fixture {
    // dependencies: KUIDs of other assets each asset depends on.
    Fixture(int records, Form form, int dependencies);
    std::string folder;
    std::string path;
    size_t fileSize = 0;
    double bytesPerRecord = 0;
};

// The folders the fixtures made, each by mkdtemp (so this process's own,
// whatever else lies in the temporary folder): removed at exit.
struct MadeFolders {
    std::vector<std::string> folders;
    ~MadeFolders() {
        std::error_code ec;
        for (const std::string &f : folders) std::filesystem::remove_all(f, ec);
    }
} g_madeFolders;

Fixture::Fixture(int records, Form form, int dependencies) {
    {
        std::string pattern = Vok::Platform::TempFolder() + "/assetdb_bench_XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("assetdb_file_bench: mkdtemp");
            std::exit(1);
        }
        folder = pattern;
        g_madeFolders.folders.push_back(folder);
        path = folder + "/assets.tdx";
        // The file holds these records alone, whatever was loaded before.
        ClearTables();
        static const char *const words[] = {"Steam", "Loco", "Coach", "Wagon", "Station", "Bridge", "Tree",
                                            "House", "Signal", "Track", "Road", "Red", "Blue", "Old", "Mk2"};
        static const char *const cats[] = {"TR;TV;LOCO", "TR;TV;ROLL", "BD;RES", "TO;SIG", "TK", "SY;SCEN",
                                           "FL;SCEN", "TX;ENV;GRND"};
        static const char *const regions[] = {"US", "UK;DE", "AU", "00", "FR;CH"};
        std::mt19937 rng(100000);
        for (int i = 0; i < records; ++i) {
            auto *r = new QADAssetRecord;
            r->kuid = KUID(int32_t(1000 + rng() % 400000), int32_t(i), int32_t(rng() % 3));
            std::string name = std::string(words[rng() % 15]) + " " + words[rng() % 15] + " " + std::to_string(i);
            r->name = Vok::String(name.c_str());
            r->categories = cats[rng() % 8];
            r->regions = regions[rng() % 5];
            r->eras = rng() % 2 ? "1950;1960" : "2000";
            r->userKeywords = rng() % 3 ? "steam;heritage" : "";
            // Installed in the local library, in the KUID's hash folder.
            std::string path = HashFolderName(r->kuid) + (form == Form::Other ? "\\" : "/") + name;
            r->installedPath = Vok::String(path.c_str());
            r->library = Vok::PString("local");
            r->size = int32_t(rng() % 5000000);
            r->build = 3.5f;
            r->installedTime = 0x01D9000000000000ull + rng();
            r->filesChecksum = int32_t(rng());
            InsertLoadedRecord(r); // takes the record (a repeated KUID is merged or deleted)
        }
        const RecordList &list = GetDatabase().assetList;
        for (size_t i = 0; dependencies > 0 && i < list.size(); ++i) {
            KUIDList needs;
            for (int d = 0; d < dependencies; ++d) needs.Add(list[rng() % list.size()]->kuid);
            QADDependencyTable::SetDependencies(*list[i], needs);
        }
        SaveDatabaseFile(path.c_str());
        fileSize = std::filesystem::file_size(path);
        ClearTables();
        if (const char *keep = std::getenv("ASSETDB_FILE_BENCH_KEEP"); keep && form == Form::Kept) {
            std::error_code ec;
            std::filesystem::copy_file(path,
                                       std::string(keep) + "/assets-" + std::to_string(records) +
                                           (dependencies ? "-deps" : "") + ".tdx",
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
}

Fixture &Data(int records = kRecords, Form form = Form::Kept, int dependencies = 0) {
    static std::map<std::tuple<int, Form, int>, std::unique_ptr<Fixture>> made;
    std::unique_ptr<Fixture> &f = made[{records, form, dependencies}];
    if (!f) f = std::make_unique<Fixture>(records, form, dependencies);
    return *f;
}


void BM_LoadDatabaseFile(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)));
    size_t records = 0;
    for (auto _ : state) {
        if (!LoadDatabaseFile(f.path.c_str())) state.SkipWithError("load failed");
        records = GetDatabase().assetList.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
    state.counters["records"] = double(records);
    state.counters["file_MB"] = double(f.fileSize) / 1e6;
}
BENCHMARK(BM_LoadDatabaseFile)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(50000)->Arg(kRecords)->Arg(2 * kRecords);

// The same with the installed paths in another writer's form.
void BM_LoadLocationsInAnotherForm(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)), Form::Other);
    for (auto _ : state)
        if (!LoadDatabaseFile(f.path.c_str())) state.SkipWithError("load failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
}
BENCHMARK(BM_LoadLocationsInAnotherForm)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(kRecords);

// The same with one dependency an asset (the dependency section holds a
// node for each asset, linked each way).
void BM_LoadWithDependencies(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)), Form::Kept, 1);
    for (auto _ : state)
        if (!LoadDatabaseFile(f.path.c_str())) state.SkipWithError("load failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
    state.counters["file_MB"] = double(f.fileSize) / 1e6;
}
BENCHMARK(BM_LoadWithDependencies)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(kRecords)->Arg(2 * kRecords);

// The load as a process makes it, into empty tables: the previous turn's
// records are let go outside the time measured.
void BM_LoadIntoEmptyTables(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)));
    size_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClearTables();
        state.ResumeTiming();
        if (!LoadDatabaseFile(f.path.c_str())) state.SkipWithError("load failed");
        records = GetDatabase().assetList.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
    state.counters["records"] = double(records);
}
BENCHMARK(BM_LoadIntoEmptyTables)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(kRecords)->Arg(2 * kRecords);

// The pass every command's open makes over the loaded records: the asset
// folders that two records name.
void BM_FindSharedAssetFolders(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)));
    if (!LoadDatabaseFile(f.path.c_str())) state.SkipWithError("load failed");
    size_t shared = 0;
    for (auto _ : state) shared = FindSharedAssetFolders().size();
    state.counters["shared"] = double(shared);
}
BENCHMARK(BM_FindSharedAssetFolders)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(kRecords);

void BM_ReadBytes(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)));
    benchread::ReadBytes(state, f.path, f.fileSize);
}
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(50000)->Arg(kRecords)->Arg(2 * kRecords);

// The read of the file with a dependency an asset (beside its load).
void BM_ReadBytesWithDependencies(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)), Form::Kept, 1);
    benchread::ReadBytes(state, f.path, f.fileSize);
}
BENCHMARK(BM_ReadBytesWithDependencies)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(kRecords)->Arg(2 * kRecords);

// The program's save: the file written as it is made, a block at a time,
// to a file of its own (the fsync and the rename that follow are the
// disk's).
void BM_SaveDatabase(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)));
    LoadDatabaseFile(f.path.c_str());
    const std::string out = f.folder + "/saved.tdx";
    for (auto _ : state) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || !WriteDatabaseToDescriptor(fd)) state.SkipWithError("save failed");
        if (fd >= 0) ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
    state.counters["file_MB"] = double(f.fileSize) / 1e6;
}
BENCHMARK(BM_SaveDatabase)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(50000)->Arg(kRecords);

// A memory stream whose block at least doubles each time it grows (the
// block's fixed step would copy it again at every step: quadratic).
class GrowingBuffer : public TBuffer {
public:
    explicit GrowingBuffer(Vok::DynamicBuffer *bytes) : TBuffer(bytes) {}
    int32_t WriteRaw(const void *data, int32_t n) override {
        Vok::DynamicBuffer *b = GetBuffer();
        constexpr uint32_t kLargestStep = 256u << 20;
        const uint32_t step = b->capacity < kLargestStep ? b->capacity : kLargestStep;
        if (step > b->step) b->step = step;
        return TBuffer::WriteRaw(data, n);
    }
};

// The whole file built in memory, starting from a block of about the
// size last built.
bool WriteDatabaseBytes(Vok::DynamicBuffer &bytes, uint32_t lastSize) {
    bytes.Clear();
    if (bytes.step < (1u << 16)) bytes.step = 1u << 16;
    const uint64_t guess = uint64_t(lastSize) + lastSize / 16 + (1u << 16);
    if (guess < Vok::DynamicBuffer::kMaxSize) {
        bytes.data = static_cast<uint8_t *>(std::malloc(size_t(guess)));
        if (bytes.data) bytes.capacity = uint32_t(guess);
    }
    GrowingBuffer stream(&bytes);
    return WriteDatabase(stream);
}

// The whole file built in memory first, then written (as the save once
// did).
void BM_SaveDatabaseBuiltInMemory(benchmark::State &state) {
    Fixture &f = Data(int(state.range(0)));
    LoadDatabaseFile(f.path.c_str());
    const std::string out = f.folder + "/saved.tdx";
    for (auto _ : state) {
        Vok::DynamicBuffer bytes;
        if (!WriteDatabaseBytes(bytes, uint32_t(f.fileSize))) state.SkipWithError("save failed");
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (uint32_t done = 0; fd >= 0 && done < bytes.size;) {
            const ssize_t n = ::write(fd, bytes.data + done, bytes.size - done);
            if (n <= 0) break;
            done += uint32_t(n);
        }
        if (fd >= 0) ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
    state.counters["file_MB"] = double(f.fileSize) / 1e6;
}
BENCHMARK(BM_SaveDatabaseBuiltInMemory)->Unit(benchmark::kMillisecond)->Arg(25000)->Arg(50000)->Arg(kRecords);

void BM_SaveDatabaseFile(benchmark::State &state) {
    Fixture &f = Data();
    LoadDatabaseFile(f.path.c_str());
    const std::string out = f.folder + "/saved.tdx";
    for (auto _ : state)
        if (!SaveDatabaseFile(out.c_str())) state.SkipWithError("save failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.fileSize));
}
BENCHMARK(BM_SaveDatabaseFile)->Unit(benchmark::kMillisecond);

void BM_HeapPerRecord(benchmark::State &state) {
    Fixture &f = Data();
    double perRecord = 0;
    for (auto _ : state) {
        ClearTables();
        malloc_trim(0);
        // The heap in use (mapped blocks included), plus the kernel arena's
        // chunks, the blocks of loaded bytes that the records' texts lie in
        // and the record lists (both in bulk memory).
        const auto inUse = [] {
            const struct mallinfo2 m = mallinfo2();
            const QADDatabase &db = GetDatabase();
            return double(m.uordblks) + double(m.hblkhd) +
                   double(Vok::AllocArena::ChunksInUse()) * double(Vok::AllocArena::kChunkBytes) +
                   double(Vok::TextBlock::LiveBytes()) +
                   double(db.assetList.capacity() + db.sortedList.capacity()) * double(sizeof(QADAssetRecord *));
        };
        const double before = inUse();
        LoadDatabaseFile(f.path.c_str());
        perRecord = (inUse() - before) / double(GetDatabase().assetList.size());
    }
    state.counters["bytes_per_record"] = perRecord;
}
BENCHMARK(BM_HeapPerRecord)->Unit(benchmark::kMillisecond)->Iterations(3);

// --- Loads in processes of their own ---------------------------------------

// What a child did: its CPU time (user + system) and peak resident size.
struct ChildCost {
    double cpu = 0;
    double peakBytes = 0;
    bool ok = false;
};

// Runs this program as `<self> --child <mode> <path> <report>`; the child
// writes its own peak (VmHWM, which a fork's child would otherwise share
// with the bench's) to the report file.
ChildCost RunChild(const char *mode, const std::string &path, const std::string &report) {
    ChildCost cost;
    std::fflush(stdout);
    // posix_spawn: the child shares nothing of the bench's memory (a fork's
    // child would take down a copy of its page tables at the exec, which
    // the child's time would count).
    const char *argv[] = {"assetdb_file_bench", "--child", mode, path.c_str(), report.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
        return cost;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return cost;
    cost.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    if (FILE *f = std::fopen(report.c_str(), "r")) {
        long kb = 0;
        if (std::fscanf(f, "%ld", &kb) == 1) cost.peakBytes = double(kb) * 1024.0;
        std::fclose(f);
    }
    cost.ok = true;
    return cost;
}

// The child's side: load the file (and let it go, as a command's close
// does), read it, or nothing; then its peak goes to the report file.
int ChildMain(const char *mode, const char *path, const char *report) {
    if (std::strcmp(mode, "load") == 0) {
        if (!LoadDatabaseFile(path)) return 3;
        ClearTables();
    } else if (std::strcmp(mode, "read") == 0) {
        // The file's bytes through one 1 MB block, as a reader that keeps
        // nothing (cat) takes them.
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 3;
        std::vector<uint8_t> block(size_t(1) << 20);
        ssize_t got = 0;
        while ((got = ::read(fd, block.data(), block.size())) > 0) benchmark::DoNotOptimize(block.data());
        ::close(fd);
        if (got < 0) return 3;
    }
    long kb = 0;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld", &kb) == 1) break;
        std::fclose(f);
    }
    FILE *out = std::fopen(report, "w");
    if (!out) return 4;
    std::fprintf(out, "%ld\n", kb);
    return std::fclose(out) == 0 ? 0 : 4;
}

void ProcessCase(benchmark::State &state, const char *mode, int dependencies) {
    Fixture &f = Data(int(state.range(0)), Form::Kept, dependencies);
    const std::string report = f.folder + "/child-report";
    std::vector<double> cpu;
    double peak = 0;
    for (auto _ : state) {
        const ChildCost c = RunChild(mode, f.path, report);
        if (!c.ok) {
            state.SkipWithError("the child failed");
            break;
        }
        state.SetIterationTime(c.cpu);
        cpu.push_back(c.cpu);
        peak = std::max(peak, c.peakBytes);
    }
    // The least and the median CPU of the runs: the others' load on a
    // shared machine only adds.
    std::sort(cpu.begin(), cpu.end());
    if (!cpu.empty()) {
        state.counters["cpu_min_ms"] = cpu.front() * 1e3;
        state.counters["cpu_median_ms"] = cpu[cpu.size() / 2] * 1e3;
    }
    state.counters["file_MB"] = double(f.fileSize) / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_per_record"] = peak / double(state.range(0));
}

void BM_ProcessNothing(benchmark::State &state) { ProcessCase(state, "none", 0); }
void BM_ProcessRead(benchmark::State &state) { ProcessCase(state, "read", 0); }
void BM_ProcessLoad(benchmark::State &state) { ProcessCase(state, "load", 0); }
void BM_ProcessReadWithDependencies(benchmark::State &state) { ProcessCase(state, "read", 1); }
void BM_ProcessLoadWithDependencies(benchmark::State &state) { ProcessCase(state, "load", 1); }
BENCHMARK(BM_ProcessNothing)->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(kRecords)->Iterations(9);
BENCHMARK(BM_ProcessRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(kRecords)->Arg(2 * kRecords)->Iterations(9);
BENCHMARK(BM_ProcessLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(kRecords)->Arg(2 * kRecords)->Iterations(9);
BENCHMARK(BM_ProcessReadWithDependencies)->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(kRecords)->Arg(2 * kRecords)->Iterations(9);
BENCHMARK(BM_ProcessLoadWithDependencies)->UseManualTime()->Unit(benchmark::kMillisecond)->Arg(kRecords)->Arg(2 * kRecords)->Iterations(9);

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return ChildMain(argv[2], argv[3], argv[4]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
