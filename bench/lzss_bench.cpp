// Throughput and compressed size of the LZSS coder at every level, with zlib
// on the same data in the same run. Each input is coded as one block, as
// content packages and script files do. The corpora are the shared ones of
// corpus.h.
//
// The baselines are like for like:
// - compression: zlib's raw deflate (window bits -15, no header and no
//   checksum, which the LZSS streams do not carry either) at level 1, the
//   zlib level whose ratio is nearest LZSS levels 1-6, and at level 9 beside
//   the Huffman levels 7-9;
// - decompression: zlib's raw inflate (window bits -15, no checksum) of the
//   same input, whole buffer in one call, with the stream state made once
//   and reset per run (the LZSS coder object is made per run, a cheap
//   constructor; its trees are set up per stream either way).
#include "kelvaro/LZSSCompress.h"

#include "corpus.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Raw deflate of the whole input into out; returns the size.
size_t RawDeflate(z_stream &z, const Bytes &plain, Bytes &out) {
    if (deflateReset(&z) != Z_OK)
        std::abort();
    z.next_in = const_cast<Bytef *>(plain.data());
    z.avail_in = uInt(plain.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        std::abort();
    return out.size() - z.avail_out;
}

struct Deflater {
    z_stream z{};
    explicit Deflater(int level) {
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            std::abort();
    }
    ~Deflater() { deflateEnd(&z); }
};

struct Inflater {
    z_stream z{};
    Inflater() {
        if (inflateInit2(&z, -15) != Z_OK)
            std::abort();
    }
    ~Inflater() { inflateEnd(&z); }
};

Bytes PackZlibRaw(const Bytes &plain, int level) {
    Deflater d(level);
    Bytes out(deflateBound(&d.z, uLong(plain.size())));
    out.resize(RawDeflate(d.z, plain, out));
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

// Level 9 in pieces of 25,500 bytes, each its own stream as in a package of
// many small files: every piece starts from flat trees. Beside zlib's raw
// inflate of the same pieces at level 9 (one stream state, reset per piece).
constexpr size_t kPiece = 25500;

std::vector<Bytes> Pieces(const Bytes &plain) {
    std::vector<Bytes> pieces;
    for (size_t at = 0; at + kPiece <= plain.size(); at += kPiece)
        pieces.emplace_back(plain.begin() + long(at), plain.begin() + long(at + kPiece));
    return pieces;
}

void BM_LZSSDecompressPieces(benchmark::State &state, int corpus) {
    std::vector<Bytes> packed;
    for (const Bytes &piece : Pieces(Corpus(corpus)))
        packed.push_back(PackLZSS(piece, 9));
    Bytes out(kPiece);
    for (auto _ : state) {
        for (const Bytes &p : packed) {
            Vok::LZSSCompress coder;
            if (coder.DecompressBlock(out.data(), uint32_t(out.size()), p.data(), uint32_t(p.size())) !=
                int64_t(kPiece))
                std::abort();
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size() * kPiece));
}

void BM_ZlibRawInflatePieces(benchmark::State &state, int corpus) {
    std::vector<Bytes> packed;
    for (const Bytes &piece : Pieces(Corpus(corpus)))
        packed.push_back(PackZlibRaw(piece, 9));
    Inflater inflater;
    Bytes out(kPiece);
    for (auto _ : state) {
        for (const Bytes &p : packed) {
            z_stream &z = inflater.z;
            if (inflateReset(&z) != Z_OK)
                std::abort();
            z.next_in = const_cast<Bytef *>(p.data());
            z.avail_in = uInt(p.size());
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            if (inflate(&z, Z_FINISH) != Z_STREAM_END)
                std::abort();
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size() * kPiece));
}

void BM_ZlibRawDeflate(benchmark::State &state, int corpus) {
    const Bytes &plain = Corpus(corpus);
    const int level = int(state.range(0));
    Deflater d(level);
    Bytes out(deflateBound(&d.z, uLong(plain.size())));
    size_t packed = 0;
    for (auto _ : state) {
        packed = RawDeflate(d.z, plain, out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    SetCounters(state, packed, plain.size());
}

void BM_ZlibRawInflate(benchmark::State &state, int corpus) {
    const Bytes &plain = Corpus(corpus);
    const Bytes packed = PackZlibRaw(plain, int(state.range(0)));
    Bytes out(plain.size());
    Inflater inf;
    for (auto _ : state) {
        if (inflateReset(&inf.z) != Z_OK)
            std::abort();
        inf.z.next_in = const_cast<Bytef *>(packed.data());
        inf.z.avail_in = uInt(packed.size());
        inf.z.next_out = out.data();
        inf.z.avail_out = uInt(out.size());
        if (inflate(&inf.z, Z_FINISH) != Z_STREAM_END || inf.z.avail_out != 0)
            std::abort();
        benchmark::ClobberMemory();
    }
    if (out != plain)
        std::abort();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
    SetCounters(state, packed.size(), plain.size());
}

} // namespace

BENCHMARK_CAPTURE(BM_LZSSCompress, text, 0)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibRawDeflate, text, 0)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LZSSDecompress, text, 0)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibRawInflate, text, 0)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LZSSCompress, binary, 1)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibRawDeflate, binary, 1)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LZSSDecompress, binary, 1)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibRawInflate, binary, 1)->Arg(1)->Arg(9)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_LZSSDecompressPieces, text, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibRawInflatePieces, text, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LZSSDecompressPieces, binary, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibRawInflatePieces, binary, 1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
