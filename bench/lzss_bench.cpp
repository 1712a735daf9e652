// Throughput and compressed size of the LZSS coder at every level, with
// zlib levels 6 and 9 on the same data in the same run. Each input is coded
// as one block, as content packages and script files do. The corpora are
// the shared ones of corpus.h.
#include "kelvaro/LZSSCompress.h"

#include "corpus.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using benchcorpus::Bytes;
using benchcorpus::Corpus;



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
