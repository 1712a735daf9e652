#pragma once
// Archive mount: presents the members of one ".vka" archive as files.
//
// The ".vka" format (all numbers little-endian, tags four ASCII characters):
//
//   0   "ARCH"                       a bare tag, no length follows it
//   4   "INFO", uint32 32            the INFO chunk
//   12  INFO body (32 bytes):
//         0  magic 0x41524330 (the bytes "0CRA")
//         4  format version: 258 is written, 257 and 258 are read
//         8  number of entries in the index
//         12 file offset of the "IDX " chunk header; 0: no index
//         16 16 bytes of zero
//   44  chunks: an 8-byte header (tag, uint32 body length), then the body
//         "FIL "  a member: the 288-byte member record, then the member data
//         "FIL!"  a deleted member (the tag of a "FIL " chunk overwritten)
//         "IDX "  the index: one 296-byte record per member: data offset,
//                 stored size, the member's 288-byte record
//         other tags are skipped by their length
//
// A compressed member (record flag 0x80) holds "CFIL", uint32 257 and the
// uint32 plain size, then blocks of at most 16384 plain bytes, each a uint16
// length (bit 15 set: the block is stored raw) and the coded bytes of the
// byte-pair codec. In version-257 archives the data hold only the 4-byte
// "CFIL" before the blocks and the plain size is the record's; members
// written compressed into such an archive get that 4-byte form.
//
// Names from the archive are outside input: a stored name is cut to its 260
// bytes and always ends with a NUL; names are never used as disk paths here.
// Lookups ignore ASCII case and the separator kind ("\" and "/").
//
// ---------------------------------------------------------------------------
// Contract with the file layer (Vok::File)
//
// After OpenRead(file, name, ...) succeeds:
//   file.descriptor_  = the archive's descriptor, shared by all open members
//   file.flags_      |= File::kArchiveDescriptor (the file never closes it)
//   file.mount_       = this mount
//   file.size_        = the member's plain size (from its record)
//   file.dataStart_   = file.rawPosition_ = the offset of the member data
//   file.position_    = 0
//   file.path_        = the archive's path, file.memberName_ = name
// The file layer seeks and reads that descriptor only between mount_->Lock()
// and mount_->Unlock(), and detects "CFIL" at the data start: a 4-byte header
// when mount_->GetVersion() == 257, else the 12-byte header. The member's
// data end at dataStart_ + the record's stored size; the file layer never
// writes to the descriptor. OpenRead refuses open flags that ask for write
// access, creation or truncation (members are never changed in place).
//
// After OpenWrite(file, name, ...) succeeds:
//   file.descriptor_  = an empty temporary file without a name on the
//                       archive's file system, mode 0600, opened read-write
//                       (the file layer may read back what it wrote); the
//                       one the previous member left, or a new one
//   file.flags_      &= ~File::kArchiveDescriptor
//   file.mount_       = this mount
//   file.path_        = the archive's path
//   file.memberName_  = name (one leading separator removed)
//   file.dataStart_   = file.rawPosition_ = file.position_ = 0
// The file layer writes the plain bytes to that descriptor (at dataStart_ +
// position) and on Close flushes them and calls mount_->CloseFile(file).
//
// CloseFile(file) lowers the open-file count and
//   - for a member opened by OpenRead: sets file.descriptor_ = -1 and clears
//     kArchiveDescriptor; nothing else;
//   - for a member opened by OpenWrite: commits the temporary file's bytes as
//     the member (compressed when the low nibble of file.mode_ is 2, plain
//     otherwise), replacing an earlier member of that name, then empties
//     the temporary file and keeps it for the next member (or closes it) and
//     sets file.descriptor_ = -1. A member whose open did not finish or whose
//     bytes did not all reach the temporary file is not committed. When the
//     member cannot be committed (a read or write error), the archive and its
//     index keep their earlier members, the temporary file is still emptied,
//     and CloseFile throws Vok::FileEx "CloseFile() Failed to commit archive
//     member" after the file has been left closed.
// The file layer resets mount_ and its own fields after CloseFile returns.
// ---------------------------------------------------------------------------
#include "vokbase/FileSub.h"

#include <cstdint>
#include <string>
#include <vector>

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
// stored bytes so far) after each compressed block, (plain bytes so far, 0)
// after each plain block. Null by default; the archive tool installs its
// printer. The result is ignored.
using ArchiveProgressHook = bool (*)(uint32_t plainBytes, uint32_t storedBytes);
extern ArchiveProgressHook g_archiveProgressHook;

class FileSubArchive : public FileSub {
public:
    // Format constants.
    static constexpr uint32_t kMagic = 0x41524330u;
    static constexpr uint32_t kVersion = 258;
    static constexpr uint32_t kOldVersion = 257;
    static constexpr uint32_t kRecordSize = 288;
    static constexpr uint32_t kIndexRecordSize = 296;
    static constexpr uint32_t kInfoSize = 32;
    static constexpr uint16_t kFlagCompressed = 0x80;
    static constexpr uint16_t kFlagFolder = 0x11;

    // Opens the archive at path, read-write when writable. An existing file
    // that is not an archive (no "ARCH", a bad INFO magic or version) gives a
    // mount that is not valid and is never written. A missing file is created
    // as an empty archive when writable; when that fails, Vok::FileEx
    // "Substitute() Open new archive failed" is thrown. A read-only mount of a
    // missing file is not valid and creates nothing. An index that cannot be
    // loaded leaves the members to the chunk scan; a writable mount then
    // builds a new index from a scan of the whole file before its first
    // change and writes it after the end of the file at close.
    // New members and a rewritten index go where the old index stood only
    // when that index ends the file; otherwise after the end of the file,
    // once every member after the index has been found.
    FileSubArchive(const char *path, bool writable);
    // Writes the index when it changed, then closes the archive.
    ~FileSubArchive() override;

    void Hook() override;
    bool IsReadOnly() const override;
    bool IsValid() const override;
    int GetVersion() const override;
    bool IsKind(int kind) const override; // kind 0
    bool OpenWrite(File &file, const char *name, int openFlags, int permission) override;
    bool OpenRead(File &file, const char *name, int openFlags, int permission) override;
    void CloseFile(File &file) override;
    // A member, or a folder that holds members.
    bool Exists(PString &result, const char *name) override;
    // Marks the member of exactly that name (no wildcards) deleted: "FIL!" is
    // written over its "FIL " tag, which must stand there, and it leaves the
    // index. A member written under a name replaces the earlier one the same
    // way, after the new one has been written completely.
    bool Delete(const char *name) override;
    bool GetTime(uint32_t &time, const char *name) override;
    void AddTo(std::vector<FileSub *> &list) override;
    void Lock() override;
    void Unlock() override;
    // The text equals the archive's path (exact, case-sensitive).
    bool IsPath(const char *text) const override;

    // Search slots for File::Find; a slot index. A new slot stands at file
    // position 4 (just after "ARCH") with its cursor at the first member.
    int AllocSearchSlot();
    void FreeSearchSlot(int slot);
    // The lookup and enumeration step over the members.
    //  - useIndex: the pattern is a member name, looked up in the name index
    //    (case and separator kind ignored); on a miss the file after the last
    //    known member is scanned, its members tested as in enumeration.
    //  - otherwise: the members are tested in archive order against the
    //    wildcard pattern (File::Path::MatchWildcard), then the file after
    //    them is scanned. A pattern that ends inside a member's folder part
    //    gives that folder: the record's name cut there, flags 0x11 set.
    //  - skipData: as the directory search passes it. The slot moves past the
    //    found member's data in every case, so that the next call continues
    //    after it and never reads member data as chunk headers (the slot's
    //    position never serves to reach the data).
    // Members found by scanning join the index. False when nothing more is
    // found (or the slot is free).
    bool FindMember(const char *pattern, int slot, ArchiveMemberRecord &record, bool skipData, bool useIndex);

    // Read-only views of the state.
    const char *ArchivePath() const;
    uint32_t EntryCount() const;
    // The records the reader had to skip so far, each named ("member
    // \"x\": data past the end of the archive", "index: ..."), in file
    // order: an index or index record that points past the data, a chunk
    // that runs past the end of the file. Members behind them are missing.
    std::vector<std::string> Damage() const;
    // errno of an existing file that could not be opened (the mount is not
    // valid and nothing was created), kNotRegularFile for a path that is
    // there but is no regular file or folder (a FIFO, a device), else 0.
    int OpenError() const;
    static constexpr int kNotRegularFile = -1;
    // OpenError() in words: the system's text, or "not a regular file".
    const char *OpenErrorText() const;
    // Makes every member of the file an entry (a full chunk scan from the
    // start), so that Damage() tells about the whole file.
    void ScanAll();
    // The records of the members a lookup reaches (the newest member of
    // each name), in archive order, names as the records hold them: a walk
    // that must meet every member, whatever its name, takes them from here
    // instead of from a folder search (which shows "../x" as a folder "..").
    std::vector<ArchiveMemberRecord> MemberRecords() const;
    // Writes the index now when it changed and syncs the file. False when
    // either failed: the file is then not a finished archive and must not
    // be put in place of one. Writable mounts only.
    bool Finish();

    // A member's stored form: where its data lie, its record, and the bytes
    // of its "CFIL" header (0 stored, 4 or 12 compressed).
    struct StoredInfo {
        uint32_t dataOffset = 0;
        uint32_t storedSize = 0;
        uint32_t headerBytes = 0;
        ArchiveMemberRecord record{};
    };
    enum class StoredResult { kDone, kNotFound, kDamaged, kFailed, kUnsuitable };
    // The member of exactly that name (case and separator kind ignored).
    bool StoredMember(const char *name, StoredInfo &out);
    // Raw bytes of the archive file at offset: count, fewer at its end, -1.
    int64_t ReadStored(uint64_t offset, void *data, size_t count);
    // Reads the member's stored bytes and checks them against its record
    // (the CRC of the plain bytes, the plain size, the "CFIL" blocks):
    // kDone, kNotFound or kDamaged.
    StoredResult CheckStored(const char *name);
    // Adds source's member of that name to this archive as it is stored:
    // its data are copied, not expanded and coded again, and checked on the
    // way as CheckStored does; the record (sizes, CRC, flags, time) is kept
    // and the name is the one given. It replaces an earlier member of the
    // name as a written member does. kUnsuitable (nothing written) for a
    // compressed member between a version-257 and a version-258 archive;
    // kDamaged or kFailed leave this archive as it was.
    StoredResult CopyStoredFrom(FileSubArchive &source, const char *name);

    // Helpers of the tests and the fuzz target: they stand in for the file
    // layer, filling and reading the file fields as the contract above says.
    struct Testing;

private:
    struct Impl;
    struct Entry;
    Impl *impl_ = nullptr;
};

// The newest archive mount of the named substitution, or null.
FileSubArchive *ArchiveMountOf(const PString &substName);

// Test helpers (see FileSubArchive::Testing).
namespace ArchiveTesting {

// The file fields a mount filled.
struct OpenInfo {
    int descriptor = -1;
    uint8_t flags = 0;
    const FileSub *mount = nullptr;
    int32_t size = -1;
    uint32_t dataStart = 0;
    uint32_t rawPosition = 0;
    uint32_t position = 0;
    std::string path;
    std::string memberName;
};

// OpenRead, a raw read of the member's stored bytes under the mount's lock,
// "CFIL" expansion through PairExpand (4-byte header in version-257
// archives), CloseFile. False when the member is missing, its data cannot be
// read or expanded, the expansion does not give the plain size, or the plain
// size exceeds limit.
bool ReadMember(FileSubArchive &archive, const char *name, std::string &out, uint32_t limit = 1u << 26);
// OpenRead and CloseFile, reporting the fields OpenRead filled.
bool ProbeOpenRead(FileSubArchive &archive, const char *name, OpenInfo &info, int openFlags = 0);
// OpenWrite, write(2) of the bytes to the file's descriptor, CloseFile.
// False when OpenWrite fails or CloseFile throws. info, when given, receives
// the fields OpenWrite filled.
bool WriteMember(FileSubArchive &archive, const char *name, const std::string &data, bool compressed,
                 OpenInfo *info = nullptr);

// A member write in steps, for tests that look at the temporary file while
// it is open.
class MemberWriter {
public:
    explicit MemberWriter(FileSubArchive &archive);
    MemberWriter(const MemberWriter &) = delete;
    MemberWriter &operator=(const MemberWriter &) = delete;
    ~MemberWriter(); // closes (commits) when still open; a failure is dropped
    bool Open(const char *name, bool compressed);
    bool Write(const void *data, size_t size);
    // CloseFile; false when it threw.
    bool Close();
    const OpenInfo &Info() const { return info_; }

private:
    FileSubArchive &archive_;
    File *file_;
    bool open_ = false;
    OpenInfo info_;
};

} // namespace ArchiveTesting

} // namespace Vok
