/*
 * Answers face queries on triangle chunks: which index positions make up a face for list, strip
 * and fan layouts, which vertex positions those indices reach, and from them the face's centre,
 * normal, one corner, its neighbour across an edge and its material. Every face query first gets
 * the chunk from the derived class through GetFaceChunk, and most then read corners through
 * GetFaceCorners, so the bounds checks live in one place. Geometry separately keeps the matrix,
 * viewport and frame of the last cull.
 */
#include "vokdraw/TriangleGeometry.h"

#include <cmath>
#include <cstring>

namespace Vok {

// Strip example: face 1 gives positions 1, 3, 2, and face 2 gives 2, 3, 4, so neighbouring strip
// faces keep one winding. Fan example: face 2 gives 0, 3, 4, so every face shares index position
// 0.
bool FaceIndexPositions(uint32_t kind, uint32_t face, uint32_t positions[3]) {
    switch (kind) {
    case kPrimTriangles:
        positions[0] = 3 * face;
        positions[1] = 3 * face + 1;
        positions[2] = 3 * face + 2;
        return true;
    case kPrimTriangleStrip:
        positions[0] = face;
        positions[1] = face & 1 ? face + 2 : face + 1;
        positions[2] = face & 1 ? face + 1 : face + 2;
        return true;
    case kPrimTriangleFan:
        positions[0] = 0;
        positions[1] = face + 1;
        positions[2] = face + 2;
        return true;
    default:
        return false;
    }
}

bool GetFaceCorners(const GeometryChunk &chunk, uint32_t face, const float *corners[3]) {
    uint32_t at[3];
    // 3 x face must not pass 32 bits (a hostile face count).
    if (face >= chunk.faceCount || face >= 0x55555554u || !FaceIndexPositions(chunk.flags & 31u, face, at))
        return false;
    // Each index is checked against both the index array and the vertex count, so a corrupt index
    // fails the face instead of reading past positions. Example: list face 5 reads index positions
    // 15 to 17, and vertex v starts at float 3v.
    const uint32_t vertices = chunk.GetVertexCount();
    for (int k = 0; k < 3; ++k) {
        if (at[k] >= chunk.indices.size()) return false;
        const uint32_t v = chunk.indices[at[k]];
        if (v >= vertices) return false;
        corners[k] = chunk.positions.data() + size_t(v) * 3;
    }
    return true;
}

void Geometry::StoreMatrix(Viewport *viewport, const float *matrix, uint32_t frame) {
    // A null matrix keeps the previously stored one, but the viewport and frame are still
    // replaced.
    viewport_ = viewport;
    if (matrix) std::memcpy(matrix_, matrix, sizeof matrix_);
    culledFrame_ = frame;
}

void TriangleGeometry::RenderGeometry(Display *, Viewport *, const float *, bool) {}

bool TriangleGeometry::GetBoundingSphere(float centre[3], float &radius) const {
    centre[0] = centre[1] = centre[2] = 0;
    radius = 0;
    return false;
}

bool TriangleGeometry::GetFaceNeighbour(const ConstFaceDescriptor &face, uint32_t edge,
                                        ConstFaceDescriptor &out) const {
    const GeometryChunk *chunk = GetFaceChunk(face.chunk);
    if (!chunk || edge > 2) return false;
    // Byte offset of the entry: face 2, edge 1 starts at (2 * 3 + 1) * 4 = 28, so the records must
    // hold at least 32 bytes. The 64-bit product cannot wrap for a large face index.
    const uint64_t at = (uint64_t(face.face) * 3 + edge) * 4;
    if (at + 4 > chunk->faceNeighbors.size()) return false;
    uint32_t entry;
    std::memcpy(&entry, chunk->faceNeighbors.data() + at, 4);
    if (entry == 0xFFFFFFFFu) return false;
    out.geometry = this;
    // Example: entry 0x00030005 names face 5 of chunk 3 of this same geometry.
    out.chunk = entry >> 16;
    out.face = entry & 0xFFFFu;
    return true;
}

bool TriangleGeometry::GetFaceCentre(const ConstFaceDescriptor &face, float out[3]) const {
    const GeometryChunk *chunk = GetFaceChunk(face.chunk);
    const float *c[3];
    out[0] = out[1] = out[2] = 0;
    if (!chunk || !GetFaceCorners(*chunk, face.face, c)) return false;
    for (int a = 0; a < 3; ++a) out[a] = (c[0][a] + c[1][a] + c[2][a]) * 0.33333334f;
    return true;
}

bool TriangleGeometry::GetFaceNormal(const ConstFaceDescriptor &face, float out[3]) const {
    const GeometryChunk *chunk = GetFaceChunk(face.chunk);
    // A face that cannot be read answers the degenerate face's normal.
    out[0] = 1;
    out[1] = out[2] = 0;
    if (!chunk) return false;
    // The stored normals are three floats a face, so face f needs 3f + 3 floats. They are used
    // only for a face below the chunk's face count.
    if (uint64_t(face.face) * 3 + 3 <= chunk->faceNormals.size() && face.face < chunk->faceCount) {
        std::memcpy(out, chunk->faceNormals.data() + size_t(face.face) * 3, 12);
        return true;
    }
    const float *c[3];
    if (!GetFaceCorners(*chunk, face.face, c)) return false;
    const float e1[3] = {c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    const float e2[3] = {c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
    // Example: corners (0,0,0), (1,0,0), (0,1,0) give e1 = (1,0,0), e2 = (0,1,0) and n = (0,0,1),
    // which is already unit length.
    const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const float squared = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    // The negated comparison also sends a NaN length to the degenerate case. The default (1, 0, 0)
    // is still reported as success.
    if (!(squared > 1e-9f)) return true; // degenerate: (1, 0, 0)
    const float length = std::sqrt(squared);
    for (int a = 0; a < 3; ++a) out[a] = n[a] / length;
    return true;
}

bool TriangleGeometry::GetFaceVertex(const ConstFaceDescriptor &face, uint32_t corner, float out[3]) const {
    const GeometryChunk *chunk = GetFaceChunk(face.chunk);
    const float *c[3];
    out[0] = out[1] = out[2] = 0;
    if (!chunk || corner > 2 || !GetFaceCorners(*chunk, face.face, c)) return false;
    std::memcpy(out, c[corner], 12);
    return true;
}

MeshMaterial *TriangleGeometry::GetFaceMaterial(const ConstFaceDescriptor &face) const {
    return GetFaceChunkMaterial(face.chunk);
}

} // namespace Vok
