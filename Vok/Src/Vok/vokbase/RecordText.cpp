// Blocks of loaded bytes and the record texts that lie in them.
#include "vokbase/RecordText.h"

#include "vokbase/BulkMemory.h"
#include "vokbase/PString.h"

#include <new>

namespace Vok {

namespace {
// Counts blocks made and not yet freed, and their bytes including the header; Make adds and Free
// subtracts the same kHeader + bytes.
std::atomic<size_t> g_liveBlocks{0};
std::atomic<size_t> g_liveBytes{0};
}

TextBlock::Ref TextBlock::Make(size_t bytes) {
    void *p = BulkMemory::New(kHeader + bytes);
    g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    g_liveBytes.fetch_add(kHeader + bytes, std::memory_order_relaxed);
    // The object sits at the start of the allocation and its bytes start kHeader later; the
    // returned Ref takes the count of 1 that refs_ starts with.
    return Ref(new (p) TextBlock(bytes));
}

void TextBlock::Free(TextBlock *block) {
    // Read before the destructor ends the object, because the size given to Delete must match what
    // Make allocated.
    const size_t bytes = block->bytes_;
    block->~TextBlock();
    BulkMemory::Delete(block, kHeader + bytes);
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    g_liveBytes.fetch_sub(kHeader + bytes, std::memory_order_relaxed);
}

size_t TextBlock::Live() { return g_liveBlocks.load(std::memory_order_relaxed); }

size_t TextBlock::LiveBytes() { return g_liveBytes.load(std::memory_order_relaxed); }

RecordText &RecordText::operator=(const RecordText &other) {
    if (this == &other) return *this;
    if (other.InBlock()) {
        // A text of its own: this text may outlive other's holder.
        const char *text = other;
        String made(text, other.Length());
        return *this = made;
    }
    // For a String block, the block is shared by counting it; the empty text copies as word 0.
    ShareFrom(other);
    return *this;
}

void RecordText::ShareFrom(const RecordText &other) {
    if (this == &other) return;
    const uintptr_t w = other.word_;
    // Counted before Drop: when this text already holds the same String block, dropping first
    // could free it before it is taken again.
    if (w && !(w & kInBlock)) reinterpret_cast<String::Block *>(w)->refs.Increment();
    Drop();
    word_ = w;
}

RecordText &RecordText::operator=(const String &text) {
    String::Block *b = text.block_;
    // The empty text is always kept as word 0, never as a count on the shared empty buffer.
    if (b == String::SharedEmpty()) {
        Clear();
        return *this;
    }
    b->refs.Increment();
    Own(b);
    return *this;
}

RecordText &RecordText::operator=(const char *text) {
    if (!text) {
        Clear();
        return *this;
    }
    // Made before the old text goes: text may lie in it.
    String made(text);
    return *this = made;
}

RecordText &RecordText::operator=(const PString &text) {
    String made(text);
    return *this = made;
}

String RecordText::Str() const {
    if (InBlock()) return String(static_cast<const char *>(*this), Length());
    String s;
    if (word_) {
        String::Block *b = reinterpret_cast<String::Block *>(word_);
        b->refs.Increment();
        // Replaces the default block of s with this text's block, which has been counted once more
        // for s.
        String::Release(s.block_);
        s.block_ = b;
    }
    return s;
}

String::CompareResult RecordText::CompareWith(const char *text) const {
    // The empty text against "" gives Less, because only a null pointer is equal to the empty
    // text.
    if (IsSharedEmpty()) return text ? String::Less : String::Equal;
    if (!text) return String::Greater;
    const char *mine = *this;
    const int c = std::strcmp(mine ? mine : "", text);
    return c < 0 ? String::Less : (c == 0 ? String::Equal : String::Greater);
}

String::CompareResult RecordText::CompareWith(const String &other) const {
    // An empty other is compared by emptiness alone; otherwise its text goes to the const char *
    // comparison, with a null pointer read as "".
    if (other.IsSharedEmpty()) return IsSharedEmpty() ? String::Equal : String::Greater;
    const char *text = other;
    return CompareWith(text ? text : "");
}

String::CompareResult RecordText::CompareWith(const RecordText &other) const {
    if (other.IsSharedEmpty()) return IsSharedEmpty() ? String::Equal : String::Greater;
    const char *text = other;
    return CompareWith(text ? text : "");
}

namespace {
String::CompareResult CompareIgnoringCase(bool thisEmpty, const char *mine, bool otherEmpty, const char *theirs) {
    // Emptiness decides first, in the same order as CompareWith; only two non-empty texts reach
    // the case-blind comparison.
    if (otherEmpty) return thisEmpty ? String::Equal : String::Greater;
    if (thisEmpty) return String::Less;
    const int c = AsciiCompareIgnoreCase(mine ? mine : "", theirs ? theirs : "");
    return c < 0 ? String::Less : (c == 0 ? String::Equal : String::Greater);
}
} // namespace

String::CompareResult RecordText::CompareWithIgnoreCase(const String &other) const {
    return CompareIgnoringCase(IsSharedEmpty(), *this, other.IsSharedEmpty(), other);
}

String::CompareResult RecordText::CompareWithIgnoreCase(const RecordText &other) const {
    return CompareIgnoringCase(IsSharedEmpty(), *this, other.IsSharedEmpty(), other);
}

bool RecordText::EqualsIgnoreCase(const char *text) const {
    if (IsSharedEmpty()) return text == nullptr;
    if (!text) return false;
    const char *mine = *this;
    return AsciiCompareIgnoreCase(mine ? mine : "", text) == 0;
}

int RecordText::Find(char ch, int start) const {
    if (start < 0) start = 0;
    const int length = Length();
    if (start >= length) return -1;
    const char *t = *this;
    // Searches by length, not up to a NUL; for example, text "abcab" with Find('b', 2) searches 3
    // bytes from index 2 and returns 4.
    const void *hit = std::memchr(t + start, ch, size_t(length - start));
    return hit ? int(static_cast<const char *>(hit) - t) : -1;
}

} // namespace Vok
