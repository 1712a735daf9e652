// Feeds arbitrary texts to every path operation and the wildcard matcher.
// Input: three NUL-separated texts (path, argument, patterns) followed by
// operation codes, one byte each.
#include "vokbase/File.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using Path = Vok::File::Path;

namespace {

// strnlen stops at kSize, so a text with no terminator is never read past the buffer.
void Check(const Path &p) {
    // The text always ends inside the buffer.
    if (strnlen(p.Text(), Path::kSize) > Path::kMaxLength)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    std::string parts[3];
    size_t pos = 0;
    // Splits at NULs: "a\0b" gives "a", "b" and "", and no operation codes. A missing NUL runs a
    // part to the end and leaves later parts empty.
    for (auto &part : parts) {
        size_t end = in.find('\0', pos);
        if (end == std::string::npos)
            end = in.size();
        part = in.substr(pos, end - pos);
        pos = end < in.size() ? end + 1 : in.size();
    }
    const std::string ops = in.substr(pos);
    const char *arg = parts[1].c_str();

    Path p(parts[0].c_str());
    Check(p);
    const char *folderEnd = nullptr;
    // When set, folderEnd must point into parts[0] or at its end.
    bool matched = Path::MatchWildcard(parts[0].c_str(), parts[2].c_str(), &folderEnd);
    if (folderEnd && (folderEnd < parts[0].c_str() || folderEnd > parts[0].c_str() + parts[0].size()))
        std::abort();
    (void)matched;

    for (unsigned char op : ops) {
        // op / 26 and op / 52 give extra arguments, e.g. op 243 is case 9, Del(9, 4). In case 6,
        // op 136 passes true and op 6 false.
        switch (op % 26) {
        case 0: p.Add(arg); break;
        case 1: p.AddPath(arg); break;
        case 2: p.AddPath(arg, op / 26); break;
        case 3: p.AddSlash(); break;
        // Joins into a separate path, then copies it back.
        case 4: { Path out; Path::Join(p, out, arg); Check(out); p = out; break; }
        case 5: p.DelSlash(); break;
        case 6: p.DelName(op & 0x80); break;
        case 7: p.DelPath(); break;
        case 8: p.PrevDir(); break;
        case 9: p.Del(op / 26, op / 52); break;
        case 10: p.SetExt(arg); break;
        case 11: p.SetExt(nullptr); break;
        case 12: (void)p.IsExt(arg); break;
        case 13: { const char *e = p.GetExt(); if (e) (void)strlen(e); break; }
        case 14: (void)strlen(p.GetFileName()); break;
        case 15: { Path first = p.ExtractFirstPath(); Check(first); break; }
        case 16: {
            // Normalizing must never lengthen the path.
            size_t before = p.Length();
            p.Normalize();
            if (p.Length() > before)
                std::abort();
            break;
        }
        case 17: p.ReplaceForwardSlashes(); break;
        case 18: p.ReplaceBackSlashes(); break;
        case 19: (void)p.LastChar(); break;
        case 20: p.DelBaseName(); break;
        case 21: (void)p.SetNext(arg); break;
        case 22: (void)p.MakeRelativeTo(arg); break;
        case 23: {
            Path out;
            // Success requires a safe relative argument, and failure must leave out empty.
            bool ok = Path::JoinConfined(p, arg, out);
            if (ok && !Path::IsSafeRelativeName(arg))
                std::abort();
            if (!ok && out.Length() != 0)
                std::abort();
            Check(out);
            break;
        }
        case 24: (void)Path::MatchWildcard(p, arg, &folderEnd); break;
        // Assigns p a pointer into its own text, its back half: length 7 starts at offset 3.
        case 25: p = p.Text() + (p.Length() / 2); break;
        }
        // Every operation must leave the path terminated within its buffer.
        Check(p);
    }
    return 0;
}
