/*
 * Keeps the checker's findings (notes, warnings, errors and other kinds), each owned by a
 * container, a tag, both or neither, and refuses a text already recorded for the same owner, or
 * anywhere when ownerless. Each record is an owner value and a "where" word that points at its
 * packed encoding in append-only data blocks; the text is held as copied bytes, a pooled name
 * index, null, or a message-table format with its arguments. Owner lookups search sorted runs
 * while owners arrive in ascending order, then switch for good to an owner table that chains each
 * owner's records; text hash indexes are built only when first needed. Removal only sets a bit;
 * RecordCount, RecordKind and GetRecords compact first, which renumbers the records and rebuilds
 * every index. Add fetches message-table entries through DataManager::Instance, so the data
 * manager must exist before anything is reported.
 */
#include "tetlib/ErrorHandler.h"

#include "tetlib/Container.h"
#include "tetlib/DataManager.h"
#include "tetlib/Tag.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace ZUDLib {

namespace {
// The one handler, set by Create and cleared by Destroy; Instance gives null in between.
ErrorHandler *g_instance = nullptr;

// A null container or tag gives 0, which the report paths take as no owner of that kind.
OwnerId IdOf(const Container *c) {
    return c ? c->GetId() : 0;
}
OwnerId IdOf(const Tag *t) {
    return t ? t->GetId() : 0;
}

// A PString without bytes gives an empty view; callers keep the null case apart in the TextView
// flag.
std::string_view ViewOf(const Vok::PString &text) {
    const char *bytes = text;
    return bytes ? std::string_view(bytes, size_t(text.Length())) : std::string_view();
}

// An owner checked by walking its records has at most this many; past it,
// its records go into the index by owner and text.
constexpr size_t kSmallOwner = 8;

// Seven bits per byte, lowest first, high bit set on every byte but the last; 300 (0x12C) is
// written as 0xAC 0x02.
void PutVarint(std::string &out, uint64_t value) {
    while (value >= 0x80) {
        out += char(uint8_t(value) | 0x80);
        value >>= 7;
    }
    out += char(uint8_t(value));
}

// Advances p past the last byte read, the one whose high bit is clear.
uint64_t GetVarint(const uint8_t *&p) {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = *p++;
        value |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return value;
    }
}

// Bytes are copied in host order through memcpy, so values may sit at any offset inside a data
// block.
template <class T> void PutRaw(std::string &out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

template <class T> T GetRaw(const uint8_t *&p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    p += sizeof(T);
    return value;
}

// The text as a record keeps it: cut at its first NUL.
std::string_view CutAtNul(std::string_view text) {
    // Records keep texts as C strings in places, so every text is cut here before it is compared,
    // hashed or stored.
    const size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}
} // namespace

// A second Create while one exists does nothing and gives false.
bool ErrorHandler::Create() {
    if (g_instance) return false;
    g_instance = new ErrorHandler();
    return true;
}

void ErrorHandler::Destroy() {
    if (!g_instance) return;
    g_instance->Clear();
    delete g_instance;
    g_instance = nullptr;
}

ErrorHandler *ErrorHandler::Instance() {
    return g_instance;
}

ErrorHandler::~ErrorHandler() = default;

// Back to the empty state with inOrder_ true, so the next records are again searched through runs
// rather than the owner table.
void ErrorHandler::Clear() {
    owners_.clear();
    wheres_.clear();
    nexts_.clear();
    count_ = 0;
    inOrder_ = true;
    lastOwner_ = 0;
    runs_.clear();
    removed_.clear();
    removedCount_ = 0;
    positions_.Clear();
    seconds_.clear();
    allTexts_ = false;
    textIndex_.Clear();
    bigOwners_.clear();
    ownerTexts_.Clear();
    dataBlocks_.clear();
    longData_.clear();
    dataNext_ = nullptr;
    dataLeft_ = 0;
    list_.clear();
    names_.clear();
    nameCount_ = 0;
    nameCache_.reset();
    formats_.clear();
    formatIndex_.clear();
}

// The owner table.

size_t ErrorHandler::OwnerTable::Home(uint64_t owner) const {
    // Mixes the owner and scales 32 bits of it into [0, capacity_) by multiply and shift, so the
    // capacity need not be a power of two: a hash of 0x80000000 with capacity 24 lands in slot 12.
    const uint64_t key = owner * 0x9E3779B97F4A7C15ull;
    // 32 bits of the mixed key, scaled to the table (of any size).
    const uint64_t hash = uint32_t(key ^ (key >> 32));
    return size_t((hash * capacity_) >> 32);
}

// Linear probing with wrap; gives the owner's slot or the first empty one. An owner of 0 marks an
// empty slot, and the 3/4 load limit in Get keeps an empty slot to end the loop.
size_t ErrorHandler::OwnerTable::SlotOf(uint64_t owner) const {
    for (size_t i = Home(owner);; i = i + 1 == capacity_ ? 0 : i + 1)
        if (!slots_[i].owner || slots_[i].owner == owner) return i;
}

// With nothing stored the slot array may not exist, so the search is skipped.
ErrorHandler::OwnerSlotEntry *ErrorHandler::OwnerTable::Find(uint64_t owner) const {
    if (!used_) return nullptr;
    OwnerSlotEntry &e = slots_[SlotOf(owner)];
    return e.owner ? &e : nullptr;
}

// Grows when the next entry would pass 3/4 load: at capacity 16 the 13th entry (52 > 48) grows it
// to 24, and every old entry is placed again by SlotOf. A new entry starts with an empty chain.
ErrorHandler::OwnerSlotEntry &ErrorHandler::OwnerTable::Get(uint64_t owner) {
    if ((used_ + 1) * 4 > capacity_ * 3) {
        // Half as large again, as the names' tables grow.
        const size_t capacity = capacity_ ? capacity_ + capacity_ / 2 : 16;
        std::unique_ptr<OwnerSlotEntry[]> old(std::exchange(slots_, std::make_unique<OwnerSlotEntry[]>(capacity)));
        const size_t oldCapacity = std::exchange(capacity_, capacity);
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i].owner) slots_[SlotOf(old[i].owner)] = old[i];
    }
    OwnerSlotEntry &e = slots_[SlotOf(owner)];
    if (!e.owner) {
        e = OwnerSlotEntry{owner, kNoPosition, kNoPosition};
        ++used_;
    }
    return e;
}

// Deletes without tombstones by shifting later entries of the probe cluster back into the hole, so
// SlotOf never meets a gap inside a cluster.
void ErrorHandler::OwnerTable::Erase(OwnerSlotEntry &entry) {
    auto distance = [this](size_t from, size_t to) { return to >= from ? to - from : to + capacity_ - from; };
    size_t i = size_t(&entry - slots_.get());
    size_t j = i;
    for (;;) {
        // Slot i is the hole; the inner loop looks for an entry that may fill it, and the
        // cluster's end means the shifting is done and one entry has gone.
        slots_[i].owner = 0;
        for (;;) {
            j = j + 1 == capacity_ ? 0 : j + 1;
            if (!slots_[j].owner) {
                --used_;
                return;
            }
            // Slot j may move back to i when its home does not lie in
            // (i, j], cyclically.
            if (distance(Home(slots_[j].owner), j) >= distance(i, j)) break;
        }
        // The entry moves back into the hole and its old slot becomes the new hole.
        slots_[i] = slots_[j];
        i = j;
    }
}

void ErrorHandler::OwnerTable::Clear() {
    slots_.reset();
    capacity_ = 0;
    used_ = 0;
}

// The position index.

void ErrorHandler::PositionIndex::Insert(uint32_t hash, uint32_t position) {
    // Power-of-two table starting at 64 slots, doubled once it would pass half full: the 33rd
    // entry in 64 slots (66 > 64) grows it to 128. Equal hashes are kept side by side, and entries
    // are never removed one by one.
    if ((used_ + 1) * 2 > (slots_ ? mask_ + 1 : 0)) {
        const size_t capacity = slots_ ? (mask_ + 1) * 2 : 64;
        std::unique_ptr<Slot[]> old(std::exchange(slots_, std::make_unique<Slot[]>(capacity)));
        const size_t oldCapacity = old ? mask_ + 1 : 0;
        mask_ = capacity - 1;
        // New slots must be marked empty, since a zeroed slot would read as record 0.
        for (size_t i = 0; i < capacity; ++i) slots_[i].position = kNoPosition;
        for (size_t i = 0; i < oldCapacity; ++i) {
            if (old[i].position == kNoPosition) continue;
            size_t j = old[i].hash & mask_;
            while (slots_[j].position != kNoPosition) j = (j + 1) & mask_;
            slots_[j] = old[i];
        }
    }
    size_t j = hash & mask_;
    while (slots_[j].position != kNoPosition) j = (j + 1) & mask_;
    slots_[j] = Slot{hash, position};
    ++used_;
}

// Walks the probe cluster from the hash's home and asks found about each position with an equal
// hash; found must filter out hash collisions and removed records.
template <class F> bool ErrorHandler::PositionIndex::Any(uint32_t hash, F found) const {
    if (!used_) return false;
    for (size_t j = hash & mask_; slots_[j].position != kNoPosition; j = (j + 1) & mask_)
        if (slots_[j].hash == hash && found(slots_[j].position)) return true;
    return false;
}

void ErrorHandler::PositionIndex::Clear() {
    slots_.reset();
    mask_ = 0;
    used_ = 0;
}

// Records and their data.

void ErrorHandler::PushRecord(uint64_t owner, uint32_t where) {
    // Records live in fixed blocks of kRecordBlock that never move; the chain links exist only
    // once the owner table is in use, and one removal word covers each 64 records.
    if (count_ % kRecordBlock == 0) {
        owners_.emplace_back(new uint64_t[kRecordBlock]);
        wheres_.emplace_back(new uint32_t[kRecordBlock]);
        if (!inOrder_) nexts_.emplace_back(new uint32_t[kRecordBlock]);
    }
    owners_.back()[count_ % kRecordBlock] = owner;
    wheres_.back()[count_ % kRecordBlock] = where;
    if (!inOrder_) nexts_.back()[count_ % kRecordBlock] = kNoPosition;
    if (count_ % 64 == 0) removed_.push_back(0);
    ++count_;
}

// Finds the first position in [low, high) whose owner is not below owner, the range being sorted.
// It gallops from the previous result: with the hint at 10 and a smaller owner there it tests 11,
// 13, 17, 25 and so on before the binary search narrows the bracket.
size_t ErrorHandler::LowerBound(uint64_t owner, size_t low, size_t high, uint32_t &hint) const {
    // The search widens from where the last one ended.
    if (hint >= low && hint < high) {
        if (OwnerAt(hint) < owner) {
            const size_t end = high;
            low = size_t(hint) + 1;
            for (size_t step = 1; low + step <= end; step *= 2) {
                if (OwnerAt(low + step - 1) >= owner) {
                    high = low + step - 1;
                    break;
                }
                low += step;
            }
        } else {
            // The owner at the hint is not smaller, so the gallop goes back from the hint instead.
            const size_t begin = low;
            high = hint;
            for (size_t step = 1; begin + step <= high; step *= 2) {
                if (OwnerAt(high - step) < owner) {
                    low = high - step + 1;
                    break;
                }
                high -= step;
            }
        }
    }
    // Plain binary search inside the bracket the gallop left; the result is stored as the next
    // hint for this run.
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (OwnerAt(mid) < owner)
            low = mid + 1;
        else
            high = mid;
    }
    hint = uint32_t(low);
    return low;
}

// Calls f on each record of owner, in position order within a run, until f gives true. While in
// order, each run is sorted by owner and runs whose owner range cannot hold it are skipped.
template <class F> bool ErrorHandler::AnyOfOwner(uint64_t owner, F f) const {
    if (inOrder_) {
        for (size_t r = 0; r < runs_.size(); ++r) {
            const size_t start = runs_[r].start;
            const size_t end = r + 1 < runs_.size() ? runs_[r + 1].start : count_;
            if (start == end || owner < OwnerAt(start) || owner > OwnerAt(end - 1)) continue;
            for (size_t at = LowerBound(owner, start, end, runs_[r].hint); at < end && OwnerAt(at) == owner; ++at)
                if (f(uint32_t(at))) return true;
        }
        return false;
    }
    // Owner-table form: the owner's chain, where a record with two owners is linked into both
    // chains and NextOf follows the right link.
    const OwnerSlotEntry *e = positions_.Find(owner);
    for (uint32_t at = e ? e->first : kNoPosition; at != kNoPosition; at = NextOf(at, owner))
        if (f(at)) return true;
    return false;
}

// Switches to the owner table for good (only Clear goes back). Each record is placed again in
// order, so every chain stays in ascending position order.
void ErrorHandler::MakeOwnerTable() const {
    inOrder_ = false;
    nexts_.clear();
    for (size_t i = 0; i < owners_.size(); ++i) {
        nexts_.emplace_back(new uint32_t[kRecordBlock]);
        std::fill_n(nexts_.back().get(), kRecordBlock, kNoPosition);
    }
    positions_.Clear();
    for (size_t i = 0; i < count_; ++i) Place(uint32_t(i));
}

// A large piece, or any piece once kMaxDataBlocks are used and the last has no room, goes to its
// own allocation flagged with kOwnBlock; otherwise where holds the block index in the high 16 bits
// and the offset already used in the low ones.
uint8_t *ErrorHandler::Reserve(size_t size, uint32_t &where) {
    // Data are written one after another into blocks that never move; a
    // large one, or any once the blocks' numbers are used up, gets a block
    // of its own.
    if (size > kDataBlock / 4 || (dataLeft_ < size && dataBlocks_.size() == kMaxDataBlocks)) {
        where = kOwnBlock | uint32_t(longData_.size());
        longData_.emplace_back(new uint8_t[size]);
        return longData_.back().get();
    }
    if (dataLeft_ < size) {
        dataBlocks_.emplace_back(new uint8_t[kDataBlock]);
        dataNext_ = dataBlocks_.back().get();
        dataLeft_ = kDataBlock;
    }
    where = uint32_t(((dataBlocks_.size() - 1) << 16) | (kDataBlock - dataLeft_));
    uint8_t *bytes = dataNext_;
    dataNext_ += size;
    dataLeft_ -= size;
    return bytes;
}

// Reads back the where word made by Reserve.
const uint8_t *ErrorHandler::DataAt(size_t position) const {
    const uint32_t where = WhereAt(position);
    if (where & kOwnBlock) return longData_[where & ~kOwnBlock].get();
    return dataBlocks_[where >> 16].get() + (where & 0xFFFF);
}

// Interns a pooled name as an index into names_, with a 256-slot cache keyed on the pool node (top
// 8 bits of the mixed address). A miss stores the name again under a new index, so one name may
// have several indices that all read back the same text.
uint32_t ErrorHandler::NameIndex(const Vok::PString &name) {
    if (!nameCache_) {
        nameCache_ = std::make_unique<NameCacheSlot[]>(256);
        for (size_t i = 0; i < 256; ++i) nameCache_[i] = NameCacheSlot{nullptr, 0};
    }
    const void *node = name.GetNode();
    NameCacheSlot &slot = nameCache_[(uint64_t(reinterpret_cast<uintptr_t>(node)) * 0x9E3779B97F4A7C15ull) >> 56];
    if (slot.node == node) return slot.index;
    if (nameCount_ % kNameBlock == 0) names_.emplace_back(new Vok::PString[kNameBlock]);
    names_.back()[nameCount_ % kNameBlock] = name;
    slot = NameCacheSlot{node, uint32_t(nameCount_)};
    return uint32_t(nameCount_++);
}

namespace {
// Two bits for the kind; code 3 means the full kind follows the head byte.
uint8_t KindCode(int32_t kind) {
    return kind == kNote ? 0 : kind == kWarning ? 1 : kind == kError ? 2 : 3;
}
} // namespace

// The head byte's low two bits, or the raw int32 after it for code 3.
int32_t ErrorHandler::KindOf(size_t position) const {
    const uint8_t *p = DataAt(position);
    switch (*p & 3) {
    case 0:
        return kNote;
    case 1:
        return kWarning;
    case 2:
        return kError;
    default:
        ++p;
        return GetRaw<int32_t>(p);
    }
}

// Head byte: bits 0-1 kind code, bits 2-3 form, bit 4 both owners. A copied text is viewed in
// place, since data blocks never move; an entry is formatted into scratch, which the view then
// points into.
ErrorHandler::TextView ErrorHandler::TextOf(size_t position, std::string &scratch) const {
    const uint8_t *p = DataAt(position);
    const uint8_t head = *p++;
    if ((head & 3) == 3) p += sizeof(int32_t);
    switch ((head >> 2) & 3) {
    case kCopy: {
        const size_t length = size_t(GetVarint(p));
        return TextView{std::string_view(reinterpret_cast<const char *>(p), length)};
    }
    case kPooled: {
        const auto index = uint32_t(GetVarint(p));
        return TextView{ViewOf(names_[index / kNameBlock][index % kNameBlock])};
    }
    case kNull:
        return TextView{std::string_view(), true};
    default:
        break;
    }
    // Format index, one byte of argument count, then each argument with a type byte in front.
    const auto format = uint16_t(GetVarint(p));
    const size_t count = *p++;
    std::vector<MessageArg> &args = argScratch_;
    args.clear();
    for (size_t i = 0; i < count; ++i) {
        switch (*p++) {
        case kArgName: {
            const auto index = uint32_t(GetVarint(p));
            args.emplace_back(names_[index / kNameBlock][index % kNameBlock]);
            break;
        }
        case kArgText: {
            const size_t length = size_t(GetVarint(p));
            args.emplace_back(std::string(reinterpret_cast<const char *>(p), length));
            p += length;
            break;
        }
        case kArgInt:
            args.emplace_back(GetRaw<int64_t>(p));
            break;
        default:
            args.emplace_back(GetRaw<double>(p));
            break;
        }
    }
    // Cut so the text compares equal to what a copied record would hold.
    scratch = FormatMessage(formats_[format], args.data(), args.size());
    args.clear();
    return TextView{CutAtNul(scratch)};
}

// A negative format means the text came with the finding and is used as it is.
ErrorHandler::TextView ErrorHandler::TextOf(const Finding &f, std::string &scratch) const {
    if (f.format < 0) return f.text;
    scratch = FormatMessage(formats_[size_t(f.format)], f.args, f.argCount);
    return TextView{CutAtNul(scratch)};
}

// A null text gets a fixed value instead of a hash; others fold std::hash to 32 bits.
uint32_t ErrorHandler::HashOf(const TextView &text) {
    if (text.null) return 0x6A09E667u;
    const uint64_t h = std::hash<std::string_view>()(text.bytes);
    return uint32_t(h ^ (h >> 32));
}

// Mixes owner and text hash so one index serves every big owner.
uint32_t ErrorHandler::OwnerHash(uint64_t owner, uint32_t textHash) {
    const uint64_t key = (owner * 0x9E3779B97F4A7C15ull) ^ (uint64_t(textHash) * 0xC2B2AE3D27D4EB4Full);
    return uint32_t(key ^ (key >> 32));
}

// A record belongs to owner as its first owner or as the tag in seconds_.
bool ErrorHandler::HasOwner(uint32_t position, uint64_t owner) const {
    if (OwnerAt(position) == owner) return true;
    if (seconds_.empty()) return false;
    const auto it = seconds_.find(position);
    return it != seconds_.end() && it->second.owner == owner;
}

// Precondition: position belongs to owner; the link taken is the one of the chain that owner is
// in.
uint32_t ErrorHandler::NextOf(uint32_t position, uint64_t owner) const {
    if (OwnerAt(position) == owner) return NextAt(position);
    return seconds_.find(position)->second.next;
}

// Appends position to the chain of each of its owners, linking from that owner's previous last
// record through the link of the right chain. A first owner of 0 has no chain.
void ErrorHandler::Place(uint32_t position) const {
    auto append = [&](uint64_t owner) {
        OwnerSlotEntry &e = positions_.Get(owner);
        if (e.first == kNoPosition) {
            e.first = position;
        } else {
            if (OwnerAt(e.last) == owner)
                NextAt(e.last) = position;
            else
                seconds_.find(e.last)->second.next = position;
        }
        e.last = position;
    };
    if (const uint64_t owner = OwnerAt(position)) append(owner);
    if (!seconds_.empty()) {
        const auto it = seconds_.find(position);
        if (it != seconds_.end()) append(it->second.owner);
    }
}

// Keeps whichever text indexes exist up to date for a new record; known spares formatting the text
// again.
void ErrorHandler::IndexRecord(uint32_t position, const TextView *known) const {
    const uint64_t owner = OwnerAt(position);
    const Second *second = nullptr;
    if (!seconds_.empty()) {
        const auto it = seconds_.find(position);
        if (it != seconds_.end()) second = &it->second;
    }
    const bool big = !bigOwners_.empty() &&
                     (bigOwners_.count(owner) || (second && bigOwners_.count(second->owner)));
    if (!allTexts_ && !big) return;
    std::string scratch;
    const uint32_t hash = HashOf(known ? *known : TextOf(position, scratch));
    if (allTexts_) textIndex_.Insert(hash, position);
    if (big) {
        if (bigOwners_.count(owner)) ownerTexts_.Insert(OwnerHash(owner, hash), position);
        if (second && bigOwners_.count(second->owner)) ownerTexts_.Insert(OwnerHash(second->owner, hash), position);
    }
}

// Built the first time an ownerless check or IsNewText needs it and then kept up by IndexRecord;
// removed records are left out.
void ErrorHandler::MakeAllTextsIndex() const {
    allTexts_ = true;
    std::string scratch;
    for (size_t i = 0; i < count_; ++i)
        if (!Removed(i)) textIndex_.Insert(HashOf(TextOf(i, scratch)), uint32_t(i));
}

// Marks owner as big and hashes its live records into ownerTexts_; later records follow through
// IndexRecord.
void ErrorHandler::MakeBig(uint64_t owner) const {
    bigOwners_.insert(owner);
    std::string scratch;
    AnyOfOwner(owner, [&](uint32_t at) {
        if (!Removed(at)) ownerTexts_.Insert(OwnerHash(owner, HashOf(TextOf(at, scratch))), at);
        return false;
    });
}

// The finding's text is made at most once and handed back through text and made, so Append can
// reuse it.
bool ErrorHandler::IsDuplicate(const Finding &f, uint64_t owner, TextView &text, std::string &scratch, bool &made) {
    auto textNow = [&]() -> const TextView & {
        if (!made) {
            text = TextOf(f, scratch);
            made = true;
        }
        return text;
    };
    std::string other;
    auto same = [&](uint32_t at) { return !Removed(at) && TextOf(at, other) == textNow(); };
    if (!owner) {
        // Ownerless: the same text in any record.
        if (!allTexts_) MakeAllTextsIndex();
        return textIndex_.Any(HashOf(textNow()), same);
    }
    // Owned: the same text in an earlier record of that owner.
    if (!bigOwners_.empty() && bigOwners_.count(owner))
        return ownerTexts_.Any(OwnerHash(owner, HashOf(textNow())),
                               [&](uint32_t at) { return HasOwner(at, owner) && same(at); });
    // A small owner is checked by comparing each live record; once it holds at least kSmallOwner
    // (8) live records with no match, later checks go through the hash.
    size_t live = 0;
    if (AnyOfOwner(owner, [&](uint32_t at) {
            if (Removed(at)) return false;
            ++live;
            return same(at);
        }))
        return true;
    if (live >= kSmallOwner) MakeBig(owner);
    return false;
}

// Encodes the finding into the reused encoded_ buffer, copies it into data storage, then files the
// record under its owners and indexes.
void ErrorHandler::Append(const Finding &f, TextView text, bool made) {
    std::string &out = encoded_;
    out.clear();
    const uint8_t code = KindCode(f.kind);
    Form form = f.format >= 0 ? kEntry : f.text.null ? kNull : f.pooled ? kPooled : kCopy;
    out += char(code | uint8_t(form << 2) | (f.container && f.tag ? 0x10 : 0));
    if (code == 3) PutRaw<int32_t>(out, f.kind);
    switch (form) {
    case kCopy:
        PutVarint(out, f.text.bytes.size());
        out.append(f.text.bytes);
        out += '\0'; // (read back as a C string when the list is made)
        break;
    case kPooled:
        PutVarint(out, NameIndex(*f.pooled));
        break;
    case kNull:
        break;
    case kEntry:
        PutVarint(out, uint16_t(f.format));
        out += char(uint8_t(f.argCount));
        for (size_t i = 0; i < f.argCount; ++i) {
            const MessageArg &arg = f.args[i];
            switch (arg.GetType()) {
            case MessageArg::Type::Text:
                if (const Vok::PString *pooled = arg.Pooled()) {
                    out += char(kArgName);
                    PutVarint(out, NameIndex(*pooled));
                } else {
                    const std::string bytes = arg.AsText();
                    out += char(kArgText);
                    PutVarint(out, bytes.size());
                    out += bytes;
                }
                break;
            case MessageArg::Type::Int:
                out += char(kArgInt);
                PutRaw<int64_t>(out, arg.AsInt());
                break;
            case MessageArg::Type::Number:
                out += char(kArgNumber);
                PutRaw<double>(out, arg.AsNumber());
                break;
            }
        }
        break;
    }
    uint32_t where;
    std::memcpy(Reserve(out.size(), where), out.data(), out.size());
    const auto position = uint32_t(count_);
    // The first owner is the container when there is one, else the tag.
    const uint64_t first = f.container ? OwnerSlot(f.container, false) : f.tag ? OwnerSlot(f.tag, true) : 0;
    // One owner or none forces the owner table, and so does having two. An owner below the
    // previous one starts a new run: owners 2, 4, 4, 3 give runs starting at 0 and 3. Past
    // kMaxRuns the table is used instead.
    if (inOrder_) {
        if (!first || (f.container && f.tag)) {
            MakeOwnerTable();
        } else if (runs_.empty() || first < lastOwner_) {
            if (runs_.size() < kMaxRuns)
                runs_.push_back(Run{uint32_t(count_), uint32_t(count_)});
            else
                MakeOwnerTable();
        }
        lastOwner_ = first;
    }
    PushRecord(first, where);
    // Must precede Place, which reads seconds_ to link the record into the tag's chain as well.
    if (f.container && f.tag) seconds_.emplace(position, Second{OwnerSlot(f.tag, true), kNoPosition});
    if (!inOrder_) Place(position);
    IndexRecord(position, made ? &text : nullptr);
}

// Gives false and stores nothing when the text repeats one already held for this owner.
bool ErrorHandler::Add(const Finding &f) {
    const uint64_t owner = f.container ? OwnerSlot(f.container, false) : f.tag ? OwnerSlot(f.tag, true) : 0;
    std::string scratch;
    TextView text;
    bool made = false;
    if (IsDuplicate(f, owner, text, scratch, made)) return false;
    // The echo prefix is message entry 125, 126 or 127 by kind; it is fetched even when echo is
    // off.
    const int entry = f.kind == kError ? 125 : f.kind == kWarning ? 126 : 127;
    const Vok::PString &prefix = DataManager::Instance()->GetMessage(entry);
    if (echo_) {
        // A pooled text is printed up to its first NUL; one given as bytes
        // or made from an entry has none.
        const char *p = prefix;
        if (f.pooled) {
            const char *t = *f.pooled;
            std::printf("%s%s\n", p ? p : "", t ? t : "");
        } else {
            if (!made) {
                text = TextOf(f, scratch);
                made = true;
            }
            std::printf("%s%.*s\n", p ? p : "", int(text.bytes.size()), text.bytes.data() ? text.bytes.data() : "");
        }
    }
    Append(f, text, made);
    return true;
}

// The pooled string is kept so Append stores a name index rather than a copy of the bytes.
bool ErrorHandler::Report(int32_t kind, OwnerId container, OwnerId tag, const Vok::PString &text) {
    const char *bytes = text;
    Finding f{kind, container, tag, TextView{ViewOf(text), bytes == nullptr}};
    f.pooled = &text;
    return Add(f);
}

bool ErrorHandler::ReportText(int32_t kind, OwnerId container, OwnerId tag, std::string_view text) {
    return Add(Finding{kind, container, tag, TextView{CutAtNul(text)}});
}

// Formats are interned by pool node, up to 65536 of them. An empty entry, more than 255 arguments
// or a full table fall back to storing the formatted text.
bool ErrorHandler::ReportEntry(int32_t kind, OwnerId container, OwnerId tag, int entry, MessageArgs args) {
    const Vok::PString &format = DataManager::Instance()->GetMessage(entry);
    uint32_t index = 0;
    bool kept = format.Length() != 0 && args.size() <= 255;
    if (kept) {
        const auto found = formatIndex_.find(format.GetNode());
        if (found != formatIndex_.end()) {
            index = found->second;
        } else if (formats_.size() <= 0xFFFF) {
            index = uint32_t(formats_.size());
            formats_.push_back(format);
            formatIndex_.emplace(format.GetNode(), index);
        } else {
            kept = false;
        }
    }
    if (!kept) return ReportText(kind, container, tag, FormatEntryText(entry, args));
    // args points into the caller's list; it is read only during Add, while Append encodes it.
    Finding f{kind, container, tag, TextView{}};
    f.format = int(index);
    f.args = args.begin();
    f.argCount = args.size();
    return Add(f);
}

// Compacts first, so the count leaves out removed records.
size_t ErrorHandler::RecordCount() const {
    Compact();
    return count_;
}

int32_t ErrorHandler::RecordKind(size_t index) const {
    Compact();
    return KindOf(index);
}

// Extends list_ from where it ended; entries made earlier stay, and Compact carries them along.
void ErrorHandler::FillList() const {
    Compact();
    std::string scratch;
    list_.reserve(count_);
    for (size_t i = list_.size(); i < count_; ++i) {
        const uint64_t owner = OwnerAt(i);
        ErrorRecord record;
        // Owner values keep the tag flag in the low bit and the id above it.
        if (owner & 1)
            record.tag = owner / 2;
        else
            record.container = owner / 2;
        if (!seconds_.empty()) {
            const auto it = seconds_.find(uint32_t(i));
            if (it != seconds_.end()) record.tag = it->second.owner / 2;
        }
        record.kind = KindOf(i);
        const uint8_t *p = DataAt(i);
        const uint8_t head = *p++;
        if ((head & 3) == 3) p += sizeof(int32_t);
        const auto form = Form((head >> 2) & 3);
        if (form == kPooled) {
            const auto index = uint32_t(GetVarint(p));
            record.text = names_[index / kNameBlock][index % kNameBlock];
        } else if (form == kCopy) {
            // The length is skipped; the copy is read up to the NUL that Append put after it.
            GetVarint(p);
            record.text = Vok::PString(reinterpret_cast<const char *>(p));
        } else if (form == kEntry) {
            // The made text, up to its first NUL as the record keeps it.
            TextOf(i, scratch);
            record.text = Vok::PString(scratch.c_str());
        }
        list_.push_back(std::move(record));
    }
}

bool ErrorHandler::ReportContainerError(const Vok::PString &text, const Container *owner) {
    return Report(kError, IdOf(owner), 0, text);
}
bool ErrorHandler::ReportTagError(const Vok::PString &text, const Tag *owner) {
    return Report(kError, 0, IdOf(owner), text);
}
bool ErrorHandler::ReportError(const Vok::PString &text) {
    return Report(kError, 0, 0, text);
}
bool ErrorHandler::ReportContainerWarning(const Vok::PString &text, const Container *owner) {
    return Report(kWarning, IdOf(owner), 0, text);
}
bool ErrorHandler::ReportTagWarning(const Vok::PString &text, const Tag *owner) {
    return Report(kWarning, 0, IdOf(owner), text);
}
bool ErrorHandler::ReportWarning(const Vok::PString &text) {
    return Report(kWarning, 0, 0, text);
}
bool ErrorHandler::ReportContainerNote(const Vok::PString &text, const Container *owner) {
    return Report(kNote, IdOf(owner), 0, text);
}
bool ErrorHandler::ReportTagNote(const Vok::PString &text, const Tag *owner) {
    return Report(kNote, 0, IdOf(owner), text);
}
bool ErrorHandler::ReportNote(const Vok::PString &text) {
    return Report(kNote, 0, 0, text);
}

// Ignores both arguments and always gives true.
bool ErrorHandler::Trace(const char *, const void *) {
    return true;
}

bool ErrorHandler::TraceDetail(const char *, const void *) {
    return true;
}

// True when no live record of any owner has this text; the ownerless index is built if needed.
bool ErrorHandler::IsNewText(const Vok::PString &text) const {
    const char *bytes = text;
    const TextView view{ViewOf(text), bytes == nullptr};
    if (!allTexts_) MakeAllTextsIndex();
    std::string scratch;
    return !textIndex_.Any(HashOf(view),
                           [&](uint32_t at) { return !Removed(at) && TextOf(at, scratch) == view; });
}

void ErrorHandler::AssignRecords(const std::vector<ErrorRecord> &records) {
    const std::vector<ErrorRecord> copy(records); // records may be our own
    Clear();
    for (const ErrorRecord &given : copy) {
        const char *bytes = given.text;
        Finding f{given.kind, given.container, given.tag, TextView{ViewOf(given.text), bytes == nullptr}};
        f.pooled = &given.text;
        // The text is given, so nothing is formatted, and no duplicate check is made: the records
        // come back as they were, repeats included.
        Append(f, f.text, true);
    }
}

void ErrorHandler::SetEcho(bool echo) {
    echo_ = echo;
}

// Removes the earliest live record of that owner. In the owner table its chain start moves past
// it, and the entry goes once the chain holds none; the record stays in the other owner's chain
// until compaction.
void ErrorHandler::RemoveFirst(OwnerId id, bool isTag) {
    if (!id) return;
    const uint64_t owner = OwnerSlot(id, isTag);
    uint32_t at = kNoPosition;
    if (inOrder_) {
        AnyOfOwner(owner, [&](uint32_t p) {
            if (Removed(p)) return false;
            at = p;
            return true;
        });
        if (at == kNoPosition) return;
    } else {
        OwnerSlotEntry *e = positions_.Find(owner);
        if (!e) return;
        at = e->first;
        while (at != kNoPosition && Removed(at)) at = NextOf(at, owner);
        if (at == kNoPosition) {
            positions_.Erase(*e);
            return;
        }
        const uint32_t next = NextOf(at, owner);
        if (next == kNoPosition)
            positions_.Erase(*e);
        else
            e->first = next;
    }
    // Only marked; data blocks are kept, and lookups skip the record until Compact.
    removed_[at / 64] |= uint64_t(1) << (at % 64);
    ++removedCount_;
}

// Keeps live records in order with new numbers, copying their where words so the data stays put,
// and moves both seconds_ entries and already-made list entries to the new numbers. Chain links
// are reset and rebuilt afterwards.
void ErrorHandler::Compact() const {
    if (!removedCount_) return;
    std::vector<std::unique_ptr<uint64_t[]>> owners;
    std::vector<std::unique_ptr<uint32_t[]>> wheres;
    std::unordered_map<uint32_t, Second> seconds;
    std::vector<ErrorRecord> list;
    std::vector<Run> runs;
    size_t n = 0;
    size_t run = 0;
    for (size_t i = 0; i < count_; ++i) {
        // A run starts at the first record kept from it on; one with none
        // kept is gone.
        while (run < runs_.size() && runs_[run].start <= i) {
            // Runs that lost all their records merge: runs at 0 and 5 with records 0-4 removed
            // both map to 0 and give one run.
            if (runs.empty() || runs.back().start != n) runs.push_back(Run{uint32_t(n), uint32_t(n)});
            ++run;
        }
        if (Removed(i)) continue;
        if (n % kRecordBlock == 0) {
            owners.emplace_back(new uint64_t[kRecordBlock]);
            wheres.emplace_back(new uint32_t[kRecordBlock]);
        }
        owners.back()[n % kRecordBlock] = OwnerAt(i);
        wheres.back()[n % kRecordBlock] = WhereAt(i);
        if (!seconds_.empty()) {
            const auto it = seconds_.find(uint32_t(i));
            if (it != seconds_.end()) seconds.emplace(uint32_t(n), Second{it->second.owner, kNoPosition});
        }
        if (i < list_.size()) list.push_back(std::move(list_[i]));
        ++n;
    }
    owners_.swap(owners);
    wheres_.swap(wheres);
    seconds_.swap(seconds);
    list_.swap(list);
    count_ = n;
    // A run that starts after the last kept record holds nothing.
    if (!runs.empty() && runs.back().start == n) runs.pop_back();
    runs_.swap(runs);
    // The next Append compares its owner with the last kept record.
    lastOwner_ = n ? OwnerAt(n - 1) : 0;
    removed_.assign((n + 63) / 64, 0);
    removedCount_ = 0;
    Rebuild();
}

// Rebuilds the owner chains and whichever text indexes existed before, for the new numbers.
void ErrorHandler::Rebuild() const {
    if (!inOrder_) MakeOwnerTable();
    const bool allTexts = allTexts_;
    textIndex_.Clear();
    ownerTexts_.Clear();
    allTexts_ = false;
    if (allTexts) MakeAllTextsIndex();
    std::unordered_set<uint64_t> big;
    big.swap(bigOwners_);
    for (uint64_t owner : big) MakeBig(owner);
}

void ErrorHandler::OnTagRemoved(const Tag *tag) {
    RemoveFirst(IdOf(tag), true);
}

void ErrorHandler::OnContainerRemoved(const Container *container) {
    RemoveFirst(IdOf(container), false);
}

// Compacts and brings the list up to date at each call.
const std::vector<ErrorRecord> &ErrorHandler::GetRecords() const {
    FillList();
    return list_;
}

} // namespace ZUDLib
