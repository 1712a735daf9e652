/*
 * Implements a copy-on-write text string. Each String points to a counted Block that holds the
 * capacity, the length and the text with its NUL. One static empty block stands for the empty
 * string and is never counted or freed. Copies share a block by raising its count; every change
 * goes through Prepare or Reserve, which give this string an unshared block of enough capacity
 * before any byte is written. Release drops a reference and frees the block at zero. Lengths are
 * checked against kMaxLength before a block is sized, so a length error leaves the string
 * unchanged.
 */
#include "vokbase/VokString.h"

#include "vokbase/Alloc.h"
#include "vokbase/AllocArena.h"
#include "vokbase/BulkMemory.h"
#include "vokbase/Format.h"
#include "vokbase/PString.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>

namespace Vok {

static_assert(sizeof(ProtectedLong) == 4, "the reference count is one 32-bit word");

namespace {

// Longest text a String holds; its rounded capacity still fits an int.
constexpr size_t kMaxLength = 0x7FFFFFC0;

void checkLength(size_t n) {
    if (n > kMaxLength) throw std::length_error("Vok::String: text too long");
}

// One byte per character value, set for the characters of a set.
struct CharSet {
    // The constructor stops at the set's NUL, so byte 0 is never in a set.
    bool has[256] = {};
    explicit CharSet(const char *set) {
        if (set)
            for (const unsigned char *p = reinterpret_cast<const unsigned char *>(set); *p; ++p) has[*p] = true;
    }
    bool operator()(char c) const { return has[static_cast<unsigned char>(c)]; }
};

} // namespace

int AsciiCompareIgnoreCase(const char *a, const char *b) {
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        int cx = static_cast<unsigned char>(AsciiToLower(char(*x)));
        int cy = static_cast<unsigned char>(AsciiToLower(char(*y)));
        // Stops at the first difference or at the shared NUL; the sign is that of the lowered
        // unsigned bytes, e.g. "abc" and "ABD" give 'c' - 'd' = -1.
        if (cx != cy || cx == 0) return cx - cy;
    }
}

// Capacity 0 tells it apart from every real block; Release and the count updates skip it by
// address.
constinit String::EmptyStorage String::emptyStorage_{{1, 0, 0}, {0, 0, 0, 0}};

String::Block *String::NewBlock(uint32_t capacity) {
    // The extra byte holds the NUL after a full capacity of text; the count starts at 1 for the
    // caller.
    void *p = Alloc::New(sizeof(Block) + size_t(capacity) + 1);
    Block *b = new (p) Block{1, capacity, 0};
    TextOf(b)[0] = 0;
    return b;
}

String::Block *String::NewBlock(uint32_t capacity, AllocArena &arena) {
    void *p = arena.New(sizeof(Block) + size_t(capacity) + 1);
    Block *b = new (p) Block{1, capacity, 0};
    TextOf(b)[0] = 0;
    return b;
}

void String::Release(Block *block) {
    if (block == SharedEmpty()) return;
    // A count of 1 is this holder's own reference: no other thread can
    // raise it, so the block is freed without an atomic step.
    if (block->refs.Get() == 1 || block->refs.Decrement() == 0) {
        block->~Block();
        Alloc::Delete(block);
    }
}

String::String(const char *text) : block_(SharedEmpty()) {
    if (text) Assign(text, std::strlen(text));
}

String::String(const char *text, int length) : block_(SharedEmpty()) {
    if (text) Assign(text, length < 0 ? std::strlen(text) : size_t(length));
}

String::String(const PString &pooled) : block_(SharedEmpty()) {
    if (const char *text = pooled) Assign(text, size_t(pooled.Length()));
}

String &String::operator=(const String &other) {
    Block *source = other.block_;
    // Raised before the release, so assigning a string to itself moves the count to 2 and back to
    // 1 and never frees its block.
    if (source != SharedEmpty()) source->refs.Increment();
    Release(block_);
    block_ = source;
    return *this;
}

void String::AddShares(int32_t n) const {
    if (block_ != SharedEmpty() && n > 0) block_->refs.Add(n);
}

void String::DropShares(int32_t n) const {
    // The string itself stays a holder: the count does not reach 0.
    if (block_ != SharedEmpty() && n > 0) block_->refs.Add(-n);
}

String &String::operator=(const PString &pooled) {
    const char *text = pooled;
    if (text) {
        Assign(text, size_t(pooled.Length()));
    } else {
        Release(block_);
        block_ = SharedEmpty();
    }
    return *this;
}

String &String::operator=(const char *text) {
    // A null text gives the shared empty block; an empty one gives a real block of length 0.
    if (text) {
        Assign(text, std::strlen(text));
    } else {
        Release(block_);
        block_ = SharedEmpty();
    }
    return *this;
}

void String::Assign(const char *text, size_t length) {
    checkLength(length);
    Fill(NewBlock(RoundCapacity(uint32_t(length))), text, length);
}

void String::Assign(const char *text, size_t length, AllocArena &arena) {
    checkLength(length);
    Fill(NewBlock(RoundCapacity(uint32_t(length)), arena), text, length);
}

void String::Fill(Block *b, const char *text, size_t length) {
    // The new block is filled before the old one is released, so text may
    // point into this string's own block.
    std::memcpy(TextOf(b), text, length);
    TextOf(b)[length] = 0;
    b->length = uint32_t(length);
    Release(block_);
    block_ = b;
}

void String::Reserve(int n, bool keep) {
    if (n < 0) n = 0;
    Block *old = block_;
    const uint32_t want = uint32_t(n);
    // An unshared block that is big enough is kept as it is, text included, whatever keep says.
    if (old != SharedEmpty() && old->refs.Get() == 1 && old->capacity >= want) return;
    uint32_t capacity = want;
    if (keep && old->capacity > capacity) capacity = old->capacity;
    // Capacity 0 marks the shared empty buffer; a real block never has it.
    if (capacity == 0) capacity = RoundCapacity(0);
    Block *b = NewBlock(capacity);
    if (keep) {
        // Copies the NUL too; without keep the new block starts empty, as NewBlock made it.
        std::memcpy(TextOf(b), TextOf(old), size_t(old->length) + 1);
        b->length = old->length;
    }
    Release(old);
    block_ = b;
}

void String::Prepare(size_t newLength) {
    checkLength(newLength);
    Block *b = block_;
    // After this the block is unshared and holds newLength bytes plus the NUL, so callers may
    // write in place.
    if (b != SharedEmpty() && b->refs.Get() == 1 && b->capacity >= newLength) return;
    Reserve(int(RoundCapacity(uint32_t(newLength))), true);
}

bool String::Contains(const char *p) const {
    if (block_ == SharedEmpty() || !p) return false;
    const char *begin = TextOf(block_);
    // std::less_equal orders pointers into different blocks too; the range ends at the NUL slot
    // after the capacity.
    return std::less_equal<const char *>()(begin, p) &&
           std::less_equal<const char *>()(p, begin + block_->capacity);
}

void String::InsertBytes(const char *text, size_t length, size_t pos) {
    if (length == 0) return;
    // When the text lies in this string's own block, that block is held while
    // a new one is made, so the source stays readable and unmoved.
    String hold;
    // Holding the block raises its count to 2, so Prepare must copy into a new block and the
    // source is left intact.
    if (Contains(text)) hold = *this;
    const size_t oldLength = block_->length;
    checkLength(length);
    Prepare(oldLength + length);
    char *t = TextOf(block_);
    // Moves the tail with its NUL: inserting "XY" at 1 in "abcd" moves the 4 bytes "bcd\0" to
    // offset 3 and gives "aXYbcd".
    std::memmove(t + pos + length, t + pos, oldLength - pos + 1);
    std::memcpy(t + pos, text, length);
    block_->length = uint32_t(oldLength + length);
}

void String::Setf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    FormatBuffer text(format, args);
    va_end(args);
    const size_t n = text.Length();
    // An empty result gives the shared empty block, not a real one.
    if (n == 0) {
        Release(block_);
        block_ = SharedEmpty();
        return;
    }
    checkLength(n);
    Block *b = block_;
    // The old text is not kept, since it is overwritten.
    if (b == SharedEmpty() || b->refs.Get() != 1 || b->capacity < uint32_t(n)) Reserve(int(RoundCapacity(uint32_t(n))), false);
    std::memcpy(TextOf(block_), text.Text(), n);
    TextOf(block_)[n] = 0;
    block_->length = uint32_t(n);
}

int String::Addf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    FormatBuffer text(format, args);
    va_end(args);
    InsertBytes(text.Text(), text.Length(), block_->length);
    return int(text.Length());
}

void String::Ins(const char *text, int pos) {
    // A pos equal to the length appends; a null or empty text or a position outside 0..length
    // changes nothing.
    if (!text || !*text || pos < 0 || uint32_t(pos) > block_->length) return;
    InsertBytes(text, std::strlen(text), size_t(pos));
}

void String::Del(int pos, int count) {
    const uint32_t length = block_->length;
    if (count <= 0 || pos < 0 || uint32_t(pos) >= length) return;
    Prepare(length);
    char *t = TextOf(block_);
    // Summed in 64 bits so pos + count cannot wrap; a count that reaches the end cuts the text at
    // pos.
    if (uint64_t(pos) + uint64_t(count) >= length) {
        t[pos] = 0;
        block_->length = uint32_t(pos);
        return;
    }
    // Example: "hello" with pos 1 and count 2 moves 5 - 1 - 2 + 1 = 3 bytes "lo\0" to offset 1,
    // giving "hlo".
    std::memmove(t + pos, t + pos + count, size_t(length) - size_t(pos) - size_t(count) + 1);
    block_->length = length - uint32_t(count);
}

int String::Find(char ch, int start) const {
    if (start < 0) start = 0;
    const uint32_t length = block_->length;
    if (uint32_t(start) >= length) return -1;
    const char *t = TextOf(block_);
    const void *hit = std::memchr(t + start, ch, length - uint32_t(start));
    return hit ? int(static_cast<const char *>(hit) - t) : -1;
}

void String::RemoveChars(const char *set) {
    if (!set || !*set || block_->length == 0) return;
    const CharSet remove(set);
    const uint32_t length = block_->length;
    const char *t = TextOf(block_);
    uint32_t first = 0;
    while (first < length && !remove(t[first])) ++first;
    if (first == length) return; // nothing to remove: the block stays shared
    Prepare(length);
    // Read through the new pointer, since Prepare may have replaced the block.
    char *w = TextOf(block_);
    uint32_t out = first;
    for (uint32_t i = first; i < length; ++i)
        if (!remove(w[i])) w[out++] = w[i];
    w[out] = 0;
    block_->length = out;
}

String String::Token(const char *delimiters) {
    const CharSet delim(delimiters);
    const uint32_t length = block_->length;
    const char *t = TextOf(block_);
    uint32_t begin = 0;
    while (begin < length && delim(t[begin])) ++begin;
    uint32_t end = begin;
    while (end < length && !delim(t[end])) ++end;
    String token;
    if (end > begin) token = String(t + begin, int(end - begin));
    // Everything up to the end of the token goes, leading delimiters included, but not the
    // delimiter after it: "  ab,cd" with " ," gives "ab" and leaves ",cd"; a null set takes the
    // whole text.
    if (end > 0) Del(0, int(end));
    return token;
}

String::CompareResult String::CompareWith(const char *text) const {
    // Only the shared empty block is taken as null: it is Less than any non-null text, even an
    // empty one, while a real empty block compares by strcmp.
    if (block_ == SharedEmpty()) return text ? Less : Equal;
    if (!text) return Greater;
    int c = std::strcmp(TextOf(block_), text);
    return c < 0 ? Less : (c == 0 ? Equal : Greater);
}

String::CompareResult String::CompareWith(const String &other) const {
    // An other that holds the shared empty block equals only another shared empty block; any real
    // block, even of length 0, is Greater.
    if (other.block_ == SharedEmpty()) return block_ == SharedEmpty() ? Equal : Greater;
    return CompareWith(TextOf(other.block_));
}

String::CompareResult String::CompareWithIgnoreCase(const String &other) const {
    const bool thisEmpty = block_ == SharedEmpty();
    if (other.block_ == SharedEmpty()) return thisEmpty ? Equal : Greater;
    if (thisEmpty) return Less;
    int c = AsciiCompareIgnoreCase(TextOf(block_), TextOf(other.block_));
    return c < 0 ? Less : (c == 0 ? Equal : Greater);
}

bool String::EqualsIgnoreCase(const char *text) const {
    if (block_ == SharedEmpty()) return text == nullptr;
    if (!text) return false;
    return AsciiCompareIgnoreCase(TextOf(block_), text) == 0;
}

String &String::operator+=(const String &other) {
    if (other.block_->length == 0) return *this;
    // Holding the other block keeps its text alive and unmoved even when it
    // is this string's own block.
    String hold(other);
    InsertBytes(TextOf(hold.block_), hold.block_->length, block_->length);
    return *this;
}

int String::Capacity() const { return int(block_->capacity); }

String operator+(const String &left, const char *text) {
    String result(left);
    // The copy shares left's block; Ins unshares it before appending, and a null or empty text
    // returns the plain copy.
    result.Ins(text, result.Length());
    return result;
}

String operator+(const String &left, const String &right) {
    String result(left);
    result += right;
    return result;
}

} // namespace Vok
