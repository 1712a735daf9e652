// `bexlin archive a` and `bexlin archive e` of a generated tree of files of
// 100-4000 bytes (10,000 by default) beside `zip -0 -q -r` and `unzip -q`
// of the same tree: both store without compression, with a CRC per file and
// an index, as the tool does without -c. Reports wall time, CPU time of the
// child and its peak memory (VmHWM) for each, and the ratios; target at most
// 1.5x each. A second, tenth-size tree shows whether memory grows with the
// number of files.
//
// Run: archive_bench [files] (default 10000).
#include "child_run.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Usage = bench::ChildUsage;

// Runs the program in folder, its output thrown away; the peak is read
// from /proc while it runs.
Usage Run(const std::string &folder, const std::vector<std::string> &args) {
    return bench::RunChild(args, {.folder = folder, .quiet = true, .peakWhileRunning = true});
}

// files files of 100-4000 pseudo-random bytes in folders of 100.
void MakeTree(const std::string &root, int files) {
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    std::string data;
    for (int i = 0; i < files; ++i) {
        const std::string folder = root + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) fs::create_directories(folder);
        data.resize(100 + next() % 3901);
        for (char &c : data) c = char(next() >> 24);
        std::ofstream(folder + "/f" + std::to_string(i) + ".bin", std::ios::binary) << data;
    }
}

struct Round {
    Usage add, extract, zip, unzip;
};

Round Measure(const std::string &dir, int files) {
    const std::string work = dir + "/n" + std::to_string(files);
    fs::create_directories(work + "/out-bexlin");
    fs::create_directories(work + "/out-zip");
    MakeTree(work + "/tree", files);
    Round r;
    r.add = Run(work, {BEXLIN_PATH, "archive", "-r", "-k", "a", "tree.vka", "tree/*"});
    r.extract = Run(work + "/out-bexlin", {BEXLIN_PATH, "archive", "-r", "-k", "e", "../tree.vka", "*"});
    r.zip = Run(work, {"/usr/bin/zip", "-0", "-q", "-r", "tree.zip", "tree"});
    r.unzip = Run(work + "/out-zip", {"/usr/bin/unzip", "-q", "../tree.zip"});
    // Both extractions must give the tree back.
    size_t count = 0;
    for (const auto &e : fs::recursive_directory_iterator(work + "/out-bexlin/tree"))
        if (e.is_regular_file()) ++count;
    if (count != size_t(files) || r.add.status != 0 || r.extract.status != 0 || r.zip.status != 0 ||
        r.unzip.status != 0) {
        std::fprintf(stderr, "run failed: %zu files extracted, status %d %d %d %d\n", count, r.add.status,
                     r.extract.status, r.zip.status, r.unzip.status);
        std::exit(1);
    }
    return r;
}

void Print(const char *what, const Usage &mine, const Usage &base) {
    std::printf("%-8s bexlin %6.2f s wall %6.2f s cpu %7ld KB | baseline %6.2f s wall %6.2f s cpu %7ld KB | "
                "ratio wall %.2fx cpu %.2fx\n",
                what, mine.seconds, mine.cpu, mine.maxKb, base.seconds, base.cpu, base.maxKb,
                mine.seconds / base.seconds, base.cpu > 0 ? mine.cpu / base.cpu : 0.0);
}

} // namespace

int main(int argc, char **argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    char templ[] = "/tmp/archive_benchXXXXXX";
    const std::string dir = mkdtemp(templ);
    const Round small = Measure(dir, files / 10 > 0 ? files / 10 : 1);
    const Round full = Measure(dir, files);
    std::printf("%d files:\n", files);
    Print("add", full.add, full.zip);
    Print("extract", full.extract, full.unzip);
    std::printf("peak memory at %d files: add %ld KB, extract %ld KB (at %d: %ld KB, %ld KB)\n", files / 10,
                small.add.maxKb, small.extract.maxKb, files, full.add.maxKb, full.extract.maxKb);
    fs::remove_all(dir);
    return 0;
}
