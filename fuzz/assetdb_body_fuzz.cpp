// Reads arbitrary bytes as the plain body of a version-36 `assets.tdx`: the
// bytes get a valid header, are scrambled with a seed taken from the input
// and read back, so that the fuzzer reaches the sections behind the
// scrambling. Every input gives a loaded or a refused database.
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
    ClearTables();
    return 0;
}
