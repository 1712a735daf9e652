// Loading a 50 MB "ACS$" binary tag file and visiting every tag, side by
// side with reading the same file's bytes into memory.
//
// Baseline, like for like: BM_ReadFileBytesTouchPages reads the file's
// bytes through the same TFile into one fresh block and then touches each
// 4 KB page of it once: the least that loading and visiting the file can
// cost. BM_LoadAndVisitACSFile (load, structure check, then every tag's
// name, type and value through TagChildWalk) is measured against it in the
// same run; the target is at most 1.5 times the baseline.
// BM_LoadAndVisitByIndex visits through the index getters (ChildCount,
// ChildName, ChildAt), which pool a name and make a view per child.
//
// The file is made here by WriteACSBinaryFile through a TFile into a
// temporary folder (removed at exit): groups of asset-like containers with
// KUIDs, strings, ints, float lists and nested tables, the way compiled
// configurations look. The root is a chunk that makes each group when the
// writer asks for it, so the tree is never held whole in memory. All reads
// hit the page cache.
#include "contentdata/ACSFile.h"
#include "contentdata/Stream.h"
#include "contentdata/TDBBinaryFile.h"
#include "contentdata/TagContainer.h"

#include "vokbase/Alloc.h"
#include "vokbase/platform/Platform.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kTargetSize = 50ull << 20;
constexpr int kAssetsPerGroup = 500;

const char *const kWords[] = {"station", "signal", "engine",  "wagon",  "freight", "bridge", "tunnel", "river",
                              "coal",    "timber", "morning", "heavy",  "light",   "green",  "narrow", "gauge"};
const char *const kKinds[] = {"scenery", "traincar", "mesh", "track", "texture", "bogey", "environment", "building"};

std::string Words(std::mt19937 &rng, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
        if (i) s += ' ';
        s += kWords[rng() % 16];
    }
    return s;
}

// One asset-like container.
ACSChunkRef MakeAsset(std::mt19937 &rng, int32_t number) {
    ACSChunkRef a = TDBContainerTag::Create();
    a.SetKUID("kuid", KUID(int32_t(rng() % 600000), number, int32_t(rng() % 4)));
    a.SetString("username", ("Asset " + std::to_string(number) + " " + Words(rng, 3)).c_str());
    a.SetString("kind", kKinds[rng() % 8]);
    a.SetString("category-class", kWords[rng() % 16]);
    a.SetString("category-era", "1950s;1960s;1970s");
    a.SetFloat("trainz-build", 4.6f);
    a.SetString("description", Words(rng, 12 + int(rng() % 20)).c_str());
    const float position[3] = {float(rng() % 1000) * 0.5f, float(rng() % 100), float(rng() % 1000) * -0.25f};
    a.SetFloatList("position", position, 3);
    a.SetInt("license", int32_t(rng() % 3));

    ACSChunkRef meshes;
    for (int m = 0, n = 1 + int(rng() % 3); m < n; ++m) {
        ACSChunkRef mesh;
        mesh.SetString("mesh", ("body/lod" + std::to_string(m) + ".trainzmesh").c_str());
        mesh.SetInt("auto-create", 1);
        mesh.SetFloat("lod-level", float(m));
        ACSChunkRef effects;
        ACSChunkRef shadow;
        shadow.SetString("kind", "shadow");
        shadow.SetString("att", "a.shadow");
        shadow.SetKUID("texture", KUID(int32_t(rng() % 600000), int32_t(rng() % 90000), 0));
        effects.SetContainer("shadow", shadow);
        mesh.SetContainer("effects", effects);
        meshes.SetContainer(m == 0 ? "default" : ("lod" + std::to_string(m)).c_str(), mesh);
    }
    a.SetContainer("mesh-table", meshes);

    ACSChunkRef kuids;
    for (int k = 0, n = 4 + int(rng() % 9); k < n; ++k)
        kuids.SetKUID(std::to_string(k).c_str(), KUID(int32_t(rng() % 600000), int32_t(rng() % 90000), 0));
    a.SetContainer("kuid-table", kuids);

    ACSChunkRef thumbs;
    ACSChunkRef thumb;
    thumb.SetString("image", "thumbnail.jpg");
    thumb.SetInt("width", 240);
    thumb.SetInt("height", 180);
    thumbs.SetContainer("0", thumb);
    a.SetContainer("thumbnails", thumbs);
    return a;
}

ACSChunkRef MakeGroup(int32_t group) {
    std::mt19937 rng(uint32_t(group) * 7919u + 1u);
    ACSChunkRef g = TDBContainerTag::Create();
    for (int i = 0; i < kAssetsPerGroup; ++i) {
        const int32_t number = group * kAssetsPerGroup + i;
        g->AddChild(("asset-" + std::to_string(number)).c_str(), MakeAsset(rng, number));
    }
    return g;
}

// A root whose children, "group-0" onwards, are made when asked for.
class GeneratedRoot : public ACSChunk {
public:
    explicit GeneratedRoot(int32_t groups) : groups_(groups) {}
    int32_t ChildCount() override { return groups_; }
    Vok::PString ChildName(int32_t index) override {
        return index >= 0 && index < groups_ ? Vok::PString(("group-" + std::to_string(index)).c_str())
                                             : Vok::PString();
    }
    ACSChunkRef ChildAt(int32_t index) override {
        return index >= 0 && index < groups_ ? MakeGroup(index) : GetNullChunk();
    }
    ACSChunkRef GetChild(const Vok::PString &name) override {
        for (int32_t i = 0; i < groups_; ++i)
            if (ChildName(i) == name) return ChildAt(i);
        return GetNullChunk();
    }
    ACSChunkRef FindChild(const Vok::PString &name) override { return GetChild(name); }
    int32_t Type() override { return ACS_TYPE_CONTAINER; }

private:
    int32_t groups_;
};

struct Data {
    std::string dir;
    std::string path;
    uint64_t size = 0;
    uint64_t tags = 0;
};

std::string g_removeAtExit;

uint64_t Visit(ACSChunk *c, uint64_t &sum);
uint64_t VisitByIndex(ACSChunk *c, uint64_t &sum);

Data Make() {
    Data d;
    std::string pattern = Vok::Platform::TempFolder() + "/acsfile_bench.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) std::abort();
    d.dir = buf.data();
    g_removeAtExit = d.dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_removeAtExit, ec);
    });
    d.path = d.dir + "/assets.chump";

    // The size of one group, measured by writing it, gives the group count.
    Vok::DynamicBuffer probeBlock(1 << 20);
    TBuffer probe(&probeBlock);
    WriteACSChildRecords(MakeGroup(0), probe);
    const auto groups = int32_t((kTargetSize + probeBlock.size - 1) / probeBlock.size);

    const auto t0 = std::chrono::steady_clock::now();
    {
        TFile out;
        if (out.Open(d.path.c_str(), 257).Code() != 0) std::abort();
        ACSChunkRef root = ACSChunkRef::Adopt(new GeneratedRoot(groups));
        WriteACSBinaryFile(root, out);
        if (out.GetError() != 0) std::abort();
    }
    const double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    d.size = std::filesystem::file_size(d.path);

    // Check the file and count its tags once.
    TFile in;
    if (in.Open(d.path.c_str(), 32).Code() != 0) std::abort();
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    if (!file->Read(in)) std::abort();
    uint64_t sum = 0;
    ACSChunkRef root = file->Root();
    d.tags = Visit(root.GetPointer(), sum);
    uint64_t sumByIndex = 0;
    if (VisitByIndex(root.GetPointer(), sumByIndex) != d.tags || sumByIndex != sum) {
        std::fprintf(stderr, "the two visits disagree\n");
        std::abort();
    }
    std::fprintf(stderr, "file: %llu bytes, %d groups of %d assets, %llu tags; written in %.2f s\n",
                 static_cast<unsigned long long>(d.size), groups, kAssetsPerGroup,
                 static_cast<unsigned long long>(d.tags), writeSeconds);
    return d;
}

const Data &TheData() {
    static Data d = Make();
    return d;
}

uint64_t SumValue(int32_t type, const uint8_t *bytes, uint32_t size) {
    uint64_t sum = 0;
    switch (type) {
    case ACS_TYPE_INTS:
        for (uint32_t k = 0; k + 4 <= size; k += 4) sum += TagBytes::LoadU32(bytes + k);
        break;
    case ACS_TYPE_FLOATS:
        for (uint32_t k = 0; k + 4 <= size; k += 4) sum += uint64_t(TagBytes::LoadFloat(bytes + k));
        break;
    case ACS_TYPE_STRING: sum += size ? strnlen(reinterpret_cast<const char *>(bytes), size) : 0; break;
    case ACS_TYPE_KUID:
        if (size == 8) sum += uint64_t(KUID::UnpackBytes(bytes).contentId);
        break;
    default: sum += size; break;
    }
    return sum;
}

// Visits every tag below c through a TagChildWalk: its name, its type and
// its value. Gives the number of tags.
uint64_t Visit(ACSChunk *c, uint64_t &sum) {
    uint64_t tags = 0;
    for (TagChildWalk walk(c); walk.Next();) {
        ++tags;
        sum += walk.Name().size();
        if (walk.Type() == ACS_TYPE_CONTAINER) {
            const ACSChunkRef child = walk.Container();
            tags += Visit(child.GetPointer(), sum);
        } else {
            sum += SumValue(walk.Type(), walk.Data(), walk.Size());
        }
    }
    return tags;
}

// The same through the index getters: a pooled name and a view per child.
uint64_t VisitByIndex(ACSChunk *c, uint64_t &sum) {
    uint64_t tags = 0;
    const int32_t count = c->ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = c->ChildName(i);
        sum += uint64_t(name.Length());
        ACSChunkRef child = c->ChildAt(i);
        ++tags;
        if (child->Type() == ACS_TYPE_CONTAINER)
            tags += VisitByIndex(child.GetPointer(), sum);
        else
            sum += SumValue(child->Type(), static_cast<const uint8_t *>(child->Data()), child->DataSize());
    }
    return tags;
}

// The file's bytes into one fresh block through a TFile; with touchPages,
// then one byte of each 4 KB page read (the baseline).
template <bool touchPages>
void ReadFileBytes(benchmark::State &state) {
    const Data &d = TheData();
    for (auto _ : state) {
        TFile in;
        if (in.Open(d.path.c_str(), 32).Code() != 0) {
            state.SkipWithError("open failed");
            break;
        }
        const uint32_t size = in.GetSize();
        auto *block = static_cast<uint8_t *>(Vok::Alloc::New(size));
        if (in.Read(block, size) != size) state.SkipWithError("short read");
        if (touchPages) {
            uint64_t sum = 0;
            for (uint32_t at = 0; at < size; at += 4096) sum += block[at];
            benchmark::DoNotOptimize(sum);
        } else {
            benchmark::DoNotOptimize(block);
        }
        Vok::Alloc::Delete(block);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size));
}
void BM_ReadFileBytes(benchmark::State &state) { ReadFileBytes<false>(state); }
void BM_ReadFileBytesTouchPages(benchmark::State &state) { ReadFileBytes<true>(state); }

// TDBBinaryFile::Read: the header, the body read into memory and the
// structure check of every record.
void BM_LoadACSFile(benchmark::State &state) {
    const Data &d = TheData();
    for (auto _ : state) {
        TFile in;
        if (in.Open(d.path.c_str(), 32).Code() != 0) {
            state.SkipWithError("open failed");
            break;
        }
        CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
        if (!file->Read(in)) state.SkipWithError("not loaded");
        benchmark::DoNotOptimize(file.Get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size));
}

// Loading, then visiting every tag: name, type and value.
template <uint64_t (*VisitTree)(ACSChunk *, uint64_t &)>
void LoadAndVisit(benchmark::State &state) {
    const Data &d = TheData();
    uint64_t tags = 0;
    for (auto _ : state) {
        TFile in;
        if (in.Open(d.path.c_str(), 32).Code() != 0) {
            state.SkipWithError("open failed");
            break;
        }
        CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
        if (!file->Read(in)) state.SkipWithError("not loaded");
        ACSChunkRef root = file->Root();
        uint64_t sum = 0;
        tags = VisitTree(root.GetPointer(), sum);
        benchmark::DoNotOptimize(sum);
    }
    if (tags != d.tags) state.SkipWithError("tag count differs");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size));
    state.counters["tags"] = double(tags);
    state.counters["tags/s"] = benchmark::Counter(double(tags) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LoadAndVisitACSFile(benchmark::State &state) { LoadAndVisit<Visit>(state); }
void BM_LoadAndVisitByIndex(benchmark::State &state) { LoadAndVisit<VisitByIndex>(state); }

// Visiting every tag of a file loaded once.
template <uint64_t (*VisitTree)(ACSChunk *, uint64_t &)>
void VisitLoaded(benchmark::State &state) {
    const Data &d = TheData();
    TFile in;
    if (in.Open(d.path.c_str(), 32).Code() != 0) {
        state.SkipWithError("open failed");
        return;
    }
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    if (!file->Read(in)) {
        state.SkipWithError("not loaded");
        return;
    }
    ACSChunkRef root = file->Root();
    uint64_t tags = 0;
    for (auto _ : state) {
        uint64_t sum = 0;
        tags = VisitTree(root.GetPointer(), sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size));
    state.counters["tags/s"] = benchmark::Counter(double(tags) * double(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_VisitLoadedACSFile(benchmark::State &state) { VisitLoaded<Visit>(state); }
void BM_VisitLoadedByIndex(benchmark::State &state) { VisitLoaded<VisitByIndex>(state); }

} // namespace

BENCHMARK(BM_ReadFileBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileBytesTouchPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadACSFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndVisitACSFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndVisitByIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisitLoadedACSFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisitLoadedByIndex)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
