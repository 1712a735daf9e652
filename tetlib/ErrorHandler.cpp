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
ErrorHandler *g_instance = nullptr;

OwnerId IdOf(const Container *c) {
    return c ? c->GetId() : 0;
}
OwnerId IdOf(const Tag *t) {
    return t ? t->GetId() : 0;
}
} // namespace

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

void ErrorHandler::Clear() {
    records_.clear();
    removed_.clear();
    removedCount_ = 0;
    positions_.Clear();
    nextOfOwner_.clear();
    ownerCounts_.Clear();
    texts_.clear();
    textIndex_.clear();
    nullTextId_ = kNoText;
    textBlocks_.clear();
    longTexts_.clear();
    blockNext_ = nullptr;
    blockLeft_ = 0;
    unfilled_ = 0;
}

namespace {
std::string_view ViewOf(const Vok::PString &text) {
    const char *bytes = text;
    return bytes ? std::string_view(bytes, size_t(text.Length())) : std::string_view();
}
} // namespace

size_t ErrorHandler::HashText(std::string_view text) {
    return std::hash<std::string_view>()(text);
}

const char *ErrorHandler::BytesOf(const TextEntry &t) const {
    if (t.where == kNullBytes) return nullptr;
    if (t.where & kOwnBlock) return longTexts_[t.where & ~kOwnBlock].get();
    return textBlocks_[t.where >> 16].get() + (t.where & 0xFFFF);
}

size_t ErrorHandler::SlotOfText(std::string_view text, size_t hash) const {
    const size_t mask = textIndex_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t id = textIndex_[i];
        if (id == kNoText) return i;
        const TextEntry &t = texts_[id];
        if (t.length == text.size() && std::memcmp(BytesOf(t), text.data(), text.size()) == 0) return i;
    }
}

uint32_t ErrorHandler::FindText(std::string_view text, bool null) const {
    if (null) return nullTextId_;
    if (textIndex_.empty()) return kNoText;
    return textIndex_[SlotOfText(text, HashText(text))];
}

uint32_t ErrorHandler::InternText(std::string_view text, bool null) {
    const uint32_t found = FindText(text, null);
    return found != kNoText ? found : AddText(text, null);
}

uint32_t ErrorHandler::AddText(std::string_view text, bool null) {
    const uint32_t id = uint32_t(texts_.size());
    if (null) {
        texts_.push_back(TextEntry{kNullBytes, 0, 0, 0, 0});
        nullTextId_ = id;
        return id;
    }
    // Texts are copied one after another into blocks that never move; a
    // long one, or any once the blocks' numbers are used up, gets a block
    // of its own.
    const size_t need = text.size() + 1;
    char *bytes;
    uint32_t where;
    if (need > kTextBlock / 4 || (blockLeft_ < need && textBlocks_.size() == kMaxTextBlocks)) {
        where = kOwnBlock | uint32_t(longTexts_.size());
        longTexts_.emplace_back(new char[need]);
        bytes = longTexts_.back().get();
    } else {
        if (blockLeft_ < need) {
            textBlocks_.emplace_back(new char[kTextBlock]);
            blockNext_ = textBlocks_.back().get();
            blockLeft_ = kTextBlock;
        }
        where = uint32_t(((textBlocks_.size() - 1) << 16) | (kTextBlock - blockLeft_));
        bytes = blockNext_;
        blockNext_ += need;
        blockLeft_ -= need;
    }
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
    bytes[text.size()] = '\0';
    texts_.push_back(TextEntry{where, uint32_t(text.size()), 0, 0, 0});
    if (texts_.size() * 2 > textIndex_.size()) {
        // Twice the size (at least 64 slots), every text placed again.
        std::vector<uint32_t> grown(std::max<size_t>(64, textIndex_.size() * 2), kNoText);
        grown.swap(textIndex_);
        for (uint32_t other : grown) {
            if (other == kNoText) continue;
            const std::string_view view(BytesOf(texts_[other]), texts_[other].length);
            textIndex_[SlotOfText(view, HashText(view))] = other;
        }
    }
    textIndex_[SlotOfText(text, HashText(text))] = id;
    return id;
}

size_t ErrorHandler::OwnerTable::Home(uint64_t owner, uint32_t text) const {
    uint64_t key = owner * 0x9E3779B97F4A7C15ull;
    if (keyedByText_) key ^= (uint64_t(text) + 1) * 0xC2B2AE3D27D4EB4Full;
    // 32 bits of the mixed key, scaled to the table (of any size).
    const uint64_t hash = uint32_t(key ^ (key >> 32));
    return size_t((hash * capacity_) >> 32);
}

size_t ErrorHandler::OwnerTable::SlotOf(uint64_t owner, uint32_t text) const {
    for (size_t i = Home(owner, text);; i = i + 1 == capacity_ ? 0 : i + 1)
        if (!slots_[i].owner || Matches(slots_[i], owner, text)) return i;
}

ErrorHandler::OwnerSlotEntry *ErrorHandler::OwnerTable::Find(uint64_t owner, uint32_t text) const {
    if (!used_) return nullptr;
    OwnerSlotEntry &e = slots_[SlotOf(owner, text)];
    return e.owner ? &e : nullptr;
}

ErrorHandler::OwnerSlotEntry &ErrorHandler::OwnerTable::Get(uint64_t owner, uint32_t text, bool *made) {
    if ((used_ + 1) * 4 > capacity_ * 3) {
        // Half as large again, as the names' tables grow.
        const size_t capacity = capacity_ ? capacity_ + capacity_ / 2 : 16;
        std::unique_ptr<OwnerSlotEntry[]> old(std::exchange(slots_, std::make_unique<OwnerSlotEntry[]>(capacity)));
        const size_t oldCapacity = std::exchange(capacity_, capacity);
        for (size_t i = 0; i < oldCapacity; ++i)
            if (old[i].owner) slots_[SlotOf(old[i].owner, old[i].a)] = old[i];
    }
    OwnerSlotEntry &e = slots_[SlotOf(owner, text)];
    if (!e.owner) {
        e = OwnerSlotEntry{owner, keyedByText_ ? text : 0, 0};
        ++used_;
        if (made) *made = true;
    }
    return e;
}

void ErrorHandler::OwnerTable::Erase(OwnerSlotEntry &entry) {
    auto distance = [this](size_t from, size_t to) { return to >= from ? to - from : to + capacity_ - from; };
    size_t i = size_t(&entry - slots_.get());
    size_t j = i;
    for (;;) {
        slots_[i].owner = 0;
        for (;;) {
            j = j + 1 == capacity_ ? 0 : j + 1;
            if (!slots_[j].owner) {
                --used_;
                return;
            }
            // Slot j may move back to i when its home does not lie in
            // (i, j], cyclically.
            if (distance(Home(slots_[j].owner, slots_[j].a), j) >= distance(i, j)) break;
        }
        slots_[i] = slots_[j];
        i = j;
    }
}

void ErrorHandler::OwnerTable::Clear() {
    slots_.reset();
    capacity_ = 0;
    used_ = 0;
}

void ErrorHandler::CountOwners(const ErrorRecord &r) {
    if (r.container) ++ownerCounts_.Get(OwnerSlot(r.container, false), r.textId).b;
    if (r.tag) ++ownerCounts_.Get(OwnerSlot(r.tag, true), r.textId).b;
}

void ErrorHandler::Remember(const ErrorRecord &r, size_t position) {
    TextEntry &t = texts_[r.textId];
    if (!t.counted) {
        if (t.uses == 0) {
            t.uses = 1;
            t.only = uint32_t(position);
            return;
        }
        // A second record of the text: from now on its owners are counted,
        // those of the one it had first.
        t.counted = 1;
        CountOwners(records_[t.only]);
    }
    ++t.uses;
    CountOwners(r);
}

void ErrorHandler::Forget(const ErrorRecord &r) {
    auto drop = [this](uint64_t owner, uint32_t text) {
        OwnerSlotEntry *e = ownerCounts_.Find(owner, text);
        if (e && --e->b == 0) ownerCounts_.Erase(*e);
    };
    TextEntry &t = texts_[r.textId];
    --t.uses;
    if (!t.counted) return;
    if (r.container) drop(OwnerSlot(r.container, false), r.textId);
    if (r.tag) drop(OwnerSlot(r.tag, true), r.textId);
}

void ErrorHandler::Place(const ErrorRecord &r, size_t position) const {
    if (nextOfOwner_.size() < (position + 1) * 2) nextOfOwner_.resize((position + 1) * 2, kNoPosition);
    const auto at = uint32_t(position);
    auto append = [&](OwnerId id, size_t which) {
        bool made = false;
        OwnerSlotEntry &e = positions_.Get(OwnerSlot(id, which == 1), 0, &made);
        nextOfOwner_[position * 2 + which] = kNoPosition;
        if (made) {
            e.a = at;
        } else {
            nextOfOwner_[size_t(e.b) * 2 + which] = at;
        }
        e.b = at;
    };
    if (r.container) append(r.container, 0);
    if (r.tag) append(r.tag, 1);
}

bool ErrorHandler::Add(int32_t kind, OwnerId container, OwnerId tag, std::string_view text, bool null,
                       const Vok::PString *pooled) {
    const uint32_t known = FindText(text, null);
    if (known != kNoText) {
        const TextEntry &t = texts_[known];
        if (!container && !tag) {
            if (t.uses) return false;
        } else if (!t.counted) {
            // At most one record holds the text.
            if (t.uses) {
                const ErrorRecord &only = records_[t.only];
                if (container ? only.container == container : only.tag == tag) return false;
            }
        } else if (container) {
            if (ownerCounts_.Find(OwnerSlot(container, false), known)) return false;
        } else if (ownerCounts_.Find(OwnerSlot(tag, true), known)) {
            return false;
        }
    }
    const int entry = kind == kError ? 125 : kind == kWarning ? 126 : 127;
    const Vok::PString &prefix = DataManager::Instance()->GetMessage(entry);
    if (echo_) {
        // A pooled text is printed up to its first NUL; one given as bytes
        // has none.
        const char *p = prefix;
        if (pooled) {
            const char *t = *pooled;
            std::printf("%s%s\n", p ? p : "", t ? t : "");
        } else {
            std::printf("%s%.*s\n", p ? p : "", int(text.size()), text.data() ? text.data() : "");
        }
    }
    ErrorRecord record;
    record.container = container;
    record.tag = tag;
    if (pooled) record.text = *pooled;
    else ++unfilled_;
    record.kind = kind;
    // (the text was looked up above: a new one is added without a second
    // look-up)
    record.textId = known != kNoText ? known : AddText(text, null);
    Remember(record, records_.size());
    Place(record, records_.size());
    records_.push_back(std::move(record));
    removed_.push_back(0);
    return true;
}

bool ErrorHandler::Report(int32_t kind, OwnerId container, OwnerId tag, const Vok::PString &text) {
    const char *bytes = text;
    return Add(kind, container, tag, ViewOf(text), bytes == nullptr, &text);
}

bool ErrorHandler::ReportText(int32_t kind, OwnerId container, OwnerId tag, std::string_view text) {
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    return Add(kind, container, tag, text, false, nullptr);
}

size_t ErrorHandler::RecordCount() const {
    Compact();
    return records_.size();
}

int32_t ErrorHandler::RecordKind(size_t index) const {
    Compact();
    return records_[index].kind;
}

void ErrorHandler::FillTexts() const {
    if (!unfilled_) return;
    for (ErrorRecord &r : records_) {
        if (r.text.GetNode() || r.textId == kNoText) continue;
        const TextEntry &t = texts_[r.textId];
        if (const char *bytes = BytesOf(t)) r.text = Vok::PString(bytes);
    }
    unfilled_ = 0;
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

bool ErrorHandler::Trace(const char *, const void *) {
    return true;
}

bool ErrorHandler::TraceDetail(const char *, const void *) {
    return true;
}

bool ErrorHandler::IsNewText(const Vok::PString &text) const {
    const char *bytes = text;
    const uint32_t id = FindText(ViewOf(text), bytes == nullptr);
    return id == kNoText || texts_[id].uses == 0;
}

void ErrorHandler::AssignRecords(const std::vector<ErrorRecord> &records) {
    Compact();
    FillTexts();
    const std::vector<ErrorRecord> copy(records); // records may be our own
    Clear();
    for (const ErrorRecord &given : copy) {
        ErrorRecord r = given;
        const char *bytes = r.text;
        r.textId = InternText(ViewOf(r.text), bytes == nullptr);
        Remember(r, records_.size());
        Place(r, records_.size());
        records_.push_back(std::move(r));
        removed_.push_back(0);
    }
}

void ErrorHandler::SetEcho(bool echo) {
    echo_ = echo;
}

void ErrorHandler::RemoveFirst(OwnerId id, bool isTag) {
    if (!id) return;
    OwnerSlotEntry *e = positions_.Find(OwnerSlot(id, isTag));
    if (!e) return;
    const size_t which = isTag ? 1 : 0;
    uint32_t at = e->a;
    while (at != kNoPosition && removed_[at]) at = nextOfOwner_[size_t(at) * 2 + which];
    if (at == kNoPosition) {
        positions_.Erase(*e);
        return;
    }
    const uint32_t next = nextOfOwner_[size_t(at) * 2 + which];
    if (next == kNoPosition)
        positions_.Erase(*e);
    else
        e->a = next;
    Forget(records_[at]);
    removed_[at] = 1;
    ++removedCount_;
}

void ErrorHandler::Compact() const {
    if (!removedCount_) return;
    std::vector<ErrorRecord> kept;
    kept.reserve(records_.size() - removedCount_);
    positions_.Clear();
    nextOfOwner_.clear();
    for (size_t i = 0; i < records_.size(); ++i) {
        if (removed_[i]) continue;
        TextEntry &t = texts_[records_[i].textId];
        if (!t.counted) t.only = uint32_t(kept.size());
        Place(records_[i], kept.size());
        kept.push_back(std::move(records_[i]));
    }
    records_.swap(kept);
    removed_.assign(records_.size(), 0);
    removedCount_ = 0;
}

void ErrorHandler::OnTagRemoved(const Tag *tag) {
    RemoveFirst(IdOf(tag), true);
}

void ErrorHandler::OnContainerRemoved(const Container *container) {
    RemoveFirst(IdOf(container), false);
}

const std::vector<ErrorRecord> &ErrorHandler::GetRecords() const {
    Compact();
    FillTexts();
    return records_;
}

} // namespace ZUDLib
