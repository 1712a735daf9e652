// The database rebuild of a root whose one local asset has a config.txt of
// many tags the schema does not know (one finding each): the real kelvaro
// runs "version" on a fresh install tree, so it scans, reads, checks and
// validates that configuration. Reports the child's peak resident size,
// its CPU time, and the peak per tag and per byte of the text, at 100,000
// and 1,000,000 tags (a tag line is about 18 bytes).
//
// Other shapes, named among the arguments (the first one is "unknown"):
// - "nested": the tags in nested containers of five tags each that the
//   schema knows (mesh-table entries without their compulsory mesh: one
//   finding per container), so the validation builds a container per five
//   tags;
// - "thumbnails": entries of three known tags (an image that is missing:
//   one finding per entry);
// - "kuidtable": a kuid-table of KUIDs that are not installed (a
//   dependency and a finding each);
// - "strings": tags the schema does not know with quoted text values;
// - "stringtable": a string-table of quoted texts.
//
// Run: rebuild_memory_bench [shape] [tags ...] (default 100000 1000000); the
// environment variable KELVARO names another kelvaro to measure (an older
// build, for a figure before and after).
#include "child_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef MORVEX_SOURCE_DIR
#define MORVEX_SOURCE_DIR "."
#endif

namespace fs = std::filesystem;

namespace {

using Usage = bench::ChildUsage;

// Runs the program in folder, its output thrown away. The peak is the
// child's largest resident size as the kernel counts it (the bench holds
// little when it forks, so the program's own peak is the larger); reading
// /proc while it runs would cost the child time of its own.
Usage Run(const std::string &folder, const std::vector<std::string> &args) {
    return bench::RunChild(args, {.folder = folder, .quiet = true, .peakWhileRunning = false});
}

// An install tree (the program is copied: it finds its data folders beside
// itself) with one local asset of tags tags; gives the text's size.
size_t MakeRoot(const std::string &root, int tags, const std::string &shape) {
    const std::string source = MORVEX_SOURCE_DIR;
    fs::create_directories(root + "/bin");
    const char *program = std::getenv("KELVARO");
    if (!program || !*program) program = KELVARO_PATH;
    if (!*program) {
        std::fprintf(stderr, "rebuild_memory_bench: built without kelvaro; set KELVARO to the program\n");
        std::exit(2);
    }
    fs::copy_file(program, root + "/bin/kelvaro");
    fs::copy(source + "/install-data/ZUDData", root + "/bin/ZUDData", fs::copy_options::recursive);
    fs::copy(source + "/install-data/data", root + "/bin/data", fs::copy_options::recursive);
    if (fs::exists(source + "/install-data/plugins.ini"))
        fs::copy_file(source + "/install-data/plugins.ini", root + "/bin/plugins.ini");
    // <kuid:7:100> lies in hash folder 63 (7 ^ 100).
    const std::string folder = root + "/local/hash-63/big";
    fs::create_directories(folder);
    std::string text = "kuid <kuid:7:100>\r\nusername \"big\"\r\nkind \"scenery\"\r\nmorvex-build 3.1\r\n";
    if (shape == "nested") {
        text += "mesh-table\r\n{\r\n";
        for (int i = 0; i < tags / 5; ++i) {
            text += 'm';
            text += std::to_string(i);
            text += "\r\n{\r\nauto-create 1\r\nanimation-loop-speed 1\r\nnight-mesh-base \"a\"\r\natt \"b\"\r\n"
                    "att-parent \"c\"\r\n}\r\n";
        }
        text += "}\r\n";
    } else if (shape == "thumbnails") {
        text += "thumbnails\r\n{\r\n";
        for (int i = 0; i < tags / 4; ++i)
            text += std::to_string(i) + "\r\n{\r\nimage \"t.jpg\"\r\nwidth 240\r\nheight 180\r\n}\r\n";
        text += "}\r\n";
    } else if (shape == "kuidtable") {
        text += "kuid-table\r\n{\r\n";
        for (int i = 0; i < tags; ++i) text += std::to_string(i) + " <kuid:8:" + std::to_string(i + 1) + ">\r\n";
        text += "}\r\n";
    } else if (shape == "stringtable") {
        text += "string-table\r\n{\r\n";
        for (int i = 0; i < tags; ++i) text += "s" + std::to_string(i) + " \"text " + std::to_string(i) + "\"\r\n";
        text += "}\r\n";
    } else if (shape == "strings") {
        for (int i = 0; i < tags; ++i) text += "t" + std::to_string(i) + " \"v" + std::to_string(i) + "\"\r\n";
    } else {
        for (int i = 0; i < tags; ++i) {
            const std::string n = std::to_string(i);
            text += "tag";
            text += n;
            text += ' ';
            text += n;
            text += "\r\n";
        }
    }
    std::ofstream(folder + "/config.txt", std::ios::binary) << text;
    return text.size();
}

} // namespace

int main(int argc, char **argv) {
    std::vector<int> counts;
    std::string shape = "unknown";
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] >= '0' && argv[i][0] <= '9') {
            counts.push_back(std::atoi(argv[i]));
            continue;
        }
        shape = argv[i];
        if (shape != "unknown" && shape != "nested" && shape != "thumbnails" && shape != "kuidtable" && shape != "strings" &&
            shape != "stringtable") {
            std::fprintf(stderr, "rebuild_memory_bench: unknown shape %s\n", argv[i]);
            return 2;
        }
    }
    if (counts.empty()) counts = {100000, 1000000};
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rebuild_memory_XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf("%10s %10s %10s %10s %12s %12s %6s\n", "tags", "text_MB", "peak_MB", "cpu_s", "peak/tag_B",
                "peak/text", "exit");
    int failed = 0;
    for (const int tags : counts) {
        const std::string root = pattern + "/n" + std::to_string(tags);
        const size_t bytes = MakeRoot(root, tags, shape);
        const Usage u = Run(root, {root + "/bin/kelvaro", "version"});
        const double peak = double(u.maxKb) * 1024.0;
        std::printf("%10d %10.1f %10.1f %10.2f %12.0f %12.1f %6d\n", tags, double(bytes) / 1e6, peak / 1e6, u.cpu,
                    peak / tags, peak / double(bytes), u.status);
        if (u.status != 0) failed = 1;
        fs::remove_all(root);
    }
    fs::remove_all(pattern);
    return failed;
}
