// MD5 over 256 MB beside OpenSSL's EVP MD5 (target: at least 0.9x its
// throughput), in 1 MB updates.
#include "bexlin/MD5.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

namespace {

constexpr size_t kChunk = 1 << 20;
// 256 MB in 1 MB chunks: each iteration makes exactly 256 update calls, and because kTotal is a
// multiple of kChunk, the bytes hashed equal the kTotal reported.
constexpr size_t kTotal = size_t(256) << 20;

const std::vector<unsigned char> &Chunk() {
    // Built once on the first call and shared by both benchmarks, so the generation stays out of
    // the timed loops and both hash identical bytes.
    static const std::vector<unsigned char> chunk = [] {
        std::vector<unsigned char> bytes(kChunk);
        uint32_t state = 1;
        for (auto &b : bytes) {
            state = state * 1664525u + 1013904223u;
            // Takes the high byte, because the low bits of a linear congruential generator with a
            // power-of-two modulus repeat with short periods.
            b = uint8_t(state >> 24);
        }
        return bytes;
    }();
    return chunk;
}

void BM_Md5Ours(benchmark::State &state) {
    const auto &chunk = Chunk();
    for (auto _ : state) {
        MD5 md5;
        for (size_t done = 0; done < kTotal; done += kChunk) md5.update(chunk.data(), uint32_t(chunk.size()));
        md5.finalize();
        benchmark::DoNotOptimize(md5.raw_digest()[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_Md5OpenSSL(benchmark::State &state) {
    const auto &chunk = Chunk();
    for (auto _ : state) {
        // The context is made and freed in each iteration, like the MD5 object above, so setup
        // cost counts on both sides.
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        for (size_t done = 0; done < kTotal; done += kChunk) EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
        unsigned char digest[16];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(digest[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

} // namespace

BENCHMARK(BM_Md5Ours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Md5OpenSSL)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
