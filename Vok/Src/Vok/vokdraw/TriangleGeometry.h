#pragma once
// Geometry that the scene can ask about its faces: the triangle addressing
// of chunks (lists, strips and fans), the face queries the engine makes of a
// drawn mesh (corners, centre, normal, neighbours, material) and the matrix a
// geometry was culled with. Drawing is recorded by the materials, so the
// geometry itself draws nothing.
#include "vokdraw/Material.h"

#include <cstdint>

namespace Vok {

class Display;
class MeshMaterial;
class TriangleGeometry;
class Viewport;

// The index positions of face f of a chunk whose primitive code (the low
// five bits of its flags) is kind: list 3f, 3f+1, 3f+2; strip f, f+1, f+2 for
// an even face and f, f+2, f+1 for an odd one (the winding flips); fan 0,
// f+1, f+2. False for a kind without faces.
bool FaceIndexPositions(uint32_t kind, uint32_t face, uint32_t positions[3]);
// The three corner positions of face f of the chunk: false when its kind has
// no faces, the face is not below its face count, or an index position or
// vertex lies outside its arrays.
bool GetFaceCorners(const GeometryChunk &chunk, uint32_t face, const float *corners[3]);

// A face of a geometry: its chunk and its face index in that chunk.
struct ConstFaceDescriptor {
    const TriangleGeometry *geometry = nullptr;
    uint32_t face = 0;
    uint32_t chunk = 0;
};

class Geometry {
public:
    virtual ~Geometry() = default;
    // Keeps the matrix the geometry was culled with (16 floats) and the
    // frame it was culled in.
    void StoreMatrix(Viewport *viewport, const float *matrix, uint32_t frame = 0);
    const float *GetStoredMatrix() const { return matrix_; }
    const Viewport *GetStoredViewport() const { return viewport_; }
    uint32_t GetLastCulledFrame() const { return culledFrame_; }

private:
    float matrix_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Viewport *viewport_ = nullptr;
    uint32_t culledFrame_ = 0;
};

// The face queries. A derived geometry gives its chunks and their materials
// (GetFaceChunk, GetFaceChunkMaterial); the queries read faces through the
// triangle addressing above.
class TriangleGeometry : public Geometry {
public:
    ~TriangleGeometry() override = default;

    // Draws every chunk that has faces; the base has none.
    virtual void RenderGeometry(Display *display, Viewport *viewport, const float *matrix, bool withLighting);
    // True when the geometry was last culled in another frame than the
    // display's current one.
    virtual bool NeedsUpdate(uint32_t currentFrame) const { return GetLastCulledFrame() != currentFrame; }
    // The bounding sphere; false when the geometry has none.
    virtual bool GetBoundingSphere(float centre[3], float &radius) const;
    // The face across edge (0 to 2) from the chunk's neighbour records (three
    // 32-bit entries a face: chunk in the high 16 bits, face in the low 16,
    // all ones for none). False without records or without a neighbour.
    virtual bool GetFaceNeighbour(const ConstFaceDescriptor &face, uint32_t edge, ConstFaceDescriptor &out) const;
    // The queries answer false for a face they cannot read (no such chunk or
    // face, or one outside the chunk's arrays); out is then zeros, and
    // (1, 0, 0) for a normal.
    // The mean of the three corners (their sum times 0.33333334).
    virtual bool GetFaceCentre(const ConstFaceDescriptor &face, float out[3]) const;
    // From the chunk's face normals when it has them; else the normalised
    // (corner1 - corner0) x (corner2 - corner0); (1, 0, 0) for a face whose
    // squared cross product is at most 1e-9.
    virtual bool GetFaceNormal(const ConstFaceDescriptor &face, float out[3]) const;
    // The position of one corner (0 to 2).
    virtual bool GetFaceVertex(const ConstFaceDescriptor &face, uint32_t corner, float out[3]) const;
    // The material of the face's chunk; none when there is none.
    virtual MeshMaterial *GetFaceMaterial(const ConstFaceDescriptor &face) const;

protected:
    // The chunk and the material of a chunk index; none past the end.
    virtual const GeometryChunk *GetFaceChunk(uint32_t /*chunk*/) const { return nullptr; }
    virtual MeshMaterial *GetFaceChunkMaterial(uint32_t /*chunk*/) const { return nullptr; }
};

} // namespace Vok
