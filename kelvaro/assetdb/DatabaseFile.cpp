// The database file: the scrambling stream, the writer and the reader.
//
// Body sections, in order, with the file versions that hold them:
//   records (count, then each record)            always
//   KUID remap table A                           always
//   KUID remap table B                           > 25
//   dependency table                             always
//   user-name cache                              always
//   database log                                 >= 35
//   setting text 1 (string with length)          > 23
//   setting text 2, setting flag 1               > 35
//   setting flag 2 (texture conversion)          > 24
//   latest known build, writer build             > 29
//   kept value A (u64)                           > 30
//   settings container ("ACS$")                  >= 27
//   per-author container ("ACS$")                always
//   archive record list                          always
//   a u32, read and dropped                      20..31
//   kept value B (u64)                           > 31
//   download-service client state                always
//   u32 0, u32 and f32 kept for a component      always
//   installation identifier                      always
//   revalidation flag                            always
#include "kelvaro/assetdb/DatabaseFile.h"

#include "contentdata/ACSFile.h"
#include "contentdata/TDBBinaryFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/InstallationId.h"
#include "vokbase/BulkMemory.h"
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "vokbase/Alloc.h"
#include "vokbase/Rand.h"
#include "vokbase/platform/Descriptor.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <unistd.h>

using namespace AssetStream;

// ---------------------------------------------------------------------------
// Scrambling

uint8_t TStreamObfuscated::Scramble(uint8_t b, int32_t p, uint32_t seed) {
    uint8_t x;
    ScrambleKey(seed).Scramble(&b, &x, 1, uint32_t(p));
    return x;
}

uint8_t TStreamObfuscated::Unscramble(uint8_t x, int32_t p, uint32_t seed) {
    ScrambleKey(seed).Unscramble(&x, 1, uint32_t(p));
    return x;
}

TStreamObfuscated::TStreamObfuscated(TStream *inner, bool writing, int32_t mode) {
    if (inner && mode == 1 && writing) key_ = ScrambleKey(uint32_t(DatabaseRand().NextInt()));
    Setup(inner, writing, mode, false);
}

TStreamObfuscated::TStreamObfuscated(TStream *inner, int32_t mode, uint32_t seed, bool writing) : key_(seed) {
    Setup(inner, writing, mode, true);
}

void TStreamObfuscated::Setup(TStream *inner, bool writing, int32_t mode, bool seedKnown) {
    inner_ = inner;
    writing_ = writing;
    mode_ = mode;
    if (!inner_) return;
    if (mode_ == 1) {
        if (writing_) {
            inner_->WriteUInt(key_.Seed());
        } else if (!seedKnown) {
            uint32_t seed = 0;
            if (!ReadU32(*inner_, seed)) error = 1;
            key_ = ScrambleKey(seed);
        }
    }
    position_ = inner_->Tell();
    if (!writing_) readSize_ = inner_->GetSize();
}

TStreamObfuscated::~TStreamObfuscated() { Flush(); }

void TStreamObfuscated::Flush() {
    if (!inner_ || pendingCount_ == 0) return;
    // The pending bytes are kept plain and scrambled here in one run (the
    // many small writes of a save would each pay a call otherwise).
    key_.Scramble(pending_, pending_, size_t(pendingCount_), uint32_t(position_ - pendingCount_));
    inner_->DropReadAhead();
    const int32_t put = inner_->WriteRaw(pending_, pendingCount_);
    if (put != pendingCount_ && error == 0) error = 1;
    pendingCount_ = 0;
}

int32_t TStreamObfuscated::Tell() {
    if (!inner_) return 0;
    return position_ - avail;
}

bool TStreamObfuscated::IsOpen() { return inner_ && inner_->IsOpen(); }

uint32_t TStreamObfuscated::GetSize() {
    if (!inner_) return 0;
    if (!writing_) return readSize_;
    Flush();
    return inner_->GetSize();
}

int32_t TStreamObfuscated::WriteRaw(const void *data, int32_t n) {
    if (!inner_ || n <= 0) return 0;
    if (!writing_) {
        if (error == 0) error = 2;
        return 0;
    }
    if (mode_ == 0) {
        const int32_t put = int32_t(inner_->Write(data, uint32_t(n)));
        position_ += put;
        if (put != n && error == 0) error = 1;
        return put;
    }
    const auto *in = static_cast<const uint8_t *>(data);
    for (int32_t done = 0; done < n;) {
        if (pendingCount_ == int32_t(sizeof(pending_))) Flush();
        const int32_t piece = std::min(n - done, int32_t(sizeof(pending_)) - pendingCount_);
        std::memcpy(pending_ + pendingCount_, in + done, size_t(piece));
        pendingCount_ += piece;
        position_ += piece;
        done += piece;
    }
    return n;
}

int32_t TStreamObfuscated::ReadRaw(void *data, int32_t n) {
    if (!inner_ || n <= 0) return 0;
    if (writing_) {
        if (error == 0) error = 2;
        return 0;
    }
    if (mode_ == 0) {
        const int32_t got = int32_t(inner_->Read(data, uint32_t(n)));
        position_ += got;
        return got;
    }
    auto *out = static_cast<uint8_t *>(data);
    const int32_t got = int32_t(inner_->Read(out, uint32_t(n)));
    key_.Unscramble(out, size_t(std::max(got, 0)), uint32_t(position_));
    position_ += got;
    return got;
}

void TStreamObfuscated::SeekRaw(int32_t offset, int whence) {
    if (!inner_ || mode_ < 0 || mode_ > 1) return;
    Flush();
    int64_t target;
    if (whence == 0)
        target = offset;
    else if (whence == 1)
        target = int64_t(position_) - avail + offset;
    else
        target = int64_t(GetSize()) - offset;
    if (target < 0) target = 0;
    inner_->Seek(int32_t(std::min<int64_t>(target, INT32_MAX)), 0);
    position_ = inner_->Tell();
}

bool TStreamObfuscated::Eof() {
    if (!inner_) return true;
    if (avail > 0) return false;
    return inner_->Eof();
}

// ---------------------------------------------------------------------------
// Tag containers inside the file

namespace {

void WriteContainer(TStream &stream, const ACSChunkRef &container) { WriteACSBinaryFile(container, stream); }

// A whole "ACS$" file; the empty file gives an empty container.
bool ReadContainer(TStream &stream, ACSChunkRef &out) {
    uint32_t magic = 0, version = 0, reserved = 0, size = 0;
    if (!ReadU32(stream, magic) || !ReadU32(stream, version) || !ReadU32(stream, reserved) ||
        !ReadU32(stream, size))
        return false;
    if (magic != kACSFileMagic || version > 1 || size > uint32_t(INT32_MAX)) return false;
    out = ACSChunkRef();
    if (size == 0) {
        out.CreateIfEmpty();
        return true;
    }
    if (!CountFits(stream, size, 1)) return false;
    void *block = Vok::Alloc::New(size);
    if (!ReadBytes(stream, block, size)) {
        Vok::Alloc::Delete(block);
        return false;
    }
    auto file = TDBBinaryFile::Create();
    if (!file->AdoptBody(version, block, size)) return false;
    out = file->Root();
    return !out.IsEmpty();
}

} // namespace

// ---------------------------------------------------------------------------
// Writing

bool WriteDatabase(TStream &stream) { return WriteDatabaseAs(stream, kDatabaseVersion, nullptr); }

namespace {

// A write-only stream over a file descriptor, from the file's start: the
// bytes gather in a block and go out a block at a time (pwrite at the
// block's place), so that the save needs neither a copy of the whole file
// in memory nor a call per field. A seek hands out the block first. A
// write the file refuses (a full disk, a file-size limit) sets the error.
class DescriptorSink : public TStream {
public:
    static constexpr uint32_t kBlock = 1u << 20;
    DescriptorSink(int fd, uint64_t largest)
        : fd_(fd), largest_(largest), block_(static_cast<uint8_t *>(Vok::BulkMemory::New(kBlock))) {}
    ~DescriptorSink() override { Vok::BulkMemory::Delete(block_, kBlock); }

    // Hands out what is held; true when every byte was stored.
    bool Finish() {
        Drain();
        return error == 0;
    }
    void Reopen() override {}
    int32_t Tell() override { return int32_t(start_ + count_); }
    bool IsOpen() override { return fd_ >= 0; }
    uint32_t GetSize() override { return uint32_t(std::max(end_, start_ + count_)); }
    int32_t WriteRaw(const void *data, int32_t n) override {
        if (n <= 0) return 0;
        const auto *in = static_cast<const uint8_t *>(data);
        for (int32_t done = 0; done < n;) {
            if (count_ == kBlock) Drain();
            const uint32_t piece = std::min(uint32_t(n - done), kBlock - count_);
            std::memcpy(block_ + count_, in + done, piece);
            count_ += piece;
            done += int32_t(piece);
        }
        return n;
    }
    int32_t ReadRaw(void *, int32_t) override { return 0; }
    void SeekRaw(int32_t offset, int whence) override {
        Drain();
        int64_t target = whence == 0 ? int64_t(offset)
                         : whence == 1 ? int64_t(start_) + offset
                                       : int64_t(end_) - offset;
        start_ = uint64_t(std::clamp<int64_t>(target, 0, INT32_MAX));
    }
    bool Eof() override { return true; }

private:
    void Drain() {
        if (start_ + count_ > largest_) error = 1; // more than a load could read back
        if (error == 0 && !Vok::Platform::WriteAt(fd_, start_, block_, count_)) error = 1;
        start_ += count_;
        end_ = std::max(end_, start_);
        count_ = 0;
    }
    int fd_;
    uint64_t largest_;
    uint8_t *block_;
    uint32_t count_ = 0; // bytes held, for the file from start_ on
    uint64_t start_ = 0;
    uint64_t end_ = 0;
};

} // namespace

bool WriteDatabaseToDescriptor(int fd, uint64_t largest) {
    DescriptorSink sink(fd, largest);
    const bool ok = WriteDatabase(sink);
    return sink.Finish() && ok;
}

bool WriteDatabaseAs(TStream &stream, int32_t version, const uint32_t *seed) {
    QADDatabase &db = GetDatabase();
    if (version < kOldestDatabaseVersion || version > kDatabaseVersion) return false;
    // An empty table still writes a whole file (record count 0), so that a
    // saved database is never a 0-byte file.
    stream.WriteUInt(kDatabaseMagic);
    stream.WriteUInt(uint32_t(version));
    const int32_t lengthAt = stream.BeginSizedBlock();
    const int32_t mode = version > 33 ? 1 : 0;
    int32_t result;
    {
        std::unique_ptr<TStreamObfuscated> made =
            seed ? std::make_unique<TStreamObfuscated>(&stream, mode, *seed)
                 : std::make_unique<TStreamObfuscated>(&stream, true, mode);
        TStreamObfuscated &s = *made;
        {
            // The records, most of the file, are put in a block of plain
            // bytes that goes to the scrambling stream in large pieces.
            BodyWriter out(s, 256u << 10);
            out.PutU32(uint32_t(db.assetList.size()));
            const int32_t counter = db.changeCounter.load();
            for (const QADAssetRecord *r : db.assetList) r->Save(out, version, counter);
        }
        db.resolution.Save(s);
        if (version > 25) db.obsoleteLinks.Save(s);
        QADDependencyTable::Save(s);
        SaveUserNameCache(s);
        if (version >= 35) QADLog::Instance().Save(s);
        if (version > 23) WriteText(s, db.settingText1);
        if (version > 35) {
            WriteText(s, db.settingText2);
            s.WriteByte(db.settingFlag1 ? 1 : 0);
        }
        if (version > 24) s.WriteByte(db.settingFlag2 ? 1 : 0);
        if (version > 29) {
            s.WriteUInt(std::max(db.latestBuild, kProgramBuild));
            s.WriteUInt(kProgramBuild);
        }
        if (version > 30) s.WriteUInt64(db.keptValueA);
        if (version >= 27) WriteContainer(s, db.settings);
        WriteContainer(s, db.perAuthor);
        SaveArchiveRecords(s);
        if (version <= 31) s.WriteUInt(0);
        if (version > 31) s.WriteUInt64(db.keptValueB);
        WriteDownloadState(s);
        s.WriteUInt(0);
        s.WriteUInt(db.keptInt);
        s.WriteFloat(db.keptFloat);
        InstallationId::Write(s);
        s.WriteByte(db.revalidate ? 1 : 0);
        s.Flush();
        result = s.GetError();
    }
    stream.WriteUInt32At(lengthAt, uint32_t(stream.Tell()));
    return result == 0 && stream.GetError() == 0;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// The KUIDs of the records taken so far, each with its record's place in
// the asset list: an open-addressed table of at least two slots per record
// (8 bytes a slot: the high half of the KUID's hash and the place plus
// one; 0 is a free slot), probed from the hash's low bits. Exact, and one
// step per record whatever the KUIDs: a new KUID is told new without a
// look at any record, a repeated one is found with one look at its
// record (the asset table's fixed buckets would be walked instead, and
// they grow with the records).
class LoadedKUIDs {
public:
    explicit LoadedKUIDs(uint32_t count) {
        slots_.assign(OpenSlotsFor(count), 0);
        mask_ = slots_.size() - 1;
    }
    // Asks the processor to fetch the KUID's slot.
    void Prefetch(const KUID &k) const { __builtin_prefetch(&slots_[size_t(Hash(k)) & mask_]); }
    // The record of list whose KUID is k; when there is none, null, and k
    // is recorded as the KUID of list's record at place.
    QADAssetRecord *FindOrAdd(const KUID &k, uint32_t place, const RecordList &list) {
        const uint64_t h = Hash(k);
        const uint32_t tag = uint32_t(h >> 32);
        for (size_t s = size_t(h) & mask_;; s = (s + 1) & mask_) {
            const uint64_t e = slots_[s];
            if (e == 0) {
                slots_[s] = (uint64_t(tag) << 32) | (uint64_t(place) + 1);
                return nullptr;
            }
            if (uint32_t(e >> 32) == tag) {
                QADAssetRecord *known = list[uint32_t(e) - 1];
                if (known->kuid == k) return known;
            }
        }
    }

private:
    static uint64_t Hash(const KUID &k) { return MixKUID(k); }
    Vok::BulkArray<uint64_t> slots_;
    size_t mask_ = 0;
};

// 1 MB: few calls to the system, one large page, and the window mostly in
// the processor's cache while its records are made.
constexpr uint32_t kBodyWindow = 1024 * 1024;

// The record count and the records, read from the body's plain bytes.
bool ReadRecords(BodyReader &s, int32_t version) {
    QADDatabase &db = GetDatabase();
    const uint8_t *head = s.Take(4);
    if (!head) return false;
    const uint32_t count = LoadU32(head);
    // A record takes at least 100 bytes in every version.
    if (uint64_t(count) * 100 > s.Left()) return false;
    db.assetList.reserve(count);
    db.sortedList.reserve(count);
    const int32_t counter = db.changeCounter.load();
    LoadedKUIDs seen(count);
    // A record goes into the tables two records after it was read: the
    // memory its KUID will touch there (its slot among the KUIDs taken, the
    // asset table's bucket and last block) is fetched meanwhile.
    auto insert = [&](QADAssetRecord *r) {
        if (r->kuid.IsNull()) return InsertLoadedRecord(r, true); // refused
        // A KUID stored twice is merged into its first record.
        if (QADAssetRecord *known = seen.FindOrAdd(r->kuid, uint32_t(db.assetList.size()), db.assetList))
            return MergeLoadedRecord(known, r);
        return InsertLoadedRecord(r, true);
    };
    const KUIDHashTable &assetTable = db.assets.Table();
    QADAssetRecord *waiting[2] = {nullptr, nullptr};
    // The records are made one after another in the load's arena; deleting
    // them gives each back as any other block. Their texts stay in the
    // reader's block of the file's plain bytes, which they hold.
    Vok::AllocArena arena;
    SharedTexts libraries;
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
        auto *r = new (arena) QADAssetRecord;
        if (!r->Load(s, version, counter, &libraries)) {
            delete r;
            ok = false;
            break;
        }
        seen.Prefetch(r->kuid);
        assetTable.Prefetch(r->kuid, 0);
        if (waiting[1]) assetTable.Prefetch(waiting[1]->kuid, 1);
        if (waiting[0]) ok = insert(waiting[0]);
        waiting[0] = waiting[1];
        waiting[1] = r;
    }
    for (QADAssetRecord *&r : waiting) {
        if (r && ok) ok = insert(r);
        else delete r;
        r = nullptr;
    }
    return ok;
}

// The sections after the records.
bool ReadTables(TStream &s, int32_t version) {
    QADDatabase &db = GetDatabase();
    if (!db.resolution.Load(s)) return false;
    if (version > 25 && !db.obsoleteLinks.Load(s)) return false;
    if (!QADDependencyTable::Load(s)) return false;
    if (!LoadUserNameCache(s)) return false;
    if (version >= 35 && !QADLog::Instance().Load(s)) return false;

    if (version > 23 && !ReadText(s, db.settingText1)) return false;
    if (version > 35 && (!ReadText(s, db.settingText2) || !ReadBool(s, db.settingFlag1))) return false;
    if (version > 24 && !ReadBool(s, db.settingFlag2)) return false;
    if (version > 29) {
        uint32_t latest = 0, writer = 0;
        if (!ReadU32(s, latest) || !ReadU32(s, writer)) return false;
        db.latestBuild = std::max(db.latestBuild, latest);
        db.writerBuild = writer;
        if (writer < kProgramBuild) {
            db.writerBuild = kProgramBuild;
            MarkDatabaseChanged(kDirtyRecords);
        }
        if (db.writerBuild < db.latestBuild) RaiseNotifications(kNotifyOlderWriter);
    }
    if (version > 30 && !ReadU64(s, db.keptValueA)) return false;
    if (version < 27) {
        db.settings = ACSChunkRef();
        db.settings.CreateIfEmpty();
        db.settingsLoaded = true;
    } else {
        ACSChunkRef settings;
        if (!ReadContainer(s, settings)) return false;
        db.settings = settings;
        db.settingsLoaded = true;
        RaiseNotifications(kNotifySettingsReplaced);
    }
    ACSChunkRef perAuthor;
    if (!ReadContainer(s, perAuthor)) return false;
    db.perAuthor = perAuthor;
    if (!LoadArchiveRecords(s)) return false;
    if (version <= 31) {
        uint32_t dropped;
        if (!ReadU32(s, dropped)) return false;
    } else if (!ReadU64(s, db.keptValueB)) {
        return false;
    }
    // A client state of another version has no length to skip: the fields
    // after it could not be found, so the load fails.
    if (!ReadDownloadState(s)) return false;
    uint32_t dropped = 0;
    if (!ReadU32(s, dropped) || !ReadU32(s, db.keptInt) || !ReadF32(s, db.keptFloat)) return false;

    // An identifier with another marker is ignored (it stays as it was).
    uint32_t marker = 0;
    InstallationId::Bytes id;
    if (!ReadU32(s, marker) || !ReadBytes(s, id.data(), 8)) return false;
    if (marker == InstallationId::kMarker) InstallationId::Set(id);
    if (!InstallationId::MatchesMachine()) InstallationId::Make();

    bool revalidate = false;
    if (!ReadBool(s, revalidate)) return false;
    if (s.GetError() != 0) return false;

    if (revalidate != db.revalidate) {
        db.revalidate = revalidate;
        RaiseNotifications(kNotifyRevalidation);
    }
    return true;
}

} // namespace

bool ReadDatabase(TStream &stream) {
    ClearTables();
    uint32_t magic = 0, version = 0, length = 0;
    if (!ReadU32(stream, magic) || !ReadU32(stream, version) || !ReadU32(stream, length)) return false;
    if (magic != kDatabaseMagic || length != stream.GetSize()) return false;
    if (version < uint32_t(kOldestDatabaseVersion) || version > uint32_t(kDatabaseVersion)) return false;
    const int32_t mode = version > 33 ? 1 : 0;
    uint32_t seed = 0;
    if (mode == 1 && !ReadU32(stream, seed)) return false;
    bool ok;
    {
        // The records, most of the file, are taken from plain bytes made a
        // window at a time into one block that their texts keep; the
        // sections after them through the stream.
        const ScrambleKey key(seed);
        BodyReader reader(stream, mode == 1 ? &key : nullptr, kBodyWindow, true);
        ok = ReadRecords(reader, int32_t(version));
        reader.Finish();
    }
    if (ok) {
        TStreamObfuscated s(&stream, mode, seed, false);
        ok = s.GetError() == 0 && ReadTables(s, int32_t(version));
    }
    if (!ok) {
        ClearTables();
        return false;
    }
    // The records in name order: made when the list is first read.
    SortAssetList();
    return true;
}

bool SaveDatabaseFile(const char *path) {
    TFile file;
    if (!path || file.Open(path, 257) != 0) return false;
    const bool ok = WriteDatabase(file);
    // The last bytes reach the disk only at the close.
    return file.Close() == 0 && ok;
}

bool LoadDatabaseFile(const char *path) {
    TFile file;
    if (!path || file.Open(path, 16) != 0) return false;
    // The records are read a window at a time (one call to the system per
    // window).
    return ReadDatabase(file);
}
