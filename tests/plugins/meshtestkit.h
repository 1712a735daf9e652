#pragma once
// Shared pieces of the mesh tests: a byte builder for chunk files (written
// from the format's tables, independent of the writer), a material manager
// and a display to load with.
#include "kelvaro/plugins/MeshResources.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace meshkit {

using Bytes = std::vector<uint8_t>;

inline Bytes U32(std::initializer_list<uint32_t> values) {
    Bytes out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}
inline Bytes F32(std::initializer_list<float> values) {
    Bytes out;
    for (float f : values) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    }
    return out;
}
inline Bytes U16(std::initializer_list<uint16_t> values) {
    Bytes out;
    for (uint16_t v : values) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    return out;
}
inline Bytes Text(const std::string &t) { return Bytes(t.begin(), t.end()); }
// The padded string: count, bytes, zeros to a multiple of 4 of 4 + n.
inline Bytes PS(const std::string &t) {
    Bytes out = U32({uint32_t(t.size())});
    out.insert(out.end(), t.begin(), t.end());
    while (out.size() % 4) out.push_back(0);
    return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes Chunk(const char *tag, const Bytes &payload) {
    return Cat({Text(tag), U32({uint32_t(payload.size())}), payload});
}

// MATL of the given version: name, no properties, flag 0, value 1, the four
// colours (each r, g, b the same value), power, textures (slots 0, 1, ..;
// value 1).
inline Bytes Matl(uint32_t version = 103, const std::string &name = "t.m.onetex", float colour = 1.0f,
                  float power = 10.0f, std::vector<std::string> textures = {}) {
    Bytes p = Cat({U32({version}), PS(name), U32({0, 0}), F32({1.0f})});
    for (int i = 0; i < 12; ++i) p = Cat({p, F32({colour})});
    p = Cat({p, F32({power}), U32({uint32_t(textures.size())})});
    uint32_t slot = 0;
    for (const auto &t : textures) p = Cat({p, U32({slot++}), PS(t), F32({1.0f})});
    return Chunk("MATL", p);
}

struct Geom {
    uint32_t version = 201;
    uint32_t flags = 4;
    uint32_t vertices = 3, faces = 1, indices = 3;
    std::vector<uint16_t> index = {0, 1, 2};
    uint32_t influences = 0;
    uint32_t sets = 1; // .im versions 103..199 store it
    std::string name;
    bool lod = false;
    // Positions of the three vertices and their texture pairs.
    std::vector<float> pos = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<float> uv = {0, 0, 1, 0, 0, 1};
};

inline Bytes GeomChunk(const Geom &g) {
    Bytes p = Cat({U32({g.version, g.flags})});
    if (g.version > 200) p = Cat({p, U32({0})});
    p = Cat({p, F32({0.0f}), U32({g.vertices, g.faces, g.indices, 0})});
    const bool hasSets = !g.lod && g.version >= 103 && g.version <= 199;
    if (hasSets) p = Cat({p, U32({g.sets})});
    if (g.version > 101) p = Cat({p, U32({g.influences})});
    if (g.lod ? g.version >= 103 : (g.version == 200 || g.version == 201)) p = Cat({p, PS(g.name)});
    const uint32_t sets = hasSets ? g.sets : 1;
    // A huge count is written with only a few vertices behind it.
    const uint32_t written = g.vertices < 64 ? g.vertices : 64;
    for (uint32_t v = 0; v < written; ++v) {
        p = Cat({p, F32({g.pos[(v % 3) * 3], g.pos[(v % 3) * 3 + 1], g.pos[(v % 3) * 3 + 2]})});
        for (uint32_t s = 0; s < sets; ++s) p = Cat({p, F32({g.uv[(v % 3) * 2], g.uv[(v % 3) * 2 + 1]})});
    }
    for (uint16_t i : g.index) p = Cat({p, U16({i})});
    for (uint32_t v = 0; v < written; ++v) p = Cat({p, F32({0, 0, 1})});
    if (!g.lod && g.version >= 104 && g.version <= 199)
        for (uint32_t v = 0; v < written; ++v) p = Cat({p, U32({0xFF00FF00u})});
    return Chunk("GEOM", p);
}

inline Bytes InfoIm(uint32_t version, uint32_t chunks, uint32_t maxInfluences = 0, uint32_t maxBones = 0) {
    Bytes p = Cat({U32({version}), F32({0, 0, 0, 0, 0, 0, 1}), U32({chunks})});
    if (version >= 102) p = Cat({p, U32({maxInfluences, maxBones})});
    if (version == 104) p = Cat({p, F32({1, 2, 3, 4, 5, 6})});
    return Chunk("INFO", p);
}

inline Bytes Chnk(const Bytes &matl, const Bytes &geom) { return Chunk("CHNK", Cat({U32({100, 0}), matl, geom})); }

inline Bytes Im(std::initializer_list<Bytes> body, const char *form = "IDXM") {
    Bytes p = Text(form);
    for (const Bytes &b : body) p = Cat({p, b});
    return Chunk("VIRF", p);
}

// A PMIN: the index deltas, the steps (four values each), the groups
// (chunk, step count) and the sets (steps in each).
inline Bytes Pmin(uint32_t version, std::vector<uint32_t> indices, std::vector<std::array<uint32_t, 4>> steps,
                  std::vector<std::array<uint32_t, 2>> groups, std::vector<uint32_t> sets) {
    Bytes p = U32({version, uint32_t(indices.size()), uint32_t(steps.size()), uint32_t(groups.size()),
                   uint32_t(sets.size())});
    for (uint32_t i : indices) p = Cat({p, U32({i})});
    for (const auto &s : steps) p = Cat({p, U32({s[0], s[1], s[2], s[3]})});
    for (const auto &g : groups) p = Cat({p, U32({g[0], g[1]})});
    for (uint32_t r : sets) p = Cat({p, U32({r})});
    return Chunk("PMIN", p);
}

// One INFL bone record.
struct Bone {
    std::string name, parent;
    // (chunk, {(vertex, weight)})
    std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, float>>>> entries;
};
inline Bytes Infl(const std::vector<Bone> &bones, uint32_t version = 100) {
    Bytes p = U32({version, uint32_t(bones.size())});
    for (const Bone &b : bones) {
        p = Cat({p, PS(b.name), PS(b.parent), F32({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}),
                 U32({uint32_t(b.entries.size())})});
        for (const auto &e : b.entries) {
            p = Cat({p, U32({e.first, uint32_t(e.second.size())})});
            for (const auto &inf : e.second) p = Cat({p, U32({inf.first}), F32({inf.second, 0, 0, 0})});
        }
    }
    return Chunk("INFL", p);
}

inline Bytes Atch(const std::vector<std::string> &names) {
    Bytes p = U32({100, uint32_t(names.size())});
    for (const auto &n : names) p = Cat({p, PS(n), F32({1, 0, 0, 0, 1, 0, 0, 0, 1}), F32({1, 2, 3})});
    return Chunk("ATCH", p);
}

// A material manager that makes a plain material for every name, except
// the names it is told to refuse (with their code).
class Materials : public Vok::MaterialManager {
public:
    std::shared_ptr<Vok::MeshMaterial> GetMaterial(const Vok::PString &name, int &code) override {
        asked.push_back(static_cast<const char *>(name));
        auto it = refuse.find(asked.back());
        if (it != refuse.end()) {
            code = it->second;
            return nullptr;
        }
        code = 0;
        return std::make_shared<Vok::MeshMaterial>(name);
    }
    const Vok::PString &GetNameString() const override { return own; }
    std::map<std::string, int> refuse;
    std::vector<std::string> asked;
    Vok::PString own{"default"};
};

class Display : public Vok::Display {
public:
    explicit Display(bool skinning = false) : skinning_(skinning) {}
    bool QueryCapability(int capability) const override { return capability == 26 && skinning_; }

private:
    bool skinning_;
};

} // namespace meshkit
