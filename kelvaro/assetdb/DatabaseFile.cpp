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
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "vokbase/Alloc.h"
#include "vokbase/Rand.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace AssetStream;

// ---------------------------------------------------------------------------
// Scrambling

namespace {
uint8_t Rotr8(uint8_t b, unsigned r) { return uint8_t((b >> r) | (b << ((8 - r) & 7))); }
uint8_t Rotl8(uint8_t b, unsigned r) { return uint8_t((b << r) | (b >> ((8 - r) & 7))); }
uint8_t KeyByte(int32_t p, uint32_t seed) { return Rotr8(uint8_t(seed), (uint32_t(p) / 3) % 8); }
unsigned TurnCount(int32_t p, uint32_t seed) {
    // The signed sum's non-negative remainder modulo 8 is its low three
    // bits, whatever its sign.
    return unsigned((uint32_t(p) + seed) & 7);
}
} // namespace

uint8_t TStreamObfuscated::Scramble(uint8_t b, int32_t p, uint32_t seed) {
    return uint8_t(uint8_t(p) ^ Rotr8(b, TurnCount(p, seed)) ^ KeyByte(p, seed));
}

uint8_t TStreamObfuscated::Unscramble(uint8_t x, int32_t p, uint32_t seed) {
    return Rotl8(uint8_t(x ^ uint8_t(p) ^ KeyByte(p, seed)), TurnCount(p, seed));
}

TStreamObfuscated::TStreamObfuscated(TStream *inner, bool writing, int32_t mode) {
    if (inner && mode == 1 && writing) seed_ = uint32_t(DatabaseRand().NextInt());
    Setup(inner, writing, mode);
}

TStreamObfuscated::TStreamObfuscated(TStream *inner, int32_t mode, uint32_t seed) {
    seed_ = seed;
    Setup(inner, true, mode);
}

void TStreamObfuscated::Setup(TStream *inner, bool writing, int32_t mode) {
    inner_ = inner;
    writing_ = writing;
    mode_ = mode;
    if (!inner_) return;
    if (mode_ == 1) {
        if (writing_) {
            inner_->WriteUInt(seed_);
        } else {
            uint32_t seed = 0;
            if (!ReadU32(*inner_, seed)) error = 1;
            seed_ = seed;
        }
    }
    position_ = inner_->Tell();
    if (!writing_) readSize_ = inner_->GetSize();
    BuildTable();
}

void TStreamObfuscated::BuildTable() {
    for (int32_t m = 0; m < 768; ++m) {
        // Positions p and p mod 768 share the key byte and the low byte;
        // the turn count follows p + seed.
        xor_[m] = uint8_t(uint8_t(m) ^ KeyByte(m, seed_));
        turn_[m] = uint8_t(TurnCount(m, seed_));
        unturn_[m] = uint16_t(1u << turn_[m]);
    }
    for (int32_t m = 0; m < 16; ++m) {
        xor_[768 + m] = xor_[m];
        unturn_[768 + m] = unturn_[m];
    }
}

TStreamObfuscated::~TStreamObfuscated() { Flush(); }

void TStreamObfuscated::Flush() {
    if (!inner_ || pendingCount_ == 0) return;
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
    for (int32_t i = 0; i < n; ++i) {
        if (pendingCount_ == int32_t(sizeof(pending_))) Flush();
        const int32_t p = position_ + i;
        const uint32_t m = uint32_t(p) % 768;
        const unsigned r = unsigned((uint32_t(p) + seed_) & 7);
        pending_[pendingCount_++] = uint8_t(xor_[m] ^ Rotr8(in[i], r));
    }
    position_ += n;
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
    // A byte turned left by r, widened to 16 bits and multiplied by 2^r,
    // holds the bits that stay in its low byte and those that wrap round in
    // its high byte: the turn is the OR of the two.
    uint32_t m = uint32_t(position_) % 768;
    int32_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    for (; i + 16 <= got; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(out + i));
        x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i *>(xor_ + m)));
        const __m128i lo = _mm_mullo_epi16(_mm_unpacklo_epi8(x, zero),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(unturn_ + m)));
        const __m128i hi = _mm_mullo_epi16(_mm_unpackhi_epi8(x, zero),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i *>(unturn_ + m + 8)));
        const __m128i turnedLo = _mm_or_si128(_mm_and_si128(lo, lowBytes), _mm_srli_epi16(lo, 8));
        const __m128i turnedHi = _mm_or_si128(_mm_and_si128(hi, lowBytes), _mm_srli_epi16(hi, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(turnedLo, turnedHi));
        m += 16;
        if (m >= 768) m -= 768;
    }
#endif
    for (; i < got; ++i) {
        const uint32_t y = uint32_t(uint8_t(out[i] ^ xor_[m])) * unturn_[m];
        out[i] = uint8_t(y | (y >> 8));
        if (++m == 768) m = 0;
    }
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
        s.WriteUInt(uint32_t(db.assetList.size()));
        for (const QADAssetRecord *r : db.assetList) r->Save(s, version);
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

// The KUIDs of the records read so far, as a filter of two bits per KUID
// in at least 16 bits per record (256 KB for 100,000 records: it stays in
// the processor's cache where a table of the KUIDs would not). A KUID whose
// bits are not both set is certainly new; one whose bits are set (about
// one new KUID in seventy, and every repeated one) goes to the asset
// table's exact lookup.
class KUIDSeen {
public:
    explicit KUIDSeen(uint32_t count) {
        size_t bits = 1024;
        while (bits < size_t(count) * 16) bits <<= 1;
        words_.assign(bits / 64, 0);
        mask_ = bits - 1;
    }
    // Asks the processor to fetch the KUID's two words.
    void Prefetch(const KUID &k) const {
        const uint64_t h = Hash(k);
        __builtin_prefetch(&words_[(size_t(h) & mask_) >> 6]);
        __builtin_prefetch(&words_[(size_t(h >> 32) & mask_) >> 6]);
    }
    // True when the KUID is certainly new (and records it).
    bool Add(const KUID &k) {
        if (k.IsNull()) return false;
        const uint64_t h = Hash(k);
        const size_t a = size_t(h) & mask_;
        const size_t b = size_t(h >> 32) & mask_;
        const uint64_t ba = uint64_t(1) << (a & 63), bb = uint64_t(1) << (b & 63);
        const bool known = (words_[a >> 6] & ba) && (words_[b >> 6] & bb);
        words_[a >> 6] |= ba;
        words_[b >> 6] |= bb;
        return !known;
    }

private:
    static uint64_t Hash(const KUID &k) {
        uint64_t h = uint64_t(uint32_t(k.userId)) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(uint32_t(k.contentId)) * 0xC2B2AE3D27D4EB4Full;
        h ^= uint64_t(uint32_t(k.version)) << 17;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return h ^ (h >> 31);
    }
    std::vector<uint64_t> words_;
    size_t mask_ = 0;
};

bool ReadBody(TStream &s, int32_t version) {
    QADDatabase &db = GetDatabase();
    uint32_t count = 0;
    if (!ReadU32(s, count)) return false;
    // A record takes at least 100 bytes in every version.
    if (!CountFits(s, count, 100)) return false;
    db.assetList.reserve(count);
    db.sortedList.reserve(count);
    const int32_t counter = db.changeCounter.load();
    KUIDSeen seen(count);
    AssetSortKeys sortKeys;
    sortKeys.Reserve(count);
    // A record goes into the tables two records after it was read: the
    // memory its KUID will touch there (the filter's words, the asset
    // table's bucket and last block) is fetched meanwhile.
    auto insert = [&](QADAssetRecord *r) {
        // Only a KUID that may have been seen before in this file needs the
        // table's lookup.
        const size_t listed = db.sortedList.size();
        if (!InsertLoadedRecord(r, seen.Add(r->kuid))) return false;
        if (db.sortedList.size() != listed) sortKeys.Add(r);
        return true;
    };
    const KUIDHashTable &assetTable = db.assets.Table();
    QADAssetRecord *waiting[2] = {nullptr, nullptr};
    // The records and their texts are made one after another in the
    // load's arena; deleting them gives each back as any other block.
    Vok::AllocArena arena;
    // 10 KB of slots: only a file with records is worth them.
    std::unique_ptr<SharedTexts> shared = count ? std::make_unique<SharedTexts>(&arena) : nullptr;
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
        auto *r = new (arena) QADAssetRecord;
        if (!r->Load(s, version, counter, shared.get())) {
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
    if (!ok) return false;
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

    sortKeys.Apply();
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
    auto s = std::make_unique<TStreamObfuscated>(&stream, false, version > 33 ? 1 : 0);
    if (s->GetError() != 0 || !ReadBody(*s, int32_t(version))) {
        ClearTables();
        return false;
    }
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
    // The whole file in one read: the reader then takes its bytes from
    // memory instead of a call to the system per 4 KB.
    const uint32_t size = file.GetSize();
    if (size > Vok::DynamicBuffer::kMaxSize) return ReadDatabase(file);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!bytes) return ReadDatabase(file);
    if (file.Read(bytes.get(), size) != size) {
        ClearTables();
        return false;
    }
    file.Close();
    auto *block = new Vok::DynamicBuffer;
    block->SetExternal(bytes.get(), size);
    TBuffer memory(block, true);
    return ReadDatabase(memory);
}
