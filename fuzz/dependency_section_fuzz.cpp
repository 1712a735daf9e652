// Reads arbitrary bytes as the dependency section of `assets.tdx`, followed
// by more bytes of the file. A section the bytes hold whole loads; it builds
// the table that linking each entry's KUIDs one by one builds (the same node
// count and the same saved bytes), and leaves the stream just after it.
// Any other is refused and leaves no node.
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DependencyTable.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t U32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::string Saved() {
    TBuffer out(new Vok::DynamicBuffer, true);
    QADDependencyTable::Save(out);
    std::string bytes(out.GetSize(), '\0');
    out.Seek(0, 0);
    out.Read(bytes.data(), uint32_t(bytes.size()));
    return bytes;
}

// The section linked one by one; false when the bytes end first. end: the
// bytes the section takes.
bool LinkOneByOne(const uint8_t *data, size_t size, size_t &end) {
    size_t at = 0;
    const auto take = [&](size_t n) -> const uint8_t * {
        if (size - at < n) return nullptr;
        const uint8_t *p = data + at;
        at += n;
        return p;
    };
    const uint8_t *head = take(6);
    if (!head || head[0] != 1 || head[1] != 0) return false;
    const uint32_t count = U32(head + 2);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *k = take(8);
        if (!k) return false;
        QADDependencyTable::DependencyInfo *node = QADDependencyTable::FindOrCreate(KUID::Unpack(U32(k + 4), U32(k)));
        for (int set = 0; set < 2; ++set) {
            const uint8_t *n = take(4);
            if (!n) return false;
            const uint32_t links = U32(n);
            if (links > (size - at) / 8) return false;
            for (uint32_t j = 0; j < links; ++j) {
                const uint8_t *l = take(8);
                QADDependencyTable::DependencyInfo *other =
                    QADDependencyTable::FindOrCreate(KUID::Unpack(U32(l + 4), U32(l)));
                (set == 0 ? node->dependencies : node->dependents).insert(other);
            }
        }
    }
    end = at;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 16)) return 0;
    QADDependencyTable::Clear();
    size_t end = 0;
    const bool whole = LinkOneByOne(data, size, end);
    const std::string expected = whole ? Saved() : std::string();
    const int32_t nodes = QADDependencyTable::Count();
    QADDependencyTable::Clear();

    TBuffer in(new Vok::DynamicBuffer, true);
    in.Write(data, uint32_t(size));
    in.Seek(0, 0);
    const bool loaded = QADDependencyTable::Load(in);
    if (loaded != whole) std::abort();
    if (!loaded) {
        if (QADDependencyTable::Count() != 0) std::abort();
        return 0;
    }
    if (QADDependencyTable::Count() != nodes || Saved() != expected) std::abort();
    // The bytes after the section are read next.
    if (in.Tell() != int32_t(end)) std::abort();
    std::vector<uint8_t> rest(size - end);
    if (in.Read(rest.data(), uint32_t(rest.size())) != rest.size()) std::abort();
    if (!rest.empty() && std::memcmp(rest.data(), data + end, rest.size()) != 0) std::abort();
    QADDependencyTable::Clear();
    return 0;
}
