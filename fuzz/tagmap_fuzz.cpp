// Loads arbitrary bytes as a whole binary tag file twice: from a file
// descriptor in one read (TDBBinaryFile::ReadWhole, as installs load
// packages) and from a stream (Read). Both accept or refuse the same files,
// and an accepted file gives the same tree either way, which can be walked
// completely after the file object and the descriptor are gone.
#include "contentdata/ACSFile.h"
#include "contentdata/KUID.h"
#include "contentdata/Stream.h"
#include "contentdata/TDBBinaryFile.h"

#include "vokbase/DynamicBuffer.h"

#include "tag_tree_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    const int fd = memfd_create("tagmap", MFD_CLOEXEC);
    if (fd < 0) return 0;
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    CountedRef<TDBBinaryFile> whole = TDBBinaryFile::Create();
    const bool wholeOk = whole->ReadWhole(fd);
    close(fd);
    ACSChunkRef wholeRoot = whole->Root();
    whole.Reset();

    Vok::DynamicBuffer block;
    if (size) block.SetExternal(data, uint32_t(size));
    TBuffer stream(&block);
    CountedRef<TDBBinaryFile> read = TDBBinaryFile::Create();
    const bool readOk = read->Read(stream);
    if (wholeOk != readOk) std::abort();
    if (!wholeOk) {
        if (!IsSharedNullChunk(wholeRoot.GetPointer())) std::abort();
        return 0;
    }
    std::string a, b;
    fuzzutil::DescribeTree(wholeRoot, a);
    fuzzutil::DescribeTree(read->Root(), b);
    if (a != b) std::abort();
    return 0;
}
