#pragma once
// Bytes of tag values and of binary tag-file records, built by hand, and a
// chunk that records its destruction: shared by the tag model's tests.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/TDBBinaryFile.h"
#include "contentdata/TagContainer.h"

#include "vokbase/Alloc.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tagtest {

using Bytes = std::vector<uint8_t>;

inline std::string S(const Vok::PString &p) {
    const char *t = p;
    return t ? std::string(t, size_t(p.Length())) : std::string();
}

inline Bytes LE32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes FloatLE(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return LE32(bits);
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Str(const char *t, bool nul = true) { return Bytes(t, t + std::strlen(t) + (nul ? 1 : 0)); }
inline Bytes ValueBytes(ACSChunk *c) {
    const auto *p = static_cast<const uint8_t *>(c->Data());
    return p ? Bytes(p, p + c->DataSize()) : Bytes();
}
inline Bytes ValueBytes(const ACSChunkRef &c) { return ValueBytes(c.GetPointer()); }

// One record of a binary tag file: size, name length (with NUL), name, NUL,
// code, payload.
inline Bytes Rec(const std::string &name, uint8_t code, const Bytes &payload) {
    const uint32_t nameLength = uint32_t(name.size() + 1);
    Bytes r = LE32(1 + nameLength + 1 + uint32_t(payload.size()));
    r.push_back(uint8_t(nameLength));
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(0);
    r.push_back(code);
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

inline CountedRef<TDBBinaryFile> LoadBody(const Bytes &body, uint32_t version = 1, bool *ok = nullptr) {
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    void *block = Vok::Alloc::New(body.empty() ? 1 : body.size());
    if (!body.empty()) std::memcpy(block, body.data(), body.size());
    const bool adopted = file->AdoptBody(version, block, uint32_t(body.size()));
    if (ok) *ok = adopted;
    return file;
}

// A chunk class that records its destruction.
struct Tracked : ACSChunk {
    explicit Tracked(bool *gone) : gone_(gone) {}
    ~Tracked() override { *gone_ = true; }
    int32_t Type() override { return ACS_TYPE_RAW; }
    bool *gone_;
};

// An ints tag of one value.
inline ACSChunkRef IntTag(int32_t v) {
    uint8_t b[4];
    TagBytes::StoreU32(b, uint32_t(v));
    return ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_INTS, ACSRawDataCore::Copy(b, 4)));
}

// A container's child names in order.
inline std::vector<std::string> Names(const ACSChunkRef &c) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < c.ChildCount(); ++i) names.push_back(S(c.GetChildName(i)));
    return names;
}

} // namespace tagtest
