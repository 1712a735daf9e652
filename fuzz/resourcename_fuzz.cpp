// Asks a resource database for arbitrary names, as content would: each line
// of the input is one request (alternatives with ";" included). Whatever the
// name, the answer is a resource of the mounted folder or none; nothing is
// looked up outside the folder and nothing crashes.
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"
#include "vokstore/Resource.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// g_folder keeps the scratch folder's path for RemoveFolder, which is registered with atexit. The
// error_code overload of remove_all reports a failed removal through ec rather than throwing.
std::string g_folder;
void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
}

class FuzzResource : public Vok::Resource {
public:
    using Resource::Resource;
    // Load looks the requested name up through its database's GetFileName when it has a database,
    // and uses the name as given otherwise. It returns 0 only when that file opens.
    int Load(const char *file) override {
        Vok::ResourceDatabase *database = GetDatabase();
        const Vok::PString path = database ? database->GetFileName(Vok::PString(file)) : Vok::PString(file);
        Vok::File f;
        return f.Open(path, 0x20).Succeeded() ? 0 : 1;
    }
};

struct World {
    Vok::ResourceSystem system;
    Vok::ResourceDatabase *db = nullptr;
    World() {
        system.Init(nullptr);
        new Vok::ResourceType<FuzzResource>(Vok::PString("tst"), Vok::UId("F0220000-0000-0000-0000-000000000001"),
                                            Vok::ResourceTypeFamily());
        // The folder name carries the process id, so fuzzer processes running side by side each
        // get their own folder.
        std::string folder = Vok::Platform::TempFolder() + "/morvex-resname-fuzz-" + std::to_string(::getpid());
        Vok::File::Md(folder.c_str());
        g_folder = folder;
        std::atexit(RemoveFolder);
        // Only a.tst and b.tst end in the registered "tst" extension. c.tst.txt has that extension
        // only in the middle of its name.
        for (const char *name : {"a.tst", "b.tst", "c.tst.txt"}) {
            if (FILE *f = std::fopen((folder + "/" + name).c_str(), "w")) {
                std::fputs(name, f);
                std::fclose(f);
            }
        }
        Vok::File::Subst("fuzzres", (folder + "/").c_str(), false);
        db = new Vok::ResourceDatabase(Vok::PString("fuzzres"));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The world is built on the first input and never deleted, so the registered type, the folder
    // and the database persist across all inputs.
    static World *world = new World();
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    // The <= test still yields a final empty name for an empty input or a trailing newline. For
    // example, "a\n" gives "a" and then "". Setting start to end + 1 past the size ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(start, end - start);
        start = end + 1;
        const Vok::PString pooled(name.c_str());
        world->db->Exists(pooled);
        // Each name is fetched with no flags and again with both flags set. Each resource that
        // comes back has its reference released, and it is unlocked only when Lock returned 0.
        for (int flags : {0, Vok::ResourceDatabase::kGetNoFailureEntry | Vok::ResourceDatabase::kGetNoQueue}) {
            if (Vok::Resource *resource = world->db->Get(pooled, flags)) {
                if (resource->Lock() == 0) resource->Unlock();
                resource->ReleaseReference();
            }
        }
    }
    // Unused cached resources are dropped after every input, so those from one input do not carry
    // over to the next.
    world->system.DumpUnusedResourcesFromCache();
    return 0;
}
