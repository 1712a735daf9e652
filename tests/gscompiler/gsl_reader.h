/*
 * Parses a binary script library image into plain structs and renders it back as text. Reader
 * borrows a byte buffer; Read runs Parse, which walks the header and then sections 2 to 6 in a
 * fixed order. Each section is a block prefixed by its size and tag, and Parse throws a
 * std::string at the first rule the data breaks. Read turns that throw into its return value.
 * Library, ClassRecord and Function keep most decoded words as flat vectors with a fixed stride
 * per entry, and Dump formats a Library that Read has filled.
 */
#pragma once
// A reader and dumper of script libraries (.gsl) for the tests and the
// fuzzer, written from the file's layout tables; it shares no code with the
// compiler's writer. Read() checks the structure and gives "" or the first
// fault; the dump is a canonical text of the whole library.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace gsltest {

// One tag-9 record from a class record's tag-8 block. frame holds the eight words at record offset
// 28, refSlots holds frame[7] slot numbers, and lines is filled only when hasDebug is set.
struct Function {
    uint32_t name = 0, returnType = 0, returnClass = 0, flags = 0, slot = 0;
    uint32_t frame[8] = {};
    std::vector<uint32_t> refSlots;
    std::vector<uint8_t> code;
    bool hasDebug = false;
    std::vector<std::pair<uint32_t, uint32_t>> lines;
};

// One tag-7 record from section 6. Bases, variables and methods stay as raw words, which Dump
// splits by their stride.
struct ClassRecord {
    uint32_t name = 0, flags = 0;
    std::vector<uint32_t> bases; // 3 words per entry
    std::vector<Function> functions;
    std::vector<uint32_t> variables; // 5 words per entry
    std::vector<uint32_t> methods;   // 2 words per entry
    std::vector<uint32_t> layout;    // every word after the tag
};

// The header fields followed by the decoded sections 2 to 6. stringOffsets runs parallel to
// strings, and functions holds section 5 as three words per entry.
struct Library {
    uint32_t total = 0, magic = 0, sourceCrc = 0, nameCrc = 0;
    float version = 0;
    std::string name;
    // Pairs from section 2 in file order; a class's unit number must be below their count.
    std::vector<std::pair<uint32_t, uint32_t>> units;
    std::vector<std::string> strings;       // by index
    std::vector<uint32_t> stringOffsets;
    // Pairs of (unit index, string index) from section 4, each checked against units and strings.
    std::vector<std::pair<uint32_t, uint32_t>> classes;
    std::vector<uint32_t> functions;        // 3 words per entry
    std::vector<ClassRecord> records;
};

class Reader {
public:
    // Only the pointer is kept, so the buffer must stay valid until Read returns. size must be the
    // whole file, because the header's total word is compared with it.
    Reader(const uint8_t *data, size_t size) : d_(data), n_(size) {}

    // On failure lib may already be partly filled, since Parse pushes entries as it goes. An empty
    // result means every check passed.
    std::string Read(Library &lib) {
        try {
            Parse(lib);
        } catch (const std::string &fault) {
            return fault;
        }
        return "";
    }

private:
    uint32_t U32(size_t at) const {
        // Little-endian read. The second test catches size_t wrap-around when at is near its
        // maximum.
        if (at + 4 > n_ || at + 4 < at) throw std::string("read beyond the end at " + std::to_string(at));
        return uint32_t(d_[at]) | uint32_t(d_[at + 1]) << 8 | uint32_t(d_[at + 2]) << 16 | uint32_t(d_[at + 3]) << 24;
    }
    // The message is thrown as a std::string, which is the only type Read catches.
    static void Need(bool ok, const std::string &what) {
        if (!ok) throw what;
    }
    // A section or sub-record at at with the given tag inside [at, end): its end.
    size_t Section(size_t at, size_t end, uint32_t tag) const {
        // The size word counts the 8-byte size and tag header itself. For example, size 12 at
        // offset 100 returns 112. The size may not reach past the parent's end.
        const uint32_t size = U32(at);
        Need(U32(at + 4) == tag, "tag " + std::to_string(tag) + " expected at " + std::to_string(at));
        Need(size >= 8 && size <= end - at, "section " + std::to_string(tag) + " size out of range");
        return at + size;
    }
    // Each step multiplies by 3 and adds the char's signed value, wrapping mod 2^32, so bytes
    // above 0x7F subtract. For example, "ab" gives 97*3+98 = 389, and 389 % 61 = 23.
    static uint32_t Hash(const std::string &s) {
        uint32_t h = 0;
        for (char c : s) h = h * 3 + uint32_t(int32_t(static_cast<signed char>(c)));
        return h;
    }

    void Parse(Library &lib) {
        // U32(20) below throws for files shorter than 24 bytes, so n_ - 24 on the name check
        // cannot wrap.
        lib.total = U32(0);
        Need(lib.total == n_, "total size differs from the file size");
        lib.magic = U32(4);
        Need(lib.magic == 0xF762575D, "bad magic");
        const uint32_t v = U32(8);
        // The float's bits are copied through memcpy rather than cast from the word.
        std::memcpy(&lib.version, &v, 4);
        lib.sourceCrc = U32(12);
        lib.nameCrc = U32(16);
        const uint32_t nameLength = U32(20);
        // The length includes the terminating zero, so it is at least 1. Section 2 follows the
        // name directly, with no alignment padding.
        Need(nameLength >= 1 && nameLength <= n_ - 24, "bad name length");
        Need(d_[24 + nameLength - 1] == 0, "name not terminated");
        lib.name.assign(reinterpret_cast<const char *>(d_ + 24), nameLength - 1);
        size_t at = 24 + nameLength;

        // Section 2: units.
        size_t end = Section(at, n_, 2);
        // The size must be exactly 12 plus 8 per unit; for example, 3 units need 36 bytes. The
        // product is taken in 64 bits so a huge count cannot wrap.
        const uint32_t units = U32(at + 8);
        Need(uint64_t(units) * 8 + 12 == end - at, "section 2 size disagrees with its count");
        for (uint32_t i = 0; i < units; ++i) lib.units.push_back({U32(at + 12 + 8 * i), U32(at + 16 + 8 * i)});
        at = end;

        // Section 3: strings.
        end = Section(at, n_, 3);
        const uint32_t count = U32(at + 8);
        // An empty table is just the size, tag and count words, with no text area or padding.
        if (count == 0) {
            Need(end - at == 12, "empty string table is not 12 bytes");
        } else {
            Need(uint64_t(count) * 4 + 12 <= end - at, "string offsets beyond section 3");
            // The text area starts after the count offsets, and each offset is relative to it.
            const size_t area = at + 12 + size_t(count) * 4;
            // This is the absolute file offset of the section end, not its size.
            Need(end % 4 == 0, "section 3 does not end on a multiple of 4");
            std::vector<std::pair<uint32_t, uint32_t>> byOffset;
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t off = U32(at + 12 + 4 * i);
                Need(off < end - area, "string offset beyond the text area");
                lib.stringOffsets.push_back(off);
                const uint8_t *s = d_ + area + off;
                // The search stops at the section end, so a text cannot run into the next section.
                const void *zero = std::memchr(s, 0, end - area - off);
                Need(zero != nullptr, "string not terminated");
                lib.strings.emplace_back(reinterpret_cast<const char *>(s));
                // Each pair is (offset, index), so sorting orders the texts by their place in the
                // area.
                byOffset.push_back({off, i});
            }
            // The text area holds each text once, in bucket then strcmp order,
            // then at most 3 zero bytes.
            std::sort(byOffset.begin(), byOffset.end());
            // next is where the following text must begin. A duplicate offset fails here, because
            // after the first copy next has already moved past it. For example, "a" at 0 and "bc"
            // at 2 leave next at 5.
            size_t next = 0;
            for (size_t k = 0; k < byOffset.size(); ++k) {
                Need(byOffset[k].first == next, "text area has a gap or overlap");
                const std::string &s = lib.strings[byOffset[k].second];
                next += s.size() + 1;
                if (k > 0) {
                    const std::string &p = lib.strings[byOffset[k - 1].second];
                    // The bucket is Hash mod 61. The order is strict, so two equal texts in one
                    // bucket also fail.
                    const uint32_t bp = Hash(p) % 61, bs = Hash(s) % 61;
                    Need(bp < bs || (bp == bs && std::strcmp(p.c_str(), s.c_str()) < 0),
                         "texts not in bucket, then strcmp, order");
                }
            }
            // The contiguity check leaves next within the area, so this remainder is the padding,
            // which may be 0 to 3 bytes.
            Need(end - area - next < 4, "more than 3 padding bytes in section 3");
            for (size_t k = area + next; k < end; ++k) Need(d_[k] == 0, "non-zero padding in section 3");
        }
        at = end;
        // Every later string index is checked against count, so with an empty table any index
        // fails.
        auto stringIndex = [&](uint32_t i) { Need(i < count, "string index out of range"); };

        // Section 4: classes.
        const size_t base = at; // function record paddings count from here
        end = Section(at, n_, 4);
        const uint32_t classes = U32(at + 8);
        // Each class takes 8 bytes.
        Need(uint64_t(classes) * 8 + 12 == end - at, "section 4 size disagrees with its count");
        for (uint32_t i = 0; i < classes; ++i) {
            lib.classes.push_back({U32(at + 12 + 8 * i), U32(at + 16 + 8 * i)});
            stringIndex(lib.classes.back().second);
            Need(lib.classes.back().first < units, "class of an unknown unit");
        }
        at = end;

        // Section 5: functions.
        end = Section(at, n_, 5);
        const uint32_t functions = U32(at + 8);
        // Each entry takes 12 bytes. Only the middle word is checked here, as a string index; Dump
        // prints the other two as signed.
        Need(uint64_t(functions) * 12 + 12 == end - at, "section 5 size disagrees with its count");
        for (uint32_t i = 0; i < functions; ++i) {
            for (int k = 0; k < 3; ++k) lib.functions.push_back(U32(at + 12 + 12 * i + 4 * k));
            stringIndex(lib.functions[3 * i + 1]);
        }
        at = end;

        // Section 6: class records.
        end = Section(at, n_, 6);
        // Section 6 must end the file exactly, with no trailing bytes.
        Need(end == n_, "sections do not add up to the total size");
        const uint32_t records = U32(at + 8);
        // r walks the tag-7 records; each must fit inside section 6, and together they must fill
        // it.
        size_t r = at + 12;
        for (uint32_t i = 0; i < records; ++i) {
            ClassRecord rec;
            const size_t recEnd = Section(r, end, 7);
            rec.name = U32(r + 8);
            stringIndex(rec.name);
            rec.flags = U32(r + 12);
            const uint32_t bases = U32(r + 16);
            // The fixed 20 bytes are the size, tag, name, flags and base count, followed by 12
            // bytes per base.
            Need(uint64_t(bases) * 12 + 20 <= recEnd - r, "bases beyond the class record");
            for (uint32_t k = 0; k < bases * 3; ++k) rec.bases.push_back(U32(r + 20 + 4 * k));
            size_t s = r + 20 + size_t(bases) * 12;

            const size_t fEnd = Section(s, recEnd, 8);
            const uint32_t fcount = U32(s + 8);
            // At least one record is required, because the last one must be the initialiser.
            Need(fcount >= 1, "tag 8 without the initialiser");
            size_t f = s + 12;
            for (uint32_t k = 0; k < fcount; ++k) {
                Function fn;
                const size_t e = Section(f, fEnd, 9);
                // The fixed part takes 60 bytes (header, five words and eight frame words), plus 4
                // for the code length.
                Need(e - f >= 64, "function record too short");
                fn.name = U32(f + 8);
                stringIndex(fn.name);
                fn.returnType = U32(f + 12);
                fn.returnClass = U32(f + 16);
                fn.flags = U32(f + 20);
                fn.slot = U32(f + 24);
                for (int w = 0; w < 8; ++w) fn.frame[w] = U32(f + 28 + 4 * w);
                // The eight words are five numbers A..E in a fixed pattern.
                {
                    const uint64_t A = fn.frame[4], B = fn.frame[5], C = fn.frame[6];
                    // For example, A=2, B=3 and C=1 require frame[0]=8, frame[1]=0xFFFFFFFF (1-2
                    // wrapped), frame[2]=5 and frame[3]>=8. The uint32_t casts make that wrap the
                    // expected value.
                    Need(A >= 1 && fn.frame[0] == uint32_t(B + C + 4) && fn.frame[1] == uint32_t(1 - A) &&
                             fn.frame[2] == uint32_t(B + C + 1) && fn.frame[3] >= uint32_t(B + C + 4),
                         "frame words do not agree");
                }
                size_t p = f + 60;
                // frame[7] is the slot count, and the extra 4 bytes leave room for the code length
                // word.
                Need(uint64_t(fn.frame[7]) * 4 + 4 <= e - p, "reference slots beyond the record");
                for (uint32_t w = 0; w < fn.frame[7]; ++w) {
                    // A reference slot is a parameter or a local: 1 .. A + B - 1.
                    const uint32_t slot = U32(p + 4 * w);
                    // For example, A=2 and B=3 allow slots 1 to 4.
                    Need(slot >= 1 && uint64_t(slot) < uint64_t(fn.frame[4]) + fn.frame[5],
                         "reference slot outside the frame");
                    fn.refSlots.push_back(slot);
                }
                p += size_t(fn.frame[7]) * 4;
                const uint32_t length = U32(p);
                p += 4;
                Need(length <= e - p, "code beyond the record");
                fn.code.assign(d_ + p, d_ + p + length);
                p += length;
                // Alignment is measured from base, the start of section 4, not from the file
                // start. For example, code ending at base+37 needs three 0xFF bytes.
                while ((p - base) % 4 != 0) {
                    Need(p < e && d_[p] == 0xFF, "code padding is not 0xFF");
                    ++p;
                }
                // Every record but the last must carry a debug block. The last must be the
                // initialiser, with flags 0x20 and an all-ones slot.
                const bool last = k + 1 == fcount;
                if (!last) {
                    // The debug block begins with this fixed marker word, followed by a line count
                    // and 8 bytes per line.
                    Need(U32(p) == 0x6462676C, "function record without \"lgbd\"");
                    fn.hasDebug = true;
                    const uint32_t lines = U32(p + 4);
                    p += 8;
                    Need(uint64_t(lines) * 8 <= e - p, "line entries beyond the record");
                    for (uint32_t w = 0; w < lines; ++w) fn.lines.push_back({U32(p + 8 * w), U32(p + 8 * w + 4)});
                    p += size_t(lines) * 8;
                    // Padding here uses zero bytes, unlike the 0xFF after the code, and again
                    // counts from base.
                    while ((p - base) % 4 != 0) {
                        Need(p < e && d_[p] == 0, "line padding is not zero");
                        ++p;
                    }
                } else {
                    Need(fn.flags == 0x20 && fn.slot == 0xFFFFFFFF, "last record is not the initialiser");
                }
                // Any byte left between the content and the record end is rejected.
                Need(p == e, "function record size disagrees with its content");
                rec.functions.push_back(fn);
                f = e;
            }
            Need(f == fEnd, "tag 8 size disagrees with its records");
            s = fEnd;

            const size_t vEnd = Section(s, recEnd, 10);
            const uint32_t vars = U32(s + 8);
            // Each variable takes five words, and the first is a string index.
            Need(uint64_t(vars) * 20 + 12 == vEnd - s, "tag 10 size disagrees with its count");
            for (uint32_t k = 0; k < vars * 5; ++k) rec.variables.push_back(U32(s + 12 + 4 * k));
            for (uint32_t k = 0; k < vars; ++k) stringIndex(rec.variables[5 * k]);
            s = vEnd;

            const size_t mEnd = Section(s, recEnd, 11);
            const uint32_t methods = U32(s + 8);
            // Method words are only counted, not range-checked.
            Need(uint64_t(methods) * 8 + 12 == mEnd - s, "tag 11 size is not 8n+12");
            for (uint32_t k = 0; k < methods * 2; ++k) rec.methods.push_back(U32(s + 12 + 4 * k));
            s = mEnd;

            // Tag 12 must close the record exactly. Its words are an unchecked word, the triple
            // count, the triples, then a reference count and that many words.
            const size_t lEnd = Section(s, recEnd, 12);
            Need(lEnd == recEnd, "tag 12 does not end the class record");
            for (size_t w = s + 8; w < lEnd; w += 4) rec.layout.push_back(U32(w));
            Need(rec.layout.size() >= 2, "tag 12 too short");
            const uint64_t triples = rec.layout[1];
            // For example, one base needs 3 triples, so the layout holds 2 + 9 + 1 + refs words.
            Need(triples == 2ull * bases + 1, "tag 12 triple count is not 2n+1");
            Need(2 + triples * 3 + 1 <= rec.layout.size(), "tag 12 triples beyond the record");
            const uint64_t refs = rec.layout[2 + triples * 3];
            Need(2 + triples * 3 + 1 + refs == rec.layout.size(), "tag 12 size disagrees with its counts");
            lib.records.push_back(rec);
            r = recEnd;
        }
        Need(r == end, "section 6 size disagrees with its records");
    }

    const uint8_t *d_;
    size_t n_;
};

// Writes uppercase two-digit bytes separated by single spaces, with no leading space. b has room
// for " FF" and its terminator.
inline std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    return s;
}

// A canonical text of the library.
inline std::string Dump(const Library &lib) {
    std::string out;
    // snprintf cuts each formatted piece at 255 characters, so a very long string text appears
    // shortened.
    char line[256];
    auto add = [&](const char *fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        out += line;
    };
    add("library %s size %u crc %08X name %08X\n", lib.name.c_str(), lib.total, lib.sourceCrc, lib.nameCrc);
    for (size_t i = 0; i < lib.units.size(); ++i) add("unit %zu %08X %08X\n", i, lib.units[i].first, lib.units[i].second);
    // Texts are printed as stored, without escaping quotes or control characters.
    for (size_t i = 0; i < lib.strings.size(); ++i) add("string %zu \"%s\"\n", i, lib.strings[i].c_str());
    for (size_t i = 0; i < lib.classes.size(); ++i) add("class %zu unit %u name %u\n", i, lib.classes[i].first, lib.classes[i].second);
    // These words are printed as signed, so an all-ones class or slot shows as -1.
    for (size_t i = 0; i < lib.functions.size() / 3; ++i)
        add("function %zu class %d name %u slot %d\n", i, int(lib.functions[3 * i]), lib.functions[3 * i + 1],
            int(lib.functions[3 * i + 2]));
    for (const ClassRecord &r : lib.records) {
        add("record name %u flags %u bases %zu\n", r.name, r.flags, r.bases.size() / 3);
        for (const Function &f : r.functions) {
            add("  fn name %u type %u class %d flags %u slot %d frame", f.name, f.returnType, int(f.returnClass), f.flags,
                int(f.slot));
            for (uint32_t w : f.frame) add(" %d", int(w));
            // The code line is always printed, and an empty body gives "  code " with nothing
            // after it.
            out += "\n  code " + Hex(f.code) + "\n";
            for (auto &l : f.lines) add("  line %u %u\n", l.first, l.second);
        }
        for (size_t k = 0; k < r.variables.size() / 5; ++k)
            add("  var name %u type %u class %d public %u slot %u\n", r.variables[5 * k], r.variables[5 * k + 1],
                int(r.variables[5 * k + 2]), r.variables[5 * k + 3], r.variables[5 * k + 4]);
        for (size_t k = 0; k < r.methods.size() / 2; ++k) add("  method %u by %u\n", r.methods[2 * k], r.methods[2 * k + 1]);
        out += "  layout";
        // Layout words print as signed in file order, including the unchecked first word.
        for (uint32_t w : r.layout) add(" %d", int(w));
        out += "\n";
    }
    return out;
}

} // namespace gsltest
