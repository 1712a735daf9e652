/*
 * Builds two fixed 1 MiB corpora from seeded mt19937 generators, so every run gets the same bytes.
 * MakeText mixes capitalised sentences with brace blocks of key/value lines, and MakeBinary
 * appends 24-byte little-endian records. Both overshoot and then trim to exactly kCorpusSize.
 * Corpus hands out function-local statics, so each corpus is built once per process.
 */
#pragma once
// The corpora the compression benchmarks share, made deterministically:
// about 1 MB of English-like text mixed with configuration lines, and about
// 1 MB of little-endian int/float records.
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace benchcorpus {

using Bytes = std::vector<uint8_t>;
constexpr size_t kCorpusSize = 1 << 20;

inline Bytes MakeText() {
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
        // One pass in four writes a configuration block, the rest write a sentence.
        if (rng() % 4 == 0) {
            // configuration block
            out += keys[rng() % 10];
            out += " {\n";
            int lines = 2 + int(rng() % 6);
            for (int i = 0; i < lines; ++i) {
                out += "  ";
                out += keys[rng() % 10];
                // A single draw picks both the prefix and the value form: the last character
                // appended tells the branch below which one was chosen.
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
                // Every word is lowercase ASCII, so shifting by 'A' - 'a' capitalises the first
                // letter.
                if (i == 0)
                    w[0] = char(w[0] - 'a' + 'A');
                out += w;
                // The last word ends the sentence with ". ", and any other word is followed by ",
                // " one time in nine, otherwise by a space.
                out += i + 1 == n ? ". " : (rng() % 9 == 0 ? ", " : " ");
            }
            if (rng() % 5 == 0)
                out += "\n\n";
        }
    }
    // This cuts the final sentence or block mid-way, so the size is exact.
    out.resize(kCorpusSize);
    return Bytes(out.begin(), out.end());
}

// Writes the low byte first whatever the host order is: 0x11223344 becomes 44 33 22 11.
inline void PutLE32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

inline Bytes MakeBinary() {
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
        // memcpy moves the float's bit pattern into the integer without breaking aliasing rules.
        std::memcpy(&b, &x, 4);
        PutLE32(out, b);
        std::memcpy(&b, &y, 4);
        PutLE32(out, b);
        std::memcpy(&b, &z, 4);
        PutLE32(out, b);
        // ty lies in -511..0; the uint16_t cast keeps its two's-complement bytes.
        int16_t tx = int16_t(rng() % 512), ty = int16_t(-int(rng() % 512));
        out.push_back(uint8_t(tx));
        out.push_back(uint8_t(uint16_t(tx) >> 8));
        out.push_back(uint8_t(ty));
        out.push_back(uint8_t(uint16_t(ty) >> 8));
        PutLE32(out, rng() % 8 == 0 ? 0x80000001u : 1u);
    }
    // 1 MiB holds 43690 whole 24-byte records (1048560 bytes), so 16 bytes of one more record
    // survive the trim.
    out.resize(kCorpusSize);
    return out;
}

// 0: text, 1: binary.
inline const Bytes &Corpus(int which) {
    // Control passes both declarations on the first call, so that call builds both corpora,
    // whichever is asked for.
    static const Bytes text = MakeText();
    static const Bytes binary = MakeBinary();
    return which == 0 ? text : binary;
}

} // namespace benchcorpus
