// Exact reads and strings of the asset database file.
#include "kelvaro/assetdb/StreamHelpers.h"

#include <cstring>
#include <vector>

namespace AssetStream {

uint32_t BytesLeft(TStream &s) {
    const int64_t size = int64_t(s.GetSize());
    const int64_t pos = int64_t(s.Tell());
    return size > pos ? uint32_t(size - pos) : 0;
}

bool CountFits(TStream &s, uint32_t count, uint32_t itemBytes) {
    return uint64_t(count) * itemBytes <= BytesLeft(s);
}

void WriteText(TStream &s, const char *text, uint32_t length) {
    if (length == 0 || length + 1 > TStream::kMaxStringBytes) {
        s.WriteUInt(0);
        return;
    }
    s.WriteUInt(length + 1);
    s.Write(text, length);
    const uint8_t nul = 0;
    s.Write(&nul, 1);
}

namespace {
bool ReadRaw(TStream &s, std::string &out) {
    uint32_t n = 0;
    if (!ReadU32(s, n)) return false;
    out.clear();
    if (n == 0) return true;
    char local[512];
    // Only a long string needs the size check: a short one is read into the
    // local buffer and the read itself tells whether the bytes were there.
    if (n > sizeof(local) && n > BytesLeft(s)) return false;
    char *p = n <= sizeof(local) ? local : nullptr;
    std::vector<char> heap;
    if (!p) {
        heap.resize(n);
        p = heap.data();
    }
    if (!ReadBytes(s, p, n)) return false;
    out.assign(p, strnlen(p, n));
    return true;
}
} // namespace

bool ReadText(TStream &s, Vok::String &text) {
    thread_local std::string scratch;
    if (!ReadRaw(s, scratch)) return false;
    text = scratch.empty() ? Vok::String() : Vok::String(scratch.c_str(), int(scratch.size()));
    return true;
}

bool ReadText(TStream &s, Vok::PString &text) {
    thread_local std::string scratch;
    if (!ReadRaw(s, scratch)) return false;
    text = scratch.empty() ? Vok::PString() : Vok::PString(scratch.c_str());
    return true;
}

} // namespace AssetStream
