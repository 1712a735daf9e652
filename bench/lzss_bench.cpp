// Throughput and compressed size of the LZSS coder at every level, with
// zlib levels 6 and 9 on the same data in the same run. Each input is coded
// as one block, as content packages and script files do. The corpora are
// made here, deterministically: about 1 MB of English-like text mixed with
// configuration lines, and about 1 MB of little-endian int/float records.
#include "kelvaro/LZSSCompress.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kCorpusSize = 1 << 20;

Bytes MakeText() {
    static const char *const words[] = {
        "the",    "of",      "and",     "to",     "in",      "is",     "that",    "for",
        "it",     "as",      "was",     "with",   "be",      "by",     "on",      "not",
        "he",     "this",    "are",     "or",     "his",     "from",   "at",      "which",
        "but",    "have",    "an",      "had",    "they",    "you",    "were",    "there",
        "one",    "all",     "we",      "can",    "her",     "has",    "been",    "if",
        "more",   "when",    "will",    "would",  "who",     "so",     "no",      "train",
        "station", "track",  "signal",  "engine", "wagon",   "freight", "passenger", "line",
        "junction", "bridge", "tunnel", "river",  "town",    "route",  "timetable", "driver",
        "speed",  "load",    "coal",    "timber", "morning", "evening", "through", "between",
        "before", "after",   "under",   "over",   "slowly",  "quickly", "heavy",  "light"};
    static const char *const keys[] = {"name", "kind", "category-class", "category-region",
                                       "trackside", "username", "description", "mesh-table",
                                       "texture", "kuid"};
    std::mt19937 rng(20240611);
    std::string out;
    out.reserve(kCorpusSize + 256);
    while (out.size() < kCorpusSize) {
        if (rng() % 4 == 0) {
            // configuration block
            out += keys[rng() % 10];
            out += " {\n";
            int lines = 2 + int(rng() % 6);
            for (int i = 0; i < lines; ++i) {
                out += "  ";
                out += keys[rng() % 10];
                out += rng() % 2 ? "  \"" : "  <kuid:";
                if (out.back() == '"') {
                    out += words[rng() % (sizeof words / sizeof *words)];
                    out += "\"\n";
                } else {
                    out += std::to_string(rng() % 600000) + ":" + std::to_string(rng() % 9000) +
                           ">\n";
                }
            }
            out += "}\n";
        } else {
            // a sentence
            int n = 6 + int(rng() % 14);
            for (int i = 0; i < n; ++i) {
                std::string w = words[rng() % (sizeof words / sizeof *words)];
                if (i == 0)
                    w[0] = char(w[0] - 'a' + 'A');
                out += w;
                out += i + 1 == n ? ". " : (rng() % 9 == 0 ? ", " : " ");
            }
            if (rng() % 5 == 0)
                out += "\n\n";
        }
    }
    out.resize(kCorpusSize);
    return Bytes(out.begin(), out.end());
}

void PutLE32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

Bytes MakeBinary() {
    // Records of a vertex-like table: int32 id, three floats, int16 pair, uint32 flags.
    std::mt19937 rng(77);
    Bytes out;
    out.reserve(kCorpusSize + 64);
    int32_t id = 0;
    float x = 0, y = 0, z = 0;
    while (out.size() < kCorpusSize) {
        id += 1 + int32_t(rng() % 2);
        x += float(int(rng() % 200) - 100) * 0.125f;
        y += float(int(rng() % 20) - 10) * 0.0625f;
        z = float(rng() % 64);
        uint32_t b;
        PutLE32(out, uint32_t(id));
        std::memcpy(&b, &x, 4);
        PutLE32(out, b);
        std::memcpy(&b, &y, 4);
        PutLE32(out, b);
        std::memcpy(&b, &z, 4);
        PutLE32(out, b);
        int16_t tx = int16_t(rng() % 512), ty = int16_t(-int(rng() % 512));
        out.push_back(uint8_t(tx));
        out.push_back(uint8_t(uint16_t(tx) >> 8));
        out.push_back(uint8_t(ty));
        out.push_back(uint8_t(uint16_t(ty) >> 8));
        PutLE32(out, rng() % 8 == 0 ? 0x80000001u : 1u);
    }
    out.resize(kCorpusSize);
    return out;
}

const Bytes &Corpus(int which) {
    static const Bytes text = MakeText();
    static const Bytes binary = MakeBinary();
    return which == 0 ? text : binary;
}



Bytes PackLZSS(const Bytes &plain, int level) {
    Bytes out(plain.size() + 1);
    Vok::LZSSCompress coder;
    const uint32_t n = coder.CompressBlock(out.data(), uint32_t(out.size()), plain.data(), uint32_t(plain.size()),
                                           uint32_t(level));
    if (n == 0)
        std::abort();
    out.resize(n);
    return out;
}

Bytes PackZlib(const Bytes &plain, int level) {
    uLongf len = compressBound(uLong(plain.size()));
    Bytes out(len);
    if (compress2(out.data(), &len, plain.data(), uLong(plain.size()), level) != Z_OK)
        std::abort();
    out.resize(len);
    return out;
}

void SetCounters(benchmark::State &state, size_t packed, size_t plain) {
    state.counters["packed_bytes"] = double(packed);
    state.counters["packed_pct"] = 100.0 * double(packed) / double(plain);
}

void BM_LZSSCompress(benchmark::State &state, int corpus) {
    const Bytes &plain = Corpus(corpus);
    const int level = int(state.range(0));
    Bytes out(plain.size() + 1);
    for (auto _ : state) {
        Vok::LZSSCompress coder;
        benchmark::DoNotOptimize(coder.CompressBlock(out.data(), uint32_t(out.size()), plain.data(),
                                                     uint32_t(plain.size()), uint32_t(level)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    SetCounters(state, PackLZSS(plain, level).size(), plain.size());
}

void BM_LZSSDecompress(benchmark::State &state, int corpus) {
    const Bytes &plain = Corpus(corpus);
    const Bytes packed = PackLZSS(plain, int(state.range(0)));
    Bytes out(plain.size());
    for (auto _ : state) {
        Vok::LZSSCompress coder;
        if (coder.DecompressBlock(out.data(), uint32_t(out.size()), packed.data(), uint32_t(packed.size())) !=
            int64_t(plain.size()))
            std::abort();
        benchmark::ClobberMemory();
    }
    if (out != plain)
        std::abort();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    SetCounters(state, packed.size(), plain.size());
}

void BM_ZlibCompress(benchmark::State &state, int corpus) {
    const Bytes &plain = Corpus(corpus);
    const int level = int(state.range(0));
    Bytes out(compressBound(uLong(plain.size())));
    for (auto _ : state) {
        uLongf len = uLongf(out.size());
        benchmark::DoNotOptimize(compress2(out.data(), &len, plain.data(), uLong(plain.size()), level));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    SetCounters(state, PackZlib(plain, level).size(), plain.size());
}

void BM_ZlibDecompress(benchmark::State &state, int corpus) {
    const Bytes &plain = Corpus(corpus);
    const Bytes packed = PackZlib(plain, int(state.range(0)));
    Bytes out(plain.size());
    for (auto _ : state) {
        uLongf len = uLongf(out.size());
        if (uncompress(out.data(), &len, packed.data(), uLong(packed.size())) != Z_OK || len != plain.size())
            std::abort();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    SetCounters(state, packed.size(), plain.size());
}

} // namespace

BENCHMARK_CAPTURE(BM_LZSSCompress, text, 0)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibCompress, text, 0)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LZSSDecompress, text, 0)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibDecompress, text, 0)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LZSSCompress, binary, 1)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibCompress, binary, 1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LZSSDecompress, binary, 1)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibDecompress, binary, 1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
