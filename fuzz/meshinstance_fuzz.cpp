// Mesh instances over fuzzed mesh files: the first byte picks the ".im",
// ".pm" or ".lm" reader, the rest is the file. A loaded mesh gets the
// instance its resource would make, which is culled, drawn, ray-tested,
// refined and coarsened, cloned and asked about every face.
#include "mesh_fuzz_kit.h"

#include "kelvaro/plugins/MeshLODInstance.h"
#include "kelvaro/plugins/MeshProgressiveInstance.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// The definition of the case being run.
MorvexIndexedMeshDefinition *g_definition = nullptr;

std::unique_ptr<MorvexIndexedMeshInstance> MakeInstance(int kind, const MorvexIndexedMeshDefinition &d,
                                                        const MeshRenderContext *context) {
    // The resources' choice: skinned with bones and a skeleton.
    const bool skinned = d.GetNumBones() && (kind == 2 || d.GetMaxBonesPerChunk()) && d.GetSkeletonRoot();
    switch (kind) {
    case 0:
        if (skinned) return std::make_unique<MorvexDynamicIndexedMeshInstance>(context);
        return std::make_unique<MorvexIndexedMeshInstance>(context);
    case 1:
        if (skinned) return std::make_unique<MorvexDynamicProgressiveMeshInstance>(context);
        return std::make_unique<MorvexProgressiveMeshInstance>(context);
    default:
        if (skinned) return std::make_unique<MorvexDynamicIndexedMeshLODInstance>(context);
        return std::make_unique<MorvexIndexedMeshLODInstance>(context);
    }
}

// Turns the particles below p (the skeleton's bones) a quarter round about
// z where the seed's bits say so, so that skinning has work to do.
void TurnBones(Vok::Particle &p, uint32_t &seed, int depth) {
    if (depth > 64) return;
    for (auto &child : p.children) {
        if (seed & 1) {
            child->orientation[2] = 0.70710678f;
            child->orientation[3] = 0.70710678f;
        }
        seed = (seed >> 1) | (seed << 31);
        TurnBones(*child, seed, depth + 1);
    }
}

void Exercise(MorvexIndexedMeshInstance &m, Vok::Display &display, uint32_t seed) {
    uint32_t bits = seed;
    TurnBones(m, bits, 0);
    // A skinned instance takes a copy of its first chunk as a chunk skinned
    // by its definition's bones, and appends one to it.
    if (auto *skinned = dynamic_cast<MorvexDynamicIndexedMeshInstance *>(&m))
        if (skinned->GetChunkCount() && (*skinned->GetChunks())[0])
            if (MorvexIndexedMeshDefinition *d = g_definition) {
                const Vok::GeometryChunk &first = *(*skinned->GetChunks())[0];
                skinned->AddSkinnedChunk(std::make_shared<Vok::GeometryChunk>(first), nullptr,
                                         d->GetInfluenceDefinitions());
                skinned->AppendSkinnedChunkGeometry(std::make_shared<Vok::GeometryChunk>(first), 0,
                                                    d->GetInfluenceDefinitions());
            }
    Vok::Viewport viewport;
    Vok::ViewPoint point(&display);
    point.viewport = &viewport;
    const float distances[] = {0.5f, 10, 1000, -3};
    for (float d : distances) {
        for (int k = 0; k < 3; ++k) point.camera[k] = m.GetLocalBox().centre[k];
        point.camera[2] += d;
        m.Cull(point, Vok::IdentityMatrix());
        Vok::Matrix4 matrix = Vok::IdentityMatrix();
        m.Render(&display, viewport, matrix);
        display.SetFrameCounter(display.GetFrameCounter() + 1);
    }
    m.RenderGeometry(&display, &viewport, Vok::IdentityMatrix().data(), true);
    display.ClearCalls();
    // Faces: every one the chunks claim, and a few past them.
    for (uint32_t c = 0; c <= m.GetChunkCount(); ++c) {
        const Vok::GeometryChunk *chunk = c < m.GetChunkCount() ? (*m.GetChunks())[c].get() : nullptr;
        const uint32_t faces = chunk ? std::min<uint32_t>(chunk->faceCount, 4096) + 2 : 2;
        for (uint32_t f = 0; f < faces; ++f) {
            const Vok::ConstFaceDescriptor face{&m, f, c};
            float out[3];
            m.GetFaceCentre(face, out);
            m.GetFaceNormal(face, out);
            for (int k = 0; k < 3; ++k) m.GetFaceVertex(face, k, out);
            Vok::ConstFaceDescriptor other;
            for (int e = 0; e < 3; ++e) m.GetFaceNeighbour(face, e, other);
            (void)m.GetFaceMaterial(face);
        }
    }
    // Rays through the box's centre along each axis, and one from the seed.
    for (int axis = 0; axis < 4; ++axis) {
        Vok::Ray ray;
        for (int k = 0; k < 3; ++k) ray.point[k] = m.GetLocalBox().centre[k];
        for (int k = 0; k < 3; ++k) ray.direction[k] = 0;
        if (axis < 3) {
            ray.point[axis] += 100;
            ray.direction[axis] = -1;
        } else {
            ray.direction[0] = float(int(seed & 0xFF) - 128);
            ray.direction[1] = float(int((seed >> 8) & 0xFF) - 128);
            ray.direction[2] = float(int((seed >> 16) & 0xFF) - 128);
        }
        float nearest = 1e30f;
        Vok::ConstFaceDescriptor face;
        m.TestCollisionGeometry(ray, nearest, face);
        const float scale[3] = {2, 0.5f, 1};
        m.SetScale(scale);
        m.TestCollisionGeometry(ray, nearest, face);
        const float one[3] = {1, 1, 1};
        m.SetScale(one);
    }
    m.SetOpacity(0.5f);
    std::vector<std::array<float, 2>> footprint;
    const float offset[3] = {1, 2, 3};
    m.CollectFootprint(footprint, Vok::IdentityMatrix(), offset);
    (void)m.GetFaceCount();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static meshfuzz::Materials materials;
    static meshfuzz::Display display;
    static MeshRenderContext context{&display, &materials, 0xFFFFFFFFu};
    const int kind = data[0] % 3;
    auto resource = std::make_unique<MorvexIndexedMeshResource>(Vok::PString("fuzz/mesh.im"), nullptr);
    std::unique_ptr<MorvexIndexedMeshDefinition> def;
    if (kind == 0) def = std::make_unique<MorvexIndexedMeshDefinition>(MeshSettings());
    else if (kind == 1) def = std::make_unique<MorvexProgressiveMeshDefinition>(MeshSettings());
    else def = std::make_unique<MorvexIndexedMeshLODDefinition>(MeshSettings());
    def->SetFileData(data + 1, size - 1);
    if (def->Load(&display, &materials, resource.get(), Vok::PString("fuzz/mesh.im"), 0xFFFFFFFFu)) return 0;
    if (kind == 2) static_cast<MorvexIndexedMeshLODDefinition *>(def.get())->CompleteLoad(&display);
    uint32_t seed = 0;
    for (size_t i = 0; i < size; ++i) seed = seed * 31 + data[i];

    g_definition = def.get();
    std::unique_ptr<MorvexIndexedMeshInstance> m = MakeInstance(kind, *def, &context);
    if (!m->InitFromResource(nullptr, def.get())) __builtin_trap();
    Exercise(*m, display, seed);
    if (auto *p = dynamic_cast<MorvexProgressiveMeshInstance *>(m.get())) {
        const uint32_t full = p->GetFullFaceCount();
        // A face count read from the file may be any 32-bit number.
        const uint32_t targets[] = {0, full / 2, full, full + 10, 1, uint32_t(seed % (uint64_t(full) + 1))};
        for (uint32_t t : targets) {
            p->CoarsenTo(t);
            p->RefineTo(t);
        }
    }
    if (auto *lod = dynamic_cast<MorvexIndexedMeshLODInstance *>(m.get())) {
        lod->LockLevel(true);
        for (uint32_t l = 0; l <= lod->GetLevelCount(); ++l) {
            lod->SelectLevel(l);
            lod->DuplicateChunk(0);
        }
        Vok::Matrix4 matrix = Vok::IdentityMatrix();
        Vok::Viewport viewport;
        lod->UpdateAllLevelLighting(&display, &viewport, matrix, true, true);
    }
    std::unique_ptr<MorvexIndexedMeshInstance> clone = m->CreateInstance();
    m->DuplicateChunk(0);
    m->DuplicateMaterial(0);
    m->UnshareMaterials();
    Exercise(*clone, display, seed >> 3);
    clone.reset();
    m.reset();
    display.ClearCalls();
    return 0;
}
