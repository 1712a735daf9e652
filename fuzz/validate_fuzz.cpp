// Bytes as a configuration (config text, or an "ACS$" file) through the
// validation engine on the shipped schema folder: load, export and the
// deferred checks must end without a crash, a hang or a read out of bounds.
#include "contentdata/ACSFile.h"
#include "contentdata/ConfigText.h"
#include "contentdata/TDBBinaryFile.h"
#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/DynamicBuffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = Start();
    if (!started || size > (1u << 18)) return 0;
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
    ZUDLib::ErrorHandler::Instance()->Clear();
    {
        ZUDLib::Container container;
        if (!config.IsEmpty()) {
            container.Load(config);
            ACSChunkRef out;
            container.Export(out);
            container.RunDeferredChecks();
        }
    }
    ZUDLib::ErrorHandler::Instance()->Clear();
    return 0;
}
