// Throughput of the byte-pair codec, chunk by chunk as the file layer codes
// (16384 plain bytes per chunk, a chunk that does not shrink stored raw), with
// zlib levels 1 and 6 on the same chunks for comparison. The corpora are made
// here, deterministically: about 1 MB of English-like text mixed with
// configuration lines, and about 1 MB of little-endian int/float records.
#include "vokbase/PairCodec.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kCorpusSize = 1 << 20;
constexpr int kChunk = Vok::kPairChunkSize;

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

struct Chunk {
    bool raw;
    Bytes data;
};

enum class Codec { Pair, Zlib1, Zlib6 };

// Codes one chunk into out (capacity >= compressBound(kChunk)); returns the
// stored length (the plain length when stored raw).
size_t CodeChunk(Codec codec, const uint8_t *in, size_t n, uint8_t *out) {
    if (codec == Codec::Pair)
        return size_t(Vok::PairCompress(out, in, int(n)));
    uLongf len = compressBound(uLong(n));
    if (compress2(out, &len, in, uLong(n), codec == Codec::Zlib1 ? 1 : 6) != Z_OK || len >= n) {
        std::memcpy(out, in, n);
        return n;
    }
    return size_t(len);
}

std::vector<Chunk> Pack(Codec codec, const Bytes &plain) {
    std::vector<Chunk> chunks;
    Bytes buf(compressBound(kChunk));
    for (size_t pos = 0; pos < plain.size(); pos += kChunk) {
        size_t n = std::min(size_t(kChunk), plain.size() - pos);
        size_t len = CodeChunk(codec, plain.data() + pos, n, buf.data());
        chunks.push_back({len == n, Bytes(buf.begin(), buf.begin() + long(len))});
    }
    return chunks;
}

// Expands every chunk; aborts when the plain bytes do not come back.
size_t Unpack(Codec codec, const std::vector<Chunk> &chunks, uint8_t *plain) {
    size_t pos = 0;
    for (const Chunk &c : chunks) {
        if (c.raw) {
            std::memcpy(plain + pos, c.data.data(), c.data.size());
            pos += c.data.size();
        } else if (codec == Codec::Pair) {
            int n = Vok::PairExpand(plain + pos, c.data.data(), int(c.data.size()));
            if (n < 0)
                std::abort();
            pos += size_t(n);
        } else {
            uLongf len = kChunk;
            if (uncompress(plain + pos, &len, c.data.data(), uLong(c.data.size())) != Z_OK)
                std::abort();
            pos += len;
        }
    }
    return pos;
}

void SetPackedCounters(benchmark::State &state, const std::vector<Chunk> &chunks,
                       size_t plainSize) {
    size_t packed = 0;
    size_t raw = 0;
    for (const Chunk &c : chunks) {
        packed += c.data.size();
        raw += c.raw;
    }
    state.counters["packed_bytes"] = double(packed);
    state.counters["packed_pct"] = 100.0 * double(packed) / double(plainSize);
    state.counters["raw_chunks"] = double(raw);
}

void BM_Pack(benchmark::State &state, Codec codec, int corpus) {
    const Bytes &plain = Corpus(corpus);
    Bytes buf(compressBound(kChunk));
    for (auto _ : state) {
        for (size_t pos = 0; pos < plain.size(); pos += kChunk) {
            size_t n = std::min(size_t(kChunk), plain.size() - pos);
            benchmark::DoNotOptimize(CodeChunk(codec, plain.data() + pos, n, buf.data()));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    SetPackedCounters(state, Pack(codec, plain), plain.size());
}

void BM_Expand(benchmark::State &state, Codec codec, int corpus) {
    const Bytes &plain = Corpus(corpus);
    const std::vector<Chunk> chunks = Pack(codec, plain);
    Bytes out(plain.size());
    if (Unpack(codec, chunks, out.data()) != plain.size() || out != plain) {
        std::fprintf(stderr, "round trip failed\n");
        std::abort();
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Unpack(codec, chunks, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    SetPackedCounters(state, chunks, plain.size());
}

} // namespace

BENCHMARK_CAPTURE(BM_Pack, pair_text, Codec::Pair, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, zlib1_text, Codec::Zlib1, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, zlib6_text, Codec::Zlib6, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, pair_binary, Codec::Pair, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, zlib1_binary, Codec::Zlib1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, zlib6_binary, Codec::Zlib6, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, pair_text, Codec::Pair, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, zlib1_text, Codec::Zlib1, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, zlib6_text, Codec::Zlib6, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, pair_binary, Codec::Pair, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, zlib1_binary, Codec::Zlib1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, zlib6_binary, Codec::Zlib6, 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
