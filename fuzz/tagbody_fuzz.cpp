// Loads arbitrary bytes as the body of a binary tag file (first byte: the
// version) and uses every part of the result: a refused body gives the
// null root; an accepted one can be walked, copied, changed and dropped in
// any order without touching freed or foreign memory.
#include "contentdata/TDBBinaryFile.h"
#include "contentdata/TagContainer.h"

#include "vokbase/Alloc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// A TagChildWalk sees what the index getters see, child by child.
void CompareWalk(const ACSChunkRef &c) {
    int32_t i = 0;
    for (TagChildWalk walk(c); walk.Next(); ++i) {
        if (i >= c.ChildCount() || walk.Index() != i) std::abort();
        const Vok::PString name = c.GetChildName(i);
        const std::string_view seen = walk.Name();
        if (seen.size() != size_t(name.Length()) || (!seen.empty() && std::memcmp(seen.data(), name, seen.size())))
            std::abort();
        ACSChunkRef child = c.GetChildAt(i);
        if (child->Type() != walk.Type() || child->DataSize() != walk.Size()) std::abort();
        if (walk.Size() && std::memcmp(child->Data(), walk.Data(), walk.Size())) std::abort();
        if (walk.Container().IsEmpty() != (walk.Type() != ACS_TYPE_CONTAINER)) std::abort();
    }
    if (i != c.ChildCount()) std::abort();
}

void Walk(const ACSChunkRef &c, int depth) {
    if (depth > kMaxTagDepth + 1) std::abort();
    CompareWalk(c);
    const int32_t count = c.ChildCount();
    for (int32_t i = 0; i < count && i < 4096; ++i) {
        const Vok::PString name = c.GetChildName(i);
        ACSChunkRef child = c.GetChildAt(i);
        c.GetInt(name, 0);
        c.GetFloat(name, 0);
        c.GetString(name);
        c.GetKUID(name, KUID());
        std::vector<float> v;
        c.GetFloatList(name, v);
        if (child->DataSize()) {
            volatile uint8_t sink = static_cast<const uint8_t *>(child->Data())[child->DataSize() - 1];
            (void)sink;
        }
        if (child->Type() == ACS_TYPE_CONTAINER) Walk(child, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t version = data[0] % 3;
    const size_t bodySize = size - 1;
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    void *block = Vok::Alloc::New(bodySize ? bodySize : 1);
    if (bodySize) std::memcpy(block, data + 1, bodySize);
    const bool ok = file->AdoptBody(version, block, uint32_t(bodySize));
    if (ok != TDBBinaryFile::CheckStructure(data + 1, uint32_t(bodySize)) && bodySize) std::abort();
    ACSChunkRef root = file->Root();
    if (!ok && !root.IsNull()) std::abort();
    if (root.IsNull()) return 0;
    Walk(root, 0);
    ACSChunkRef copy;
    copy.CopyContainer(root);
    // Change the loaded tree: replace and remove every other child.
    for (int32_t i = 0; i < root.ChildCount() && i < 64; i += 2) {
        const Vok::PString name = root.GetChildName(i);
        if (i % 4 == 0)
            root.SetInt(name, i);
        else
            root.RemoveChild(name);
    }
    Walk(root, 0);
    file.Reset();
    Walk(root, 0);
    root.Reset();
    Walk(copy, 0);
    return 0;
}
