// Mesh chunk files: the first byte picks the ".im", ".pm" or ".lm" reader;
// the rest is the file.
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
        if (kind == 2) static_cast<MorvexIndexedMeshLODDefinition *>(def.get())->CompleteLoad(&display);
    }
    def.reset();
    delete resource;
    return 0;
}
