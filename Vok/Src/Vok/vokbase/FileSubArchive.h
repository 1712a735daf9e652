#pragma once
// Archive mount: presents the members of one ".vka" archive as files.
#include "vokbase/FileSub.h"

#include <cstdint>

namespace Vok {

// The 288-byte member record, in memory. On disk every field is
// little-endian at the offsets given in the comments.
struct ArchiveMemberRecord {
    char name[260];      // 0: NUL-terminated, as the writer gave it
    uint32_t plainSize;  // 260
    uint32_t storedSize; // 264
    uint32_t crc;        // 268: CRC-32/BZIP2 of the plain bytes
    uint32_t reserved1;  // 272
    uint32_t reserved2;  // 276
    uint32_t time;       // 280
    uint16_t flags;      // 284: 0x80 compressed; 0x11 marks a folder entry of a search
    uint16_t reserved3;  // 286
};
static_assert(sizeof(ArchiveMemberRecord) == 288);

// Progress of an archive member being committed: (plain bytes so far,
// stored bytes so far). Null by default; the archive tool installs its printer.
using ArchiveProgressHook = bool (*)(uint32_t plainBytes, uint32_t storedBytes);
extern ArchiveProgressHook g_archiveProgressHook;

class FileSubArchive : public FileSub {
public:
    FileSubArchive(const char *path, bool writable);
    ~FileSubArchive() override;

    // Search slots for File::Find; a slot index, or -1.
    int AllocSearchSlot();
    void FreeSearchSlot(int slot);
    // The lookup and enumeration step over the members (see the source).
    bool FindMember(const char *pattern, int slot, ArchiveMemberRecord &record, bool skipData, bool useIndex);

private:
    struct Impl;
    Impl *impl_ = nullptr;
};

} // namespace Vok
