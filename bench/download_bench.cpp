// Downloads through the manager: 200 files of 64 KB from one keep-alive
// loopback HTTP server, requested together and collected, beside one curl
// call fetching the same URLs into files (the baseline; curl keeps its one
// connection alive too). Also the asset-list parse of a generated gzip list
// (the merge into the asset tables), with the process's peak memory: a
// list inflating to about 1 GB (just under the 1 GiB a list may inflate
// to) parses line by line in flat memory. And the search answer: up to
// 200k list URLs (the 16 MB the reader takes holds about 230k).
// Besides the wall time, "cpu_ms" is the processor time per iteration of
// this process (the loopback server's threads included) and of the curl
// processes it waited for: a figure that the machine's other load moves
// less.
#include "kelvaro/assetdb/DatabaseTables.h"
#include "net/Depotrix.h"
#include "net/DownloadManager.h"
#include "tests/net/http_peer.h"
#include "vokbase/platform/Platform.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

constexpr int kFiles = 200;
constexpr size_t kFileSize = 64 * 1024;

struct Server {
    nettest::HttpPeer peer;
    Server() {
        for (int i = 0; i < kFiles; ++i)
            peer.Set("/f" + std::to_string(i) + ".bin", {200, "", std::string(kFileSize, char('a' + i % 26))});
    }
    std::string URL(int i) const { return "http://127.0.0.1:" + std::to_string(peer.Port()) + "/f" + std::to_string(i) + ".bin"; }
};

Server &TheServer() {
    static Server server;
    return server;
}

// Everything the benchmark writes goes below this folder, removed at exit:
// the downloads below "dl", the generated lists beside it.
std::string Scratch() {
    static const bool removedAtExit = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(Scratch(), ec);
    }) == 0;
    (void)removedAtExit;
    return Vok::Platform::TempFolder() + "/download_bench_" + std::to_string(getpid());
}

// Processor time of this process and of its ended children, in ms.
double CPUms() {
    auto ms = [](const rusage &u) {
        return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
               (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
    };
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return ms(self) + ms(children);
}

// The downloads of one iteration (emptied before each).
std::string Downloads() { return Scratch() + "/dl"; }

void Manager(benchmark::State &state) {
    Server &server = TheServer();
    const double cpu = CPUms();
    for (auto _ : state) {
        std::filesystem::remove_all(Downloads());
        Net::DownloadSettings settings;
        settings.folder = Downloads() + "/m";
        Net::DownloadManager *manager = Net::DownloadManager::Create(settings);
        std::vector<Net::DownloadTask *> tasks;
        for (int i = 0; i < kFiles; ++i) {
            ::URL url;
            url.Parse(server.URL(i).c_str());
            tasks.push_back(manager->RequestDownload(url, 1, -1));
        }
        for (Net::DownloadTask *task : tasks) {
            // Polled as the program's clients poll, without taking the
            // processor from the downloads.
            while (!Net::DownloadTask::IsFinished(task)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (task->GetState() != Net::DownloadTask::kDone) state.SkipWithError("a download failed");
            Net::DownloadTask::Release(task);
        }
        manager->Update();
        Net::DownloadManager::Destroy();
    }
    state.counters["cpu_ms"] = (CPUms() - cpu) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
}

void Curl(benchmark::State &state) {
    Server &server = TheServer();
    std::string command = "curl -s --output-dir " + Downloads() + "/c";
    for (int i = 0; i < kFiles; ++i) command += " -o f" + std::to_string(i) + ".bin " + server.URL(i);
    const double cpu = CPUms();
    for (auto _ : state) {
        std::filesystem::remove_all(Downloads());
        std::filesystem::create_directories(Downloads() + "/c");
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.counters["cpu_ms"] = (CPUms() - cpu) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kFiles * int64_t(kFileSize));
}

// A list of n lines, gzip-compressed, written once.
std::string MakeList(int64_t lines) {
    const std::string path = Scratch() + "/list_" + std::to_string(lines) + ".gz";
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(Scratch());
    gzFile out = gzopen(path.c_str(), "wb1");
    std::string text;
    for (int64_t i = 0; i < lines; ++i) {
        // 1000 distinct assets: the tables stay small, so the figure shows
        // the parse's own memory (a list of 16M lines inflates to ~1 GB).
        text += "<kuid:" + std::to_string(100000 + i % 97) + ":" + std::to_string(i % 1000) +
                "> FT 1300000000 Asset number " + std::to_string(i % 1000) + " of the service\n";
        if (text.size() > (1 << 20)) {
            gzwrite(out, text.data(), unsigned(text.size()));
            text.clear();
        }
    }
    gzwrite(out, text.data(), unsigned(text.size()));
    gzclose(out);
    return path;
}

void AssetList(benchmark::State &state) {
    Net::QADDepotrix::SetLineYield(0);
    // The parse's own cost and memory, past the bounds a run puts on one
    // list (1M lines, 1 GiB, 15 s).
    Net::QADDepotrix::SetListBounds(uint64_t(1) << 40, 3600 * 1000);
    Net::QADDepotrix::SetListLimit(uint64_t(1) << 40);
    const std::string path = MakeList(state.range(0));
    for (auto _ : state) {
        if (!Net::QADDepotrix::ParseAssetList(path)) state.SkipWithError("parse failed");
        state.PauseTiming();
        ClearTables();
        state.ResumeTiming();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

// A search answer naming n list URLs, written once; read and queued as the
// client does (the file read, the config text parse and the queueing, each
// URL compared with the ones queued before).
std::string MakeSearchAnswer(int64_t urls) {
    const std::string path = Scratch() + "/answer_" + std::to_string(urls) + ".txt";
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(Scratch());
    std::string text = "timestamp \"T1\"\r\nfiles\r\n{\r\n";
    for (int64_t i = 0; i < urls; ++i)
        text += "  " + std::to_string(i) + " \"https://lists.example.invalid/depot/lists/list-" + std::to_string(i) +
                ".gz\"\r\n";
    text += "}\r\n";
    FILE *out = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    return path;
}

void SearchAnswer(benchmark::State &state) {
    const std::string path = MakeSearchAnswer(state.range(0));
    for (auto _ : state) {
        Net::QADDepotrix::ParseSearchResults(path, "");
        if (Net::QADDepotrix::QueuedURLs().size() != size_t(state.range(0))) state.SkipWithError("not all queued");
        state.PauseTiming();
        Net::QADDepotrix::Reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(SearchAnswer)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Manager)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(AssetList)->Arg(1000000)->Arg(16000000)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
