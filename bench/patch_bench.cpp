// patchdiff + patchapply on two generated archives of two shapes (300
// members of 20-400 KB with 30 changed; 200 members of 1 MB with 10
// changed), beside the outside programs run directly: bsdiff on the
// changed members for patchdiff, bspatch on them plus a cp of the archive
// for patchapply, started from a small process as a user starts them. CPU
// time (user + system) of each run with its children (vokdiff and the
// bsdiff it becomes, vokpatch), and bexlin's peak
// memory. Targets: patchdiff at most 1.2x bsdiff, patchapply at most 2x
// bspatch + cp; memory flat (independent of the archive size). Run on one
// core (taskset -c N) for figures that other work does not bend.
//
// Run: patch_bench [small|large] (default both). PATCH_BENCH_PROGRAMS=<folder>
// measures the bexlin, vokdiff and vokpatch of that folder instead.
#include "child_run.h"
#include "vokbase/Crc32.h"
#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokbase/KernelInit.h"
#include "vokbase/PString.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;
namespace fs = std::filesystem;

namespace {

void Put32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

std::string Member(uint32_t seed, size_t size) {
    std::string data(size, '\0');
    uint32_t state = seed;
    for (char &c : data) {
        state = state * 1664525u + 1013904223u;
        c = char(state >> 24);
    }
    return data;
}

// A stored archive with an index (the layout the kernel reads).
void WriteArchive(const std::string &path, const std::vector<std::pair<std::string, std::string>> &members) {
    FILE *file = std::fopen(path.c_str(), "wb");
    std::string head = "ARCHINFO";
    Put32(head, 32);
    Put32(head, 0x41524330u);
    Put32(head, 258);
    Put32(head, uint32_t(members.size()));
    Put32(head, 0);
    head.append(16, '\0');
    std::fwrite(head.data(), 1, head.size(), file);
    uint32_t offset = uint32_t(head.size());
    std::string index;
    for (const auto &[name, data] : members) {
        std::string chunk = "FIL ";
        Put32(chunk, uint32_t(288 + data.size()));
        std::string record = name;
        record.resize(260, '\0');
        Put32(record, uint32_t(data.size()));
        Put32(record, uint32_t(data.size()));
        Put32(record, Vok::Crc32::Of(data.data(), data.size()));
        for (int i = 0; i < 3; ++i) Put32(record, 0); // reserved, time
        Put32(record, 0);                             // flags (stored), reserved
        chunk += record;
        Put32(index, offset + uint32_t(chunk.size()));
        Put32(index, uint32_t(data.size()));
        index += record;
        std::fwrite(chunk.data(), 1, chunk.size(), file);
        std::fwrite(data.data(), 1, data.size(), file);
        offset += uint32_t(chunk.size() + data.size());
    }
    std::string tail = "IDX ";
    Put32(tail, uint32_t(index.size()));
    tail += index;
    std::fwrite(tail.data(), 1, tail.size(), file);
    std::fseek(file, 24, SEEK_SET);
    std::string at;
    Put32(at, offset);
    std::fwrite(at.data(), 1, 4, file);
    std::fclose(file);
}

using Usage = bench::ChildUsage;

// The peak is the program's own, read while it runs.
Usage Run(const std::vector<std::string> &args) {
    bench::ChildOptions options;
    options.quiet = false;
    options.peakWhileRunning = true;
    return bench::RunChild(args, options);
}

double KernelCopy(const std::string &from, const std::string &to) {
    const auto start = std::chrono::steady_clock::now();
    Vok::File::Subst("benchsrc", from.c_str(), false);
    Vok::File::Subst("benchdst", to.c_str(), true);
    std::vector<std::string> names;
    Vok::File::Find find;
    if (find.Open("*", Vok::PString("benchsrc"))) do names.push_back(find.GetName());
        while (find.Next());
    find.Close();
    std::vector<char> buffer(1 << 16);
    for (const std::string &name : names) {
        Vok::File in, out;
        in.Open(Vok::PString("benchsrc"), name.c_str(), Vok::File::kReadDetect);
        const bool compress = in.Size() > 1024;
        out.Open(Vok::PString("benchdst"), name.c_str(), (compress ? Vok::File::kWriteCompressed : 1u) | Vok::File::kCreateTruncate);
        uint32_t n;
        while ((n = in.Read(buffer.data(), uint32_t(buffer.size()), 1)) > 0) out.Write(buffer.data(), n, 1);
        in.Close();
        out.Close();
    }
    Vok::File::Subst("benchsrc", nullptr);
    Vok::File::Subst("benchdst", nullptr);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Shape {
    const char *name;
    int count;       // members
    size_t smallest; // member sizes, spread evenly between these
    size_t largest;
    int changed;     // members changed (spread over the archive)
};

void RunShape(const Shape &shape) {
    const int count = shape.count;
    const int step = shape.changed > 0 && count >= shape.changed ? count / shape.changed : 1;
    char templ[] = "/tmp/patch_benchXXXXXX";
    const std::string dir = mkdtemp(templ);
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/tools/MorvexPatch/bin");
    // PATCH_BENCH_PROGRAMS=<folder> takes bexlin, vokdiff and vokpatch from
    // that folder (another build, to compare with).
    const char *programs = std::getenv("PATCH_BENCH_PROGRAMS");
    const auto program = [&](const char *built, const char *name) {
        return programs ? std::string(programs) + "/" + name : std::string(built);
    };
    fs::copy_file(program(BEXLIN_PATH, "bexlin"), dir + "/bin/bexlin");
    fs::copy_file(program(VOKPATCH_PATH, "vokpatch"), dir + "/bin/vokpatch");
    fs::copy_file(program(VOKDIFF_PATH, "vokdiff"), dir + "/tools/MorvexPatch/bin/vokdiff");

    std::vector<std::pair<std::string, std::string>> oldMembers, newMembers;
    uint32_t sizes = 12345;
    for (int i = 0; i < count; ++i) {
        std::string name = "m";
        name += std::to_string(i);
        name += ".bin";
        sizes = sizes * 1664525u + 1013904223u;
        const size_t size = shape.smallest + (shape.largest > shape.smallest ? (sizes >> 8) % (shape.largest - shape.smallest + 1) : 0);
        std::string data = Member(uint32_t(i + 1), size);
        oldMembers.emplace_back(name, data);
        if (i % step == 0 && i / step < shape.changed) data.replace(1000, 5000, Member(uint32_t(1000 + i), 5000));
        newMembers.emplace_back(name, data);
    }
    WriteArchive(dir + "/old.vka", oldMembers);
    WriteArchive(dir + "/new.vka", newMembers);
    fs::copy_file(dir + "/old.vka", dir + "/target.vka");

    // bsdiff and bspatch directly on the changed members, and a cp of the
    // archive, started as a user starts them: from a small process. Their
    // files are written first and the members leave our memory before any
    // of them runs (a child forked from a process that holds the members
    // pays for our page tables in its own system time).
    std::vector<int> changedIndexes;
    for (int i = 0; i < count && int(changedIndexes.size()) < shape.changed; i += step) changedIndexes.push_back(i);
    const auto memberFile = [&](const char *kind, int i) { return dir + "/" + kind + std::to_string(i) + ".bin"; };
    for (int i : changedIndexes) {
        for (const auto &[kind, members] : {std::make_pair("a", &oldMembers), std::make_pair("b", &newMembers)}) {
            FILE *f = std::fopen(memberFile(kind, i).c_str(), "wb");
            std::fwrite((*members)[size_t(i)].second.data(), 1, (*members)[size_t(i)].second.size(), f);
            std::fclose(f);
        }
    }
    std::vector<std::pair<std::string, std::string>>().swap(oldMembers);
    std::vector<std::pair<std::string, std::string>>().swap(newMembers);
    double bsdiff = 0, bspatch = 0, bsdiffSystem = 0, bspatchSystem = 0;
    const int changed = int(changedIndexes.size());
    for (int i : changedIndexes) {
        const std::string a = memberFile("a", i), b = memberFile("b", i), d = memberFile("d", i), o = memberFile("o", i);
        const Usage made = Run({"/usr/bin/bsdiff", a, b, d});
        const Usage applied = Run({"/usr/bin/bspatch", a, o, d});
        bsdiff += made.cpu;
        bsdiffSystem += made.system;
        bspatch += applied.cpu;
        bspatchSystem += applied.system;
        for (const std::string &file : {a, b, d, o}) std::remove(file.c_str());
    }
    const Usage copied = Run({"/bin/cp", dir + "/old.vka", dir + "/copy.vka"});
    const double cp = copied.cpu;

    // The bench holds no member now: a forked child starts with our memory
    // as its peak, and with our page tables to copy.
    const Usage diff = Run({dir + "/bin/bexlin", "patchdiff", dir + "/old.vka", dir + "/new.vka", dir + "/out"});
    const Usage apply = Run({dir + "/bin/bexlin", "patchapply", dir + "/target.vka", dir + "/out/old-diff.vka"});
    const double copy = KernelCopy(dir + "/new.vka", dir + "/kcopy.vka");
    std::printf("shape %s: %d members of %zu-%zu KB, %d changed\n", shape.name, count, shape.smallest >> 10,
                shape.largest >> 10, changed);
    std::printf("bsdiff on the changed members:      CPU %8.2f s (system %.2f)\n", bsdiff, bsdiffSystem);
    std::printf("bspatch on them + cp of the archive: CPU %8.2f s (bspatch %.2f, cp %.2f; system %.2f)\n", bspatch + cp,
                bspatch, cp, bspatchSystem + copied.system);
    std::printf("kernel copy of the members (coded):  wall %7.2f s\n", copy);
    std::printf("patchdiff:  CPU %8.2f s (system %.2f, wall %.2f), peak %ld KB, exit %d\n", diff.cpu, diff.system,
                diff.seconds, diff.maxKb, diff.status);
    std::printf("patchapply: CPU %8.2f s (system %.2f, wall %.2f), peak %ld KB, exit %d\n", apply.cpu, apply.system,
                apply.seconds, apply.maxKb, apply.status);
    std::printf("patchdiff / bsdiff: %.2fx (target <= 1.2x); patchapply / (bspatch + cp): %.2fx (target <= 2x)\n",
                diff.cpu / bsdiff, apply.cpu / (bspatch + cp));
    // PATCH_BENCH_KEEP=1 keeps the folder (for a profiler).
    if (std::getenv("PATCH_BENCH_KEEP")) std::printf("kept: %s\n", dir.c_str());
    else fs::remove_all(dir);
}

} // namespace

int main(int argc, char **argv) {
    const Shape shapes[] = {
        {"small", 300, 20 << 10, 400 << 10, 30},
        {"large", 200, 1 << 20, 1 << 20, 10},
    };
    const std::string only = argc > 1 ? argv[1] : "";
    Vok::KernelInit();
    for (const Shape &shape : shapes)
        if (only.empty() || only == shape.name) RunShape(shape);
    Vok::KernelShutdown();
    return 0;
}
