#pragma once
// Geometry chunks, materials and rendering caches of the render stand-in.
// Chunks are CPU arrays; materials record what they would draw on the
// display (Display::Record); nothing reaches a device.
#include "vokbase/PString.h"

#include <cstdint>
#include <vector>

namespace Vok {

class Display;
class Viewport;
class LightList;

// Primitive types of a chunk.
enum PrimitiveType : int {
    kPrimPoints = 0,
    kPrimLines = 1,
    kPrimLineStrip = 2,
    kPrimTriangles = 4,
    kPrimTriangleStrip = 8,
    kPrimTriangleFan = 16,
};

// A geometry chunk: vertex positions (x, y, z a vertex) and indices.
// Other per-vertex data lives in numbered vertex items (GeometryItems.h):
// the chunk has only the items its creator gave it.
class GeometryChunk {
public:
    int primitiveType = kPrimTriangles;
    std::vector<float> positions;
    std::vector<uint16_t> indices;

    uint32_t GetIndexCount() const { return uint32_t(indices.size()); }
    uint32_t GetVertexCount() const { return uint32_t(positions.size() / 3); }

    // ---- mesh data (see GeometryItems.h for the item numbers) ----
    static constexpr int kItemCount = 32;
    // The engine's chunk type (0 triangle list .. 5 points), the flag word
    // of the mesh file (the low 5 bits are the primitive code) and the hint
    // value handed in at creation.
    int chunkType = 0;
    uint32_t flags = 0;
    float hintValue = 0.0f;
    uint32_t faceCount = 0;
    // Face normals (x, y, z a face) and face neighbour records (12 bytes a
    // face).
    std::vector<float> faceNormals;
    std::vector<uint8_t> faceNeighbors;
    // Bones that own the influence matrix slots, by slot.
    std::vector<uint32_t> influenceMatrices;
    // 4-byte words of each vertex item (width words a vertex); item 1 is
    // positions above.
    std::vector<uint32_t> items[kItemCount];
    uint8_t itemWidth[kItemCount] = {};
};

class Material {
public:
    virtual ~Material() = default;
    // Draws the whole chunk.
    virtual void RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                             const float *matrix, int pass);
    // Draws count primitives of kind given by an index array of its own.
    virtual void RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                                  const float *matrix, uint32_t indexCount, const uint16_t *indices,
                                  uint32_t primitiveCount, int kind, int pass);
};

// A rendering cache of the render kernel: collects chunks while the scene
// is walked and draws them afterwards.
class RenderingCache {
public:
    RenderingCache(const PString &name, float order) : name_(name), order_(order) {}
    virtual ~RenderingCache() = default;
    virtual void Clear() = 0;
    virtual void Draw(Display *display, Viewport *viewport) = 0;
    virtual void Enter(Display *, Viewport *, bool) {}
    virtual void Leave(Display *, Viewport *, bool) {}
    virtual void Add(Material *material, GeometryChunk *chunk, LightList *lights, const float *matrix) = 0;

    const PString &GetName() const { return name_; }
    float GetOrder() const { return order_; }

private:
    PString name_;
    float order_;
};

} // namespace Vok
