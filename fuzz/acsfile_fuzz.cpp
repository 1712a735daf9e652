// Reads arbitrary bytes as a stream of "ACS$" binary tag files, one after
// the other, as the asset database does with the files embedded in its own.
// Every read gives a null root or a tree that can be walked completely; a
// loaded tree written again reads back as the same tree; the stream never
// moves past its end or backwards.
#include "contentdata/ACSFile.h"
#include "contentdata/KUID.h"
#include "contentdata/Stream.h"
#include "contentdata/TDBBinaryFile.h"

#include "vokbase/DynamicBuffer.h"

#include "tag_tree_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string Describe(const ACSChunkRef &root) {
    std::string out;
    fuzzutil::DescribeTree(root, out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    Vok::DynamicBuffer block;
    if (size) block.SetExternal(data, uint32_t(size));
    TBuffer stream(&block);
    for (int round = 0; round < 4; ++round) {
        const int32_t before = stream.Tell();
        CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
        const bool ok = file->Read(stream);
        const int32_t after = stream.Tell();
        if (after < before || after > int32_t(size)) std::abort();
        ACSChunkRef root = file->Root();
        if (!ok) {
            if (!IsSharedNullChunk(root.GetPointer())) std::abort();
        } else {
            if (root->Type() != ACS_TYPE_CONTAINER) std::abort();
            const std::string tree = Describe(root);
            Vok::DynamicBuffer out;
            TBuffer written(&out);
            WriteACSBinaryFile(root, written);
            written.Seek(0, 0);
            CountedRef<TDBBinaryFile> back = TDBBinaryFile::Create();
            const bool backOk = back->Read(written);
            if (backOk != (root.ChildCount() > 0)) std::abort();
            if (backOk && Describe(back->Root()) != tree) std::abort();
            // The loaded tree outlives its file.
            file.Reset();
            if (Describe(root) != tree) std::abort();
        }
        if (after == before) break;
    }
    // Whatever is left, read as a KUID.
    KUID kuid;
    kuid.ReadFromStream(stream);
    return 0;
}
