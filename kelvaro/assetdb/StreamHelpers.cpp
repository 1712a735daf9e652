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
// The length of the text in n bytes: up to the first NUL, else n. Read
// eight bytes at a time (the bytes were just stored by a copy whose wide
// stores a library scan would wait on).
size_t TextLength(const char *p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte is the lowest");
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t v;
        std::memcpy(&v, p + k, 8);
        // The lowest byte flagged is the first NUL (flags above it may be
        // false).
        if (const uint64_t zero = (v - kOnes) & ~v & (kOnes * 0x80)) return k + size_t(__builtin_ctzll(zero) >> 3);
    }
    for (; k < n; ++k)
        if (!p[k]) return k;
    return n;
}

// Reads a stored string and hands its text (up to the first NUL, always
// followed by a NUL) to take as pointer and length: short ones from a local
// buffer, long ones from a heap block once their length has been checked
// against the bytes left.
template <class Take> bool ReadStored(TStream &s, Take take) {
    uint32_t n = 0;
    if (!ReadU32(s, n)) return false;
    if (n == 0) return take(nullptr, 0);
    char local[513];
    // Only a long string needs the size check: a short one is read into the
    // local buffer and the read itself tells whether the bytes were there.
    if (n < sizeof(local)) {
        if (!ReadBytes(s, local, n)) return false;
        local[n] = 0;
        return take(local, TextLength(local, n));
    }
    if (n > BytesLeft(s)) return false;
    std::vector<char> heap(size_t(n) + 1, 0);
    if (!ReadBytes(s, heap.data(), n)) return false;
    return take(heap.data(), TextLength(heap.data(), n));
}
} // namespace

bool ReadText(TStream &s, Vok::String &text) {
    return ReadStored(s, [&](const char *p, size_t n) {
        // Assigned in place: no second string and no count changes.
        if (n == 0)
            text = nullptr;
        else
            text.Assign(p, n);
        return true;
    });
}

void SharedTexts::Take(const char *p, size_t n, Vok::String &text) {
    if (n == 0)
        text = nullptr;
    else if (arena_)
        text.Assign(p, n, *arena_);
    else
        text.Assign(p, n);
}

bool SharedTexts::ReadOwn(TStream &s, Vok::String &text) {
    return ReadStored(s, [&](const char *p, size_t n) {
        Take(p, n, text);
        return true;
    });
}

bool SharedTexts::Read(TStream &s, Vok::String &text) {
    return ReadStored(s, [&](const char *p, size_t n) {
        if (n == 0 || n > kMaxBytes) {
            Take(p, n, text);
            return true;
        }
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 16777619u;
        Slot &slot = slots_[(h ^ (h >> 16)) % kSlots];
        if (slot.length == n && std::memcmp(slot.bytes, p, n) == 0) {
            text = slot.text;
            return true;
        }
        Take(p, n, text);
        slot.text = text;
        slot.length = uint32_t(n);
        std::memcpy(slot.bytes, p, n);
        return true;
    });
}

bool SharedTexts::ReadPooled(TStream &s, Vok::PString &text) {
    return ReadStored(s, [&](const char *p, size_t n) {
        if (n == 0) {
            text = Vok::PString();
            return true;
        }
        // Records name few libraries: a name read lately is taken without
        // the pool's lookup.
        for (const Vok::PString &kept : lastPooled_)
            if (size_t(kept.Length()) == n && std::memcmp(static_cast<const char *>(kept), p, n) == 0) {
                text = kept;
                return true;
            }
        text = Vok::PString(p, int(n));
        lastPooled_[nextPooled_++ % 4] = text;
        return true;
    });
}

bool ReadText(TStream &s, Vok::PString &text) {
    return ReadStored(s, [&](const char *p, size_t n) {
        if (n == 0)
            text = Vok::PString();
        else
            text = Vok::PString(p, int(n));
        return true;
    });
}

} // namespace AssetStream
