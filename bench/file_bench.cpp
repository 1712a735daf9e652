// Reading a 64 MB file through Vok::File, plain and "CFIL", each beside a
// like-for-like baseline in the same run. All reads hit the page cache.
//
// Plain (mode 32), requests of 4 KB and 64 KB: beside a 16 KB buffered
// reader (one read() per 16 KB refill, requests copied out of its buffer,
// larger requests read straight through), which is what Vok::File does; not
// beside bare read() calls, which skip the buffer's copy.
//
// "CFIL" (packed by Vok::File's compressed close, read with mode 16), text
// and binary data: beside zlib level 9 over the same data in 16 KB chunks,
// each chunk a raw deflate stream (window bits -15: no header, no checksum,
// which the byte-pair codec does not have either), read through a 64 KB
// read-ahead, inflated into a 16 KB buffer and handed out in requests of the
// same size. A chunk that does not shrink is stored raw for both.
//
// The data are made here, deterministically: text and configuration lines
// with a share of binary records, and vertex-like binary records; they live
// in a temporary folder that is removed at exit.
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

Bytes MakeBinaryData() {
    // Records of a vertex-like table: int32 id, three floats, two int16, uint32 flags.
    std::mt19937 rng(77);
    Bytes out;
    out.reserve(kSize + 64);
    auto put32 = [&](uint32_t v) {
        for (int b = 0; b < 4; ++b)
            out.push_back(uint8_t(v >> (8 * b)));
    };
    int32_t id = 0;
    float x = 0, y = 0, z = 0;
    while (out.size() < kSize) {
        id += 1 + int32_t(rng() % 2);
        x += float(int(rng() % 200) - 100) * 0.125f;
        y += float(int(rng() % 20) - 10) * 0.0625f;
        z = float(rng() % 64);
        uint32_t b;
        put32(uint32_t(id));
        std::memcpy(&b, &x, 4);
        put32(b);
        std::memcpy(&b, &y, 4);
        put32(b);
        std::memcpy(&b, &z, 4);
        put32(b);
        put32(uint32_t(rng() % 512) | (uint32_t(-int(rng() % 512)) << 16));
        put32(rng() % 8 == 0 ? 0x80000001u : 1u);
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
    std::string plain, packed, zchunks;
    size_t packedSize = 0, zchunksSize = 0;
};

std::string g_removeAtExit;

const std::string &Folder() {
    static const std::string dir = [] {
        std::string pattern = Vok::Platform::TempFolder() + "/file_bench.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data()))
            std::abort();
        g_removeAtExit = buf.data();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_removeAtExit, ec);
        });
        return g_removeAtExit;
    }();
    return dir;
}

Data Make(const char *name, const Bytes &data) {
    Data d;
    const std::string base = Folder() + "/" + name;
    d.plain = base + ".bin";
    d.packed = base + ".cfil";
    d.zchunks = base + ".z9";
    WriteBytes(d.plain, data);

    // "CFIL" made by Vok::File's compressed close.
    {
        Vok::File f;
        if (int(f.Open(d.packed.c_str(), 258)) != 0)
            std::abort();
        for (size_t at = 0; at < data.size(); at += 1 << 20)
            f.Write(data.data() + at, uint32_t(std::min<size_t>(1 << 20, data.size() - at)), 1);
        if (f.Close() != 0)
            std::abort();
    }
    d.packedSize = std::filesystem::file_size(d.packed);

    // zlib level 9, 16 KB chunks each a raw deflate stream, each with a
    // uint32 header: the stored length, bit 31 set for a chunk stored raw.
    {
        Bytes all;
        Bytes z(compressBound(kChunk));
        z_stream s{};
        if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            std::abort();
        for (size_t at = 0; at < data.size(); at += kChunk) {
            size_t len = std::min(kChunk, data.size() - at);
            deflateReset(&s);
            s.next_in = const_cast<uint8_t *>(data.data() + at);
            s.avail_in = uInt(len);
            s.next_out = z.data();
            s.avail_out = uInt(z.size());
            if (deflate(&s, Z_FINISH) != Z_STREAM_END)
                std::abort();
            uint32_t n = uint32_t(s.total_out);
            const uint8_t *bytes = z.data();
            if (n >= len) {
                n = uint32_t(len) | 0x80000000u;
                bytes = data.data() + at;
            }
            for (int b = 0; b < 4; ++b)
                all.push_back(uint8_t(n >> (8 * b)));
            all.insert(all.end(), bytes, bytes + (n & 0x7FFFFFFF));
        }
        deflateEnd(&s);
        WriteBytes(d.zchunks, all);
        d.zchunksSize = all.size();
    }
    std::fprintf(stderr, "%s data: %zu bytes; CFIL %zu bytes (%.1f%%); zlib 9 raw 16 KB chunks %zu bytes (%.1f%%)\n",
                 name, kSize, d.packedSize, 100.0 * double(d.packedSize) / double(kSize), d.zchunksSize,
                 100.0 * double(d.zchunksSize) / double(kSize));
    return d;
}

const Data &TheData(int which) {
    static Data text = Make("text", MakeData());
    static Data binary = Make("binary", MakeBinaryData());
    return which == 0 ? text : binary;
}

// The 16 KB buffered reader of the plain baseline.
void BM_BufferedReader16K(benchmark::State &state) {
    const Data &d = TheData(0);
    Bytes buffer(kChunk), out(size_t(state.range(0)));
    for (auto _ : state) {
        int fd = open(d.plain.c_str(), O_RDONLY);
        size_t total = 0, have = 0, at = 0;
        for (bool end = false; !end;) {
            size_t want = out.size(), done = 0;
            while (done < want) {
                if (at < have) {
                    size_t take = std::min(have - at, want - done);
                    std::memcpy(out.data() + done, buffer.data() + at, take);
                    at += take;
                    done += take;
                    continue;
                }
                if (want - done >= kChunk) {
                    ssize_t n = read(fd, out.data() + done, want - done);
                    if (n <= 0) {
                        end = true;
                        break;
                    }
                    done += size_t(n);
                    continue;
                }
                ssize_t n = read(fd, buffer.data(), kChunk);
                if (n <= 0) {
                    end = true;
                    break;
                }
                have = size_t(n);
                at = 0;
            }
            total += done;
        }
        close(fd);
        if (total != kSize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(out.data());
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

void BM_VokFilePlain(benchmark::State &state) { ReadThroughFile(state, TheData(0).plain, 32); }
void BM_VokFileCfil(benchmark::State &state, int which) {
    ReadThroughFile(state, TheData(which).packed, 16);
}

// The zlib baseline of "CFIL" reading.
void BM_ZlibRawChunks(benchmark::State &state, int which) {
    const Data &d = TheData(which);
    constexpr size_t kAhead = 65536;
    Bytes ahead(kAhead), chunk(kChunk), out(size_t(state.range(0)));
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        std::abort();
    for (auto _ : state) {
        int fd = open(d.zchunks.c_str(), O_RDONLY);
        size_t aheadAt = 0, aheadHave = 0; // read-ahead window
        size_t chunkAt = 0, chunkHave = 0; // plain bytes of the current chunk
        size_t total = 0;
        bool end = false;
        // Makes n bytes available at ahead[aheadAt]; false at the end.
        auto need = [&](size_t n) {
            if (aheadHave - aheadAt >= n)
                return true;
            std::memmove(ahead.data(), ahead.data() + aheadAt, aheadHave - aheadAt);
            aheadHave -= aheadAt;
            aheadAt = 0;
            ssize_t r = read(fd, ahead.data() + aheadHave, kAhead - aheadHave);
            if (r > 0)
                aheadHave += size_t(r);
            return aheadHave >= n;
        };
        while (!end) {
            size_t done = 0;
            while (done < out.size()) {
                if (chunkAt == chunkHave) {
                    if (!need(4)) {
                        end = true;
                        break;
                    }
                    const uint8_t *h = ahead.data() + aheadAt;
                    uint32_t n = uint32_t(h[0]) | (uint32_t(h[1]) << 8) | (uint32_t(h[2]) << 16) |
                                 (uint32_t(h[3]) << 24);
                    const uint32_t stored = n & 0x7FFFFFFF;
                    if (stored > kChunk || !need(4 + stored)) {
                        end = true;
                        break;
                    }
                    const uint8_t *body = ahead.data() + aheadAt + 4;
                    if (n & 0x80000000u) {
                        std::memcpy(chunk.data(), body, stored);
                        chunkHave = stored;
                    } else {
                        inflateReset(&z);
                        z.next_in = const_cast<uint8_t *>(body);
                        z.avail_in = stored;
                        z.next_out = chunk.data();
                        z.avail_out = uInt(kChunk);
                        if (inflate(&z, Z_FINISH) != Z_STREAM_END) {
                            end = true;
                            break;
                        }
                        chunkHave = z.total_out;
                    }
                    aheadAt += 4 + stored;
                    chunkAt = 0;
                }
                size_t take = std::min(chunkHave - chunkAt, out.size() - done);
                std::memcpy(out.data() + done, chunk.data() + chunkAt, take);
                chunkAt += take;
                done += take;
            }
            total += done;
        }
        close(fd);
        if (total != kSize)
            state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out.data());
    }
    inflateEnd(&z);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_BufferedReader16K)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VokFilePlain)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VokFileCfil, text, 0)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibRawChunks, text, 0)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VokFileCfil, binary, 1)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZlibRawChunks, binary, 1)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
