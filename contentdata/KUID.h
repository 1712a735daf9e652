#pragma once
// KUID: the identifier of one asset of the content system, who made it
// (user id), which of that maker's items it is (content id) and which
// revision (version).
//
// Valid KUIDs have a version of 0 to 127 and a user id of 0 to 33554431
// (25 bits), or -33554432 to -1 together with version 127. The NULL KUID is
// (-1, -1, 127); a default KUID and every failed parse give it.
//
// The stream form (content id, then the packed word) is written and read by
// KUID::WriteToStream and KUID::ReadFromStream (KUIDStream.cpp).
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

class ACSChunkRef;
class TStream;

struct KUID {
    static constexpr int32_t kMaxUserId = 0x1FFFFFF;   // 33554431
    static constexpr int32_t kMinUserId = -0x2000000;  // -33554432
    static constexpr uint32_t kUserIdMask = 0x1FFFFFF;
    static constexpr int32_t kMaxVersion = 127;

    int32_t userId = -1;
    int32_t contentId = -1;
    int32_t version = 127;

    constexpr KUID() = default;
    constexpr KUID(int32_t user, int32_t content, int32_t ver) : userId(user), contentId(content), version(ver) {}

    static constexpr KUID Null() { return KUID(); }
    constexpr bool IsNull() const { return userId == -1 && contentId == -1 && version == 127; }
    // The range rule above.
    constexpr bool IsValid() const {
        if (version < 0 || version > kMaxVersion) return false;
        if (userId >= 0) return userId <= kMaxUserId;
        return userId >= kMinUserId && version == kMaxVersion;
    }
    // Written in the two-number form: version 0 with a user id >= 0, or
    // version 127 with a negative user id.
    constexpr bool IsShortForm() const {
        return (version == 0 && userId >= 0) || (version == 127 && userId < 0);
    }

    // Packed form: word 0 = version << 25 | (user id & 0x1FFFFFF), word 1 =
    // content id. Unpacking takes the version from bits 25-31 and the user
    // id from bits 0-24, sign-extended from bit 24 when the version is 127
    // (the only version negative user ids have); with any other version the
    // 25 bits stand as they are, so every valid KUID of versions 0 to 126
    // comes back unchanged. With version 127 the 25 bits hold user ids of
    // -16777216 to 16777215 only: a larger one comes back negative and a
    // smaller one (valid down to -33554432) keeps only its low bits.
    struct Packed {
        uint32_t word0;
        uint32_t word1;
    };
    static constexpr Packed Pack(const KUID &kuid) {
        return Packed{(uint32_t(kuid.version) << 25) | (uint32_t(kuid.userId) & kUserIdMask),
                      uint32_t(kuid.contentId)};
    }
    static constexpr KUID Unpack(uint32_t word0, uint32_t word1) {
        const auto ver = int32_t(word0 >> 25);
        const uint32_t low = word0 & kUserIdMask;
        // Negative user ids exist only with version 127, so only there is
        // the user id sign-extended from bit 24 (flip the bit, subtract it
        // back). With any other version the 25 bits are the user id as
        // they stand, so that user ids of 16777216 to 33554431 keep their
        // value.
        const int32_t user = ver == kMaxVersion ? int32_t(low ^ 0x1000000u) - 0x1000000 : int32_t(low);
        return KUID(user, int32_t(word1), ver);
    }
    // The 8-byte value of a KUID tag: word 0, then word 1, little-endian.
    static void PackBytes(const KUID &kuid, uint8_t out[8]);
    static KUID UnpackBytes(const uint8_t in[8]);

    // Stream form, 8 bytes: uint32 content id, then uint32 packed word 0.
    // Writing drops the stream's read-ahead first. Reading unpacks the two
    // words into this KUID; when afterwards the read-ahead is empty and the
    // stream is at its end, the result is the NULL KUID: a KUID read at the
    // end of a stream is NULL, and so is one whose 8 bytes end exactly at
    // the end of the stream.
    void WriteToStream(TStream &stream) const;
    void ReadFromStream(TStream &stream);

    // "<NULL>", "<kuid:%d:%d>" or "<kuid2:%d:%d:%d>".
    Vok::PString ToTagText() const;
    // The same text written into buffer (NUL-terminated), pooled nowhere:
    // for a text wanted only for a moment. Gives its length.
    static constexpr size_t kTagTextRoom = 48;
    size_t FormatTagText(char (&buffer)[kTagTextRoom]) const;
    // "&#60;NULL KUID&#62;", "&#60;kuid:%d:%d&#62;" or "&#60;kuid2:%d:%d:%d&#62;".
    Vok::PString ToHtmlText() const;
    // "NULLKUID", "kuid %d %d" or "kuid2 %d %d %d".
    Vok::String ToLogText() const;
    // "NULLKUID", "%d%c%d" or "%d%c%d%c%d" with the separator between.
    Vok::String ToColonText(char separator) const;

    // Parses the text forms; see KUID.cpp for the accepted forms. Never
    // fails loudly: anything not understood gives the NULL KUID. The second
    // form reads at most length bytes (stopping at a NUL before that).
    static KUID Parse(const char *text, bool strict);
    static KUID Parse(const char *text, size_t length, bool strict);

    friend constexpr bool operator==(const KUID &a, const KUID &b) {
        return a.userId == b.userId && a.contentId == b.contentId && a.version == b.version;
    }
    friend constexpr bool operator!=(const KUID &a, const KUID &b) { return !(a == b); }
    // By user id, then content id, then version, each compared as an
    // unsigned 32-bit number (negative user ids sort after all others).
    friend constexpr bool operator<(const KUID &a, const KUID &b) {
        if (a.userId != b.userId) return uint32_t(a.userId) < uint32_t(b.userId);
        if (a.contentId != b.contentId) return uint32_t(a.contentId) < uint32_t(b.contentId);
        return uint32_t(a.version) < uint32_t(b.version);
    }
};

// A list of KUIDs in a circular doubly linked ring of blocks of 128. The
// list holds the first block (null when empty); the first block's previous
// block is the last one.
class KUIDList {
public:
    static constexpr int32_t kBlockSize = 128;
    struct Block {
        Block *next;
        Block *prev;
        int32_t count; // 0 to 128
        KUID items[kBlockSize];
    };
    // Where Find found a KUID; empty (entry null) when it found none.
    struct Position {
        const KUID *entry = nullptr;
        const Block *first = nullptr;
        const Block *block = nullptr;
        explicit operator bool() const { return entry != nullptr; }
    };

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = KUID;
        using difference_type = std::ptrdiff_t;
        using pointer = const KUID *;
        using reference = const KUID &;

        const_iterator() = default;
        const_iterator(const Block *first, const Block *block, int32_t index) : first_(first), block_(block), index_(index) {}
        const KUID &operator*() const { return block_->items[index_]; }
        const KUID *operator->() const { return &block_->items[index_]; }
        const_iterator &operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator &o) const { return block_ == o.block_ && index_ == o.index_; }
        bool operator!=(const const_iterator &o) const { return !(*this == o); }

    private:
        void SkipEmpty();
        const Block *first_ = nullptr;
        const Block *block_ = nullptr;
        int32_t index_ = 0;
    };

    KUIDList() = default;
    KUIDList(const KUIDList &other);
    KUIDList(KUIDList &&other) noexcept : first_(other.first_), index_(std::move(other.index_)) {
        other.first_ = nullptr;
    }
    KUIDList &operator=(const KUIDList &other);
    KUIDList &operator=(KUIDList &&other) noexcept;
    ~KUIDList() { Clear(); }

    // Appends at the end of the last block; a full last block gets a new
    // block linked in behind it.
    void Add(const KUID &kuid);
    // The first entry equal in all three fields: a search from the first
    // block in a short list, a look-up in the list's index in a long one.
    Position Find(const KUID &kuid) const;
    // Nothing for the NULL KUID; else Add when Find finds nothing.
    void AddUnique(const KUID &kuid);
    void Clear();
    size_t Count() const;
    bool IsEmpty() const { return first_ == nullptr; }
    const Block *First() const { return first_; }

    const_iterator begin() const;
    const_iterator end() const { return const_iterator(); }

    // A list of this many entries gets an index from each KUID to its first
    // entry, kept by Add from then on, so that AddUnique over n KUIDs costs
    // time linear in n (a dependency list of a million KUIDs).
    static constexpr size_t kIndexFrom = 64;
    bool IsIndexedForTest() const { return index_ != nullptr; }

private:
    struct Index;
    struct IndexDeleter {
        void operator()(Index *index) const;
    };
    void IndexEntry(const Block *block, int32_t at);

    Block *first_ = nullptr;
    std::unique_ptr<Index, IndexDeleter> index_;
};

// A new container with one KUID tag per non-NULL entry of the list, in list
// order, named "0", "1", "2" ... (numbering only the entries written).
ACSChunkRef WriteKUIDListTag(const KUIDList &list);
// For each child of the container in order, its value converted to a KUID
// (the NULL KUID when it holds none) is added with AddUnique.
void ReadKUIDListTag(const ACSChunkRef &container, KUIDList &list);
// Walks the container depth first in child order and adds (AddUnique) every
// non-NULL KUID tag value and every string tag whose text parses strictly to
// a non-NULL KUID.
void CollectKUIDs(const ACSChunkRef &container, KUIDList &list);
