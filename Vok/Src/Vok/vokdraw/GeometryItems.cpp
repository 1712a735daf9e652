/*
 * Keeps each vertex item of a GeometryChunk as a width in 4-byte words plus a word array sized
 * vertex count times that width, while positions live in their own float array and always count as
 * present. MeshMaterial stores its properties as ordered key/value pairs, compares materials field
 * by field, and builds a chunk by first asking the material family's own CreateGeometryChunk and
 * then adding items as the hint asks. MaterialManager takes the type from a decorated
 * "<name>m.<type>" name, lower-cases it, creates the material and hands it out in a shared_ptr
 * whose deleter releases the reference.
 */
#include "vokdraw/GeometryItems.h"

#include <cstring>

namespace Vok {

void AddItem(GeometryChunk &chunk, int item, int width) {
    // Item 0, numbers out of range, position and widths of zero or less are ignored without any
    // sign to the caller.
    if (item <= 0 || item >= GeometryChunk::kItemCount || item == kItemPosition || width <= 0) return;
    chunk.itemWidth[item] = uint8_t(width);
    // Adding an item that is already present replaces its data with zeros at the new width; for
    // example, 100 vertices at width 2 give 200 words.
    chunk.items[item].assign(size_t(chunk.GetVertexCount()) * size_t(width), 0u);
}

bool HasItem(const GeometryChunk &chunk, int item) {
    // Position always answers present because its data are in positions and not in items.
    if (item == kItemPosition) return true;
    return item > 0 && item < GeometryChunk::kItemCount && chunk.itemWidth[item] != 0;
}

float *ItemFloats(GeometryChunk &chunk, int item) {
    if (item == kItemPosition) return chunk.positions.data();
    if (!HasItem(chunk, item)) return nullptr;
    // The float view reinterprets the same uint32_t storage that ItemWords returns, so both views
    // see one array.
    return reinterpret_cast<float *>(chunk.items[item].data());
}

const float *ItemFloats(const GeometryChunk &chunk, int item) {
    return ItemFloats(const_cast<GeometryChunk &>(chunk), item);
}

uint32_t *ItemWords(GeometryChunk &chunk, int item) {
    // Position has no word view, because its data are floats in positions.
    if (item == kItemPosition || !HasItem(chunk, item)) return nullptr;
    return chunk.items[item].data();
}

uint32_t VertexSize(const GeometryChunk &chunk) {
    // 12 bytes for the three position floats, plus 4 bytes for every word of each item; normal
    // (3), colour (1) and one texture set (2) give 12 + 24 = 36.
    uint32_t size = 12;
    for (int i = 0; i < GeometryChunk::kItemCount; ++i) size += 4u * chunk.itemWidth[i];
    return size;
}

int AddInfluenceMatrix(GeometryChunk &chunk, uint32_t bone) {
    // A bone already in the table returns its existing slot, even when the table is full, so each
    // bone takes one slot.
    for (size_t i = 0; i < chunk.influenceMatrices.size(); ++i)
        if (chunk.influenceMatrices[i] == bone) return int(i);
    if (chunk.influenceMatrices.size() >= 85) return -1;
    chunk.influenceMatrices.push_back(bone);
    return int(chunk.influenceMatrices.size() - 1);
}

void SetFaceNeighborArray(GeometryChunk &chunk, const uint8_t *records, uint32_t count) {
    // count is in 12-byte records, so 4 records copy 48 bytes, and the caller must supply that
    // many readable bytes.
    chunk.faceNeighbors.assign(records, records + size_t(count) * 12);
}

// Trailing bytes that do not make up a whole 12-byte record are not counted.
uint32_t GetNumFaceNeighbors(const GeometryChunk &chunk) { return uint32_t(chunk.faceNeighbors.size() / 12); }

uint32_t TextureSetCount(const GeometryChunk &chunk) {
    uint32_t n = 0;
    for (int i = kItemTexture0; i <= kItemTexture7; ++i)
        if (HasItem(chunk, i)) ++n;
    return n;
}

DisplayMaterial::DisplayMaterial() {
    // Each colour starts black with alpha 1, and power starts at 0 from its initialiser.
    for (auto &c : colours) {
        c[0] = c[1] = c[2] = 0.0f;
        c[3] = 1.0f;
    }
}

void MeshMaterial::SetProperty(const std::string &key, const std::string &value) {
    // Keys are compared exactly, so case matters; an existing key is overwritten in place, which
    // keeps insertion order and never stores a key twice.
    for (auto &p : properties_)
        if (p.first == key) {
            p.second = value;
            return;
        }
    properties_.emplace_back(key, value);
}

int MeshMaterial::SetTexture(int index, ResourceDatabase *, const char *file, float value) {
    // A null file becomes an empty definition, the database is not used, and the result is always
    // 0.
    SetTextureDefinition(index, file ? file : "", value);
    return 0;
}

Resource *MeshMaterial::GetTextureResource(uint32_t) const { return nullptr; }

bool MeshMaterial::Equals(const Material &material) const {
    // Anything that is not a MeshMaterial differs. Names and creation type are not compared here.
    const auto *other = dynamic_cast<const MeshMaterial *>(&material);
    if (!other || properties_ != other->properties_ || textures_ != other->textures_ || flags_ != other->flags_ ||
        value_ != other->value_ || display_.power != other->display_.power)
        return false;
    // Colours are compared byte by byte, so 0.0 and -0.0 count as different here, while power is
    // compared with ==.
    return std::memcmp(display_.colours, other->display_.colours, sizeof display_.colours) == 0;
}

bool MeshMaterial::Prepare(Display *, bool) { return true; }

GeometryChunk *MeshMaterial::CreateGeometryChunk(int chunkType, uint32_t vertices, uint32_t faces, uint32_t indices,
                                                 uint32_t faceNormals, const StandardChunkHint &hint, bool sized) {
    // Unsized, the family makes its chunk for no vertices: nothing of it is
    // zeroed only to be filled again.
    GeometryChunk *chunk = CreateGeometryChunk(sized ? vertices : 0, sized ? indices : 0, chunkType, &hint);
    // When the family makes no chunk a plain one is used, so every later step works on a real
    // chunk.
    if (!chunk) chunk = new GeometryChunk;
    chunk->chunkType = chunkType;
    chunk->faceCount = faces;
    chunk->hintValue = hint.hintValue;
    if (sized) {
        // Positions take 3 floats per vertex and face normals 3 per normal, all zero; the unsized
        // branch instead empties any arrays the family already filled.
        chunk->positions.assign(size_t(vertices) * 3, 0.0f);
        chunk->indices.assign(indices, 0);
        chunk->faceNormals.assign(size_t(faceNormals) * 3, 0.0f);
    } else {
        chunk->positions.clear();
        chunk->indices.clear();
        chunk->faceNormals.clear();
    }
    // Items are added after the arrays are set up, so in the unsized case they get their widths
    // but stay empty.
    AddItem(*chunk, kItemNormal, 3);
    AddItem(*chunk, kItemColour, 1);
    // More than 8 texture sets are cut down to 8, which are items 15 to 22.
    const uint32_t sets = hint.textureSets > 8 ? 8 : hint.textureSets;
    for (uint32_t k = 0; k < sets; ++k) AddItem(*chunk, kItemTexture0 + int(k), 2);
    if (hint.extraVectors) AddItem(*chunk, kItemExtra, 3);
    // Flag 2 adds the matrix-index item. Flags 4 or 8 then choose k float weights, with k being
    // influences clamped to 1..4, stored as item 4 + k at width k, so 6 influences give item 8 at
    // width 4; without either flag, one packed weight word is used.
    if (hint.flags & 2) {
        AddItem(*chunk, kItemIndices, 1);
        if ((hint.flags & 4) || (hint.flags & 8)) {
            uint32_t k = hint.influences < 1 ? 1 : (hint.influences > 4 ? 4 : hint.influences);
            AddItem(*chunk, 4 + int(k), int(k));
        } else {
            AddItem(*chunk, kItemPackedWeights, 1);
        }
    }
    return chunk;
}

std::shared_ptr<MeshMaterial> MaterialManager::GetMaterial(const PString &decorated, int &code) {
    // The type is split the way the mesh forms its fallback name, so that
    // "<name>m.<GetNameString()>" always names the manager's own type.
    std::string type, name;
    SplitDecoratedMaterialName(decorated, type, name);
    // Only ASCII capitals are lowered, so "Shiny" becomes "shiny".
    for (char &c : type)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    Material *made = CreateMaterialOfType(type, nullptr, code);
    auto *material = dynamic_cast<MeshMaterial *>(made);
    if (!material) {
        // Every material the plug-ins and the engine make is a mesh material;
        // anything else cannot serve a mesh.
        if (made) {
            // The reference that came with the made object is released here. Code 7 is set only
            // when something was made; when nothing was made, code stays as CreateMaterialOfType
            // left it.
            made->ReleaseReference();
            code = 7;
        }
        return nullptr;
    }
    // The name keeps the whole decorated text, including any prefix up to '*'.
    material->SetName(decorated);
    material->SetCreationType(type);
    // The shared owner holds the caller's reference the material came with.
    return std::shared_ptr<MeshMaterial>(material, [](MeshMaterial *m) { m->ReleaseReference(); });
}

const PString &MaterialManager::GetNameString() const {
    // The function-local static is built on the first call and the same object is returned every
    // time after that.
    static const PString fallback(kFallbackType);
    return fallback;
}

void MaterialManager::SplitDecoratedMaterialName(const char *decorated, std::string &type, std::string &name) {
    // Example: "a*rockm.Shiny" keeps "rockm.Shiny" after the last '*', and the last "m." at offset
    // 4 gives the name "rock" and the type "Shiny"; without any "m.", the type is empty and the
    // whole text is the name.
    std::string text(decorated ? decorated : "");
    const size_t star = text.rfind('*');
    if (star != std::string::npos) text = text.substr(star + 1);
    const size_t mark = text.rfind("m.");
    if (mark == std::string::npos) {
        type.clear();
        name = text;
        return;
    }
    name = text.substr(0, mark);
    type = text.substr(mark + 2);
}

} // namespace Vok
