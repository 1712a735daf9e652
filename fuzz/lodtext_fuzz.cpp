// LOD descriptions (".lm.txt"): LoadLodText over a folder of level files
// (made once per process: the hand-made triangle, a copy of it under a
// second name, and a text mesh).
#include "mesh_fuzz_kit.h"

#include "vokbase/platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
// Builds the level-file folder once per process, on the first call; an empty string means mkdtemp
// made no folder.
std::string Folder() {
    static std::string folder = [] {
        std::string pattern = Vok::Platform::TempFolder() + "/lodtextfuzz_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        const char *made = ::mkdtemp(buf.data());
        std::string path = made ? made : "";
        std::ifstream in(std::string(MORVEX_SOURCE_DIR) + "/tests/plugins/data/mesh/triangle.im", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // hi.im and lo.im get the same triangle bytes, so a description can name two level files
        // that both load.
        std::ofstream(path + "/hi.im", std::ios::binary) << bytes;
        std::ofstream(path + "/lo.im", std::ios::binary) << bytes;
        std::ofstream(path + "/body.imtxt") << "x=1\n";
        return path;
    }();
    return folder;
}
} // namespace

// Materials and display are static, so every input shares them; each input replaces ship.lm.txt,
// truncating the last one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static meshfuzz::Materials materials;
    static meshfuzz::Display display;
    const std::string folder = Folder();
    if (folder.empty()) return 0;
    std::ofstream(folder + "/ship.lm.txt", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), std::streamsize(size));
    // The resource is named ship.lm, while the text read is ship.lm.txt beside it.
    auto *resource = new MorvexIndexedMeshLODResource(Vok::PString((folder + "/ship.lm").c_str()), nullptr);
    auto def = std::make_unique<MorvexIndexedMeshLODDefinition>(MeshSettings());
    const int code = def->LoadLodText(&display, &materials, resource,
                                      Vok::PString((folder + "/ship.lm.txt").c_str()), 0xFFFFFFFFu);
    // Any result outside 0..7 traps.
    if (code < 0 || code > 7) __builtin_trap();
    // Only a load that returns 0 is completed, and then walked.
    if (code == 0) {
        def->CompleteLoad(&display);
        meshfuzz::Walk(*def);
    }
    // The definition is released before the resource it was loaded with.
    def.reset();
    delete resource;
    return 0;
}
