// Bytes as a configuration (config text, or an "ACS$" file) through the
// validation engine on the shipped schema folder: load, export and the
// deferred checks must end without a crash, a hang or a read out of bounds.
// Each input is validated twice, once with known tags held in their compact
// form and once with them kept full: the findings (text, kind and owner),
// the results and the written tree must be the same, or the target aborts.
#include "contentdata/ACSFile.h"
#include "contentdata/ConfigText.h"
#include "contentdata/TDBBinaryFile.h"
#include "tag_tree_text.h"
#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/DynamicBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#ifndef MORVEX_SOURCE_DIR
#define MORVEX_SOURCE_DIR "."
#endif

namespace {

bool Start() {
    ZUDLib::ErrorHandler::Create();
    const std::string folder = std::string(MORVEX_SOURCE_DIR) + "/install-data/ZUDData/";
    if (!ZUDLib::DataManager::Create(folder.c_str())) return false;
    ZUDLib::DataManager::Instance()->EnsureSchemaLoaded();
    return true;
}

// The name of each container and tag of the tree by serial number (tags by
// their list entry, so that nothing is made full for this).
void Owners(const ZUDLib::Container &c, std::map<ZUDLib::OwnerId, std::string> &out, const std::string &path) {
    const std::string here = path + "/" + (c.GetName() ? static_cast<const char *>(c.GetName()) : "");
    out[c.GetId()] = "c:" + here;
    for (size_t i = 0; i < c.TagCount(); ++i)
        out[c.TagIdAt(i)] = "t:" + here + "/" + std::to_string(i) + ":" + static_cast<const char *>(c.TagNameAt(i));
    size_t d = 0;
    for (const ZUDLib::Tag *t : c.FullDefaultTags())
        out[t->GetId()] = "d:" + here + "/" + std::to_string(d++) + ":" + static_cast<const char *>(t->GetName());
    for (const auto &n : c.GetNested()) Owners(*n, out, here);
}

std::string Validate(const uint8_t *data, size_t size, bool keepKnownFull) {
    Vok::DynamicBuffer block;
    if (size) block.SetExternal(data, uint32_t(size));
    TBuffer stream(&block);
    ACSChunkRef config;
    if (size >= 4 && std::memcmp(data, "ACS$", 4) == 0) {
        CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
        if (file->Read(stream)) config = file->Root();
    } else {
        ConfigTextRead(config, stream, false);
    }
    ZUDLib::ErrorHandler *errors = ZUDLib::ErrorHandler::Instance();
    errors->Clear();
    std::string outcome;
    {
        ZUDLib::Container container;
        if (!config.IsEmpty()) {
            ZUDLib::Container::KeepKnownTagsFullForTest(keepKnownFull);
            const bool loaded = container.Load(config);
            ZUDLib::Container::KeepKnownTagsFullForTest(false);
            ACSChunkRef out;
            const bool exported = container.Export(out);
            const bool deferred = container.RunDeferredChecks();
            outcome += std::to_string(loaded) + std::to_string(exported) + std::to_string(deferred) + "\n";
            fuzzutil::DescribeTree(out, outcome);
            outcome += "\n";
            std::map<ZUDLib::OwnerId, std::string> owners;
            Owners(container, owners, "");
            for (const ZUDLib::ErrorRecord &r : errors->GetRecords()) {
                const char *text = r.text;
                outcome += std::to_string(r.kind) + " " + (text ? text : "") + " ";
                const ZUDLib::OwnerId id = r.container ? r.container : r.tag;
                outcome += id ? (owners.count(id) ? owners[id] : "?") : "-";
                outcome += "\n";
            }
        }
    }
    errors->Clear();
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = Start();
    if (!started || size > (1u << 18)) return 0;
    const std::string full = Validate(data, size, true);
    const std::string compact = Validate(data, size, false);
    if (full != compact) {
        std::fprintf(stderr, "validate_fuzz: the compact tags changed the outcome\n--- full\n%s--- compact\n%s",
                     full.c_str(), compact.c_str());
        std::abort();
    }
    return 0;
}
