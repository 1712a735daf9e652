// Loads arbitrary bytes as a whole binary tag file twice: mapped from a
// file (TDBBinaryFile::MapFile, as installs load packages) and read from a
// stream (Read). Both accept or refuse the same files, and an accepted file
// gives the same tree either way, which can be walked completely after the
// file object and the descriptor are gone.
#include "contentdata/ACSFile.h"
#include "contentdata/KUID.h"
#include "contentdata/Stream.h"
#include "contentdata/TDBBinaryFile.h"

#include "vokbase/DynamicBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Names, types and value bytes of the whole tree, children by position.
void Describe(const ACSChunkRef &c, std::string &out, int depth) {
    if (depth > kMaxTagDepth) std::abort();
    const int32_t count = c.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        ACSChunkRef child = c.GetChildAt(i);
        const Vok::PString name = c.GetChildName(i);
        const char *text = name;
        out.append(text ? text : "", size_t(name.Length()));
        out.push_back('\0');
        out += std::to_string(child->Type());
        const auto *bytes = static_cast<const uint8_t *>(child->Data());
        const uint32_t size = child->DataSize();
        if (size && !bytes) std::abort();
        out += ':' + std::to_string(size) + ':';
        if (size) out.append(reinterpret_cast<const char *>(bytes), size);
        out.push_back('\n');
        c.GetInt(name, 0);
        c.GetString(name);
        c.GetKUID(name, KUID());
        if (child->Type() == ACS_TYPE_CONTAINER) {
            out += "{\n";
            Describe(child, out, depth + 1);
            out += "}\n";
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int fd = memfd_create("tagmap", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    CountedRef<TDBBinaryFile> mapped = TDBBinaryFile::Create();
    const bool mappedOk = mapped->MapFile(fd);
    close(fd);
    ACSChunkRef mappedRoot = mapped->Root();
    mapped.Reset();

    Vok::DynamicBuffer block;
    if (size) block.SetExternal(data, uint32_t(size));
    TBuffer stream(&block);
    CountedRef<TDBBinaryFile> read = TDBBinaryFile::Create();
    const bool readOk = read->Read(stream);
    if (mappedOk != readOk) std::abort();
    if (!mappedOk) {
        if (!IsSharedNullChunk(mappedRoot.GetPointer())) std::abort();
        return 0;
    }
    std::string a, b;
    Describe(mappedRoot, a, 0);
    Describe(read->Root(), b, 0);
    if (a != b) std::abort();
    return 0;
}
