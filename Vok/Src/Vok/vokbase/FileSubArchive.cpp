#include "vokbase/FileSubArchive.h"

#include "vokbase/Alloc.h"
#include "vokbase/Crc32.h"
#include "vokbase/Exception.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/PString.h"
#include "vokbase/PairCodec.h"
#include "vokbase/Sync.h"
#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Vok {

ArchiveProgressHook g_archiveProgressHook = nullptr;

namespace {

constexpr const char *kSource = "Vok/Src/Vok/vokbase/FileSubArchive";

constexpr uint32_t kNameSize = 260;
constexpr uint32_t kRecordSize = FileSubArchive::kRecordSize;
constexpr uint32_t kChunkHeader = 8;
constexpr uint32_t kMemberHeader = kChunkHeader + kRecordSize; // 296
constexpr uint32_t kFirstChunk = 4;                               // just after "ARCH"
constexpr uint32_t kIndexBatch = 4096;                            // index records per read
constexpr uint32_t kBlock = 16384;                                // plain bytes per copy step
constexpr uint32_t kNameBuckets = 401;
constexpr uint32_t kFolderBuckets = 97;
constexpr uint64_t kMaxOffset = 0xFFFFFFFFu;

// ---- little-endian helpers ----
uint32_t GetU32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t GetU16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
void PutU32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
void PutU16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
bool IsTag(const uint8_t *p, const char *tag) { return std::memcmp(p, tag, 4) == 0; }

bool IsSep(char c) { return c == '/' || c == '\\'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

const char *SkipLeadingSeparator(const char *name) {
    if (name && IsSep(*name))
        ++name;
    return name;
}

// ---- descriptor helpers (positioned: the descriptor's own offset, which the
// file layer uses under Lock, is never moved by the mount) ----

using Platform::ReadAt;
using Platform::ReadExact;
using Platform::WriteAt;

// A temporary file without a name in the folder of path (the archive): it
// goes with its last descriptor, so nothing is left behind, not even when
// the program ends early. Where the file system cannot make one, a named
// file is made and its name removed at once.
int NewTempFile(const char *path) {
    File::Path folder(path);
    folder.DelName(false);
    if (folder.Length() == 0)
        folder = ".";
#ifdef O_TMPFILE
    const int fd = ::open(folder.Text(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
#endif
    for (int attempt = 0; attempt < 16; ++attempt) {
        char tempName[32];
        std::snprintf(tempName, sizeof tempName, "%08X.T%08X", unsigned(Platform::CurrentProcessId()),
                      unsigned(File::NextTempCounter()));
        File::Path temp(folder);
        if (!temp.AddPath(tempName) || temp.Truncated())
            return -1;
        const int named = ::open(temp.Text(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (named >= 0) {
            ::unlink(temp.Text());
            return named;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Length of the file, or -1.
int64_t FileLength(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return -1;
    return int64_t(st.st_size);
}

// ---- member records ----
void DecodeRecord(const uint8_t *p, ArchiveMemberRecord &r) {
    std::memcpy(r.name, p, kNameSize);
    r.name[kNameSize - 1] = 0; // a stored name always ends inside its field
    r.plainSize = GetU32(p + 260);
    r.storedSize = GetU32(p + 264);
    r.crc = GetU32(p + 268);
    r.reserved1 = GetU32(p + 272);
    r.reserved2 = GetU32(p + 276);
    r.time = GetU32(p + 280);
    r.flags = GetU16(p + 284);
    r.reserved3 = GetU16(p + 286);
}

void EncodeRecord(const ArchiveMemberRecord &r, uint8_t *p) {
    std::memcpy(p, r.name, kNameSize);
    PutU32(p + 260, r.plainSize);
    PutU32(p + 264, r.storedSize);
    PutU32(p + 268, r.crc);
    PutU32(p + 272, r.reserved1);
    PutU32(p + 276, r.reserved2);
    PutU32(p + 280, r.time);
    PutU16(p + 284, r.flags);
    PutU16(p + 286, r.reserved3);
}

// The index key of a member name: lower-cased (ASCII) and normalised, so that
// lookups ignore case and the separator kind.
PString MakeKey(const char *name) {
    char lower[kNameSize];
    size_t n = 0;
    for (; name[n] && n < kNameSize - 1; ++n)
        lower[n] = Lower(name[n]);
    lower[n] = 0;
    File::Path path(lower);
    path.Normalize();
    return PString(path.Text());
}

// Folder text as kept in the folder set: lower-cased, "/" separators, one
// trailing separator dropped. False when the name does not fit.
bool FolderText(const char *name, char (&out)[kNameSize]) {
    size_t n = std::strlen(name);
    if (n >= kNameSize)
        return false;
    for (size_t i = 0; i < n; ++i)
        out[i] = name[i] == '\\' ? '/' : Lower(name[i]);
    out[n] = 0;
    if (n > 0 && out[n - 1] == '/')
        out[n - 1] = 0;
    return true;
}

uint32_t FolderHash(const char *text) {
    uint32_t h = 0;
    for (const signed char *p = reinterpret_cast<const signed char *>(text); *p; ++p)
        h = h * 33u + uint32_t(int32_t(*p));
    return h;
}

// The process-wide lock and record buffer of index loading, made on first
// use and kept for the life of the process.
CriticalSection &IndexLoadLock() {
    static CriticalSection *lock = new CriticalSection("ArchiveIndexLoad");
    return *lock;
}
std::vector<uint8_t> &IndexLoadBuffer() {
    static std::vector<uint8_t> *buffer = new std::vector<uint8_t>();
    return *buffer;
}

class ScopedLock {
public:
    explicit ScopedLock(CriticalSection &section) : section_(section) { section_.Lock(); }
    ~ScopedLock() { section_.Unlock(); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    CriticalSection &section_;
};

} // namespace

// ---------------------------------------------------------------------------
// In-memory state
// ---------------------------------------------------------------------------

// One member: from the general allocator.
struct FileSubArchive::Entry {
    Entry *prev = nullptr;
    Entry *next = nullptr;
    uint32_t dataOffset = 0;
    uint32_t storedSize = 0;
    PString key; // pooled lower-case, normalised name
    ArchiveMemberRecord record{};

    uint64_t End() const { return uint64_t(dataOffset) + storedSize; }
};

struct FileSubArchive::Impl {
    // A search slot: the file position (-1: free) and the next entry to test
    // (null: the search ran off the list and scans the file).
    struct Slot {
        int64_t position = -1;
        Entry *cursor = nullptr;
    };

    // Entries in archive order.
    Entry *first = nullptr;
    Entry *last = nullptr;
    uint32_t entryCount = 0;
    // Name index: bucket = pooled handle value modulo 401.
    std::vector<Entry *> nameIndex[kNameBuckets];
    // Entries by data offset, so that a chunk becomes an entry only once.
    std::unordered_map<uint32_t, Entry *> byOffset;
    // Folder set: bucket = FolderHash modulo 97; the texts live in folderNames.
    std::vector<const char *> folderSet[kFolderBuckets];
    std::vector<PString> folderNames;
    char lastFolder[kNameSize] = {};
    // Search slots.
    std::vector<Slot> slots;
    char path[kNameSize] = {};
    uint8_t info[kInfoSize] = {};
    uint8_t state = 0; // bit 0: index loaded and kept; bit 1: rewrite at close
    int fd = -1;
    uint8_t modeFlags = 0; // bit 0: read-only mount
    CriticalSection lock{"FileSubArchive"};

    // Where the INFO body lies and how long it is in the file.
    uint32_t infoBodyOffset = 12;
    uint32_t infoLength = kInfoSize;
    // True when everything from the in-memory index offset to the end of the
    // file may be overwritten: the old index ends the file, or what follows
    // is the stale rest of an index this session has written members over.
    bool tailFree = false;
    // True once the members after the last entry have been scanned while
    // the tail was free: from then on only this mount's own commits add
    // members, each ending where the index goes, so a name that is not in
    // the index is new without reading the file again.
    bool tailScanned = false;
    // A temporary file of a committed member kept for the next one (-1: none).
    int spareTemp = -1;
    // errno of a failed open of an existing file (0: none).
    int openError = 0;
    // Records the reader had to skip, by file offset (each once).
    std::map<uint64_t, std::string> damage;
    void NoteDamage(uint64_t offset, const std::string &what) { damage.emplace(offset, what); }

    uint32_t Magic() const { return GetU32(info + 0); }
    uint32_t Version() const { return GetU32(info + 4); }
    uint32_t Count() const { return GetU32(info + 8); }
    uint32_t IndexOffset() const { return GetU32(info + 12); }
    void SetVersion(uint32_t v) { PutU32(info + 4, v); }
    void SetCount(uint32_t v) { PutU32(info + 8, v); }
    void SetIndexOffset(uint32_t v) { PutU32(info + 12, v); }
    bool ReadOnly() const { return (modeFlags & 1) != 0; }

    // ---- entries ----
    Entry *NewEntry(uint32_t dataOffset, uint32_t storedSize, const ArchiveMemberRecord &record,
                    const PString *key = nullptr) {
        void *block = Alloc::New(sizeof(Entry));
        Entry *e = new (block) Entry;
        e->dataOffset = dataOffset;
        e->storedSize = storedSize;
        e->record = record;
        e->record.name[kNameSize - 1] = 0;
        e->key = key ? *key : MakeKey(e->record.name);
        return e;
    }
    static void FreeEntry(Entry *e) {
        e->~Entry();
        Alloc::Delete(e);
    }
    static uint32_t Bucket(const PString &key) {
        return uint32_t(reinterpret_cast<uintptr_t>(key.GetNode()) % kNameBuckets);
    }
    // Appends the entry to the list, the name index and the offset map.
    void AddEntry(Entry *e) {
        e->prev = last;
        e->next = nullptr;
        if (last)
            last->next = e;
        else
            first = e;
        last = e;
        nameIndex[Bucket(e->key)].push_back(e);
        byOffset[e->dataOffset] = e;
        ++entryCount;
    }
    // The most recently added entry of that key.
    Entry *Lookup(const PString &key) {
        std::vector<Entry *> &bucket = nameIndex[Bucket(key)];
        for (size_t i = bucket.size(); i-- > 0;)
            if (bucket[i]->key == key)
                return bucket[i];
        return nullptr;
    }
    void RemoveEntry(Entry *e) {
        std::vector<Entry *> &bucket = nameIndex[Bucket(e->key)];
        for (size_t i = 0; i < bucket.size(); ++i)
            if (bucket[i] == e) {
                bucket.erase(bucket.begin() + long(i));
                break;
            }
        auto it = byOffset.find(e->dataOffset);
        if (it != byOffset.end() && it->second == e)
            byOffset.erase(it);
        for (Slot &s : slots)
            if (s.cursor == e)
                s.cursor = e->next;
        if (e->prev)
            e->prev->next = e->next;
        else
            first = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            last = e->prev;
        --entryCount;
        FreeEntry(e);
    }
    void FreeAllEntries() {
        Entry *e = first;
        while (e) {
            Entry *next = e->next;
            FreeEntry(e);
            e = next;
        }
        first = last = nullptr;
        entryCount = 0;
        for (auto &b : nameIndex)
            b.clear();
        byOffset.clear();
    }

    // ---- folders ----
    bool FolderKnown(const char *text) {
        if (std::strcmp(text, lastFolder) == 0)
            return true;
        for (const char *f : folderSet[FolderHash(text) % kFolderBuckets])
            if (std::strcmp(f, text) == 0)
                return true;
        return false;
    }
    void RegisterFolders(const char *name) {
        char text[kNameSize];
        if (!FolderText(name, text))
            return;
        for (;;) {
            char *slash = std::strrchr(text, '/');
            if (!slash)
                return;
            *slash = 0;
            if (!text[0] || FolderKnown(text))
                return;
            folderNames.emplace_back(text);
            const char *kept = folderNames.back();
            if (!kept)
                return;
            folderSet[FolderHash(kept) % kFolderBuckets].push_back(kept);
            CopyToField(lastFolder, int(kNameSize), kept);
        }
    }

    // ---- searching ----
    int AllocSlot() {
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i].position < 0) {
                slots[i] = Slot{kFirstChunk, first};
                return int(i);
            }
        slots.push_back(Slot{kFirstChunk, first});
        return int(slots.size() - 1);
    }
    void FreeSlot(int slot) {
        if (slot >= 0 && size_t(slot) < slots.size()) {
            slots[size_t(slot)].position = -1;
            slots[size_t(slot)].cursor = nullptr;
        }
    }

    // Copies the entry's record, or the folder part of its name (flags 0x11)
    // when folderEnd points into it.
    static void CopyOut(const Entry *e, const char *folderEnd, ArchiveMemberRecord &record) {
        record = e->record;
        if (folderEnd) {
            size_t cut = size_t(folderEnd - e->record.name);
            if (cut < kNameSize)
                record.name[cut] = 0;
            record.flags |= FileSubArchive::kFlagFolder;
        }
    }

    // The slot always moves past a found member's data, so that a following
    // call never parses member data as chunk headers; the slot's position is
    // not used to reach the data (OpenRead takes the entry's data offset).
    bool Find(const char *pattern, int slotIndex, ArchiveMemberRecord &record, bool useIndex, Entry **found);
    // Scans the file from the slot's position; a null pattern scans to the end.
    bool Scan(const char *pattern, int slotIndex, ArchiveMemberRecord &record, Entry **found);
    // Makes every member after the last known one an entry.
    void ScanToEnd() { ScanFrom(last ? last->End() : kFirstChunk); }
    // Makes every member from the chunk at position on an entry.
    void ScanFrom(uint64_t position);
    // A writable mount whose index did not load keeps an index again before
    // its first change: every member the chunk scan finds from the start
    // becomes an entry, and the index is written after the end of the file at
    // close. Members added later stay reachable through that index even when
    // the file ends in bytes that no scan can step over.
    void AdoptIndex() {
        if ((state & 1) || ReadOnly())
            return;
        ScanFrom(kFirstChunk);
        SetIndexOffset(0);
        tailFree = false;
        state |= 1;
    }
    // The member of exactly that name (case and separator kind ignored; no
    // wildcards), looked up in the index and then among the members after it.
    Entry *FindExact(const char *name) {
        if (!name || std::strlen(name) >= kNameSize)
            return nullptr;
        return FindKey(MakeKey(name));
    }
    Entry *FindKey(const PString &key) {
        if (Entry *e = Lookup(key))
            return e;
        if ((state & 1) && tailFree && tailScanned)
            return nullptr;
        ScanToEnd();
        tailScanned = (state & 1) && tailFree;
        return Lookup(key);
    }
    // Where a new member or index may be written without overwriting a member.
    bool AppendOffset(uint64_t &offset);
    // A chunk at pos whose body runs past the end of the file: named by its
    // member record when that much is there.
    void NoteChunkPastEnd(uint64_t pos, const uint8_t *header, uint64_t length) {
        if (IsTag(header, "FIL ") && pos + kMemberHeader <= length) {
            uint8_t raw[kRecordSize];
            if (ReadExact(fd, pos + kChunkHeader, raw, kRecordSize)) {
                ArchiveMemberRecord r;
                DecodeRecord(raw, r);
                NoteDamage(pos, std::string("member \"") + r.name + "\": data past the end of the archive");
                return;
            }
        }
        char tag[5] = {};
        for (int i = 0; i < 4; ++i)
            tag[i] = header[i] >= 0x20 && header[i] < 0x7F ? char(header[i]) : '?';
        char text[96];
        std::snprintf(text, sizeof text, "chunk \"%s\" at offset %llu: past the end of the archive", tag,
                      static_cast<unsigned long long>(pos));
        NoteDamage(pos, text);
    }

    bool ReadInfo();
    bool LoadIndex();
    void CheckTailFree();
    bool WriteIndex();
    bool DeleteEntry(Entry *e);
    bool Commit(int tempFd, const char *name, uint32_t plainSize, bool compressed);
    // The end of a commit: on failure nothing of the attempt stays; else the
    // member joins the index and replaces old.
    bool Finished(bool ok, uint64_t start, uint64_t out, uint64_t stored, bool overIndex, Entry *old,
                  const PString &key, const ArchiveMemberRecord &record);
};

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

FileSubArchive::FileSubArchive(const char *path, bool writable) : impl_(new Impl) {
    Impl &a = *impl_;
    a.modeFlags = writable ? 0 : 1;
    // The archive's disk path follows the rules of every other disk path:
    // without an exact match its components are found ignoring case.
    File::Path disk;
    if (path && *path && FileDisk::Resolve(path, disk))
        path = disk.Text();
    const bool fits = path && *path && !CopyToField(a.path, int(kNameSize), path);
    if (!fits)
        a.path[0] = 0;

    if (fits) {
        // The open never waits (a FIFO without a writer would block it for
        // good, and one opened for writing would block the first read), and
        // a FIFO or a device is never read as an archive. A folder is no
        // archive either; the reading below finds that, as before.
        struct stat st;
        a.fd = Platform::OpenWithoutWaiting(a.path, writable ? O_RDWR : O_RDONLY, st);
        if (a.fd >= 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            a.openError = kNotRegularFile;
            ::close(a.fd);
            a.fd = -1;
            std::memset(a.info, 0, sizeof a.info);
            return;
        }
    }
    if (fits && a.fd < 0 && errno != ENOENT) {
        // It exists (or cannot be looked at): never created over, the mount
        // is not valid and keeps the reason.
        a.openError = errno;
        std::memset(a.info, 0, sizeof a.info);
        return;
    }
    if (a.fd >= 0) {
        bool ok = a.ReadInfo() && a.Magic() == kMagic &&
                  (a.Version() == kVersion || a.Version() == kOldVersion);
        if (ok) {
            if (a.LoadIndex()) {
                a.state = 1;
                a.CheckTailFree();
            } else {
                a.state = 0;
                a.SetIndexOffset(0);
            }
        } else {
            // Not an archive: closed and never written.
            ::close(a.fd);
            a.fd = -1;
            a.SetVersion(0);
        }
        return;
    }
    std::memset(a.info, 0, sizeof a.info);
    if (!writable)
        return;

    // A new archive: "ARCH" and the INFO chunk.
    if (fits)
        a.fd = ::open(a.path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (a.fd < 0) {
        delete impl_;
        impl_ = nullptr;
        throw FileEx(kSource, 207, "Substitute() Open new archive failed");
    }
    PutU32(a.info + 0, kMagic);
    a.SetVersion(kVersion);
    uint8_t head[12 + kInfoSize];
    std::memcpy(head, "ARCH", 4);
    std::memcpy(head + 4, "INFO", 4);
    PutU32(head + 8, kInfoSize);
    std::memcpy(head + 12, a.info, kInfoSize);
    if (!WriteAt(a.fd, 0, head, sizeof head)) {
        ::close(a.fd);
        ::unlink(a.path);
        delete impl_;
        impl_ = nullptr;
        throw FileEx(kSource, 207, "Substitute() Open new archive failed");
    }
    a.infoBodyOffset = 12;
    a.infoLength = kInfoSize;
    a.state = 3;
}

FileSubArchive::~FileSubArchive() {
    if (!impl_)
        return;
    Impl &a = *impl_;
    if (a.fd >= 0 && !a.ReadOnly() && (a.state & 3) == 3)
        a.WriteIndex();
    a.FreeAllEntries();
    if (a.spareTemp >= 0)
        ::close(a.spareTemp);
    a.spareTemp = -1;
    if (a.fd >= 0)
        ::close(a.fd);
    a.fd = -1;
    delete impl_;
    impl_ = nullptr;
}

// "ARCH", then 8-byte headers until the one tagged "INFO" (other headers are
// not skipped by their length: the next 8 bytes are the next header); at most
// 32 bytes of its body go into the INFO record.
bool FileSubArchive::Impl::ReadInfo() {
    std::memset(info, 0, sizeof info);
    uint8_t tag[4];
    if (!ReadExact(fd, 0, tag, 4) || !IsTag(tag, "ARCH"))
        return false;
    const int64_t length = FileLength(fd);
    if (length < 0)
        return false;
    std::vector<uint8_t> block(65536);
    uint64_t pos = kFirstChunk;
    while (pos + kChunkHeader <= uint64_t(length)) {
        int64_t got = ReadAt(fd, pos, block.data(), block.size());
        if (got < int64_t(kChunkHeader))
            return false;
        for (int64_t i = 0; i + int64_t(kChunkHeader) <= got; i += kChunkHeader, pos += kChunkHeader) {
            if (!IsTag(&block[size_t(i)], "INFO"))
                continue;
            const uint32_t bodyLength = GetU32(&block[size_t(i) + 4]);
            const uint64_t body = pos + kChunkHeader;
            if (body > kMaxOffset)
                return false;
            uint32_t take = bodyLength < kInfoSize ? bodyLength : kInfoSize;
            if (!ReadExact(fd, body, info, take))
                return false;
            infoBodyOffset = uint32_t(body);
            infoLength = bodyLength;
            return true;
        }
    }
    return false;
}

bool FileSubArchive::Impl::LoadIndex() {
    const uint32_t count = Count();
    const uint32_t offset = IndexOffset();
    if (count == 0 || offset == 0)
        return true; // no index
    ScopedLock guard(lock);
    const int64_t length = FileLength(fd);
    uint8_t header[kChunkHeader];
    if (length < 0 || !ReadExact(fd, offset, header, kChunkHeader) || !IsTag(header, "IDX ")) {
        NoteDamage(offset, "index: no index where the header says");
        return false;
    }
    // The records must lie inside the chunk and the chunk inside the file.
    const uint64_t bytes = uint64_t(count) * kIndexRecordSize;
    if (bytes > GetU32(header + 4) || uint64_t(offset) + kChunkHeader + bytes > uint64_t(length)) {
        NoteDamage(offset, "index: records past the end of the archive");
        return false;
    }

    ScopedLock loadGuard(IndexLoadLock());
    std::vector<uint8_t> &buffer = IndexLoadBuffer();
    uint64_t pos = uint64_t(offset) + kChunkHeader;
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint32_t batch = remaining < kIndexBatch ? remaining : kIndexBatch;
        const size_t batchBytes = size_t(batch) * kIndexRecordSize;
        if (buffer.size() < batchBytes)
            buffer.resize(batchBytes);
        if (!ReadExact(fd, pos, buffer.data(), batchBytes)) {
            NoteDamage(offset, "index: records cannot be read");
            return false; // entries made so far stay
        }
        for (uint32_t i = 0; i < batch; ++i) {
            const uint8_t *r = buffer.data() + size_t(i) * kIndexRecordSize;
            const uint32_t dataOffset = GetU32(r);
            const uint32_t storedSize = GetU32(r + 4);
            // A record whose data would lie before a member header or past
            // the end of the file is rejected; so is a second record of a
            // member already known.
            ArchiveMemberRecord record;
            DecodeRecord(r + 8, record);
            if (dataOffset < kMemberHeader + kFirstChunk ||
                uint64_t(dataOffset) + storedSize > uint64_t(length) || byOffset.count(dataOffset)) {
                NoteDamage(pos + uint64_t(i) * kIndexRecordSize,
                           std::string("member \"") + record.name + "\": index record points past its data");
                continue;
            }
            Entry *e = NewEntry(dataOffset, storedSize, record);
            AddEntry(e);
            RegisterFolders(e->record.name);
        }
        pos += batchBytes;
        remaining -= batch;
    }
    return true;
}

// New members may go to the index offset only when the index found there
// ends the file.
void FileSubArchive::Impl::CheckTailFree() {
    tailFree = false;
    const uint32_t offset = IndexOffset();
    if (offset == 0)
        return;
    uint8_t header[kChunkHeader];
    const int64_t length = FileLength(fd);
    if (length < 0 || !ReadExact(fd, offset, header, kChunkHeader) || !IsTag(header, "IDX "))
        return;
    const uint64_t bytes = uint64_t(Count()) * kIndexRecordSize;
    tailFree = GetU32(header + 4) == bytes && uint64_t(offset) + kChunkHeader + bytes == uint64_t(length);
}

bool FileSubArchive::Impl::AppendOffset(uint64_t &offset) {
    if ((state & 1) && IndexOffset() != 0 && tailFree) {
        offset = IndexOffset();
        return true;
    }
    // Members after the index (or a file without one) are made entries
    // first, so that the index written later keeps them.
    if (state & 1)
        ScanToEnd();
    const int64_t length = FileLength(fd);
    if (length < 0)
        return false;
    offset = uint64_t(length);
    return true;
}

void FileSubArchive::Impl::ScanFrom(uint64_t position) {
    int slot = AllocSlot();
    slots[size_t(slot)].cursor = nullptr;
    slots[size_t(slot)].position = int64_t(position);
    ArchiveMemberRecord record;
    Scan(nullptr, slot, record, nullptr);
    FreeSlot(slot);
}

bool FileSubArchive::Impl::WriteIndex() {
    ScopedLock guard(lock);
    uint64_t offset;
    if (!AppendOffset(offset))
        return false;
    const uint32_t count = entryCount;
    const uint64_t bytes = uint64_t(count) * kIndexRecordSize;
    if (offset + kChunkHeader + bytes > kMaxOffset)
        return false;

    uint8_t header[kChunkHeader];
    std::memcpy(header, "IDX ", 4);
    PutU32(header + 4, 0); // placeholder until every record is written
    if (!WriteAt(fd, offset, header, kChunkHeader))
        return false;
    std::vector<uint8_t> batch;
    uint64_t pos = offset + kChunkHeader;
    const Entry *e = first;
    while (e) {
        batch.clear();
        for (uint32_t n = 0; e && n < kIndexBatch; ++n, e = e->next) {
            size_t at = batch.size();
            batch.resize(at + kIndexRecordSize);
            PutU32(&batch[at], e->dataOffset);
            PutU32(&batch[at + 4], e->storedSize);
            EncodeRecord(e->record, &batch[at + 8]);
        }
        if (!WriteAt(fd, pos, batch.data(), batch.size()))
            return false; // the INFO record on disk stays as it was
        pos += batch.size();
    }
    PutU32(header + 4, uint32_t(bytes));
    if (!WriteAt(fd, offset + 4, header + 4, 4))
        return false;
    SetCount(count);
    SetIndexOffset(uint32_t(offset));
    const uint32_t infoBytes = infoLength < kInfoSize ? infoLength : kInfoSize;
    if (!WriteAt(fd, 0, "ARCH", 4) || !WriteAt(fd, infoBodyOffset, info, infoBytes))
        return false;
    // A shorter index than before leaves no stale bytes behind it.
    const int64_t length = FileLength(fd);
    if (length > int64_t(pos) && ::ftruncate(fd, off_t(pos)) != 0)
        return false;
    state &= uint8_t(~2);
    tailFree = true;
    return true;
}

// ---------------------------------------------------------------------------
// Searching
// ---------------------------------------------------------------------------

bool FileSubArchive::Impl::Find(const char *pattern, int slotIndex, ArchiveMemberRecord &record, bool useIndex,
                                Entry **found) {
    if (found)
        *found = nullptr;
    if (slotIndex < 0 || size_t(slotIndex) >= slots.size() || slots[size_t(slotIndex)].position < 0)
        return false;
    if (!pattern || fd < 0)
        return false;
    Slot &slot = slots[size_t(slotIndex)];

    if (useIndex && entryCount > 0) {
        // A name longer than a record's name field names no indexed member.
        Entry *e = std::strlen(pattern) < kNameSize ? Lookup(MakeKey(pattern)) : nullptr;
        if (e) {
            slot.position = int64_t(e->End());
            record = e->record;
            if (found)
                *found = e;
            return true;
        }
        slot.position = int64_t(last->End());
        slot.cursor = nullptr;
        return Scan(pattern, slotIndex, record, found);
    }

    while (slot.cursor) {
        Entry *e = slot.cursor;
        slot.cursor = e->next;
        const char *folderEnd = nullptr;
        const bool match = File::Path::MatchWildcard(e->record.name, pattern, &folderEnd);
        if (match) {
            CopyOut(e, nullptr, record);
            slot.position = int64_t(e->End());
            if (found)
                *found = e;
            return true;
        }
        slot.position = int64_t(e->End());
        if (folderEnd) {
            CopyOut(e, folderEnd, record);
            return true;
        }
    }
    return Scan(pattern, slotIndex, record, found);
}

bool FileSubArchive::Impl::Scan(const char *pattern, int slotIndex, ArchiveMemberRecord &record, Entry **found) {
    const int64_t length = FileLength(fd);
    if (length < 0)
        return false;
    uint64_t pos = uint64_t(slots[size_t(slotIndex)].position);
    bool firstNew = true;
    for (;;) {
        slots[size_t(slotIndex)].position = int64_t(pos);
        uint8_t header[kChunkHeader];
        if (pos + kChunkHeader > uint64_t(length) || !ReadExact(fd, pos, header, kChunkHeader))
            return false;
        const uint32_t bodyLength = GetU32(header + 4);
        const uint64_t end = pos + kChunkHeader + bodyLength;
        // From the index on, a writable mount that has written members over
        // its old index finds stale index bytes: they are no damage.
        const bool staleTail = (state & 1) && tailFree && IndexOffset() != 0 && pos >= IndexOffset();
        if (end > uint64_t(length) || end > kMaxOffset) {
            // A chunk that reaches past the end is never read.
            if (!staleTail)
                NoteChunkPastEnd(pos, header, uint64_t(length));
            return false;
        }
        if (IsTag(header, "FIL ") && bodyLength < kRecordSize && !staleTail)
            NoteDamage(pos, "member chunk shorter than its record");
        if (!IsTag(header, "FIL ") || bodyLength < kRecordSize) {
            pos = end; // other chunks, deleted members and short bodies
            continue;
        }
        const uint32_t dataOffset = uint32_t(pos + kMemberHeader);
        Entry *e;
        auto known = byOffset.find(dataOffset);
        if (known != byOffset.end()) {
            e = known->second;
        } else {
            uint8_t raw[kRecordSize];
            if (!ReadExact(fd, pos + kChunkHeader, raw, kRecordSize))
                return false;
            ArchiveMemberRecord r;
            DecodeRecord(raw, r);
            e = NewEntry(dataOffset, bodyLength - kRecordSize, r);
            AddEntry(e);
            RegisterFolders(e->record.name);
            if (firstNew) {
                // Searches that ran off the list continue with the new members.
                for (size_t i = 0; i < slots.size(); ++i)
                    if (int(i) != slotIndex && slots[i].position >= 0 && !slots[i].cursor)
                        slots[i].cursor = e;
                firstNew = false;
            }
        }
        pos = end;
        if (!pattern)
            continue;
        const char *folderEnd = nullptr;
        const bool match = File::Path::MatchWildcard(e->record.name, pattern, &folderEnd);
        if (match || folderEnd) {
            // This slot has passed the member; its cursor must not bring it again.
            if (slots[size_t(slotIndex)].cursor == e)
                slots[size_t(slotIndex)].cursor = e->next;
            CopyOut(e, match ? nullptr : folderEnd, record);
            slots[size_t(slotIndex)].position = int64_t(end);
            if (found && match)
                *found = e;
            return true;
        }
    }
}

int FileSubArchive::AllocSearchSlot() {
    ScopedLock guard(impl_->lock);
    return impl_->AllocSlot();
}

void FileSubArchive::FreeSearchSlot(int slot) {
    ScopedLock guard(impl_->lock);
    impl_->FreeSlot(slot);
}

bool FileSubArchive::FindMember(const char *pattern, int slot, ArchiveMemberRecord &record, bool /*skipData*/,
                                bool useIndex) {
    ScopedLock guard(impl_->lock);
    return impl_->Find(pattern, slot, record, useIndex, nullptr);
}

// ---------------------------------------------------------------------------
// Mount operations
// ---------------------------------------------------------------------------

void FileSubArchive::Hook() {}
bool FileSubArchive::IsReadOnly() const { return impl_->ReadOnly(); }
bool FileSubArchive::IsValid() const { return impl_->fd >= 0; }
int FileSubArchive::GetVersion() const { return int(impl_->Version()); }
bool FileSubArchive::IsKind(int kind) const { return kind == 0; }
void FileSubArchive::AddTo(std::vector<FileSub *> &list) { list.push_back(this); }
void FileSubArchive::Lock() { impl_->lock.Lock(); }
void FileSubArchive::Unlock() { impl_->lock.Unlock(); }
bool FileSubArchive::IsPath(const char *text) const { return text && std::strcmp(text, impl_->path) == 0; }
const char *FileSubArchive::ArchivePath() const { return impl_->path; }
uint32_t FileSubArchive::EntryCount() const {
    ScopedLock guard(impl_->lock);
    return impl_->entryCount;
}

std::vector<std::string> FileSubArchive::Damage() const {
    ScopedLock guard(impl_->lock);
    std::vector<std::string> out;
    for (const auto &[offset, what] : impl_->damage)
        out.push_back(what);
    return out;
}

int FileSubArchive::OpenError() const { return impl_->openError; }

const char *FileSubArchive::OpenErrorText() const {
    return impl_->openError == kNotRegularFile ? "not a regular file" : std::strerror(impl_->openError);
}

void FileSubArchive::ScanAll() {
    Impl &a = *impl_;
    if (a.fd < 0)
        return;
    ScopedLock guard(a.lock);
    a.ScanFrom(kFirstChunk);
}

bool FileSubArchive::Finish() {
    Impl &a = *impl_;
    if (a.fd < 0 || a.ReadOnly())
        return false;
    ScopedLock guard(a.lock);
    if ((a.state & 3) == 3 && !a.WriteIndex())
        return false;
    return ::fsync(a.fd) == 0;
}

std::vector<ArchiveMemberRecord> FileSubArchive::MemberRecords() const {
    Impl &a = *impl_;
    ScopedLock guard(a.lock);
    std::vector<ArchiveMemberRecord> out;
    for (Entry *e = a.first; e; e = e->next)
        if (a.Lookup(e->key) == e)
            out.push_back(e->record);
    return out;
}

bool FileSubArchive::StoredMember(const char *name, StoredInfo &out) {
    Impl &a = *impl_;
    name = SkipLeadingSeparator(name);
    if (a.fd < 0 || !name)
        return false;
    ScopedLock guard(a.lock);
    Entry *e = a.FindExact(name);
    if (!e)
        return false;
    out.dataOffset = e->dataOffset;
    out.storedSize = e->storedSize;
    out.record = e->record;
    out.headerBytes = (e->record.flags & kFlagCompressed) ? (a.Version() == kOldVersion ? 4u : 12u) : 0u;
    return true;
}

int64_t FileSubArchive::ReadStored(uint64_t offset, void *data, size_t count) {
    return impl_->fd < 0 ? -1 : ReadAt(impl_->fd, offset, data, count);
}

namespace {

// Checks a member's stored bytes against its record while they pass
// through in pieces: a stored member's CRC directly, a compressed one's
// after each block is expanded.
class StoredCheck {
public:
    explicit StoredCheck(const FileSubArchive::StoredInfo &info) : info_(info) {}

    // Feeds the next piece of the stored bytes; false once they cannot be
    // right. Returns the bytes consumed (a compressed block split across
    // pieces is left for the next call with more bytes).
    bool Feed(const uint8_t *data, size_t count, size_t &used) {
        used = 0;
        if (!(info_.record.flags & FileSubArchive::kFlagCompressed)) {
            crc_.Update(data, count);
            plain_ += count;
            used = count;
            return plain_ <= info_.record.plainSize;
        }
        while (used < count) {
            if (header_ < info_.headerBytes) {
                const size_t take = std::min(count - used, size_t(info_.headerBytes - header_));
                std::memcpy(head_ + header_, data + used, take);
                header_ += uint32_t(take);
                used += take;
                if (header_ == info_.headerBytes &&
                    (!IsTag(head_, "CFIL") || (header_ == 12 && GetU32(head_ + 8) != info_.record.plainSize)))
                    return false;
                continue;
            }
            if (count - used < 2)
                return true;
            const uint16_t h = GetU16(data + used);
            const size_t n = h & 0x7FFF;
            if (count - used < 2 + n)
                return true;
            const uint8_t *block = data + used + 2;
            if (h & 0x8000) {
                crc_.Update(block, n);
                plain_ += n;
            } else {
                const int got = PairExpand(chunk_, block, int(n));
                if (got < 0)
                    return false;
                crc_.Update(chunk_, size_t(got));
                plain_ += size_t(got);
            }
            used += 2 + n;
            if (plain_ > info_.record.plainSize)
                return false;
        }
        return true;
    }
    bool Complete() const {
        return header_ == ((info_.record.flags & FileSubArchive::kFlagCompressed) ? info_.headerBytes : 0) &&
               plain_ == info_.record.plainSize && crc_.Value() == info_.record.crc;
    }

private:
    const FileSubArchive::StoredInfo &info_;
    Crc32 crc_;
    uint64_t plain_ = 0;
    uint8_t head_[12] = {};
    uint32_t header_ = 0;
    uint8_t chunk_[kPairChunkSize];
};

// Streams a member's stored bytes in pieces of about 1 MB (a compressed
// block never split: the rest of a piece moves to the front of the next),
// checking them; each piece that was consumed goes to sink.
template <typename Sink>
FileSubArchive::StoredResult StreamStored(FileSubArchive &source, const FileSubArchive::StoredInfo &info, Sink &&sink) {
    constexpr size_t kPiece = size_t(1) << 20;
    // Kept per thread: a fresh megabyte for every member costs more than
    // the copy (the pages are zeroed and faulted in each time).
    thread_local std::unique_ptr<uint8_t[]> storage(new uint8_t[kPiece + 2 * 32768]);
    uint8_t *const data = storage.get();
    StoredCheck check(info);
    size_t have = 0;
    uint64_t done = 0;
    while (done < info.storedSize || have > 0) {
        const size_t want = size_t(std::min<uint64_t>(kPiece, info.storedSize - done));
        if (want > 0) {
            if (source.ReadStored(uint64_t(info.dataOffset) + done, data + have, want) != int64_t(want))
                return FileSubArchive::StoredResult::kDamaged;
            done += want;
            have += want;
        }
        size_t used = 0;
        if (!check.Feed(data, have, used))
            return FileSubArchive::StoredResult::kDamaged;
        if (used == 0 && want == 0)
            return FileSubArchive::StoredResult::kDamaged; // a block cut by the end of the data
        if (used > 0 && !sink(data, used))
            return FileSubArchive::StoredResult::kFailed;
        std::memmove(data, data + used, have - used);
        have -= used;
    }
    return check.Complete() ? FileSubArchive::StoredResult::kDone : FileSubArchive::StoredResult::kDamaged;
}

} // namespace

FileSubArchive::StoredResult FileSubArchive::CheckStored(const char *name) {
    StoredInfo info;
    if (!StoredMember(name, info))
        return StoredResult::kNotFound;
    return StreamStored(*this, info, [](const uint8_t *, size_t) { return true; });
}

FileSubArchive::StoredResult FileSubArchive::CopyStoredFrom(FileSubArchive &source, const char *name) {
    Impl &a = *impl_;
    name = SkipLeadingSeparator(name);
    StoredInfo info;
    if (!name || !source.StoredMember(name, info))
        return StoredResult::kNotFound;
    if (a.fd < 0 || a.ReadOnly() || std::strlen(name) >= kNameSize)
        return StoredResult::kFailed;
    // The two forms of the compressed header cannot be copied into each other.
    if ((info.record.flags & kFlagCompressed) && info.headerBytes != (a.Version() == kOldVersion ? 4u : 12u))
        return StoredResult::kUnsuitable;

    ScopedLock guard(a.lock);
    a.AdoptIndex();
    const PString key = MakeKey(name);
    Entry *old = a.FindKey(key);
    uint64_t start;
    if (!a.AppendOffset(start))
        return StoredResult::kFailed;
    const bool overIndex = (a.state & 1) && a.tailFree && a.IndexOffset() != 0 && start == a.IndexOffset();

    ArchiveMemberRecord record = info.record;
    std::memset(record.name, 0, kNameSize);
    CopyToField(record.name, int(kNameSize), name);
    record.storedSize = info.storedSize;
    uint8_t head[kMemberHeader];
    std::memcpy(head, "FIL ", 4);
    PutU32(head + 4, 0); // placeholder until the data are in place
    EncodeRecord(record, head + kChunkHeader);

    const uint64_t out = start + kMemberHeader;
    bool ok = out + info.storedSize <= kMaxOffset && WriteAt(a.fd, start, head, kMemberHeader);
    StoredResult result = StoredResult::kFailed;
    if (ok) {
        uint64_t at = out;
        uint64_t from = info.dataOffset;
        bool inKernel = true;
        result = StreamStored(source, info, [&](const uint8_t *data, size_t count) {
            // The checked bytes are copied by the kernel from where they
            // were just read: one copy of them instead of two.
            Platform::CopyResult copied = Platform::CopyResult::kUnsupported;
            if (inKernel) {
                copied = Platform::CopyRangeAt(source.impl_->fd, from, a.fd, at, count);
                if (copied == Platform::CopyResult::kFailed)
                    return false;
                inKernel = copied == Platform::CopyResult::kDone;
            }
            if (copied != Platform::CopyResult::kDone && !WriteAt(a.fd, at, data, count))
                return false;
            at += count;
            from += count;
            return true;
        });
        ok = result == StoredResult::kDone;
    }
    if (ok) {
        PutU32(head + 4, info.storedSize + kRecordSize);
        ok = WriteAt(a.fd, start + 4, head + 4, 4);
        if (!ok)
            result = StoredResult::kFailed;
    }
    a.Finished(ok, start, out + info.storedSize, info.storedSize, overIndex, old, key, record);
    return result;
}

FileSubArchive *ArchiveMountOf(const PString &substName) {
    FileSubstList::Guard guard;
    SubstNode *node = FileSubstList::Lookup(substName);
    for (FileSub *m = node ? node->mounts : nullptr; m; m = static_cast<FileSub *>(m->next))
        if (m->IsKind(0))
            return static_cast<FileSubArchive *>(m);
    return nullptr;
}

bool FileSubArchive::OpenRead(File &file, const char *name, int openFlags, int) {
    Impl &a = *impl_;
    name = SkipLeadingSeparator(name);
    if (a.fd < 0 || !name)
        return false;
    // Members are read only: the archive's descriptor is shared.
    if ((openFlags & O_ACCMODE) != O_RDONLY || (openFlags & (O_CREAT | O_TRUNC)))
        return false;
    ScopedLock guard(a.lock);
    int slot = a.AllocSlot();
    ArchiveMemberRecord record;
    Entry *e = nullptr;
    a.Find(name, slot, record, true, &e);
    a.FreeSlot(slot);
    if (!e)
        return false; // not found, or only a folder of that name
    file.descriptor_ = a.fd;
    file.flags_ |= File::kArchiveDescriptor;
    file.mount_ = this;
    file.size_ = int32_t(e->record.plainSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : e->record.plainSize);
    file.dataStart_ = e->dataOffset;
    file.rawPosition_ = e->dataOffset;
    file.position_ = 0;
    file.path_ = a.path;
    file.memberName_ = name;
    ++openFiles_;
    return true;
}

bool FileSubArchive::OpenWrite(File &file, const char *name, int, int) {
    Impl &a = *impl_;
    name = SkipLeadingSeparator(name);
    if (a.fd < 0 || a.ReadOnly() || !name || !*name || std::strlen(name) >= kNameSize)
        return false;
    // The member's bytes collect in a temporary file without a name beside
    // the archive: the one the previous member left (emptied when it was
    // set aside), rewound (a writer may use its file position), or a new one.
    int fd = -1;
    {
        ScopedLock guard(a.lock);
        std::swap(fd, a.spareTemp);
    }
    if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0)
        fd = NewTempFile(a.path);
    if (fd < 0)
        return false;
    file.descriptor_ = fd;
    file.flags_ &= uint8_t(~File::kArchiveDescriptor);
    file.mount_ = this;
    file.path_ = a.path;
    file.memberName_ = name;
    file.dataStart_ = 0;
    file.rawPosition_ = 0;
    file.position_ = 0;
    ++openFiles_;
    return true;
}

void FileSubArchive::CloseFile(File &file) {
    --openFiles_;
    if (file.flags_ & File::kArchiveDescriptor) {
        file.descriptor_ = -1;
        file.flags_ &= uint8_t(~File::kArchiveDescriptor);
        return;
    }
    const int tempFd = file.descriptor_;
    if (tempFd < 0)
        return;
    file.descriptor_ = -1;
    // An open that did not finish, or bytes that never reached the temporary
    // file, commit nothing: a short member would stand in for the whole one.
    const bool aborted = (file.mode_ & File::kWriteMask) == 0;
    const bool compressed = (file.mode_ & 0xF) == 2;
    const int64_t length = aborted || file.closeFailed_ ? -1 : FileLength(tempFd);
    bool ok = length >= 0 && uint64_t(length) <= kMaxOffset;
    if (ok)
        ok = impl_->Commit(tempFd, file.memberName_.Text(), uint32_t(length), compressed);
    // The file is kept for the next member only once emptied: the bytes of
    // the last member would otherwise hold their room on the disk for as
    // long as the archive stays mounted.
    const bool emptied = ::ftruncate(tempFd, 0) == 0;
    {
        ScopedLock guard(impl_->lock);
        if (emptied && impl_->spareTemp < 0 && impl_->fd >= 0) {
            impl_->spareTemp = tempFd;
        } else {
            ::close(tempFd);
        }
    }
    if (!ok && !aborted)
        throw FileEx(kSource, 620, "CloseFile() Failed to commit archive member");
}

// Writes the member chunk; only when every byte is written does the member
// join the index and replace an earlier member of its name.
bool FileSubArchive::Impl::Commit(int tempFd, const char *name, uint32_t plainSize, bool compressed) {
    if (fd < 0 || ReadOnly())
        return false;
    ScopedLock guard(lock);
    AdoptIndex();

    if (!name || std::strlen(name) >= kNameSize)
        return false;
    const PString key = MakeKey(name);
    Entry *old = FindKey(key);
    uint64_t start;
    if (!AppendOffset(start))
        return false;
    const bool overIndex = (state & 1) && tailFree && IndexOffset() != 0 && start == IndexOffset();

    ArchiveMemberRecord record{};
    CopyToField(record.name, int(kNameSize), name);
    record.plainSize = plainSize;
    uint8_t head[kMemberHeader];
    std::memcpy(head, "FIL ", 4);
    PutU32(head + 4, 0); // placeholder
    EncodeRecord(record, head + kChunkHeader);

    bool ok = start + kMemberHeader <= kMaxOffset;
    uint64_t out = start + kMemberHeader;
    uint64_t stored = 0;
    std::vector<uint8_t> plain(kBlock);
    if (ok && !compressed && plainSize <= kBlock) {
        // A small stored member: its bytes, then the chunk with its final
        // record in one write.
        plain.resize(kMemberHeader + plainSize);
        ok = ReadExact(tempFd, 0, plain.data() + kMemberHeader, plainSize) &&
             out + plainSize <= kMaxOffset;
        if (ok) {
            record.storedSize = plainSize;
            record.crc = Crc32::Of(plain.data() + kMemberHeader, plainSize);
            PutU32(head + 4, plainSize + kRecordSize);
            EncodeRecord(record, head + kChunkHeader);
            std::memcpy(plain.data(), head, kMemberHeader);
            ok = WriteAt(fd, start, plain.data(), plain.size());
        }
        if (ok && plainSize && g_archiveProgressHook)
            g_archiveProgressHook(plainSize, 0);
        out += plainSize;
        stored = plainSize;
        return Finished(ok, start, out, stored, overIndex, old, key, record);
    }
    ok = ok && WriteAt(fd, start, head, kMemberHeader);
    if (ok && compressed) {
        record.flags = FileSubArchive::kFlagCompressed;
        uint8_t cfil[12];
        std::memcpy(cfil, "CFIL", 4);
        PutU32(cfil + 4, 257);
        PutU32(cfil + 8, plainSize);
        // Version-257 readers expect only the 4-byte magic.
        const size_t cfilBytes = Version() == kOldVersion ? 4 : 12;
        ok = WriteAt(fd, out, cfil, cfilBytes);
        out += cfilBytes;
        stored = cfilBytes;
    }

    Crc32 crc;
    std::vector<uint8_t> coded(compressed ? kBlock + 2 : 0);
    uint32_t copied = 0;
    while (ok && copied < plainSize) {
        const uint32_t want = plainSize - copied < kBlock ? plainSize - copied : kBlock;
        if (!ReadExact(tempFd, copied, plain.data(), want)) {
            ok = false; // the temporary file ended early or could not be read
            break;
        }
        crc.Update(plain.data(), want);
        copied += want;
        if (compressed) {
            int n = PairCompress(coded.data() + 2, plain.data(), int(want));
            if (n < 0 || uint32_t(n) > want) {
                ok = false;
                break;
            }
            PutU16(coded.data(), uint16_t(uint32_t(n) | (uint32_t(n) == want ? 0x8000u : 0u)));
            ok = out + 2 + uint32_t(n) <= kMaxOffset && WriteAt(fd, out, coded.data(), size_t(n) + 2);
            out += uint32_t(n) + 2;
            stored += uint32_t(n) + 2;
            if (ok && g_archiveProgressHook)
                g_archiveProgressHook(copied, uint32_t(stored));
        } else {
            ok = out + want <= kMaxOffset && WriteAt(fd, out, plain.data(), want);
            out += want;
            stored += want;
            if (ok && g_archiveProgressHook)
                g_archiveProgressHook(copied, 0);
        }
    }
    if (ok) {
        record.storedSize = uint32_t(stored);
        record.crc = crc.Value();
        PutU32(head + 4, uint32_t(stored + kRecordSize));
        EncodeRecord(record, head + kChunkHeader);
        ok = WriteAt(fd, start, head, kMemberHeader);
    }
    return Finished(ok, start, out, stored, overIndex, old, key, record);
}

bool FileSubArchive::Impl::Finished(bool ok, uint64_t start, uint64_t out, uint64_t stored, bool overIndex,
                                    Entry *old, const PString &key, const ArchiveMemberRecord &record) {
    if (!ok) {
        // Nothing of the attempt stays in the file. When the old index stood
        // there it is written again at close; the in-memory index is unchanged.
        if (::ftruncate(fd, off_t(start)) != 0) {
            // The chunk stays with its placeholder length; readers skip it.
        }
        if (overIndex)
            state |= 2;
        return false;
    }

    // Searches that had scanned past the write position read the new chunk.
    for (Slot &s : slots)
        if (s.position > int64_t(start) && !s.cursor)
            s.position = int64_t(start);
    // The earlier member of the name is marked deleted; when no "FIL " tag
    // stands where its entry says, nothing is written and it only leaves the
    // in-memory index, superseded by the new member.
    if (old && !DeleteEntry(old))
        RemoveEntry(old);
    if (state & 1) {
        Entry *e = NewEntry(uint32_t(start + kMemberHeader), uint32_t(stored), record, &key);
        AddEntry(e);
        RegisterFolders(e->record.name);
        state |= 2;
        SetIndexOffset(uint32_t(out));
        tailFree = true;
    }
    return true;
}

bool FileSubArchive::Impl::DeleteEntry(Entry *e) {
    if (e->dataOffset < kMemberHeader)
        return false;
    const uint64_t tagAt = uint64_t(e->dataOffset) - kMemberHeader;
    uint8_t tag[4];
    if (!ReadExact(fd, tagAt, tag, 4) || !IsTag(tag, "FIL "))
        return false; // something else stands there: it is not overwritten
    if (!WriteAt(fd, tagAt, "FIL!", 4))
        return false;
    RemoveEntry(e);
    if (state & 1)
        state |= 2;
    return true;
}

bool FileSubArchive::Delete(const char *name) {
    Impl &a = *impl_;
    name = SkipLeadingSeparator(name);
    if (a.ReadOnly() || a.fd < 0 || !name)
        return false;
    ScopedLock guard(a.lock);
    a.AdoptIndex();
    Entry *e = a.FindExact(name);
    return e && a.DeleteEntry(e);
}

bool FileSubArchive::Exists(PString &, const char *name) {
    Impl &a = *impl_;
    name = SkipLeadingSeparator(name);
    if (a.fd < 0 || !name)
        return false;
    ScopedLock guard(a.lock);
    int slot = a.AllocSlot();
    ArchiveMemberRecord record;
    bool found = a.Find(name, slot, record, true, nullptr);
    a.FreeSlot(slot);
    if (found)
        return true;
    // A folder: a non-empty name whose last component has no ".", "*" or "?".
    if (!*name)
        return false;
    for (const char *p = name + std::strlen(name); p > name && !IsSep(p[-1]); --p)
        if (p[-1] == '.' || p[-1] == '*' || p[-1] == '?')
            return false;
    char text[kNameSize];
    if (!FolderText(name, text) || !a.FolderKnown(text))
        return false;
    CopyToField(a.lastFolder, int(kNameSize), text);
    return true;
}

bool FileSubArchive::GetTime(uint32_t &time, const char *name) {
    Impl &a = *impl_;
    name = SkipLeadingSeparator(name);
    if (a.fd < 0 || !name)
        return false;
    ScopedLock guard(a.lock);
    int slot = a.AllocSlot();
    ArchiveMemberRecord record;
    Entry *e = nullptr;
    a.Find(name, slot, record, true, &e);
    a.FreeSlot(slot);
    if (!e)
        return false;
    time = e->record.time;
    return true;
}

// ---------------------------------------------------------------------------
// Test helpers: they stand in for the file layer.
// ---------------------------------------------------------------------------

struct FileSubArchive::Testing {
    static void Fill(const File &file, ArchiveTesting::OpenInfo &info) {
        info.descriptor = file.descriptor_;
        info.flags = file.flags_;
        info.mount = file.mount_;
        info.size = file.size_;
        info.dataStart = file.dataStart_;
        info.rawPosition = file.rawPosition_;
        info.position = file.position_;
        info.path = file.path_.Text();
        info.memberName = file.memberName_.Text();
    }

    static bool Probe(FileSubArchive &archive, const char *name, ArchiveTesting::OpenInfo &info, int flags) {
        File file;
        file.mode_ = 16;
        if (!archive.OpenRead(file, name, flags, 0))
            return false;
        Fill(file, info);
        archive.CloseFile(file);
        return file.descriptor_ == -1 && !(file.flags_ & File::kArchiveDescriptor);
    }

    static bool Read(FileSubArchive &archive, const char *name, std::string &out, uint32_t limit) {
        out.clear();
        File file;
        file.mode_ = 16;
        if (!archive.OpenRead(file, name, O_RDONLY, 0))
            return false;
        bool ok = ReadOpened(archive, file, out, limit);
        archive.CloseFile(file);
        return ok;
    }

    static bool ReadOpened(FileSubArchive &archive, File &file, std::string &out, uint32_t limit) {
        Impl &a = *archive.impl_;
        const uint32_t plain = uint32_t(file.size_);
        if (plain > limit)
            return false;
        // The member's stored size, from the entry at the data offset.
        uint32_t storedSize;
        {
            ScopedLock guard(a.lock);
            auto it = a.byOffset.find(file.dataStart_);
            if (it == a.byOffset.end())
                return false;
            storedSize = it->second->storedSize;
        }
        std::vector<uint8_t> stored(storedSize);
        archive.Lock();
        bool ok = ReadExact(file.descriptor_, file.dataStart_, stored.data(), storedSize);
        archive.Unlock();
        if (!ok)
            return false;
        const uint32_t header = archive.GetVersion() == int(kOldVersion) ? 4 : 12;
        if (storedSize < header || std::memcmp(stored.data(), "CFIL", 4) != 0) {
            out.assign(stored.begin(), stored.end());
            return out.size() == plain;
        }
        if (header == 12 && GetU32(stored.data() + 8) != plain)
            return false;
        std::vector<uint8_t> chunk(kPairChunkSize);
        size_t pos = header;
        while (out.size() < plain) {
            if (pos + 2 > stored.size())
                return false;
            const uint16_t h = GetU16(&stored[pos]);
            pos += 2;
            const size_t n = h & 0x7FFF;
            if (pos + n > stored.size())
                return false;
            if (h & 0x8000) {
                out.append(reinterpret_cast<const char *>(&stored[pos]), n);
            } else {
                int got = PairExpand(chunk.data(), &stored[pos], int(n));
                if (got < 0)
                    return false;
                out.append(reinterpret_cast<const char *>(chunk.data()), size_t(got));
            }
            pos += n;
        }
        return out.size() == plain;
    }

    static bool BeginWrite(FileSubArchive &archive, File &file, const char *name, bool compressed,
                           ArchiveTesting::OpenInfo &info) {
        file.mode_ = compressed ? 258 : 257;
        if (!archive.OpenWrite(file, name, O_WRONLY | O_CREAT | O_TRUNC, 0666))
            return false;
        Fill(file, info);
        return true;
    }

    static bool WriteBytes(File &file, const void *data, size_t size) {
        return Platform::WriteAll(file.descriptor_, data, size);
    }

    static bool EndWrite(FileSubArchive &archive, File &file) {
        try {
            archive.CloseFile(file);
        } catch (const Exception &) {
            return false;
        }
        return file.descriptor_ == -1;
    }
};

namespace ArchiveTesting {

bool ReadMember(FileSubArchive &archive, const char *name, std::string &out, uint32_t limit) {
    return FileSubArchive::Testing::Read(archive, name, out, limit);
}

bool ProbeOpenRead(FileSubArchive &archive, const char *name, OpenInfo &info, int openFlags) {
    return FileSubArchive::Testing::Probe(archive, name, info, openFlags);
}

bool WriteMember(FileSubArchive &archive, const char *name, const std::string &data, bool compressed,
                 OpenInfo *info) {
    MemberWriter writer(archive);
    if (!writer.Open(name, compressed))
        return false;
    if (info)
        *info = writer.Info();
    bool ok = writer.Write(data.data(), data.size());
    return writer.Close() && ok;
}

MemberWriter::MemberWriter(FileSubArchive &archive) : archive_(archive), file_(new File) {}

MemberWriter::~MemberWriter() {
    if (open_)
        Close();
    delete file_;
}

bool MemberWriter::Open(const char *name, bool compressed) {
    if (open_)
        return false;
    open_ = FileSubArchive::Testing::BeginWrite(archive_, *file_, name, compressed, info_);
    return open_;
}

bool MemberWriter::Write(const void *data, size_t size) {
    return open_ && FileSubArchive::Testing::WriteBytes(*file_, data, size);
}

bool MemberWriter::Close() {
    if (!open_)
        return false;
    open_ = false;
    return FileSubArchive::Testing::EndWrite(archive_, *file_);
}

} // namespace ArchiveTesting

} // namespace Vok
