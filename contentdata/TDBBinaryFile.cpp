#include "contentdata/TDBBinaryFile.h"

#include "contentdata/CodePage.h"
#include "contentdata/Stream.h"
#include "contentdata/TagContainer.h"

#include "vokbase/Alloc.h"
#include "vokbase/BulkMemory.h"
#include "vokbase/platform/Descriptor.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

// The structure check, one record at a time and without recursion, so that
// it can follow a body while it is being read (each record is checked while
// its bytes are still in the cache) and needs a fixed amount of stack at any
// nesting. Records are met in the order of their addresses: a container's
// payload range ends exactly where its record ends.
//
// For each record of a range with more than 5 bytes left: the code byte
// must lie within the range, the record size must not exceed the bytes
// left and must hold the name and the code, and the record must end within
// the range. A container's payload is checked the same way as a range one
// level deeper; ranges nest at most kMaxTagDepth levels.
class StructureCheck {
public:
    StructureCheck(const uint8_t *body, uint32_t size) : body_(body), size_(size), end_(size) {}

    // Checks every record whose header lies within the first available
    // bytes. False as soon as a record fails; Done() after the last one.
    bool Advance(uint32_t available) {
        // A record header (size, name length, name, code) takes at most
        // 4 + 1 + 255 + 1 bytes.
        constexpr uint32_t kLongestHead = 261;
        for (;;) {
            if (end_ - pos_ <= 5) {
                // The range is finished (a remainder of 5 bytes or fewer is
                // ignored); its end is its container record's end.
                if (depth_ == 0) {
                    done_ = true;
                    return true;
                }
                pos_ = end_;
                end_ = ends_[--depth_];
                continue;
            }
            if (available < size_ && uint64_t(pos_) + kLongestHead > available) return true;
            const uint32_t remaining = end_ - pos_;
            const uint8_t *rec = body_ + pos_;
            __builtin_prefetch(rec + 512);
            const uint32_t size = TagBytes::LoadU32(rec);
            const uint32_t nameLength = rec[4];
            if (5 + nameLength >= remaining) return false; // the code byte lies beyond the range
            if (size > remaining || size < nameLength + 2) return false;
            // The whole record (its size field too) must lie within the
            // range before its payload is looked at.
            if (uint64_t(size) + 4 > remaining) return false;
            const uint32_t next = pos_ + 4 + size;
            if (rec[5 + nameLength] == TAG_RECORD_CONTAINER) {
                if (depth_ + 1 > uint32_t(kMaxTagDepth)) return false;
                ends_[depth_++] = end_;
                end_ = next;
                pos_ += 6 + nameLength;
            } else {
                pos_ = next;
            }
        }
    }
    bool Done() const { return done_; }

private:
    const uint8_t *body_;
    uint32_t size_;
    uint32_t pos_ = 0;
    uint32_t end_;
    uint32_t depth_ = 0;
    bool done_ = false;
    uint32_t ends_[kMaxTagDepth + 1];
};

} // namespace

int32_t ChunkTypeOfRecordCode(uint8_t code) {
    switch (code) {
    case TAG_RECORD_CONTAINER: return ACS_TYPE_CONTAINER;
    case TAG_RECORD_INTS: return ACS_TYPE_INTS;
    case TAG_RECORD_FLOATS: return ACS_TYPE_FLOATS;
    case TAG_RECORD_STRING: return ACS_TYPE_STRING;
    case TAG_RECORD_RAW:
    case TAG_RECORD_RAW_ALIGNED: return ACS_TYPE_RAW;
    case TAG_RECORD_KUID: return ACS_TYPE_KUID;
    default: return ACS_TYPE_NONE;
    }
}

TDBBinaryBody::~TDBBinaryBody() {
    if (map_)
        munmap(map_, mapLength_);
    else
        Vok::Alloc::Delete(bytes_);
}

// --- Walking records ---

bool TagRecordWalker::Next(TagRecord &record) {
    if (offset_ > size_ || size_ - offset_ <= 5) return false;
    const uint32_t remaining = size_ - offset_;
    const uint8_t *rec = records_ + offset_;
    // Records are walked in address order: fetch ahead of the walk.
    __builtin_prefetch(rec + 512);
    const uint32_t size = TagBytes::LoadU32(rec);
    const uint32_t nameLength = rec[4];
    if (5 + nameLength >= remaining || size > remaining || size < nameLength + 2 ||
        uint64_t(size) + 4 > remaining) {
        offset_ = size_; // a record that does not fit ends the walk
        return false;
    }
    record.start = rec;
    record.recordSize = size;
    record.name = reinterpret_cast<const char *>(rec + 5);
    record.nameLength = nameLength ? uint32_t(strnlen(record.name, nameLength - 1)) : 0;
    record.code = rec[5 + nameLength];
    record.payload = rec + 6 + nameLength;
    record.payloadSize = size - nameLength - 2;
    offset_ += 4 + size;
    return true;
}

// --- TDBBinaryFile ---

TDBBinaryFile::~TDBBinaryFile() { delete names_.load(std::memory_order_acquire); }

Vok::PString TDBBinaryFile::PoolName(const char *bytes, uint32_t length) {
    if (length == 0) return Vok::PString();
    TagNameCache *names = names_.load(std::memory_order_acquire);
    if (!names) {
        auto *fresh = new TagNameCache(128);
        if (names_.compare_exchange_strong(names, fresh, std::memory_order_acq_rel))
            names = fresh;
        else
            delete fresh; // another thread made one first; names holds it
    }
    return names->Get(bytes, length);
}

bool TDBBinaryFile::CheckStructure(const uint8_t *records, uint32_t size) {
    if (!records) return size == 0;
    StructureCheck check(records, size);
    return check.Advance(size) && check.Done();
}

void TDBBinaryFile::DiscardBody() {
    body_.Reset();
    ClearOverrides();
}

bool TDBBinaryFile::AdoptBody(uint32_t version, void *block, uint32_t size) {
    DiscardBody();
    if (!block) return false;
    auto *bytes = static_cast<uint8_t *>(block);
    if (size == 0 || size > uint32_t(INT32_MAX) || !CheckStructure(bytes, size)) {
        Vok::Alloc::Delete(block);
        return false;
    }
    body_ = CountedRef<TDBBinaryBody>::Adopt(new TDBBinaryBody(bytes, size, version));
    return true;
}

namespace {
// Bytes read from the stream at a time while the structure check follows.
constexpr uint32_t kReadPiece = 256 * 1024;
} // namespace

bool TDBBinaryFile::Read(TStream &stream) {
    DiscardBody();
    uint32_t magic = 0, version = 0, reserved = 0, size = 0;
    stream.ReadUInt(magic);
    stream.ReadUInt(version);
    stream.ReadUInt(reserved);
    stream.ReadUInt(size);
    const auto bodySize = int32_t(size);
    if (magic != kACSFileMagic || bodySize <= 0) return false;
    // The whole body must be there before a block is allocated for it, so
    // a size from a damaged header never allocates more than the stream
    // holds.
    const int64_t start = stream.Tell();
    if (start < 0 || int64_t(stream.GetSize()) < start + int64_t(bodySize)) return false;
    void *block;
    try {
        block = Vok::Alloc::New(size_t(bodySize)); // 16-byte aligned
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Read in pieces, the structure check following each piece while its
    // bytes are still in the cache. A damaged body is still read to its end,
    // so that the stream stands after it.
    auto *bytes = static_cast<uint8_t *>(block);
    StructureCheck check(bytes, uint32_t(bodySize));
    bool sound = true;
    uint32_t got = 0;
    while (got < uint32_t(bodySize)) {
        const uint32_t piece = std::min(kReadPiece, uint32_t(bodySize) - got);
        const uint32_t n = stream.Read(bytes + got, piece);
        got += n;
        if (n != piece) break;
        if (sound) sound = check.Advance(got);
    }
    if (got != uint32_t(bodySize) || int64_t(stream.Tell()) != start + int64_t(bodySize)) {
        Vok::Alloc::Delete(block);
        return false;
    }
    // A version this reader does not know is a foreign file; it is read to
    // its end all the same, so that the stream stands after it.
    if (version > 1 || !sound || !check.Done()) {
        Vok::Alloc::Delete(block);
        return false;
    }
    body_ = CountedRef<TDBBinaryBody>::Adopt(new TDBBinaryBody(bytes, uint32_t(bodySize), version));
    return true;
}

bool TDBBinaryFile::ReadWhole(int fd) {
    DiscardBody();
    constexpr uint32_t kHeader = 16;
    struct stat info;
    uint8_t head[kHeader];
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !Vok::Platform::ReadExact(fd, 0, head, kHeader))
        return false;
    const uint32_t magic = TagBytes::LoadU32(head), version = TagBytes::LoadU32(head + 4);
    const auto bodySize = int32_t(TagBytes::LoadU32(head + 12));
    // As Read: the whole body must be there (what follows it is not looked
    // at), a version this reader knows and a sound structure.
    if (magic != kACSFileMagic || bodySize <= 0 || version > 1 || uint64_t(info.st_size) < kHeader + uint64_t(bodySize))
        return false;
    const size_t length = kHeader + size_t(bodySize);
    // The file's bytes go into a private block of their own: a map of the
    // file itself would share its pages, and another program cutting or
    // rewriting the file after the check below would then fault the reader
    // or change what was checked. Fresh pages cost a fault each, so a large
    // block is laid on 2 MiB boundaries and asked to take huge pages: the
    // read then fills it with a few faults.
    const bool huge = length >= Vok::HugePages::kSize;
    const size_t reach = huge ? Vok::HugePages::Round(length) : length;
    void *map = huge ? Vok::HugePages::Map(length)
                     : mmap(nullptr, reach, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (!map || map == MAP_FAILED) return false;
    auto *bytes = static_cast<uint8_t *>(map);
    // A file cut short since its size was taken reads as one cut short; the
    // header is taken again with the body, as checked.
    if (!Vok::Platform::ReadExact(fd, 0, bytes, length) || std::memcmp(bytes, head, kHeader) != 0 ||
        !CheckStructure(bytes + kHeader, uint32_t(bodySize))) {
        munmap(map, reach);
        return false;
    }
    mprotect(map, reach, PROT_READ);
    body_ = CountedRef<TDBBinaryBody>::Adopt(new TDBBinaryBody(map, reach, kHeader, uint32_t(bodySize), version));
    return true;
}

ACSChunkRef TDBBinaryFile::Root() {
    if (!body_ || body_->Version() > 1) return GetNullChunk();
    return ACSChunkRef::Adopt(
        new TDBBinarySoup(CountedRef<TDBBinaryFile>::Share(this), body_, body_->Bytes(), body_->Size()));
}

uint32_t TDBBinaryFile::BucketOf(const uint8_t *record, const uint8_t *parent) {
    return uint32_t((reinterpret_cast<uintptr_t>(record) ^ reinterpret_cast<uintptr_t>(parent)) % kBucketCount);
}

bool TDBBinaryFile::IsHidden(const uint8_t *payload, const uint8_t *parent) const {
    if (!hasOverrides_) return false;
    for (uint32_t i : buckets_[BucketOf(payload, parent)]) {
        const Override &o = overrides_[i];
        if (o.kind == Override::Removal && o.record == payload && o.parent == parent) return true;
    }
    return false;
}

int64_t TDBBinaryFile::FindAddition(const uint8_t *parent, ACSChunk *chunk) const {
    if (!hasOverrides_) return -1;
    const auto *soup = dynamic_cast<const TDBBinarySoup *>(chunk);
    for (uint32_t i : buckets_[BucketOf(nullptr, parent)]) {
        const Override &o = overrides_[i];
        if (o.parent != parent) continue;
        if (o.kind == Override::Addition && o.chunk.GetPointer() == chunk) return i;
        if (o.kind == Override::SelfAddition && soup && soup->File() == this && soup->Identity() == o.selfIdentity)
            return i;
    }
    return -1;
}

std::vector<uint32_t> TDBBinaryFile::AdditionsOf(const uint8_t *parent) const {
    std::vector<uint32_t> found;
    if (!hasOverrides_) return found;
    for (uint32_t i : buckets_[BucketOf(nullptr, parent)]) {
        const Override &o = overrides_[i];
        if (o.parent == parent && (o.kind == Override::Addition || o.kind == Override::SelfAddition))
            found.push_back(i);
    }
    std::sort(found.begin(), found.end());
    return found;
}

int32_t TDBBinaryFile::CountAddedChildren(const uint8_t *parent) const {
    if (!hasOverrides_) return 0;
    int32_t count = 0;
    for (uint32_t i : buckets_[BucketOf(nullptr, parent)]) {
        const Override &o = overrides_[i];
        if (o.parent == parent && (o.kind == Override::Addition || o.kind == Override::SelfAddition)) ++count;
    }
    return count;
}

int64_t TDBBinaryFile::NextAddition(const uint8_t *parent, uint64_t from) const {
    if (!hasOverrides_) return -1;
    int64_t best = -1;
    for (uint32_t i : buckets_[BucketOf(nullptr, parent)]) {
        if (i < from || (best >= 0 && i >= uint64_t(best))) continue;
        const Override &o = overrides_[i];
        if (o.parent == parent && (o.kind == Override::Addition || o.kind == Override::SelfAddition)) best = i;
    }
    return best;
}

ACSChunkRef TDBBinaryFile::AdditionChunk(uint32_t index) {
    Override &o = overrides_[index];
    if (o.kind == Override::SelfAddition)
        return ACSChunkRef::Adopt(new TDBBinarySoup(CountedRef<TDBBinaryFile>::Share(this), o.selfBody, o.selfRecords,
                                                    o.selfSize, o.selfIdentity));
    return o.chunk;
}

uint32_t TDBBinaryFile::NewEntry(Override entry) {
    hasOverrides_ = true;
    ++generation_;
    const uint32_t bucket = BucketOf(entry.record, entry.parent);
    uint32_t index = 0;
    while (index < overrides_.size() && overrides_[index].kind != Override::Free) ++index;
    if (index == overrides_.size())
        overrides_.push_back(std::move(entry));
    else
        overrides_[index] = std::move(entry);
    buckets_[bucket].push_back(index);
    return index;
}

void TDBBinaryFile::FreeEntry(uint32_t index) {
    ++generation_;
    Override &o = overrides_[index];
    std::vector<uint32_t> &bucket = buckets_[BucketOf(o.record, o.parent)];
    bucket.erase(std::remove(bucket.begin(), bucket.end(), index), bucket.end());
    // The chunk goes after the entry is cleared, so that whatever its
    // release does meets a consistent table.
    Override dropped = std::move(o);
    o = Override();
    while (!overrides_.empty() && overrides_.back().kind == Override::Free) overrides_.pop_back();
}

void TDBBinaryFile::ClearOverrides() {
    ++generation_;
    std::vector<Override> dropped;
    dropped.swap(overrides_);
    for (auto &b : buckets_) b.clear();
}

// --- TDBBinarySoup ---

namespace {
std::atomic<uint64_t> g_nextSoupIdentity{1};
}

TDBBinarySoup::TDBBinarySoup(CountedRef<TDBBinaryFile> file, CountedRef<TDBBinaryBody> body, const uint8_t *records,
                             uint32_t recordsSize)
    : TDBBinarySoup(std::move(file), std::move(body), records, recordsSize,
                    g_nextSoupIdentity.fetch_add(1, std::memory_order_relaxed)) {}

TDBBinarySoup::TDBBinarySoup(CountedRef<TDBBinaryFile> file, CountedRef<TDBBinaryBody> body, const uint8_t *records,
                             uint32_t recordsSize, uint64_t identity)
    : file_(std::move(file)), body_(std::move(body)), records_(records), recordsSize_(recordsSize),
      identity_(identity) {}

bool TDBBinarySoup::Visible(const TagRecord &record) const {
    return !file_->IsHidden(record.payload, records_);
}

bool TDBBinarySoup::SeekVisible(uint32_t index, TagRecord &record) {
    uint32_t at = 0;
    uint32_t offset = 0;
    if (cacheGeneration_.load(std::memory_order_acquire) == file_->generation_) {
        const uint64_t position = cachePosition_.load(std::memory_order_relaxed);
        if (uint32_t(position >> 32) <= index) {
            at = uint32_t(position >> 32);
            offset = uint32_t(position);
        }
    }
    TagRecordWalker walker(records_, recordsSize_, offset);
    for (;;) {
        const uint32_t start = walker.Offset();
        if (!walker.Next(record)) return false;
        if (!Visible(record)) continue;
        if (at == index) {
            cachePosition_.store(uint64_t(index) << 32 | start, std::memory_order_relaxed);
            cacheGeneration_.store(file_->generation_, std::memory_order_release);
            return true;
        }
        ++at;
    }
}

uint32_t TDBBinarySoup::VisibleCount() {
    const uint64_t generation = file_->generation_;
    if (countGeneration_.load(std::memory_order_acquire) == generation)
        return visibleCount_.load(std::memory_order_relaxed);
    uint32_t count = 0;
    TagRecordWalker walker(records_, recordsSize_);
    TagRecord record;
    while (walker.Next(record))
        if (Visible(record)) ++count;
    // Every count stored under one generation is the same.
    visibleCount_.store(count, std::memory_order_relaxed);
    countGeneration_.store(generation, std::memory_order_release);
    return count;
}

bool TDBBinarySoup::IsConvertedString(const TagRecord &record) const {
    return record.code == TAG_RECORD_STRING && body_->Version() == 0 && record.payloadSize > 0;
}

std::string TDBBinarySoup::ConvertedString(const TagRecord &record) const {
    // Not served in place: the text up to its first NUL, converted from the
    // code page when it holds a byte of 0x80 or more, and exactly one NUL.
    const uint8_t *payload = record.payload;
    const size_t length = strnlen(reinterpret_cast<const char *>(payload), record.payloadSize);
    std::string text;
    if (std::any_of(payload, payload + length, [](uint8_t b) { return b >= 0x80; }))
        text = AnsiToUtf8(reinterpret_cast<const char *>(payload), length);
    else
        text.assign(reinterpret_cast<const char *>(payload), length);
    text.push_back('\0');
    return text;
}

void TDBBinarySoup::RecordValue(const TagRecord &record, const uint8_t *&data, uint32_t &size, int32_t &type) const {
    data = record.payload;
    size = record.payloadSize;
    type = ChunkTypeOfRecordCode(record.code);
    switch (record.code) {
    case TAG_RECORD_RAW_ALIGNED: {
        // The start moves to the next multiple of 16 counted from the start
        // of the body; padding beyond the payload leaves no value.
        const auto offset = uint32_t(data - body_->Bytes());
        const uint32_t padding = (16 - offset % 16) % 16;
        if (padding > size) {
            data += size;
            size = 0;
        } else {
            data += padding;
            size -= padding;
        }
        break;
    }
    case TAG_RECORD_INTS:
    case TAG_RECORD_FLOATS:
    case TAG_RECORD_STRING:
    case TAG_RECORD_RAW:
    case TAG_RECORD_KUID: break;
    case TAG_RECORD_CONTAINER: break; // the child records
    default: size = 0; break;         // no value
    }
}

ACSChunkRef TDBBinarySoup::MakeView(const TagRecord &record) {
    if (record.code == TAG_RECORD_CONTAINER)
        return ACSChunkRef::Adopt(new TDBBinarySoup(file_, body_, record.payload, record.payloadSize));
    if (IsConvertedString(record)) {
        const std::string text = ConvertedString(record);
        ACSRawDataRef raw;
        if (text.size() <= UINT32_MAX) raw = ACSRawDataCore::Copy(text.data(), uint32_t(text.size()));
        return ACSChunkRef::Adopt(new TDBDataChunk(body_, std::move(raw), ACS_TYPE_STRING, record.payload));
    }
    const uint8_t *data;
    uint32_t size;
    int32_t type;
    RecordValue(record, data, size, type);
    return ACSChunkRef::Adopt(new TDBDataChunk(body_, type, data, size, record.payload));
}

ACSRawDataRef TDBDataChunk::BorrowValue() {
    if (converted_) return converted_;
    return ACSRawDataCore::View(data_, size_, ReferenceKeeper(body_));
}

ACSChunkRef TDBBinarySoup::GetChild(const Vok::PString &name) {
    const char *text = name;
    const auto length = uint32_t(name.Length());
    TagRecordWalker walker(records_, recordsSize_);
    TagRecord record;
    while (walker.Next(record))
        if (record.nameLength == length && (length == 0 || std::memcmp(record.name, text, length) == 0) &&
            Visible(record))
            return MakeView(record);
    for (uint32_t i : file_->AdditionsOf(records_))
        if (file_->overrides_[i].name == name) return file_->AdditionChunk(i);
    return GetNullChunk();
}

ACSChunkRef TDBBinarySoup::FindChild(const Vok::PString &name) { return GetChild(name); }

int32_t TDBBinarySoup::ChildCount() {
    const uint64_t count = uint64_t(VisibleCount()) + uint64_t(file_->CountAddedChildren(records_));
    return int32_t(std::min<uint64_t>(count, INT32_MAX));
}

Vok::PString TDBBinarySoup::ChildName(int32_t index) {
    const auto i = uint32_t(index);
    TagRecord record;
    if (SeekVisible(i, record)) return file_->PoolName(record.name, record.nameLength);
    if (!file_->hasOverrides_) return Vok::PString();
    const std::vector<uint32_t> added = file_->AdditionsOf(records_);
    const uint32_t visible = VisibleCount();
    if (i >= visible && i - visible < added.size()) return file_->overrides_[added[i - visible]].name;
    return Vok::PString();
}

ACSChunkRef TDBBinarySoup::ChildAt(int32_t index) {
    const auto i = uint32_t(index);
    TagRecord record;
    if (SeekVisible(i, record)) return MakeView(record);
    if (!file_->hasOverrides_) return GetNullChunk();
    const std::vector<uint32_t> added = file_->AdditionsOf(records_);
    const uint32_t visible = VisibleCount();
    if (i >= visible && i - visible < added.size()) return file_->AdditionChunk(added[i - visible]);
    return GetNullChunk();
}

void TDBBinarySoup::AddChild(const Vok::PString &name, ACSChunkRef chunk) {
    if (chunk.IsEmpty()) return;
    if (IsSharedNullChunk(chunk.GetPointer())) chunk = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_NONE, {}));
    if (file_->FindAddition(records_, chunk.GetPointer()) >= 0) return;
    TDBBinaryFile::Override entry;
    entry.parent = records_;
    entry.name = name;
    auto *soup = dynamic_cast<TDBBinarySoup *>(chunk.GetPointer());
    if (soup && soup->file_.Get() == file_.Get()) {
        // A container of this very file: kept by position, not by
        // reference, so the file does not hold itself.
        entry.kind = TDBBinaryFile::Override::SelfAddition;
        entry.selfBody = soup->body_;
        entry.selfRecords = soup->records_;
        entry.selfSize = soup->recordsSize_;
        entry.selfIdentity = soup->identity_;
    } else {
        entry.kind = TDBBinaryFile::Override::Addition;
        entry.chunk = std::move(chunk);
    }
    file_->NewEntry(std::move(entry));
}

void TDBBinarySoup::RemoveChild(ACSChunkRef chunk) {
    if (chunk.IsEmpty() || IsSharedNullChunk(chunk.GetPointer())) return;
    const int64_t added = file_->FindAddition(records_, chunk.GetPointer());
    if (added >= 0) {
        file_->FreeEntry(uint32_t(added));
        return;
    }
    const uint8_t *key = nullptr;
    if (auto *soup = dynamic_cast<TDBBinarySoup *>(chunk.GetPointer())) {
        if (soup->body_.Get() == body_.Get()) key = soup->records_;
    } else if (auto *data = dynamic_cast<TDBDataChunk *>(chunk.GetPointer())) {
        if (data->Body() == body_.Get()) key = data->RecordKey();
    }
    if (!key) return;
    TagRecordWalker walker(records_, recordsSize_);
    TagRecord record;
    while (walker.Next(record))
        if (record.payload == key && Visible(record)) {
            TDBBinaryFile::Override entry;
            entry.kind = TDBBinaryFile::Override::Removal;
            entry.record = key;
            entry.parent = records_;
            file_->NewEntry(std::move(entry));
            return;
        }
}

ACSChunkRef TDBBinarySoup::CreateChunk(int32_t type, ACSRawDataRef raw) {
    if (type == ACS_TYPE_CONTAINER) return TDBContainerTag::Create();
    return ACSChunkRef::Adopt(new TDBDataTag(type, std::move(raw)));
}

ACSChunkRef TDBBinarySoup::CreateValueChunk(int32_t type, const void *bytes, uint32_t size) {
    if (type == ACS_TYPE_CONTAINER) return TDBContainerTag::Create();
    return TDBDataTag::CreateCopy(type, bytes, size);
}

// The walk: State().position is the offset of the next record while
// State().extra is 0; then State().extra - 1 is the first override index
// still to look at. State().item is the current record's first byte, or
// null for an addition (held in State().held).
bool TDBBinarySoup::WalkNext(TagChildWalk &walk) {
    TagChildWalkState &s = walk.State();
    s.held.Reset();
    if (s.extra == 0) {
        TagRecordWalker walker(records_, recordsSize_, uint32_t(s.position));
        TagRecord record;
        for (;;) {
            const uint32_t start = walker.Offset();
            if (!walker.Next(record)) break;
            if (!Visible(record)) continue;
            s.position = walker.Offset();
            s.item = records_ + start;
            if (IsConvertedString(record)) {
                s.scratch = ConvertedString(record);
                walk.SetChild(record.name, record.nameLength, ACS_TYPE_STRING, s.scratch.data(),
                              uint32_t(std::min<size_t>(s.scratch.size(), UINT32_MAX)));
                return true;
            }
            const uint8_t *data;
            uint32_t size;
            int32_t type;
            RecordValue(record, data, size, type);
            if (type == ACS_TYPE_CONTAINER) size = 0;
            walk.SetChild(record.name, record.nameLength, type, data, size);
            return true;
        }
        s.position = recordsSize_;
        s.extra = 1;
    }
    s.item = nullptr;
    const int64_t next = file_->NextAddition(records_, s.extra - 1);
    if (next < 0) {
        s.heldName = Vok::PString();
        return false;
    }
    s.extra = uint64_t(next) + 2;
    s.held = file_->AdditionChunk(uint32_t(next));
    s.heldName = file_->overrides_[size_t(next)].name;
    ACSChunk *c = s.held.GetPointer();
    walk.SetChild(s.heldName, uint32_t(s.heldName.Length()), c ? c->Type() : ACS_TYPE_NONE, c ? c->Data() : nullptr,
                  c ? c->DataSize() : 0);
    return true;
}

ACSChunkRef TDBBinarySoup::WalkChunk(TagChildWalk &walk) {
    TagChildWalkState &s = walk.State();
    if (!s.item) return s.held.IsEmpty() ? GetNullChunk() : s.held;
    TagRecordWalker walker(records_, recordsSize_, uint32_t(static_cast<const uint8_t *>(s.item) - records_));
    TagRecord record;
    return walker.Next(record) ? MakeView(record) : GetNullChunk();
}

ACSRawDataRef TDBBinarySoup::WalkValue(TagChildWalk &walk) {
    TagChildWalkState &s = walk.State();
    if (!s.item) return s.held.IsEmpty() ? ACSRawDataRef() : s.held->BorrowValue();
    if (!walk.Data()) return {};
    if (walk.Data() == reinterpret_cast<const uint8_t *>(s.scratch.data()))
        return ACSRawDataCore::Copy(walk.Data(), walk.Size());
    return ACSRawDataCore::View(walk.Data(), walk.Size(), ReferenceKeeper(body_));
}

Vok::PString TDBBinarySoup::WalkName(TagChildWalk &walk) {
    TagChildWalkState &s = walk.State();
    if (!s.item) return s.heldName;
    const std::string_view name = walk.Name();
    return file_->PoolName(name.data(), uint32_t(name.size()));
}
