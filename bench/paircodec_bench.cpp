// Throughput of the byte-pair codec, chunk by chunk as the file layer codes
// (16384 plain bytes per chunk, a chunk that does not shrink stored raw).
//
// Baseline, like for like: zlib level 9 (the ratio nearest the byte-pair
// codec's) on the same 16 KB chunks, each chunk a raw deflate stream of its
// own (deflateInit2 / inflateInit2 with window bits -15: no header and no
// checksum, work the byte-pair codec does not do either), one z_stream
// reset per chunk rather than set up anew. A chunk that does not shrink is
// stored raw for both. The corpora are the shared ones of corpus.h.
#include "vokbase/PairCodec.h"

#include "corpus.h"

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

using benchcorpus::Bytes;
using benchcorpus::Corpus;
constexpr int kChunk = Vok::kPairChunkSize;

struct Chunk {
    bool raw;
    Bytes data;
};

enum class Codec { Pair, Zlib9 };

// Codes one chunk into out (capacity >= compressBound(kChunk)); returns the
// stored length (the plain length when stored raw).
// Raw deflate (level 9) and raw inflate streams, made once and reset per chunk.
struct RawDeflate {
    z_stream z{};
    RawDeflate() {
        if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            std::abort();
    }
    ~RawDeflate() { deflateEnd(&z); }
};
struct RawInflate {
    z_stream z{};
    RawInflate() {
        if (inflateInit2(&z, -15) != Z_OK)
            std::abort();
    }
    ~RawInflate() { inflateEnd(&z); }
};

size_t CodeChunk(Codec codec, const uint8_t *in, size_t n, uint8_t *out) {
    if (codec == Codec::Pair)
        return size_t(Vok::PairCompress(out, in, int(n)));
    static RawDeflate d;
    deflateReset(&d.z);
    d.z.next_in = const_cast<uint8_t *>(in);
    d.z.avail_in = uInt(n);
    d.z.next_out = out;
    d.z.avail_out = uInt(compressBound(uLong(n)));
    if (deflate(&d.z, Z_FINISH) != Z_STREAM_END || d.z.total_out >= n) {
        std::memcpy(out, in, n);
        return n;
    }
    return size_t(d.z.total_out);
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
            static RawInflate inf;
            inflateReset(&inf.z);
            inf.z.next_in = const_cast<uint8_t *>(c.data.data());
            inf.z.avail_in = uInt(c.data.size());
            inf.z.next_out = plain + pos;
            inf.z.avail_out = kChunk;
            if (inflate(&inf.z, Z_FINISH) != Z_STREAM_END)
                std::abort();
            pos += inf.z.total_out;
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
BENCHMARK_CAPTURE(BM_Pack, zlib9raw_text, Codec::Zlib9, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, pair_binary, Codec::Pair, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pack, zlib9raw_binary, Codec::Zlib9, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, pair_text, Codec::Pair, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, zlib9raw_text, Codec::Zlib9, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, pair_binary, Codec::Pair, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Expand, zlib9raw_binary, Codec::Zlib9, 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
