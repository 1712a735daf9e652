#include "contentdata/KUID.h"

#include "contentdata/ACSChunkRef.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/ValueConvert.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

// --- Packed form ---

void KUID::PackBytes(const KUID &kuid, uint8_t out[8]) {
    const Packed p = Pack(kuid);
    TagBytes::StoreU32(out, p.word0);
    TagBytes::StoreU32(out + 4, p.word1);
}

KUID KUID::UnpackBytes(const uint8_t in[8]) { return Unpack(TagBytes::LoadU32(in), TagBytes::LoadU32(in + 4)); }

// --- Text forms ---

size_t KUID::FormatTagText(char (&buffer)[kTagTextRoom]) const {
    // The numbers by to_chars (a formatted print costs far more, and a
    // table of a million KUIDs prints each three times).
    char *p = buffer;
    char *const end = buffer + kTagTextRoom - 1;
    auto put = [&](std::string_view text) {
        std::memcpy(p, text.data(), text.size());
        p += text.size();
    };
    auto number = [&](int32_t value) { p = std::to_chars(p, end, value).ptr; };
    if (IsNull()) {
        put("<NULL>");
    } else if (IsShortForm()) {
        put("<kuid:");
        number(userId);
        put(":");
        number(contentId);
        put(">");
    } else {
        put("<kuid2:");
        number(userId);
        put(":");
        number(contentId);
        put(":");
        number(version);
        put(">");
    }
    *p = 0;
    return size_t(p - buffer);
}

Vok::PString KUID::ToTagText() const {
    char buffer[kTagTextRoom];
    const size_t n = FormatTagText(buffer);
    return Vok::PString(buffer, int(n));
}

Vok::PString KUID::ToHtmlText() const {
    if (IsNull()) return Vok::PString("&#60;NULL KUID&#62;");
    Vok::PString text;
    if (IsShortForm())
        text.Setf("&#60;kuid:%d:%d&#62;", userId, contentId);
    else
        text.Setf("&#60;kuid2:%d:%d:%d&#62;", userId, contentId, version);
    return text;
}

Vok::String KUID::ToLogText() const {
    Vok::String text;
    if (IsNull())
        text = "NULLKUID";
    else if (IsShortForm())
        text.Setf("kuid %d %d", userId, contentId);
    else
        text.Setf("kuid2 %d %d %d", userId, contentId, version);
    return text;
}

Vok::String KUID::ToColonText(char separator) const {
    Vok::String text;
    if (IsNull())
        text = "NULLKUID";
    else if (IsShortForm())
        text.Setf("%d%c%d", userId, separator, contentId);
    else
        text.Setf("%d%c%d%c%d", userId, separator, contentId, separator, version);
    return text;
}

// --- Parsing ---
//
// Forms, keywords matched in either case, punctuation exactly:
//  "<NULL>"                  the NULL KUID
//  "<kuid:U:C>"              version 0 for U >= 0, 127 for U < 0
//  "<kuid2:U:C:V>"           U must be 0..33554431
//  "kuid:U:C", "kuid2:U:C:V" the same without the angle brackets
// With strict, the bracketed forms must be exactly that (digits, a '-' only
// before the user id of the kuid form, and the closing '>'; anything after
// the '>' is not looked at); the bare forms must begin with [-]digits':'.
// Without strict, numbers are read like "%d:%d" (reading stops at the first
// character that cannot continue; fields not read keep the NULL KUID's
// values), and three more forms are accepted: "U:C" (digits and '-' with
// exactly one ':'), the same in angle brackets with nothing after the '>',
// and a bare number, which becomes the content id of (-1, C, 127). A number
// beyond the int32 range gives the NULL KUID. Last, every result must be a
// valid KUID (IsValid), else it is the NULL KUID.

namespace {

struct Cursor {
    const char *p;
    const char *end;
    bool AtEnd() const { return p >= end; }
    char Peek() const { return p < end ? *p : '\0'; }
};

bool StartsWithIgnoreCase(const Cursor &c, const char *prefix) {
    const size_t n = std::strlen(prefix);
    if (size_t(c.end - c.p) < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Vok::AsciiToLower(c.p[i]) != Vok::AsciiToLower(prefix[i])) return false;
    return true;
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

enum class ReadResult { Ok, NoNumber, Overflow };

// One "%d": leading white space, an optional sign, decimal digits.
ReadResult ReadNumber(Cursor &c, int32_t &value) {
    const char *p = c.p;
    while (p < c.end && IsBlank(*p)) ++p;
    bool negative = false;
    if (p < c.end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    if (p >= c.end || !IsDigit(*p)) return ReadResult::NoNumber;
    int64_t v = 0;
    for (; p < c.end && IsDigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > int64_t(INT32_MAX) + 1) return ReadResult::Overflow;
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return ReadResult::Overflow;
    value = int32_t(v);
    c.p = p;
    return ReadResult::Ok;
}

// Reads up to count numbers separated by ':' into the fields, like
// sscanf("%d:%d:%d"): it stops at the first field it cannot read. False
// only for a number out of range.
bool ReadFields(Cursor c, int32_t *fields[], int count) {
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (c.Peek() != ':') return true;
            ++c.p;
        }
        int32_t v;
        const ReadResult r = ReadNumber(c, v);
        if (r == ReadResult::Overflow) return false;
        if (r == ReadResult::NoNumber) return true;
        *fields[i] = v;
    }
    return true;
}

// Strict shapes. Digits means one or more.
bool SkipDigits(Cursor &c) {
    if (!IsDigit(c.Peek())) return false;
    while (IsDigit(c.Peek())) ++c.p;
    return true;
}

bool Expect(Cursor &c, char ch) {
    if (c.Peek() != ch || c.AtEnd()) return false;
    ++c.p;
    return true;
}

// [-]digits ':' digits '>'
bool StrictKuidShape(Cursor c) {
    if (c.Peek() == '-') ++c.p;
    return SkipDigits(c) && Expect(c, ':') && SkipDigits(c) && Expect(c, '>');
}

// digits ':' digits ':' digits '>'
bool StrictKuid2Shape(Cursor c) {
    return SkipDigits(c) && Expect(c, ':') && SkipDigits(c) && Expect(c, ':') && SkipDigits(c) && Expect(c, '>');
}

// [-]digits ':'
bool StrictBareShape(Cursor c) {
    if (c.Peek() == '-') ++c.p;
    return SkipDigits(c) && Expect(c, ':');
}

// Only digits, '-' and exactly one ':' (the text is not empty).
bool IsColonPair(const char *p, const char *end) {
    if (p >= end) return false;
    int colons = 0;
    for (; p < end; ++p) {
        if (*p == ':')
            ++colons;
        else if (!IsDigit(*p) && *p != '-')
            return false;
    }
    return colons == 1;
}

KUID TwoNumberForm(Cursor c) {
    KUID k;
    int32_t *fields[] = {&k.userId, &k.contentId};
    if (!ReadFields(c, fields, 2)) return KUID();
    k.version = k.userId >= 0 ? 0 : 127;
    return k;
}

KUID ThreeNumberForm(Cursor c) {
    KUID k;
    int32_t *fields[] = {&k.userId, &k.contentId, &k.version};
    if (!ReadFields(c, fields, 3)) return KUID();
    if (k.userId < 0 || k.userId > KUID::kMaxUserId) return KUID();
    return k;
}

KUID ParseForm(Cursor c, bool strict) {
    if (StartsWithIgnoreCase(c, "<NULL>")) return KUID();
    if (StartsWithIgnoreCase(c, "<kuid:")) {
        c.p += 6;
        if (strict && !StrictKuidShape(c)) return KUID();
        return TwoNumberForm(c);
    }
    if (StartsWithIgnoreCase(c, "<kuid2:")) {
        c.p += 7;
        if (strict && !StrictKuid2Shape(c)) return KUID();
        return ThreeNumberForm(c);
    }
    if (StartsWithIgnoreCase(c, "kuid:")) {
        c.p += 5;
        if (strict && !StrictBareShape(c)) return KUID();
        return TwoNumberForm(c);
    }
    if (StartsWithIgnoreCase(c, "kuid2:")) {
        c.p += 6;
        if (strict && !StrictBareShape(c)) return KUID();
        return ThreeNumberForm(c);
    }
    if (strict) return KUID();
    if (IsColonPair(c.p, c.end)) return TwoNumberForm(c);
    const size_t length = size_t(c.end - c.p);
    if (length >= 2 && c.p[0] == '<' && c.end[-1] == '>' && IsColonPair(c.p + 1, c.end - 1))
        return TwoNumberForm(Cursor{c.p + 1, c.end - 1});
    for (const char *p = c.p; p < c.end; ++p)
        if (!IsDigit(*p) && *p != '-') return KUID();
    KUID k;
    int32_t *fields[] = {&k.contentId};
    if (!ReadFields(c, fields, 1)) return KUID();
    return k;
}

} // namespace

KUID KUID::Parse(const char *text, bool strict) {
    if (!text) return KUID();
    return Parse(text, std::strlen(text), strict);
}

KUID KUID::Parse(const char *text, size_t length, bool strict) {
    if (!text) return KUID();
    length = strnlen(text, length);
    const KUID k = ParseForm(Cursor{text, text + length}, strict);
    return k.IsValid() ? k : KUID();
}

// --- KUIDList ---

KUIDList::const_iterator &KUIDList::const_iterator::operator++() {
    ++index_;
    SkipEmpty();
    return *this;
}

void KUIDList::const_iterator::SkipEmpty() {
    while (block_ && index_ >= block_->count) {
        block_ = block_->next == first_ ? nullptr : block_->next;
        index_ = 0;
    }
    if (!block_) index_ = 0;
}

KUIDList::const_iterator KUIDList::begin() const {
    const_iterator it(first_, first_, 0);
    if (first_ && first_->count == 0) {
        // Only a list whose blocks are all empty gets here (never through Add).
        ++it;
        return it;
    }
    return first_ ? it : end();
}

// Open addressing over the entries, at most half full; only the first
// entry of each KUID is in it. A slot is the entry's number in the list
// (four bytes): its block is the list's block of that number, kept here
// in order.
struct KUIDList::Index {
    static constexpr uint32_t kEmpty = UINT32_MAX;
    std::unique_ptr<uint32_t[]> slots;
    size_t mask = 0;
    size_t used = 0;
    std::vector<const Block *> blocks; // the list's blocks in order

    const KUID &At(uint32_t number) const { return blocks[number / kBlockSize]->items[number % kBlockSize]; }
    static size_t HashOf(const KUID &k) {
        uint64_t h = (uint64_t(uint32_t(k.userId)) << 32 | uint32_t(k.contentId)) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(uint32_t(k.version)) * 0xC2B2AE3D27D4EB4Full;
        return size_t(h ^ (h >> 31));
    }
    // The slot of the KUID's first entry, or the empty slot where it goes.
    uint32_t &SlotOf(const KUID &k) const {
        for (size_t i = HashOf(k) & mask;; i = (i + 1) & mask) {
            uint32_t &slot = slots[i];
            if (slot == kEmpty || At(slot) == k) return slot;
        }
    }
    void Grow() {
        const size_t size = mask ? (mask + 1) * 2 : 4 * kIndexFrom;
        std::unique_ptr<uint32_t[]> old = std::exchange(slots, std::make_unique<uint32_t[]>(size));
        std::fill_n(slots.get(), size, kEmpty);
        const size_t oldSize = mask ? mask + 1 : 0;
        mask = size - 1;
        for (size_t i = 0; i < oldSize; ++i)
            if (old[i] != kEmpty) SlotOf(At(old[i])) = old[i];
    }
};

void KUIDList::IndexDeleter::operator()(Index *index) const { delete index; }

static_assert(KUIDList::kIndexFrom < size_t(KUIDList::kBlockSize), "the index starts within the first block");

void KUIDList::IndexEntry(const Block *block, int32_t at) {
    Index &index = *index_;
    if (at == 0 || index.blocks.empty()) index.blocks.push_back(block);
    const size_t number = (index.blocks.size() - 1) * size_t(kBlockSize) + size_t(at);
    if (number >= Index::kEmpty) return; // beyond what a slot holds: found by the scan below
    if ((index.used + 1) * 2 > index.mask + 1) index.Grow();
    uint32_t &slot = index.SlotOf(block->items[at]);
    if (slot != Index::kEmpty) return; // an earlier entry holds that KUID
    slot = uint32_t(number);
    ++index.used;
}

KUIDList::KUIDList(const KUIDList &other) {
    for (const KUID &k : other) Add(k);
}

KUIDList &KUIDList::operator=(const KUIDList &other) {
    if (this != &other) {
        KUIDList copy(other);
        std::swap(first_, copy.first_);
        std::swap(index_, copy.index_);
    }
    return *this;
}

KUIDList &KUIDList::operator=(KUIDList &&other) noexcept {
    if (this != &other) {
        Clear();
        std::swap(first_, other.first_);
        std::swap(index_, other.index_);
    }
    return *this;
}

void KUIDList::Clear() {
    index_.reset();
    if (!first_) return;
    Block *b = first_;
    do {
        Block *next = b->next;
        delete b;
        b = next;
    } while (b != first_);
    first_ = nullptr;
}

void KUIDList::Add(const KUID &kuid) {
    if (!first_) {
        first_ = new Block{};
        first_->next = first_->prev = first_;
    }
    Block *last = first_->prev;
    if (last->count >= kBlockSize) {
        Block *b = new Block{};
        b->prev = last;
        b->next = first_;
        last->next = b;
        first_->prev = b;
        last = b;
    }
    last->items[last->count++] = kuid;
    if (index_) {
        IndexEntry(last, last->count - 1);
    } else if (last == first_ && last->count == int32_t(kIndexFrom)) {
        // Long enough (the entries so far all lie in the first block): every
        // entry goes in, in list order.
        index_.reset(new Index);
        const Block *b = first_;
        do {
            for (int32_t i = 0; i < b->count; ++i) IndexEntry(b, i);
            b = b->next;
        } while (b != first_);
    }
}

KUIDList::Position KUIDList::Find(const KUID &kuid) const {
    if (!first_) return {};
    if (index_ && index_->blocks.size() * size_t(kBlockSize) < Index::kEmpty) {
        const uint32_t slot = index_->SlotOf(kuid);
        if (slot == Index::kEmpty) return {};
        const Block *block = index_->blocks[slot / kBlockSize];
        return Position{&block->items[slot % kBlockSize], first_, block};
    }
    const Block *b = first_;
    do {
        for (int32_t i = 0; i < b->count; ++i)
            if (b->items[i] == kuid) return Position{&b->items[i], first_, b};
        b = b->next;
    } while (b != first_);
    return {};
}

void KUIDList::AddUnique(const KUID &kuid) {
    if (kuid.IsNull()) return;
    if (!Find(kuid)) Add(kuid);
}

size_t KUIDList::Count() const {
    size_t n = 0;
    if (!first_) return 0;
    const Block *b = first_;
    do {
        n += size_t(b->count);
        b = b->next;
    } while (b != first_);
    return n;
}

// --- KUID lists in tag containers ---

namespace {

void CollectAt(ACSChunk *container, KUIDList &list, int depth, bool &cut) {
    for (TagChildWalk walk(container); walk.Next();) {
        switch (walk.Type()) {
        case ACS_TYPE_STRING:
            if (walk.Data()) list.AddUnique(KUID::Parse(reinterpret_cast<const char *>(walk.Data()), walk.Size(), true));
            break;
        case ACS_TYPE_KUID:
            if (walk.Data() && walk.Size() >= 8) list.AddUnique(KUID::UnpackBytes(walk.Data()));
            break;
        case ACS_TYPE_CONTAINER:
            if (depth + 1 > kMaxTagDepth) {
                cut = true;
            } else {
                const ACSChunkRef child = walk.Container();
                if (!child.IsEmpty()) CollectAt(child.GetPointer(), list, depth + 1, cut);
            }
            break;
        default: break;
        }
    }
}

} // namespace

ACSChunkRef WriteKUIDListTag(const KUIDList &list) {
    ACSChunkRef container;
    container.CreateIfEmpty();
    int32_t n = 0;
    Vok::PString name;
    for (const KUID &k : list) {
        if (k.IsNull()) continue;
        name.Setf("%d", n++);
        uint8_t bytes[8];
        KUID::PackBytes(k, bytes);
        container->AddChild(name, container->CreateChunk(ACS_TYPE_KUID, ACSRawDataCore::Copy(bytes, 8)));
    }
    return container;
}

void ReadKUIDListTag(const ACSChunkRef &container, KUIDList &list) {
    if (container.IsEmpty()) return;
    for (TagChildWalk walk(container.GetPointer()); walk.Next();) {
        if (walk.Type() == ACS_TYPE_KUID) {
            list.AddUnique(walk.Data() && walk.Size() == 8 ? KUID::UnpackBytes(walk.Data()) : KUID());
            continue;
        }
        ACSRawDataRef out;
        ACSConverterList::Convert(walk.Type(), walk.BorrowValue(), ACS_TYPE_KUID, out);
        list.AddUnique(out && out->Size() == 8 ? KUID::UnpackBytes(out->Data()) : KUID());
    }
}

void CollectKUIDs(const ACSChunkRef &container, KUIDList &list) {
    if (container.IsEmpty()) return;
    bool cut = false;
    CollectAt(container.GetPointer(), list, 0, cut);
    if (cut) MorvexLogError("CollectKUIDs> tag tree nested deeper than %d levels; the deeper levels are not searched", kMaxTagDepth);
}
