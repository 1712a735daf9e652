// Skinning over fuzzed mesh files: the first byte picks the ".im" (0, 1)
// or ".lm" (2) reader; the rest is the file. A loaded mesh's bones are
// built into an influence mesh for software and hardware skinning, bound to
// a copy of its own skeleton with every particle turned, and skinned; the
// chunks' blend indices are remapped.
#include "mesh_fuzz_kit.h"

#include "kelvaro/plugins/MorvexInfluenceMesh.h"
#include "vokdraw/GeometryItems.h"

#include <cstddef>
#include <cstdint>

namespace {

// Sets components 2 and 3 of every particle's orientation, p's included, to √½, and leaves
// components 0 and 1 as they are. It walks with an explicit stack rather than recursion, so a deep
// fuzzed skeleton uses heap and not call stack.
void TurnAll(Vok::Particle &p) {
    std::vector<Vok::Particle *> stack{&p};
    while (!stack.empty()) {
        Vok::Particle *q = stack.back();
        stack.pop_back();
        q->orientation[2] = 0.70710678f;
        q->orientation[3] = 0.70710678f;
        for (auto &c : q->children) stack.push_back(c.get());
    }
}

// Binds the mesh to a copy of the skeleton and turns that copy after binding. It skins the chunks
// once with the mesh and once with a copy-constructed mesh made after the first skinning. The
// skeleton is declared before that copy, so the copy is destroyed first.
void Skin(MorvexInfluenceMesh &mesh, const Vok::ParticleBone *root, std::vector<Vok::GeometryChunk *> &chunks,
          uint32_t level) {
    // With no skeleton root, both meshes are bound to null.
    std::unique_ptr<Vok::Particle> skeleton = root ? root->Copy() : nullptr;
    mesh.Bind(skeleton.get());
    if (skeleton) TurnAll(*skeleton);
    mesh.UpdateSkin(uint32_t(chunks.size()), chunks.data(), 0, level);
    MorvexInfluenceMesh copy(mesh);
    copy.Bind(skeleton.get());
    copy.UpdateSkin(uint32_t(chunks.size()), chunks.data(), 1, level);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static meshfuzz::Materials materials;
    static meshfuzz::Display display;
    // First byte modulo 3: 2 picks the LOD reader, and 0 and 1 both pick the plain reader.
    const bool lod = data[0] % 3 == 2;
    // Deleted only after the definition loaded from it has been reset.
    auto *resource = new MorvexIndexedMeshResource(Vok::PString("fuzz/mesh.im"), nullptr);
    std::unique_ptr<MorvexIndexedMeshDefinition> def;
    if (lod)
        def = std::make_unique<MorvexIndexedMeshLODDefinition>(MeshSettings());
    else
        def = std::make_unique<MorvexIndexedMeshDefinition>(MeshSettings());
    def->SetFileData(data + 1, size - 1);
    if (def->Load(&display, &materials, resource, Vok::PString("fuzz/mesh.im"), 0xFFFFFFFFu) == 0) {
        // Instances skin copies of the definition's chunks.
        std::vector<Vok::GeometryChunk> copies;
        // A null chunk entry becomes a default chunk, so copies and pointers keep the definition's
        // chunk indices.
        if (auto chunks = def->GetChunks())
            for (const auto &c : *chunks) copies.push_back(c ? *c : Vok::GeometryChunk());
        // Pointers are taken only once copies is complete, so no later growth can move the chunks.
        std::vector<Vok::GeometryChunk *> pointers;
        for (auto &c : copies) pointers.push_back(&c);
        if (lod) {
            auto *lodDef = static_cast<MorvexIndexedMeshLODDefinition *>(def.get());
            std::vector<InfluenceLevelChunks> levels;
            // One entry per level, all over the same chunks, with odd levels flagged true.
            for (uint32_t l = 0; l < lodDef->GetLevelCount(); ++l)
                levels.push_back(InfluenceLevelChunks{uint32_t(pointers.size()), pointers.data(), (l % 2) != 0});
            MorvexInfluenceMesh mesh;
            const auto &bones = lodDef->GetBoneTable();
            mesh.Build(uint32_t(bones.size()), bones.data(), levels);
            for (uint32_t l = 0; l < lodDef->GetLevelCount(); ++l) Skin(mesh, def->GetSkeletonRoot(), pointers, l);
        } else {
            const auto &bones = def->GetInfluenceDefinitions();
            // The same bones are built twice, software first and then hardware, each into a fresh
            // mesh.
            for (bool hardware : {false, true}) {
                MorvexInfluenceMesh mesh;
                mesh.BuildSingleLevel(uint32_t(bones.size()), bones.data(), hardware, uint32_t(pointers.size()),
                                      pointers.data());
                Skin(mesh, def->GetSkeletonRoot(), pointers, 0);
            }
        }
        // The same bone count the influence mesh was built from.
        const uint32_t sources =
            lod ? uint32_t(static_cast<MorvexIndexedMeshLODDefinition *>(def.get())->GetBoneTable().size())
                : uint32_t(def->GetInfluenceDefinitions().size());
        std::vector<uint32_t> mapping(sources);
        // Every target lies in 0..89, and sources wrap around, e.g. i = 13 gives 91 % 90 = 1.
        for (uint32_t i = 0; i < mapping.size(); ++i) mapping[i] = (i * 7) % 90;
        for (auto &c : copies) RemapBlendIndices(c, sources, mapping);
    }
    def.reset();
    delete resource;
    return 0;
}
