// Reads arbitrary bytes as the plain body of a version-36 `assets.tdx`: the
// bytes get a valid header, are scrambled with a seed taken from the input
// and read back, so that the fuzzer reaches the sections behind the
// scrambling. Every input gives a loaded or a refused database, and every
// loaded text reads whole; every location kept is in the kept form.
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    uint32_t seed = 0;
    for (size_t i = 0; i < size && i < 4; ++i) seed |= uint32_t(data[size - 1 - i]) << (8 * i);
    TBuffer file(new Vok::DynamicBuffer, true);
    file.WriteUInt(kDatabaseMagic);
    file.WriteUInt(36);
    file.WriteUInt(uint32_t(16 + size));
    {
        TStreamObfuscated s(&file, 1, seed);
        s.Write(data, uint32_t(size));
        s.Flush();
    }
    file.Seek(0, 0);
    const bool loaded = ReadDatabase(file);
    QADDatabase &db = GetDatabase();
    if (!loaded && (!db.assetList.empty() || db.assets.Count() != 0)) std::abort();
    // Texts left in the loaded bytes read as texts of their own would: they
    // end at their length, and a copy reads the same.
    for (const QADAssetRecord *r : db.assetList)
        for (const Vok::RecordText *t : {&r->categories, &r->regions, &r->eras, &r->editingFolder, &r->installedPath,
                                         &r->localFolder, &r->description, &r->userKeywords, &r->name,
                                         &r->nameOverride}) {
            const char *text = *t;
            if (size_t(t->Length()) != (text ? std::strlen(text) : 0)) std::abort();
            if (t->Str().CompareWith(text) != Vok::String::Equal) std::abort();
        }
    // A location kept by the load is sound and already in the kept form:
    // the full check gives it back unchanged.
    std::string normal;
    for (const QADAssetRecord *r : db.assetList)
        for (const auto &[where, kind] : {std::pair{&r->editingFolder, AssetLocationKind::Editing},
                                          std::pair{&r->localFolder, AssetLocationKind::Local},
                                          std::pair{&r->installedPath, AssetLocationKind::Installed}}) {
            if (!where->Length()) continue;
            const char *library = r->library;
            if (!NormaliseAssetLocation(kind, r->kuid, library, *where, normal)) std::abort();
            if (normal != static_cast<const char *>(*where)) std::abort();
        }
    ClearTables();
    return 0;
}
