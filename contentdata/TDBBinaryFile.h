#pragma once
// A loaded binary tag file, served in place.
//
// The body of an "ACS$" file (the records of the root container's children)
// is held in memory once. TDBBinarySoup (a container record) and
// TDBDataChunk (a value record) serve the ACSChunk interface straight over
// those bytes; changes to a loaded tree are kept in the file object's
// override table, never written into the bytes.
//
// Lifetime: the body is a counted object of its own (TDBBinaryBody). Every
// view and every value core borrowed from a view holds a reference to it, so
// a value copied out of a loaded file (a deep copy, SetValueFrom, GetRawData)
// stays valid after the file and all its views are gone. Container views
// also hold the file, whose override table they read; value views do not,
// and a container view added back into its own file is kept by position, so
// a file's changes do not keep the file itself alive.
//
// Record layout (little-endian): uint32 record size (the bytes after this
// field), uint8 name length (including its NUL; 0 for no name), the name and
// its NUL, uint8 record code, then the payload (record size - name length - 2
// bytes). A container record's payload is its children's records. A range
// of records ends when 5 or fewer bytes remain; those are ignored.
//
// Read loads a whole "ACS$" file from a stream (see ACSFile.h for the file
// layout); AdoptBody takes a body loaded by other means. Files are written
// by WriteACSBinaryFile (ACSFile.h), over any chunk.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/ACSFile.h"
#include "contentdata/TagNameCache.h"

#include <atomic>
#include <string>
#include <vector>

// Record codes of the binary tag file.
enum TagRecordCode : uint8_t {
    TAG_RECORD_CONTAINER = 0,
    TAG_RECORD_INTS = 1,
    TAG_RECORD_FLOATS = 2,
    TAG_RECORD_STRING = 3,
    TAG_RECORD_RAW = 4,
    TAG_RECORD_NONE = 5,
    TAG_RECORD_RAW_ALIGNED = 12, // raw bytes whose start is moved to the next multiple of 16 (read only)
    TAG_RECORD_KUID = 13,
};

// The chunk type a record code reads as: 0 -> 1, 1 -> 6, 2 -> 3, 3 -> 4,
// 4 and 12 -> 2, 13 -> 7; 5 and every other code -> 0 (no value).
int32_t ChunkTypeOfRecordCode(uint8_t code);

// The loaded body bytes and the file version they were read with.
class TDBBinaryBody : public ReferenceCountMP {
public:
    // Takes a block from Vok::Alloc::New.
    TDBBinaryBody(uint8_t *bytes, uint32_t size, uint32_t version) : bytes_(bytes), size_(size), version_(version) {}
    // Takes a read-only mapping of mapLength bytes at map (unmapped when
    // the body goes); the body is size bytes at map + offset.
    TDBBinaryBody(void *map, size_t mapLength, uint32_t offset, uint32_t size, uint32_t version)
        : bytes_(static_cast<uint8_t *>(map) + offset), size_(size), version_(version), map_(map),
          mapLength_(mapLength) {}
    const uint8_t *Bytes() const { return bytes_; }
    uint32_t Size() const { return size_; }
    uint32_t Version() const { return version_; }

protected:
    ~TDBBinaryBody() override;

private:
    uint8_t *bytes_;
    uint32_t size_;
    uint32_t version_;
    void *map_ = nullptr; // the mapping, when the body is one
    size_t mapLength_ = 0;
};

// One record, as found by the walker.
struct TagRecord {
    const uint8_t *start;   // the record's first byte (its size field)
    uint32_t recordSize;    // bytes after the size field
    const char *name;       // the stored name bytes
    uint32_t nameLength;    // up to the first NUL, within the stored length
    uint8_t code;
    const uint8_t *payload; // after the code byte
    uint32_t payloadSize;
};

// Walks the records of one range in order. Stops at the end (5 or fewer
// bytes left) and at a record that does not fit its range, so it is safe on
// any bytes; on a body that passed the structure check it sees every record.
class TagRecordWalker {
public:
    TagRecordWalker(const uint8_t *records, uint32_t size, uint32_t offset = 0)
        : records_(records), size_(size), offset_(offset) {}
    bool Next(TagRecord &record);
    // Offset of the next record to be read.
    uint32_t Offset() const { return offset_; }

private:
    const uint8_t *records_;
    uint32_t size_;
    uint32_t offset_;
};

class TDBBinaryFile : public ACSFile, public ReferenceCountMP {
public:
    // No body, version 0, an empty override table of 97 buckets.
    TDBBinaryFile() = default;
    static CountedRef<TDBBinaryFile> Create() { return CountedRef<TDBBinaryFile>::Adopt(new TDBBinaryFile); }

    // Loads an "ACS$" file from the stream's position: the 16-byte header,
    // then the body, which is read into one 16-byte aligned block and must
    // pass the structure check. The stream is left right after the body
    // (whatever follows it is not looked at), or right after the header
    // when the body size is 0 or below. False, with no body and no message,
    // for a wrong magic, a body size of 0 or below, a stream shorter than
    // the header claims, a short read, a version other than 0 and 1 or a
    // damaged body. Any previous body and its override table are let go
    // first.
    bool Read(TStream &stream) override;

    // Takes a loaded body: block (from Vok::Alloc::New) holds size bytes.
    // Any previous body is let go first (views made from it keep it), and
    // with it the override table, whose entries point into that body. The
    // body must pass the structure check, nesting included; otherwise the
    // block is freed, the file holds no body and the result is false. The
    // block belongs to the file in every case.
    bool AdoptBody(uint32_t version, void *block, uint32_t size);
    // Loads the whole "ACS$" file open at the disk descriptor fd (from its
    // start; the descriptor is not kept) in one read into a private block
    // of huge pages where the system gives them, read-only once checked:
    // for a large input file, without a page fault per 4 KiB of fresh
    // memory. The bytes are a copy, so the file may change afterwards.
    // Checks and results as Read's.
    bool ReadWhole(int fd);
    void DiscardBody();

    // A new container view over the whole body; the shared null chunk when
    // there is no body or its version is neither 0 nor 1.
    ACSChunkRef Root() override;
    // Number of added children of the container whose records start at
    // parent; 0 while the file has no overrides.
    int32_t CountAddedChildren(const uint8_t *parent) const;

    uint32_t Version() const { return body_ ? body_->Version() : 0; }
    int32_t BodySize() const { return body_ ? int32_t(body_->Size()) : 0; }
    const uint8_t *Body() const { return body_ ? body_->Bytes() : nullptr; }
    // Set by the first override and never cleared.
    bool HasOverrides() const { return hasOverrides_; }
    // Entries of the override table, free ones included (for tests).
    size_t OverrideEntryCount() const { return overrides_.size(); }
    // The pooled string of a record name of this file, through the file's
    // cache of names already pooled (made on first use).
    Vok::PString PoolName(const char *bytes, uint32_t length);

    // The structure check over a range of records, recursively over every
    // container payload: each record's code byte, size and successor must
    // lie within its range, a record must hold at least its name and code,
    // and containers may nest at most kMaxTagDepth levels.
    static bool CheckStructure(const uint8_t *records, uint32_t size);

protected:
    ~TDBBinaryFile() override;

private:
    friend class TDBBinarySoup;
    static constexpr uint32_t kBucketCount = 97;

    struct Override {
        enum Kind : uint8_t { Free, Removal, Addition, SelfAddition };
        Kind kind = Free;
        const uint8_t *record = nullptr; // removal: payload of the hidden record
        const uint8_t *parent = nullptr; // records of the container it belongs to
        ACSChunkRef chunk;               // addition
        Vok::PString name;               // addition and self-addition
        // Self-addition: a container view of this file, kept by position.
        CountedRef<TDBBinaryBody> selfBody;
        const uint8_t *selfRecords = nullptr;
        uint32_t selfSize = 0;
        uint64_t selfIdentity = 0;
    };

    static uint32_t BucketOf(const uint8_t *record, const uint8_t *parent);
    bool IsHidden(const uint8_t *payload, const uint8_t *parent) const;
    // Index of the addition of parent that holds the chunk, -1 when none.
    int64_t FindAddition(const uint8_t *parent, ACSChunk *chunk) const;
    // The additions of parent, in override-list order.
    std::vector<uint32_t> AdditionsOf(const uint8_t *parent) const;
    // Index of the first addition of parent at index from or later; -1
    // when none.
    int64_t NextAddition(const uint8_t *parent, uint64_t from) const;
    ACSChunkRef AdditionChunk(uint32_t index);
    uint32_t NewEntry(Override entry);
    void FreeEntry(uint32_t index);
    void ClearOverrides();

    CountedRef<TDBBinaryBody> body_;
    std::vector<Override> overrides_;
    std::vector<uint32_t> buckets_[kBucketCount];
    bool hasOverrides_ = false;
    // Changes with every change of the table; views drop cached positions.
    uint64_t generation_ = 0;
    std::atomic<TagNameCache *> names_{nullptr};
};

// A container record of a loaded file (or its whole body, for the root).
class TDBBinarySoup : public ACSChunk {
public:
    TDBBinarySoup(CountedRef<TDBBinaryFile> file, CountedRef<TDBBinaryBody> body, const uint8_t *records,
                  uint32_t recordsSize);

    // The first visible record whose name bytes equal the name, as a new
    // view; else the first addition of that name; else the null chunk.
    ACSChunkRef GetChild(const Vok::PString &name) override;
    ACSChunkRef FindChild(const Vok::PString &name) override;
    // Visible records, then the additions.
    int32_t ChildCount() override;
    Vok::PString ChildName(int32_t index) override;
    ACSChunkRef ChildAt(int32_t index) override;
    void SortChildren() override {}
    // A new addition, unless one of this container already holds the chunk.
    void AddChild(const Vok::PString &name, ACSChunkRef chunk) override;
    // Frees the addition holding the chunk; else hides the visible record
    // of this container that the view was made from. A value converted on
    // load (a version-0 string, a moved code-12 value) is matched by its
    // record too, so a setter really replaces it.
    void RemoveChild(ACSChunkRef chunk) override;
    ACSChunkRef CreateChunk(int32_t type, ACSRawDataRef raw) override;
    ACSChunkRef CreateValueChunk(int32_t type, const void *bytes, uint32_t size) override;
    int32_t Type() override { return ACS_TYPE_CONTAINER; }
    // The walk reads the records in place: visible records, then the
    // additions. Values are borrowed from the body (version-0 strings are
    // converted into the walk's own buffer).
    bool WalkNext(TagChildWalk &walk) override;
    ACSChunkRef WalkChunk(TagChildWalk &walk) override;
    ACSRawDataRef WalkValue(TagChildWalk &walk) override;
    Vok::PString WalkName(TagChildWalk &walk) override;

    TDBBinaryFile *File() const { return file_.Get(); }
    const TDBBinaryBody *Body() const { return body_.Get(); }
    const uint8_t *Records() const { return records_; }
    uint32_t RecordsSize() const { return recordsSize_; }
    // The view's identity as a child: unique per view made from a record;
    // the views that a kept-by-position addition hands out share the
    // identity of the view that was added.
    uint64_t Identity() const { return identity_; }

protected:
    ~TDBBinarySoup() override = default;

private:
    friend class TDBBinaryFile;
    TDBBinarySoup(CountedRef<TDBBinaryFile> file, CountedRef<TDBBinaryBody> body, const uint8_t *records,
                  uint32_t recordsSize, uint64_t identity);

    bool Visible(const TagRecord &record) const;
    // The visible record at index; false when there are fewer.
    bool SeekVisible(uint32_t index, TagRecord &record);
    // Number of visible records, kept per view while the file's table
    // stays at one generation.
    uint32_t VisibleCount();
    ACSChunkRef MakeView(const TagRecord &record);
    // The value of a record that is served in place: its bytes (after any
    // code-12 padding; none for codes without a value) and chunk type.
    void RecordValue(const TagRecord &record, const uint8_t *&data, uint32_t &size, int32_t &type) const;
    // True for a string record of a version-0 file, which is converted.
    bool IsConvertedString(const TagRecord &record) const;
    // The converted text and its NUL.
    std::string ConvertedString(const TagRecord &record) const;

    CountedRef<TDBBinaryFile> file_;
    CountedRef<TDBBinaryBody> body_;
    const uint8_t *records_;
    uint32_t recordsSize_;
    uint64_t identity_;
    // The last visible record found by index (index << 32 | offset), for
    // walks in index order, valid while the file's table is at the stored
    // generation. Atomic, since several threads may read one loaded tree
    // at once; every position stored under one generation is right for it.
    std::atomic<uint64_t> cacheGeneration_{~uint64_t(0)};
    std::atomic<uint64_t> cachePosition_{0};
    std::atomic<uint64_t> countGeneration_{~uint64_t(0)};
    std::atomic<uint32_t> visibleCount_{0};
};

// A value record of a loaded file.
class TDBDataChunk : public ACSChunk {
public:
    // A value served in place: size bytes at data inside the body. recordKey
    // is the payload start of the record as stored (before any code-12
    // padding): the record's identity when the view is removed.
    TDBDataChunk(CountedRef<TDBBinaryBody> body, int32_t type, const uint8_t *data, uint32_t size,
                 const uint8_t *recordKey)
        : body_(std::move(body)), type_(type), data_(size ? data : nullptr), size_(data ? size : 0),
          recordKey_(recordKey) {}
    // A value converted on load (a version-0 string), held in its own core.
    TDBDataChunk(CountedRef<TDBBinaryBody> body, ACSRawDataRef converted, int32_t type, const uint8_t *recordKey)
        : body_(std::move(body)), converted_(std::move(converted)), type_(type),
          data_(converted_ ? converted_->Data() : nullptr), size_(converted_ ? converted_->Size() : 0),
          recordKey_(recordKey) {}

    const void *Data() override { return data_; }
    uint32_t DataSize() override { return size_; }
    int32_t Type() override { return type_; }
    // The converted value's core, or a view over the body made here (the
    // core keeps the body alive, not this chunk).
    ACSRawDataRef BorrowValue() override;

    const TDBBinaryBody *Body() const { return body_.Get(); }
    const uint8_t *RecordKey() const { return recordKey_; }
    // True when the value is not served in place but was converted on load.
    bool IsConverted() const { return bool(converted_); }

protected:
    ~TDBDataChunk() override = default;

private:
    CountedRef<TDBBinaryBody> body_;
    ACSRawDataRef converted_;
    int32_t type_;
    const uint8_t *data_;
    uint32_t size_;
    const uint8_t *recordKey_;
};
