#pragma once
// Vok::String (also reached as Vok::AnsiString): a reference-counted,
// copy-on-write text buffer for text that is built and edited.
//
// A String holds one pointer to a heap block from Vok::Alloc::New:
//
//   reference count  int32   Strings sharing the block (atomic)
//   capacity         uint32  bytes of text room, the terminating NUL not counted
//   length           uint32  characters in use
//   text             capacity bytes + NUL
//
// The block is capacity + 13 bytes long (12 header bytes, the text room and
// one byte for the NUL that always follows the text).
//
// One shared empty buffer exists per process (count 1, capacity 0, length 0,
// text ""). It is never written and never freed; every String that is empty
// by construction (default-constructed, built from null text, assigned null
// text, or formatted to nothing) points at it. A String built from "" gets a
// real block of capacity 16. The two are told apart by the comparisons and by
// operator const char *, which gives null for the shared empty buffer.
//
// Whenever text of length n is stored anew, the block gets capacity
// (n + 17) & ~15 (0 -> 16, 15 -> 32, 16 -> 32). A block whose count is above 1
// is never written: every edit first makes the block unshared (Reserve).
//
// Case-insensitive comparisons are ASCII-only: bytes above 0x7F compare as
// they are.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Vok {

class AllocArena;
class PString;

// A 32-bit count changed only through atomic Increment and Decrement, which
// return the new value.
class ProtectedLong {
public:
    constexpr ProtectedLong(int32_t value = 0) : value_(value) {}
    ProtectedLong(const ProtectedLong &) = delete;
    ProtectedLong &operator=(const ProtectedLong &) = delete;

    int32_t Increment() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t Decrement() { return value_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
    int32_t Get() const { return value_.load(std::memory_order_acquire); }
    // n more (or fewer, n < 0) at once; gives the new value.
    int32_t Add(int32_t n) { return value_.fetch_add(n, std::memory_order_acq_rel) + n; }

private:
    std::atomic<int32_t> value_;
};

class String {
public:
    // Results of CompareWith and CompareWithIgnoreCase.
    enum CompareResult : int { Less = 0, Equal = 1, Greater = 2 };

    // Capacity given to a block that stores text of length n anew.
    static constexpr uint32_t RoundCapacity(uint32_t n) { return (n + 17) & ~uint32_t(15); }

    String() : block_(SharedEmpty()) {}
    String(const char *text);
    // length < 0 means strlen(text); otherwise exactly length bytes are copied.
    String(const char *text, int length);
    String(const String &other) : block_(other.block_) {
        if (block_ != SharedEmpty()) block_->refs.Increment();
    }
    String(const PString &pooled);
    ~String() {
        if (block_ != SharedEmpty()) Release(block_);
    }

    String &operator=(const String &other);
    String &operator=(const PString &pooled);
    String &operator=(const char *text);
    // Exactly length bytes of text (which need not end there) as the new
    // text, in a block of its own.
    void Assign(const char *text, size_t length);
    // The same with the block made in the arena (freed as any other block;
    // an edit that needs more room moves the text to a block of its own).
    void Assign(const char *text, size_t length, AllocArena &arena);

    // One reader handing this string's text to many holders: AddShares(n)
    // counts n holders more in one step; TakeCountedShare(other) makes this
    // string a holder of other's text without a step on the count, using
    // one share counted on it before; DropShares(n) gives back n shares
    // counted and not used. Nothing on the shared empty buffer.
    void AddShares(int32_t n) const;
    void DropShares(int32_t n) const;
    void TakeCountedShare(const String &other) {
        Block *source = other.block_;
        if (block_ != SharedEmpty()) Release(block_);
        block_ = source;
    }

    // Replaces the text with the formatted text; an empty result gives the
    // shared empty buffer.
    void Setf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Appends the formatted text and returns its length; an empty result
    // changes nothing.
    int Addf(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Inserts NUL-terminated text at pos; nothing for null or empty text or
    // a pos outside 0..Length().
    void Ins(const char *text, int pos);
    // Deletes count characters at pos; nothing for count <= 0 or a pos
    // outside 0..Length()-1; a range past the end cuts the text at pos.
    void Del(int pos, int count);
    // Index of the first ch at or after start, -1 if none (also for the shared
    // empty buffer). A negative start searches from 0.
    int Find(char ch, int start = 0) const;
    // Removes every character that occurs in set.
    void RemoveChars(const char *set);
    // Skips leading delimiters and returns the run of non-delimiters after
    // them; the skipped delimiters and the token are deleted from this string
    // (the delimiter that ended the token stays). No token gives an empty
    // string.
    String Token(const char *delimiters);

    // Less, Equal or Greater by strcmp. A string on the shared empty buffer
    // equals only null text and is less than any non-null text; any other
    // string is greater than null text.
    CompareResult CompareWith(const char *text) const;
    // The same between two strings; two strings on the shared empty buffer
    // are equal.
    CompareResult CompareWith(const String &other) const;
    CompareResult CompareWithIgnoreCase(const String &other) const;
    // Case-insensitive equality; a string on the shared empty buffer equals
    // only null text.
    bool EqualsIgnoreCase(const char *text) const;

    String &operator+=(const String &other);

    // The text; null for a string on the shared empty buffer.
    operator const char *() const { return block_->capacity == 0 ? nullptr : TextOf(block_); }

    int Length() const { return int(block_->length); }
    int Capacity() const;
    // True while this string points at the shared empty buffer.
    bool IsSharedEmpty() const { return block_ == SharedEmpty(); }

    // Makes the block unshared with a capacity of at least n (and above 0).
    // Nothing happens when it already is. Otherwise a new block of capacity n
    // is made; when keep is set it has at least the old capacity and the old
    // text is copied, else its length is 0.
    void Reserve(int n, bool keep);

private:
    // A record's text holds a block of a String's as one word.
    friend class RecordText;
    // The block's header; the text (capacity bytes and a NUL) follows it.
    struct Block {
        ProtectedLong refs;
        uint32_t capacity;
        uint32_t length;
    };
    // The shared empty buffer: constant-initialised, never written and
    // never freed. The small calls above are inline: every record holds
    // several strings, and most of a load's strings are made, read and
    // released through them.
    struct EmptyStorage {
        Block block;
        char text[4];
    };
    static EmptyStorage emptyStorage_;
    static Block *SharedEmpty() { return &emptyStorage_.block; }
    static Block *NewBlock(uint32_t capacity);
    static Block *NewBlock(uint32_t capacity, AllocArena &arena);
    static void Release(Block *block);
    static char *TextOf(Block *block) { return reinterpret_cast<char *>(block) + sizeof(Block); }
    // Takes b (unshared, room for length) with text as this string's block.
    void Fill(Block *b, const char *text, size_t length);
    // Makes the block unshared and able to hold newLength characters, keeping
    // the text; a new block gets the rounded capacity.
    void Prepare(size_t newLength);
    void InsertBytes(const char *text, size_t length, size_t pos);
    bool Contains(const char *p) const;

    Block *block_;
};

using AnsiString = String;

// A copy of left (sharing its block) with text appended; null or empty text
// leaves the result sharing left's block. left is never changed.
String operator+(const String &left, const char *text);
// The same with right's text; a right string on the shared empty buffer or
// with empty text leaves the result sharing left's block.
String operator+(const String &left, const String &right);

// ASCII-only case mapping and stricmp-style comparison (bytes above 0x7F are
// never changed).
inline char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline char AsciiToUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
// Negative, 0 or positive as a is below, equal to or above b, ignoring ASCII case.
int AsciiCompareIgnoreCase(const char *a, const char *b);

} // namespace Vok
