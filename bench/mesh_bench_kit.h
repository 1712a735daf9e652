#pragma once
// The synthetic ".im" the mesh benchmarks load: a VIRF/IDXM file whose
// chunks each hold one material ("t.m.onetex", no textures) and a list of
// triangles, every triangle with its own three corners. The material manager
// they load with is the fuzz targets' plain one.
#include "fuzz/mesh_fuzz_kit.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace meshbench {

using meshfuzz::Materials;

inline void Put32(std::vector<uint8_t> &out, uint32_t v) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(&out[at], &v, 4);
}
inline void PutF(std::vector<uint8_t> &out, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    Put32(out, bits);
}
inline void PutTag(std::vector<uint8_t> &out, const char *tag) { out.insert(out.end(), tag, tag + 4); }
// Writes a zero size and returns its offset, for Close to fill in.
inline size_t Mark(std::vector<uint8_t> &out) {
    Put32(out, 0);
    return out.size() - 4;
}
inline void Close(std::vector<uint8_t> &out, size_t mark) {
    const uint32_t size = uint32_t(out.size() - mark - 4);
    std::memcpy(&out[mark], &size, 4);
}

// "VIRF", its size mark (returned), "IDXM" and an INFO (version 101) that
// announces the chunk count.
inline size_t PutHeader(std::vector<uint8_t> &f, uint32_t chunks) {
    PutTag(f, "VIRF");
    const size_t outer = Mark(f);
    PutTag(f, "IDXM");
    PutTag(f, "INFO");
    const size_t info = Mark(f);
    Put32(f, 101);
    for (float v : {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 1.f}) PutF(f, v);
    Put32(f, chunks);
    Close(f, info);
    return outer;
}

// One CHNK: a row of `triangles` triangles from x = x0 along x, then
// `unused` vertices no face uses. Vertex v lies at z = (v % 7) * zStep.
inline void PutTriangleChunk(std::vector<uint8_t> &f, uint32_t triangles, float x0, uint32_t unused = 0,
                             float zStep = 0.0f) {
    PutTag(f, "CHNK");
    const size_t chunk = Mark(f);
    Put32(f, 100);
    Put32(f, 0);
    PutTag(f, "MATL");
    const size_t matl = Mark(f);
    Put32(f, 103);
    Put32(f, 10);
    f.insert(f.end(), {'t', '.', 'm', '.', 'o', 'n', 'e', 't', 'e', 'x', 0, 0});
    Put32(f, 0);
    Put32(f, 0);
    for (int i = 0; i < 14; ++i) PutF(f, i == 13 ? 10.0f : 1.0f);
    Put32(f, 0);
    Close(f, matl);
    PutTag(f, "GEOM");
    const size_t geom = Mark(f);
    const uint32_t used = triangles * 3, vertices = used + unused;
    for (uint32_t v : {201u, 4u, 0u}) Put32(f, v);
    PutF(f, 0.0f);
    for (uint32_t v : {vertices, triangles, used, 0u, 0u, 0u}) Put32(f, v);
    for (uint32_t v = 0; v < vertices; ++v) {
        const float x = float(v / 3) + x0;
        const float corner[3][2] = {{0, 0}, {1, 0}, {0, 1}};
        PutF(f, x + corner[v % 3][0]);
        PutF(f, corner[v % 3][1]);
        PutF(f, float(v % 7) * zStep);
        PutF(f, corner[v % 3][0]);
        PutF(f, corner[v % 3][1]);
    }
    for (uint32_t i = 0; i < used; ++i) {
        const uint16_t index = uint16_t(i);
        const size_t at = f.size();
        f.resize(at + 2);
        std::memcpy(&f[at], &index, 2);
    }
    for (uint32_t v = 0; v < vertices; ++v) {
        PutF(f, 0);
        PutF(f, 0);
        PutF(f, 1);
    }
    Close(f, geom);
    Close(f, chunk);
}

} // namespace meshbench
