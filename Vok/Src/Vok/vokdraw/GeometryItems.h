#pragma once
// Vertex items of geometry chunks and the materials that meshes are made
// of (MeshMaterial, NullMaterial). The chunk-creation hint and the material
// manager are in RenderState.h.
#include "vokdraw/Material.h"

#include "vokbase/PString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vok {

class ResourceDatabase;
class Resource;

// Vertex item numbers.
enum VertexItem : int {
    kItemPosition = 1,
    kItemColour = 2,
    kItemColour2 = 3,
    kItemNormal = 4,
    kItemWeights1 = 5, // item 4 + k: k float weights, k = 1..4
    kItemWeights4 = 8,
    kItemPackedWeights = 9, // four weight bytes in one word, slot 0 the top byte
    kItemIndices = 10,      // four matrix-index bytes, in memory order
    kItemTexture0 = 15,     // texture set k is item 15 + k
    kItemTexture7 = 22,
    kItemExtra = 27,
};

// Gives the chunk item (width 4-byte words a vertex), zero-filled for its
// vertices; position (item 1) is kept in GeometryChunk::positions.
void AddItem(GeometryChunk &chunk, int item, int width);
bool HasItem(const GeometryChunk &chunk, int item);
float *ItemFloats(GeometryChunk &chunk, int item);
const float *ItemFloats(const GeometryChunk &chunk, int item);
uint32_t *ItemWords(GeometryChunk &chunk, int item);
// Bytes of one vertex over every item the chunk has.
uint32_t VertexSize(const GeometryChunk &chunk);
// The slot of the bone's influence matrix in the chunk, added when new; -1
// when all 85 slots are taken (a slot is stored as 3 x slot in one byte).
int AddInfluenceMatrix(GeometryChunk &chunk, uint32_t bone);
void SetFaceNeighborArray(GeometryChunk &chunk, const uint8_t *records, uint32_t count);
uint32_t GetNumFaceNeighbors(const GeometryChunk &chunk);
// The texture sets the chunk has (items 15 to 22 present).
uint32_t TextureSetCount(const GeometryChunk &chunk);

// The display's material values: four colours (red, green, blue, alpha)
// and a power.
struct DisplayMaterial {
    DisplayMaterial();
    float colours[4][4];
    float power = 0.0f;
};

// A material as meshes use it: its decorated name, properties, flags,
// lighting value, display material and textures. The engine's material
// bases (OneTextureMaterial, ReflectiveMaterial) derive from it, so every
// material family and every material the manager makes is one.
class MeshMaterial : public Material {
public:
    MeshMaterial() = default;
    explicit MeshMaterial(const PString &name) : name_(name) {}
    // The material-family slots stay reachable beside the mesh forms below.
    using Material::CreateGeometryChunk;
    using Material::SetTexture;

    const PString &GetName() const { return name_; }
    void SetName(const PString &name) { name_ = name; }
    void SetRequestName(const PString &name) { requestName_ = name; }
    const PString &GetRequestName() const { return requestName_; }
    void SetCreationType(const std::string &type) { creationType_ = type; }
    const std::string &GetCreationType() const { return creationType_; }
    // The material type compared when levels share materials: the creation
    // type, or the class's type name when none was given.
    virtual std::string GetType() const { return creationType_.empty() ? GetTypeName() : creationType_; }

    uint32_t GetNumProperties() const { return uint32_t(properties_.size()); }
    const std::pair<std::string, std::string> &GetProperty(uint32_t i) const { return properties_[i]; }
    virtual void SetProperty(const std::string &key, const std::string &value);

    void SetDisplayMaterialProperties(const DisplayMaterial &m) { display_ = m; }
    const DisplayMaterial &GetDisplayMaterial() const { return display_; }
    uint32_t GetFlags() const { return flags_; }
    void SetFlag(uint32_t bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
    float GetMaterialValue() const { return value_; }
    void SetMaterialValue(float v) { value_ = v; }
    // The resource priority (SetResourcePriority).
    float GetPriority() const { return GetResourcePriority(); }
    void SetPriority(float p) { SetResourcePriority(p); }

    // Takes a texture: 0 when taken; the base keeps the definition.
    int SetTexture(int slot, ResourceDatabase *database, const char *name, float value) override;
    // The texture resource in a slot, or none (the base has none).
    virtual Resource *GetTextureResource(uint32_t slot) const;
    // 0 ready; 4 waiting for textures; other values failed.
    virtual int GetLoadState() const { return 0; }
    // Whether other can stand in for this material: a mesh material with
    // the same properties, textures, flags, value and display material (the
    // type is compared by the caller). The material families add their own
    // state.
    bool Equals(const Material &other) const override;
    // Prepares the material for drawing on the display; false on failure.
    virtual bool Prepare(Display *display, bool now);
    // A new chunk of the engine type for the counts and hint; none on
    // failure. The chunk starts as the material family's own chunk (its
    // layout, properties and flags; a plain chunk when the family makes
    // none), then gets positions, normals, colours, the hint's texture sets,
    // extra vectors and weight items. Unsized (sized false), the arrays are
    // left empty with their item widths set, for a reader that fills each
    // one from its data at once instead of zeroing it first.
    GeometryChunk *CreateGeometryChunk(int chunkType, uint32_t vertices, uint32_t faces, uint32_t indices,
                                       uint32_t faceNormals, const StandardChunkHint &hint, bool sized = true);

private:
    PString name_;
    PString requestName_;
    std::string creationType_;
    std::vector<std::pair<std::string, std::string>> properties_;
    DisplayMaterial display_;
    uint32_t flags_ = 0;
    float value_ = 1.0f;
};

// What meshes get without a material manager: draws nothing.
class NullMaterial : public MeshMaterial {
public:
    using MeshMaterial::MeshMaterial;
};

} // namespace Vok
