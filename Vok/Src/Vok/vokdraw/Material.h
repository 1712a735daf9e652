#pragma once
// Geometry chunks, materials and rendering caches of the render stand-in.
// Chunks are CPU arrays; materials record what they would draw on the
// display (Display::Record); nothing reaches a device.
#include "vokbase/BulkMemory.h"
#include "vokbase/PString.h"
#include "vokbase/ReferenceCount.h"
#include "vokdraw/RenderState.h"

#include <cstdint>
#include <map>
#include <string>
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
// the chunk has only the items its creator gave it. The arrays of a large
// chunk live in huge pages (BulkArray): a loaded mesh fills tens of
// megabytes of them at once.
class GeometryChunk {
public:
    int primitiveType = kPrimTriangles;
    BulkArray<float> positions;
    BulkArray<uint16_t> indices;

    uint32_t GetIndexCount() const {
        return usedIndices < indices.size() ? usedIndices : uint32_t(indices.size());
    }
    uint32_t GetVertexCount() const {
        return usedVertices < positions.size() / 3 ? usedVertices : uint32_t(positions.size() / 3);
    }
    // Progressive meshes draw fewer indices and vertices than the arrays
    // hold: the counts in use (all ones: the whole arrays).
    uint32_t usedIndices = ~0u;
    uint32_t usedVertices = ~0u;
    // The opacity the chunk is drawn with.
    float opacity = 1.0f;
    void SetOpacity(Display *, float value) { opacity = value; }

    // What the material that made the chunk gave it: the packed vertex
    // layout ("PNT", "PCT", "PNTA"), whether normals are kept in an array
    // of their own, the display vertex type (0: none), the chunk flags,
    // and the hint's requests.
    std::string vertexLayout;
    bool separateNormals = false;
    int vertexType = 0;
    uint32_t flags = 0;
    bool sharedIndices = false;
    bool generateTangents = false;
    // The chunk's vertex program 0 (none for fixed-function chunks).
    const VertexProgram *vertexProgram = nullptr;

    // Named float properties ("RustAge").
    void AddProperty(const std::string &name, float value) { properties_[name] = value; }
    bool HasProperty(const std::string &name) const { return properties_.count(name) != 0; }
    // The property's value, or 0 when the chunk has none.
    float GetProperty(const std::string &name) const {
        auto found = properties_.find(name);
        return found == properties_.end() ? 0.0f : found->second;
    }
    void SetProperty(const std::string &name, float value) { properties_[name] = value; }

    // ---- mesh data (see GeometryItems.h for the item numbers) ----
    static constexpr int kItemCount = 32;
    // The engine's chunk type (0 triangle list .. 5 points) and the hint
    // value handed in at creation. A mesh chunk's flags (above) are the
    // flag word of the mesh file (the low 5 bits are the primitive code).
    int chunkType = 0;
    float hintValue = 0.0f;
    uint32_t faceCount = 0;
    // Face normals (x, y, z a face) and face neighbour records (12 bytes a
    // face).
    BulkArray<float> faceNormals;
    BulkArray<uint8_t> faceNeighbors;
    // Bones that own the influence matrix slots, by slot.
    std::vector<uint32_t> influenceMatrices;
    // 4-byte words of each vertex item (width words a vertex); item 1 is
    // positions above.
    BulkArray<uint32_t> items[kItemCount];
    uint8_t itemWidth[kItemCount] = {};

private:
    std::map<std::string, float> properties_;
};

// One texture a material was given: its slot (the texture index), file name
// and value (amount).
struct TextureDefinition {
    uint32_t slot = 0;
    std::string name;
    float value = 0.0f;
    bool operator==(const TextureDefinition &o) const { return slot == o.slot && name == o.name && value == o.value; }
};

class Material : public ReferenceCount {
public:
    ~Material() override = default;
    // Draws the whole chunk.
    virtual void RenderChunk(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                             const float *matrix, int pass);
    // Draws count primitives of kind given by an index array of its own.
    virtual void RenderPrimitives(Display *display, Viewport *viewport, GeometryChunk *chunk, LightList *lights,
                                  const float *matrix, uint32_t indexCount, const uint16_t *indices,
                                  uint32_t primitiveCount, int kind, int pass);

    // ---- the material slots of the material families ----
    // Materials made by CreateInstance, a plug-in or Clone come with one
    // reference, the caller's (ReleaseReference frees them).
    // A new material of the same kind and state (null: cannot be made).
    virtual Material *Clone() const { return nullptr; }
    virtual bool Equals(const Material &other) const { return this == &other; }
    virtual void SetResourcePriority(float priority) { priority_ = priority; }
    virtual const char *GetTypeName() const { return ""; }
    // Readies the material's textures for n frames ahead.
    virtual void Activate(int) {}
    // A new chunk of the material's vertex layout (null: none).
    virtual GeometryChunk *CreateGeometryChunk(uint32_t vertices, uint32_t indices, int type,
                                               const StandardChunkHint *hint);
    // Replaces the texture at index by its duplicate: 0, or 3 when none.
    virtual int DuplicateTexture(int) { return 3; }
    virtual TexturePtr GetTexture(int) const { return nullptr; }
    // Texture set-up: 0, or 3 when the texture is missing.
    virtual int SetTexture(int, TexturePtr, float) { return 3; }
    virtual int SetTexture(int, ResourceDatabase *, const char *, float) { return 3; }
    virtual int GetNumPasses() const { return 1; }
    virtual void Bind(Display *, bool) {}
    virtual void Unbind(Display *, bool) {}
    // Draws count chunks, each with its matrix.
    virtual void RenderNumChunks(Display *display, Viewport *viewport, GeometryChunk **chunks, int count,
                                 LightList *lights, const Matrix4 *matrices);
    // 0 when everything the material draws with is loaded, else 4.
    virtual int IsLoaded() const { return 0; }
    virtual void CacheAlphaHint() {}
    virtual void SetDisplayState(Display *) {}
    virtual void ClearDisplayState(Display *) {}
    // The mip level the objects drawn with the material want this frame
    // (-1: all).
    virtual void SetWantedMipLevel(int level) { wantedMipLevel_ = level; }
    int GetWantedMipLevel() const { return wantedMipLevel_; }

    // Makes a material of that type through the material plug-ins (or the
    // engine's own "onetex"): null when no plug-in of that name can.
    static Material *CreateInstance(const char *type, MaterialManager *manager);
    // The chunk flags for a geometry type and creation hint.
    static uint32_t MakeGeometryChunkFlags(int type, const StandardChunkHint *hint);

    // The texture definitions recorded by SetTexture, in the order their
    // indices were first given (a later one for the same index replaces it).
    void SetTextureDefinition(int index, const std::string &name, float amount);
    const std::vector<TextureDefinition> &GetTextures() const { return textures_; }
    // The same definitions by index: index -> (name, amount).
    std::map<int, std::pair<std::string, float>> GetTextureDefinitions() const;
    MaterialManager *GetManager() const { return manager_; }
    void SetManager(MaterialManager *manager) { manager_ = manager; }
    float GetResourcePriority() const { return priority_; }
    int GetSortKey() const { return sortKey_; }
    void ResetSortKey() { sortKey_ = -1; }

protected:
    MaterialManager *manager_ = nullptr;
    float priority_ = 0;
    int sortKey_ = -1;
    std::vector<TextureDefinition> textures_;
    int wantedMipLevel_ = 0;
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
