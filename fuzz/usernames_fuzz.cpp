// Feeds arbitrary user-name answers of the web service to the user-name
// cache (only the ids asked are taken), and the same bytes as a stored
// user-name section; a section that loads writes back to the same bytes'
// meaning: loading what was saved gives the same save.
#include "net/WebLookup.h"

#include "contentdata/Stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

std::vector<uint8_t> Save() {
    Vok::DynamicBuffer block;
    TBuffer stream(&block);
    Net::SaveUserNameCache(stream);
    const uint32_t n = stream.GetSize();
    stream.Seek(0, 0);
    std::vector<uint8_t> out(n);
    stream.Read(out.data(), n);
    return out;
}

bool Load(const void *bytes, size_t size) {
    Vok::DynamicBuffer block;
    if (size) block.SetExternal(bytes, uint32_t(size));
    TBuffer stream(&block);
    return Net::LoadUserNameCache(stream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Net::ClearUserNameCache();
    Net::ApplyUserNameAnswer(reinterpret_cast<const char *>(data), size);
    if (Net::GetCachedUserName(1).GetNode()) std::abort();   // nothing was asked

    if (Load(data, size)) {
        const std::vector<uint8_t> first = Save();
        if (!Load(first.data(), first.size())) std::abort();
        if (Save() != first) std::abort();
    }
    Net::ClearUserNameCache();
    return 0;
}
