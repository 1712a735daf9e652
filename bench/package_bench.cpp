// Content packages beside tar and gzip on the same files: packing asset
// folders into a package and writing it (the file work of createcdp)
// beside `tar -czf`, and reading the package and extracting every entry
// (the file work of installcdp) beside `tar -xzf`; BM_InstallCdp is the
// whole installcdp into an open asset database in a fresh user-data root
// (each asset extracted into an editing folder, then committed into its
// local folder with "config.chump", the database saved). Two trees, cut
// from the shared corpora of corpus.h, half text and half binary, 4 asset
// folders each: "few" holds 200 files, 64 MB in all (PACKAGE_BENCH_MB sets
// another size); "many" holds 2,000 files of 25.5 KB, 51 MB in all, where
// the work per file shows. Counters: the package's size, the process's
// peak memory and the median CPU time (user and system) of the timed
// iterations; run it on one core (taskset -c N) to compare CPU with tar's.
// With PACKAGE_BENCH_WRITE=<folder> it runs no benchmark: it writes the
// 2,000-file tree ("source"), its compressed and stored packages ("p.cdp",
// "stored.cdp") and its tarball ("p.tar.gz") into that folder (which must
// not exist yet), for timing the real `kelvaro installcdp` beside
// `tar -xzf`.
#include "kelvaro/AssetServices.h"
#include "kelvaro/Package.h"
#include "kelvaro/PackageInstall.h"
#include "kelvaro/assetdb/AssetCopy.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/UserData.h"
#include "contentdata/Utilities.h"
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"

#include "corpus.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kAssets = 4;

size_t FewBytes() {
    const char *mb = std::getenv("PACKAGE_BENCH_MB");
    const long value = mb ? std::atol(mb) : 64;
    return size_t(value > 0 ? value : 64) << 20;
}

struct Fixture {
    std::string work;
    std::string source; // source/asset0 ... asset3
    std::string tarball;
    size_t bytes = 0;

    Fixture(int filesPerAsset, size_t perFile) {
        std::string pattern = Vok::Platform::TempFolder() + "/package_bench.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            std::abort();
        work = buf.data();
        source = work + "/source";
        tarball = work + "/p.tar.gz";
        for (int a = 0; a < kAssets; ++a) {
            const std::string folder = source + "/asset" + std::to_string(a);
            Vok::File::Md((folder + "/sub").c_str());
            for (int f = 0; f < filesPerAsset; ++f) {
                const benchcorpus::Bytes &corpus = benchcorpus::Corpus(f % 2);
                const std::string name = folder + (f % 5 == 0 ? "/sub/" : "/") + "file" + std::to_string(f) +
                                         (f % 2 ? ".dat" : ".txt");
                FILE *out = std::fopen(name.c_str(), "wb");
                if (!out)
                    std::abort();
                size_t left = perFile;
                size_t offset = size_t(a * 7919 + f * 104729) % corpus.size();
                while (left > 0) {
                    const size_t n = std::min(left, corpus.size() - offset);
                    std::fwrite(corpus.data() + offset, 1, n, out);
                    left -= n;
                    offset = 0;
                }
                std::fclose(out);
                bytes += perFile;
            }
        }
    }
    ~Fixture() { Vok::File::Prune(work.c_str()); }
    // The package of the tree, compressed ("LZSS") or stored ("").
    std::string Package(bool lzss) const { return work + (lzss ? "/p.cdp" : "/stored.cdp"); }
};

// 0: 200 files (64 MB), 1: 2,000 files (51 MB).
Fixture &Files(int64_t which = 0) {
    static Fixture few(50, FewBytes() / (kAssets * 50));
    if (which == 0)
        return few;
    static Fixture many(500, 25500);
    return many;
}

// CPU time (user and system) per timed iteration: of every thread of this
// process (RUSAGE_SELF), or of the waited-for child processes
// (RUSAGE_CHILDREN, for tar and gzip). The counter is the median, which a
// machine shared with other work disturbs less than the wall time.
class CpuMedian {
public:
    explicit CpuMedian(int who) : who_(who) {}
    void Begin() { start_ = Seconds(); }
    void End() { ms_.push_back((Seconds() - start_) * 1000.0); }
    void Report(benchmark::State &state) {
        if (ms_.empty())
            return;
        std::sort(ms_.begin(), ms_.end());
        state.counters["cpu_ms_median"] = ms_[ms_.size() / 2];
    }

private:
    double Seconds() const {
        rusage usage{};
        getrusage(who_, &usage);
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    int who_;
    double start_ = 0;
    std::vector<double> ms_;
};

void PeakMemory(benchmark::State &state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = double(usage.ru_maxrss) / 1024.0;
}

void WritePackageOfFolders(const Fixture &fx, bool lzss = true) {
    const char *compression = lzss ? "LZSS" : "";
    ACSChunkRef package = NewPackage();
    for (int a = 0; a < kAssets; ++a) {
        ResultsLog log;
        ACSChunkRef files;
        const std::string folder = fx.source + "/asset" + std::to_string(a);
        if (!PackAssetFolder(files, Vok::PString(), folder.c_str(), compression, log, 0))
            std::abort();
        ACSChunkRef entry;
        entry.SetKUID("kuid", KUID(7, 100 + a, 0));
        entry.SetString("kind", "scenery");
        entry.SetString("compression", compression);
        entry.SetContainer("files", files);
        Vok::PString error;
        AddAssetToPackage(package, error, entry);
        if (error.Length() > 0)
            std::abort();
    }
    Vok::PString error;
    WritePackage(package, error, fx.Package(lzss).c_str());
    if (error.Length() > 0)
        std::abort();
}

int Tar(const std::vector<std::string> &args) {
    return RunProcess("/usr/bin/tar", args, true);
}

void BM_CreatePackage(benchmark::State &state) {
    Fixture &fx = Files();
    for (auto _ : state)
        WritePackageOfFolders(fx);
    struct stat info{};
    stat(fx.Package(true).c_str(), &info);
    state.counters["package_mb"] = double(info.st_size) / (1 << 20);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
    PeakMemory(state);
}

void BM_TarCreate(benchmark::State &state) {
    Fixture &fx = Files();
    for (auto _ : state)
        if (Tar({"-czf", fx.tarball, "-C", fx.source, "."}) != 0)
            std::abort();
    struct stat info{};
    stat(fx.tarball.c_str(), &info);
    state.counters["package_mb"] = double(info.st_size) / (1 << 20);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
}

void BM_ExtractPackage(benchmark::State &state) {
    Fixture &fx = Files();
    WritePackageOfFolders(fx);
    const std::string out = fx.work + "/out";
    CpuMedian cpu(RUSAGE_SELF);
    for (auto _ : state) {
        state.PauseTiming();
        Vok::File::Prune(out.c_str());
        state.ResumeTiming();
        cpu.Begin();
        ACSChunkRef package;
        Vok::PString error;
        CheckPackageHeader(package, error, Vok::PString(), fx.Package(true).c_str());
        if (error.Length() > 0)
            std::abort();
        for (int32_t i = 0; i < PackageAssetCount(package); ++i) {
            const ACSChunkRef entry = GetPackageAsset(package, i);
            const std::string folder = out + "/asset" + std::to_string(i);
            ExtractPackageTree(error, GetAssetFiles(entry), folder.c_str(), "LZSS");
            if (error.Length() > 0)
                std::abort();
        }
        cpu.End();
    }
    cpu.Report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
    PeakMemory(state);
}

// installcdp; with copying = 1 the commit copies the editing folder's
// files instead of linking them (as on another file system); files: the
// tree (0: 200 files, 1: 2,000 files); lzss = 0 installs a package whose
// files are stored.
void BM_InstallCdp(benchmark::State &state) {
    Fixture &fx = Files(state.range(1));
    const bool lzss = state.range(2) != 0;
    WritePackageOfFolders(fx, lzss);
    const std::string package = fx.Package(lzss);
    const std::string root = fx.work + "/root";
    CpuMedian cpu(RUSAGE_SELF);
    RegisterAssetServices();
    if (state.range(0)) {
        QADFolderServices services = QADGetFolderServices();
        services.linkFolder = nullptr;
        QADSetFolderServices(&services);
    }
    for (auto _ : state) {
        state.PauseTiming();
        Vok::File::Prune(root.c_str());
        Vok::File::Md(root.c_str());
        SetUpUserDataFolders(root.c_str());
        QADOpenParams params;
        std::snprintf(params.rootPath, sizeof params.rootPath, "%s", root.c_str());
        params.rebuildWhenUnreadable = false;
        params.startDownloadClient = false;
        if (!QADOpenDatabase(params))
            std::abort();
        SetUserDataRoot(root.c_str());
        state.ResumeTiming();
        cpu.Begin();
        ResultsLog log;
        bool answer = false;
        if (InstallCdp(package.c_str(), log, kInstallCommit, answer, nullptr) != kAssets ||
            log.GetErrorCount() != 0 || !QADSaveDatabase())
            std::abort();
        cpu.End();
        state.PauseTiming();
        QADCloseDatabase();
        state.ResumeTiming();
    }
    cpu.Report(state);
    UnregisterAssetServices();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
    PeakMemory(state);
}

// tar -xzf of the same tree (files as for BM_InstallCdp).
void BM_TarExtract(benchmark::State &state) {
    Fixture &fx = Files(state.range(0));
    if (Tar({"-czf", fx.tarball, "-C", fx.source, "."}) != 0)
        std::abort();
    const std::string out = fx.work + "/tarout";
    CpuMedian cpu(RUSAGE_CHILDREN);
    for (auto _ : state) {
        state.PauseTiming();
        Vok::File::Prune(out.c_str());
        Vok::File::Md(out.c_str());
        state.ResumeTiming();
        cpu.Begin();
        if (Tar({"-xzf", fx.tarball, "-C", out}) != 0)
            std::abort();
        cpu.End();
    }
    cpu.Report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fx.bytes));
}

BENCHMARK(BM_CreatePackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_TarCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InstallCdp)
    ->ArgNames({"copying", "files", "lzss"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 1})
    ->Args({0, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);
BENCHMARK(BM_TarExtract)->ArgName("files")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

} // namespace

int main(int argc, char **argv) {
    if (const char *folder = std::getenv("PACKAGE_BENCH_WRITE")) {
        Fixture &fx = Files(1);
        WritePackageOfFolders(fx, true);
        WritePackageOfFolders(fx, false);
        if (Tar({"-czf", fx.tarball, "-C", fx.source, "."}) != 0 || ::mkdir(folder, 0777) != 0)
            return 1;
        const std::string to = folder;
        const std::pair<std::string, std::string> moves[] = {{fx.source, to + "/source"},
                                                            {fx.Package(true), to + "/p.cdp"},
                                                            {fx.Package(false), to + "/stored.cdp"},
                                                            {fx.tarball, to + "/p.tar.gz"}};
        for (const auto &[from, name] : moves)
            if (std::rename(from.c_str(), name.c_str()) != 0)
                return 1;
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
