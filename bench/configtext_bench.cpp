// Config text: parsing a generated 10 MB config.txt, from memory (a TBuffer
// over the bytes) and from a file (a TFile, page cache warm), and writing
// the parsed tree back out. The text is made here, deterministically: a
// root of asset blocks, each holding the usual tags of an asset
// configuration (KUIDs, names, ints, floats in plain and exponent form,
// number lists, quoted strings, some over several lines, unquoted words,
// tags without a value) and nested tables up to five levels deep, with
// both brace placements and CR LF or LF line ends. Throughput is reported
// in bytes per second of config text.
//
// Baseline, like for like: BM_MemchrLineScan finds every line end of the
// same text in memory with memchr, the least any line-based reader does.
// BM_ConfigTextParseMemory parses the same bytes from memory and frees the
// tree inside the timed region; the target is at least 300 MB/s.
// BM_ConfigTextLongList reads and writes one long number list at three
// lengths: its time per number shows whether it grows linearly.
#include "contentdata/ConfigText.h"
#include "contentdata/ValueConvert.h"

#include "vokbase/DynamicBuffer.h"
#include "vokbase/platform/Platform.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kTextSize = 10u << 20;

std::string Cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (const std::string_view p : parts) s.append(p.data(), p.size());
    return s;
}

class Generator {
public:
    std::string Make() {
        out_.reserve(kTextSize + 4096);
        out_ += "\xEF\xBB\xBF\r\n";
        for (int asset = 0; out_.size() < kTextSize; ++asset) {
            Line(0, Cat({"asset-", std::to_string(asset)}), "");
            Open(0);
            Asset(1);
            Close(0);
        }
        return std::move(out_);
    }

private:
    void Asset(int depth) {
        Line(depth, "kuid", Kuid());
        Line(depth, "username", Quoted(Words(2 + Pick(4))));
        Line(depth, "kind", Word());
        Line(depth, "trainz-build", Float(1, 5));
        Line(depth, "category-class", Quoted(Word()));
        Line(depth, "category-era", Cat({"\"", std::to_string(1800 + Pick(200)), "s\""}));
        if (Pick(3) == 0) Line(depth, "description", Quoted(Cat({Words(5), "\r\n", Words(8), "\r\n", Words(3)})));
        else Line(depth, "description", Words(6 + Pick(6)));
        if (Pick(4) == 0) Line(depth, "license", "");
        Line(depth, "height", std::to_string(int(Pick(20000)) - 10000));
        Line(depth, "scale", Exponent());
        Line(depth, "offset", List(3));
        Table(depth, "mesh-table", 2);
        Table(depth, "attached-track", 1);
        if (Pick(2) == 0) Table(depth, "extensions", 4);
        Line(depth, "obsolete-kuid", Kuid());
    }

    void Table(int depth, const std::string &name, int levels) {
        Line(depth, name, "");
        Open(depth);
        for (int i = 0, n = 1 + int(Pick(3)); i < n; ++i) {
            const int inner = depth + 1;
            if (levels > 1 && Pick(2) == 0) {
                Table(inner, Cat({Word(), "-", std::to_string(i)}), levels - 1);
                continue;
            }
            Line(inner, Cat({"entry-", std::to_string(i)}), "");
            Open(inner);
            const int values = inner + 1;
            Line(values, "mesh", Quoted(Cat({Word(), "/", Word(), ".im"})));
            Line(values, "auto-create", std::to_string(Pick(2)));
            Line(values, "position", List(3 + int(Pick(14))));
            Line(values, "kuid", Kuid());
            Line(values, "weight", Float(0, 1000));
            Line(values, "flags", std::to_string(Pick(1u << 30)));
            Close(inner);
        }
        Close(depth);
    }

    uint32_t Pick(uint32_t n) { return uint32_t(rng_() % n); }
    void Indent(int depth) { out_.append(size_t(depth) * 2 + Pick(2), ' '); }
    void End() { out_ += Pick(4) ? "\r\n" : "\n"; }

    void Line(int depth, const std::string &name, const std::string &value) {
        Indent(depth);
        out_ += name;
        if (!value.empty()) {
            const int64_t pad = 40 - depth * 2 - int64_t(name.size());
            out_.append(pad > 0 && Pick(3) ? size_t(pad) : 1, ' ');
            out_ += value;
        }
        End();
    }
    void Open(int depth) {
        // The '{' on a line of its own, or (sometimes) after a blank line.
        if (Pick(5) == 0) End();
        Indent(depth);
        out_ += "{";
        End();
    }
    void Close(int depth) {
        Indent(depth);
        out_ += "}";
        End();
    }

    std::string Word() {
        static const char *const words[] = {"station", "track", "signal", "engine",   "wagon",  "freight",
                                            "bridge",  "tunnel", "river", "platform", "depot",  "coal",
                                            "timber",  "yard",  "lamp",   "fence",    "canopy", "roof"};
        return words[Pick(18)];
    }
    std::string Words(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += Word();
        }
        return s;
    }
    static std::string Quoted(const std::string &s) { return Cat({"\"", s, "\""}); }
    std::string Kuid() {
        if (Pick(3) == 0)
            return Cat({"<kuid2:", std::to_string(Pick(600000)), ":", std::to_string(Pick(200000)), ":",
                        std::to_string(1 + Pick(20)), ">"});
        return Cat({"<kuid:", std::to_string(Pick(600000)), ":", std::to_string(Pick(200000)), ">"});
    }
    std::string Format(float f) {
        char text[32];
        FormatTagFloat(f, text, sizeof text);
        return text;
    }
    std::string Float(float lo, float hi) {
        return Format(lo + (hi - lo) * float(Pick(1u << 24)) / float(1u << 24));
    }
    std::string Exponent() {
        const float mantissa = 1.0f + float(Pick(1000)) / 1000.0f;
        const int e = int(Pick(60)) - 30;
        return Format(mantissa * std::pow(10.0f, float(e)));
    }
    std::string List(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += Pick(2) ? "," : ", ";
            s += Float(-500, 500);
        }
        return s;
    }

    std::mt19937 rng_{103};
    std::string out_;
};

const std::string &Text() {
    static const std::string text = Generator().Make();
    return text;
}

int64_t CountTags(const ACSChunkRef &c) {
    int64_t n = 0;
    for (int32_t i = 0; i < c.ChildCount(); ++i) {
        ++n;
        ACSChunkRef child = c.GetContainerAt(i);
        if (!child.IsEmpty()) n += CountTags(child);
    }
    return n;
}

// The baseline: every line end of the text found with memchr.
void BM_MemchrLineScan(benchmark::State &state) {
    const std::string &text = Text();
    int64_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        const char *p = text.data();
        const char *end = p + text.size();
        while (const void *nl = std::memchr(p, '\n', size_t(end - p))) {
            ++lines;
            p = static_cast<const char *>(nl) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["lines"] = double(lines);
}
BENCHMARK(BM_MemchrLineScan)->Unit(benchmark::kMillisecond);

// Parsing from memory; the tree is freed inside the timed region.
void BM_ConfigTextParseMemory(benchmark::State &state) {
    const std::string &text = Text();
    int64_t tags = 0;
    {
        Vok::DynamicBuffer block;
        block.SetExternal(text.data(), uint32_t(text.size()));
        TBuffer stream(&block);
        ACSChunkRef root;
        ConfigTextRead(root, stream, false);
        tags = CountTags(root);
    }
    for (auto _ : state) {
        Vok::DynamicBuffer block;
        block.SetExternal(text.data(), uint32_t(text.size()));
        TBuffer stream(&block);
        ACSChunkRef root;
        ConfigTextRead(root, stream, false);
        root.Reset();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["tags"] = double(tags);
    state.counters["MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_ConfigTextParseMemory)->Unit(benchmark::kMillisecond);

void BM_ConfigTextParseFile(benchmark::State &state) {
    const std::string &text = Text();
    const std::string folder = Vok::Platform::TempFolder();
    const std::string path = folder + "/configtext_bench_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
    }
    for (auto _ : state) {
        TFile file;
        if (file.Open(path.c_str(), 0x20).Code() != 0) {
            state.SkipWithError("cannot open the generated file");
            break;
        }
        ACSChunkRef root;
        ConfigTextRead(root, file, false);
        root.Reset(); // freeing the tree is timed too
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ConfigTextParseFile)->Unit(benchmark::kMillisecond);

void BM_ConfigTextWrite(benchmark::State &state) {
    const std::string &text = Text();
    Vok::DynamicBuffer in;
    in.SetExternal(text.data(), uint32_t(text.size()));
    TBuffer source(&in);
    ACSChunkRef root;
    ConfigTextRead(root, source, false);
    // One block, large enough from the start and used again: the figure is
    // the writer's, not the growth of the block.
    Vok::DynamicBuffer block(1u << 20, uint32_t(text.size() * 2));
    TBuffer stream(&block);
    size_t written = 0;
    for (auto _ : state) {
        stream.Reopen();
        ConfigTextWrite(root, stream);
        written = block.size;
        benchmark::DoNotOptimize(block.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(written));
    state.counters["MB"] = double(written) / 1e6;
}
BENCHMARK(BM_ConfigTextWrite)->Unit(benchmark::kMillisecond);

// One comma list of n numbers in one tag ("list 1,1,1,..."), read from
// memory and written back out: the time per number stays the same from
// 100,000 to 1,600,000 numbers when both are linear in the list's length.
void BM_ConfigTextLongList(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    std::string text = "kuid <kuid:7:100>\r\nlist 1";
    text.reserve(text.size() + 2 * n + 2);
    for (size_t i = 1; i < n; ++i) text += ",1";
    text += "\r\n";
    Vok::DynamicBuffer out(1u << 20, uint32_t(text.size() * 2));
    TBuffer sink(&out);
    for (auto _ : state) {
        Vok::DynamicBuffer block;
        block.SetExternal(text.data(), uint32_t(text.size()));
        TBuffer stream(&block);
        ACSChunkRef root;
        ConfigTextRead(root, stream, false);
        sink.Reopen();
        ConfigTextWrite(root, sink);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["ns_per_number"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_ConfigTextLongList)->Arg(100000)->Arg(400000)->Arg(1600000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
