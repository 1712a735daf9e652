// Reading a 64 MB file: through Vok::File (plain, mode 32) against read()
// of the same file, and through "CFIL" (packed by Vok::File's compressed
// close, read with mode 16) against zlib's inflate of the same data packed
// by zlib (one stream, and 16 KB chunks each packed alone like "CFIL"
// chunks). The data are made here, deterministically: text and
// configuration lines with a share of binary records, and live in a
// temporary folder that is removed at exit. All reads hit the page cache.
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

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

using Bytes = std::vector<uint8_t>;
constexpr size_t kSize = 64u << 20;
constexpr size_t kChunk = 16384;

Bytes MakeData() {
    static const char *const words[] = {
        "the",    "of",     "and",      "to",      "in",       "is",       "that",   "for",
        "train",  "station", "track",   "signal",  "engine",   "wagon",    "freight", "line",
        "bridge", "tunnel", "river",    "town",    "route",    "driver",   "speed",  "load",
        "coal",   "timber", "morning",  "evening", "through",  "between",  "heavy",  "light"};
    static const char *const keys[] = {"name", "kind", "category-class", "category-region",
                                       "trackside", "username", "description", "mesh-table"};
    std::mt19937 rng(64);
    Bytes out;
    out.reserve(kSize + 1024);
    auto add = [&](const std::string &s) { out.insert(out.end(), s.begin(), s.end()); };
    while (out.size() < kSize) {
        unsigned pick = rng() % 8;
        if (pick < 2) {
            add(std::string(keys[rng() % 8]) + " {\n");
            for (int i = 0, n = 2 + int(rng() % 5); i < n; ++i)
                add("  " + std::string(keys[rng() % 8]) + "  <kuid:" + std::to_string(rng() % 600000) +
                    ":" + std::to_string(rng() % 9000) + ">\n");
            add("}\n");
        } else if (pick < 3) {
            // Binary records: little-endian counters and coordinates.
            for (int i = 0; i < 64; ++i) {
                uint32_t v[3] = {uint32_t(i), uint32_t(rng() % 4096), uint32_t(rng())};
                for (uint32_t w : v)
                    for (int b = 0; b < 4; ++b)
                        out.push_back(uint8_t(w >> (8 * b)));
            }
        } else {
            for (int i = 0, n = 8 + int(rng() % 24); i < n; ++i) {
                add(words[rng() % 32]);
                out.push_back(i + 1 == n ? '\n' : ' ');
            }
        }
    }
    out.resize(kSize);
    return out;
}

void WriteBytes(const std::string &path, const Bytes &b) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size())
        std::abort();
    std::fclose(f);
}

struct Data {
    std::string dir, plain, packed, zstream, zchunks;
    size_t packedSize = 0, zstreamSize = 0, zchunksSize = 0;
    double packSeconds = 0;
};

std::string g_removeAtExit;

Data Make() {
    Data d;
    std::string pattern = Vok::Platform::TempFolder() + "/file_bench.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        std::abort();
    d.dir = buf.data();
    g_removeAtExit = d.dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_removeAtExit, ec);
    });
    d.plain = d.dir + "/plain.bin";
    d.packed = d.dir + "/packed.cfil";
    d.zstream = d.dir + "/stream.z";
    d.zchunks = d.dir + "/chunks.z";

    Bytes data = MakeData();
    WriteBytes(d.plain, data);

    // "CFIL" made by Vok::File's compressed close.
    auto t0 = std::chrono::steady_clock::now();
    {
        Vok::File f;
        if (int(f.Open(d.packed.c_str(), 258)) != 0)
            std::abort();
        for (size_t at = 0; at < data.size(); at += 1 << 20)
            f.Write(data.data() + at, uint32_t(std::min<size_t>(1 << 20, data.size() - at)), 1);
        if (f.Close() != 0)
            std::abort();
    }
    d.packSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    d.packedSize = std::filesystem::file_size(d.packed);

    // zlib, one stream (level 6).
    {
        uLongf bound = compressBound(uLong(data.size()));
        Bytes z(bound);
        if (compress2(z.data(), &bound, data.data(), uLong(data.size()), 6) != Z_OK)
            std::abort();
        z.resize(bound);
        WriteBytes(d.zstream, z);
        d.zstreamSize = z.size();
    }
    // zlib, 16 KB chunks each packed alone, each with a uint32 length first.
    {
        Bytes all;
        Bytes z(compressBound(kChunk));
        for (size_t at = 0; at < data.size(); at += kChunk) {
            uLongf n = uLongf(z.size());
            size_t len = std::min(kChunk, data.size() - at);
            if (compress2(z.data(), &n, data.data() + at, uLong(len), 6) != Z_OK)
                std::abort();
            for (int b = 0; b < 4; ++b)
                all.push_back(uint8_t(n >> (8 * b)));
            all.insert(all.end(), z.begin(), z.begin() + long(n));
        }
        WriteBytes(d.zchunks, all);
        d.zchunksSize = all.size();
    }
    std::fprintf(stderr,
                 "data: %zu bytes; CFIL %zu bytes (%.1f%%, packed by Close in %.2f s); "
                 "zlib stream %zu bytes (%.1f%%); zlib 16 KB chunks %zu bytes (%.1f%%)\n",
                 kSize, d.packedSize, 100.0 * double(d.packedSize) / double(kSize), d.packSeconds,
                 d.zstreamSize, 100.0 * double(d.zstreamSize) / double(kSize), d.zchunksSize,
                 100.0 * double(d.zchunksSize) / double(kSize));
    return d;
}

const Data &TheData() {
    static Data d = Make();
    return d;
}

void BM_ReadSyscall(benchmark::State &state) {
    const Data &d = TheData();
    Bytes buf(size_t(state.range(0)));
    for (auto _ : state) {
        int fd = open(d.plain.c_str(), O_RDONLY);
        size_t total = 0;
        for (;;) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0)
                break;
            total += size_t(n);
        }
        close(fd);
        if (total != kSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void ReadThroughFile(benchmark::State &state, const std::string &path, uint32_t mode) {
    Bytes buf(size_t(state.range(0)));
    for (auto _ : state) {
        Vok::File f;
        if (int(f.Open(path.c_str(), mode)) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        size_t total = 0;
        for (;;) {
            uint32_t n = f.Read(buf.data(), uint32_t(buf.size()), 1);
            if (n == 0)
                break;
            total += n;
        }
        f.Close();
        if (total != kSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_VokFilePlain(benchmark::State &state) { ReadThroughFile(state, TheData().plain, 32); }
void BM_VokFileCfil(benchmark::State &state) { ReadThroughFile(state, TheData().packed, 16); }

void BM_ZlibInflateStream(benchmark::State &state) {
    const Data &d = TheData();
    Bytes in(65536), out(size_t(state.range(0)));
    for (auto _ : state) {
        int fd = open(d.zstream.c_str(), O_RDONLY);
        z_stream z{};
        inflateInit(&z);
        size_t total = 0;
        int ret = Z_OK;
        while (ret != Z_STREAM_END) {
            if (z.avail_in == 0) {
                ssize_t n = read(fd, in.data(), in.size());
                if (n <= 0)
                    break;
                z.next_in = in.data();
                z.avail_in = uInt(n);
            }
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            ret = inflate(&z, Z_NO_FLUSH);
            if (ret != Z_OK && ret != Z_STREAM_END)
                break;
            total += out.size() - z.avail_out;
        }
        inflateEnd(&z);
        close(fd);
        if (total != kSize)
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_ZlibUncompressChunks(benchmark::State &state) {
    const Data &d = TheData();
    Bytes in(compressBound(kChunk)), out(kChunk);
    for (auto _ : state) {
        int fd = open(d.zchunks.c_str(), O_RDONLY);
        size_t total = 0;
        for (;;) {
            uint8_t h[4];
            if (read(fd, h, 4) != 4)
                break;
            uint32_t n = uint32_t(h[0]) | (uint32_t(h[1]) << 8) | (uint32_t(h[2]) << 16) |
                         (uint32_t(h[3]) << 24);
            if (n > in.size() || read(fd, in.data(), n) != ssize_t(n))
                break;
            uLongf len = kChunk;
            if (uncompress(out.data(), &len, in.data(), n) != Z_OK)
                break;
            total += len;
        }
        close(fd);
        if (total != kSize)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_ReadSyscall)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VokFilePlain)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VokFileCfil)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflateStream)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompressChunks)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
