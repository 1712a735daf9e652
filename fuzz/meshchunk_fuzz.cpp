// Mesh chunk files: the first byte picks the ".im", ".pm" or ".lm" reader;
// the rest is the file. A loaded mesh also feeds a collision tree and is
// copied through its query interface.
#include "mesh_fuzz_kit.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static meshfuzz::Materials materials;
    static meshfuzz::Display display;
    const uint8_t kind = data[0] % 3;
    auto *resource = new MorvexIndexedMeshResource(Vok::PString("fuzz/mesh.im"), nullptr);
    std::unique_ptr<MorvexIndexedMeshDefinition> def;
    if (kind == 0) {
        def = std::make_unique<MorvexIndexedMeshDefinition>(MeshSettings());
    } else if (kind == 1) {
        def = std::make_unique<MorvexProgressiveMeshDefinition>(MeshSettings());
    } else {
        def = std::make_unique<MorvexIndexedMeshLODDefinition>(MeshSettings());
    }
    def->SetFileData(data + 1, size - 1);
    const int code = def->Load(&display, &materials, resource, Vok::PString("fuzz/mesh.im"), 0xFFFFFFFFu);
    if (code < 0 || code > 7) __builtin_trap();
    if (code == 0) {
        def->ResolveTextures();
        meshfuzz::Walk(*def);
        // The collision tree over whatever faces the chunks claim, a segment
        // down through the bounds, and a copy through the query interface.
        CollisionGeometrySharingInterface geometry(def->GetChunks());
        MXAxisBoxTree tree;
        tree.BeginBuild(&geometry, 64);
        geometry.Feed(tree);
        if (tree.FinishBuild()) {
            const float *lo = def->GetBoundsMin(), *hi = def->GetBoundsMax();
            const float top[3] = {(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, hi[2] + 1};
            const float bottom[3] = {top[0], top[1], lo[2] - 1};
            MXSegmentResult hit;
            tree.TestSegment(hit, bottom, top);
        }
        MorvexIndexedMeshDefinition copy{MeshSettings()};
        const int copied = copy.LoadFromSource(&display, &materials, resource, *def, Vok::PString("fuzz/copy"), 0);
        if (copied != 0 && copied != 3) __builtin_trap();
        if (kind == 2) static_cast<MorvexIndexedMeshLODDefinition *>(def.get())->CompleteLoad(&display);
    }
    def.reset();
    delete resource;
    return 0;
}
