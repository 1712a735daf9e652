#pragma once
// Texts of records read from a file, left where the file's bytes lie.
//
// Vok::TextBlock: one block of bytes read together (a loaded file), counted
// by its holders and given back by the last one, on any thread. Once its
// reader has finished with it, nothing writes it.
//
// Vok::RecordText: a text member of a record, one word, holding either
// - nothing (the empty text: null as a const char *, as a Vok::String on
//   its shared empty buffer),
// - a Vok::String's block of its own (counted as any String's), or
// - the address of a text inside a TextBlock, whose 4 bytes before it hold
//   its length and whose byte after it is a NUL. Such a text is only valid
//   while its block lives: the record holding the text holds the block
//   (RecordText does not count it). A copy of a RecordText therefore makes
//   a Vok::String block of its own from a text in a block, so that it may
//   outlive the record; ShareFrom, for a holder of the same block, takes the
//   address as it is.
//
// Reading (const char *, Length, the comparisons) never changes the word,
// so readers on several threads may read one text at once; assignments are
// edits of the record (its writer alone).
#include "vokbase/VokString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Vok {

class PString;

class TextBlock {
public:
    // A holder of a block: copies count one holder more, and the last one
    // gone gives the block back.
    class Ref {
    public:
        Ref() = default;
        Ref(const Ref &other) : block_(other.block_) {
            if (block_) block_->refs_.fetch_add(1, std::memory_order_relaxed);
        }
        Ref(Ref &&other) noexcept : block_(other.block_) { other.block_ = nullptr; }
        Ref &operator=(const Ref &other) {
            if (other.block_) other.block_->refs_.fetch_add(1, std::memory_order_relaxed);
            Drop(block_);
            block_ = other.block_;
            return *this;
        }
        Ref &operator=(Ref &&other) noexcept {
            if (this != &other) {
                Drop(block_);
                block_ = other.block_;
                other.block_ = nullptr;
            }
            return *this;
        }
        ~Ref() { Drop(block_); }
        explicit operator bool() const { return block_ != nullptr; }
        // The block's bytes.
        uint8_t *Data() const { return block_ ? block_->Bytes() : nullptr; }
        size_t Size() const { return block_ ? block_->bytes_ : 0; }
        bool operator==(const Ref &other) const { return block_ == other.block_; }
        void Reset() {
            Drop(block_);
            block_ = nullptr;
        }
        // One reader handing the block to many holders: AddHolders(n)
        // counts n holders more in one step, Counted makes a holder of a
        // count taken that way (no step of its own), DropHolders(n) gives
        // back n counts not handed out.
        void AddHolders(int64_t n) const {
            if (block_ && n > 0) block_->refs_.fetch_add(n, std::memory_order_relaxed);
        }
        void DropHolders(int64_t n) const {
            if (block_ && n > 0 && block_->refs_.fetch_sub(n, std::memory_order_acq_rel) == n) Free(block_);
        }
        static Ref Counted(const Ref &of) { return Ref(of.block_); }

    private:
        friend class TextBlock;
        explicit Ref(TextBlock *block) : block_(block) {}
        TextBlock *block_ = nullptr;
    };

    // Holders' counts gathered from many Refs and given back one step per
    // run of Refs of one block (a pass that frees many holders): Take
    // empties the Ref, the batch's end gives the counts back.
    class DropBatch {
    public:
        DropBatch() = default;
        DropBatch(const DropBatch &) = delete;
        DropBatch &operator=(const DropBatch &) = delete;
        ~DropBatch() { Flush(); }
        void Take(Ref &ref) {
            TextBlock *block = ref.block_;
            if (!block) return;
            ref.block_ = nullptr;
            if (block != block_) {
                Flush();
                block_ = block;
            }
            ++count_;
        }
        void Flush() {
            if (block_ && block_->refs_.fetch_sub(count_, std::memory_order_acq_rel) == count_) Free(block_);
            block_ = nullptr;
            count_ = 0;
        }

    private:
        TextBlock *block_ = nullptr;
        int64_t count_ = 0;
    };

    // A block of bytes bytes (contents undefined) with one holder, the Ref
    // given; std::bad_alloc when there is no room.
    static Ref Make(size_t bytes);
    // Blocks not yet given back, and their bytes (for tests and measures).
    static size_t Live();
    static size_t LiveBytes();

private:
    TextBlock(size_t bytes) : bytes_(bytes) {}
    uint8_t *Bytes() { return reinterpret_cast<uint8_t *>(this) + kHeader; }
    static void Drop(TextBlock *block) {
        if (block && block->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) Free(block);
    }
    static void Free(TextBlock *block);
    static constexpr size_t kHeader = 64;
    std::atomic<int64_t> refs_{1};
    size_t bytes_;
};

class RecordText {
public:
    RecordText() = default;
    RecordText(const char *text) { *this = text; }
    RecordText(const String &text) { *this = text; }
    // A text in a block becomes a String block of the copy's own.
    RecordText(const RecordText &other) { *this = other; }
    ~RecordText() { Drop(); }

    RecordText &operator=(const RecordText &other);
    RecordText &operator=(const String &text);
    RecordText &operator=(const char *text);
    RecordText &operator=(const PString &text);
    // Empties the text.
    void Clear() {
        Drop();
        word_ = 0;
    }

    // The text; null for the empty text (as a String on its shared empty
    // buffer).
    operator const char *() const {
        const uintptr_t w = word_;
        if (w & kInBlock) return reinterpret_cast<const char *>(w & ~kInBlock);
        if (!w) return nullptr;
        const String::Block *b = reinterpret_cast<const String::Block *>(w);
        return b->capacity == 0 ? nullptr : reinterpret_cast<const char *>(b) + sizeof(String::Block);
    }
    int Length() const {
        const uintptr_t w = word_;
        if (w & kInBlock) {
            uint32_t n;
            std::memcpy(&n, reinterpret_cast<const char *>(w & ~kInBlock) - 4, 4);
            return int(n);
        }
        return w ? int(reinterpret_cast<const String::Block *>(w)->length) : 0;
    }
    // True for the empty text (what a String on the shared empty buffer is).
    bool IsSharedEmpty() const { return word_ == 0; }
    // True while the text lies in a block its holder keeps.
    bool InBlock() const { return (word_ & kInBlock) != 0; }

    // The text as a String: an own block is shared, a text in a block is
    // copied.
    String Str() const;
    explicit operator String() const { return Str(); }

    // As String's comparisons (the empty text equals only null text and is
    // less than any other).
    String::CompareResult CompareWith(const char *text) const;
    String::CompareResult CompareWith(const String &other) const;
    String::CompareResult CompareWith(const RecordText &other) const;
    String::CompareResult CompareWithIgnoreCase(const String &other) const;
    String::CompareResult CompareWithIgnoreCase(const RecordText &other) const;
    bool EqualsIgnoreCase(const char *text) const;
    // Index of the first ch at or after start, -1 if none.
    int Find(char ch, int start = 0) const;

    // A text in a block kept by this text's holder: text is its first byte,
    // its length (not above INT32_MAX) in the 4 bytes before it and a NUL
    // after it.
    void Refer(const char *text) {
        Drop();
        word_ = reinterpret_cast<uintptr_t>(text) | kInBlock;
    }
    // other's text as it is: a holder that keeps other's block too (a copy
    // of a whole record) shares a text in it; an own block is counted.
    void ShareFrom(const RecordText &other);
    // For a text in a block that its reader is still filling (nothing but
    // the reader and this text's holder knows the block yet): its bytes
    // become the n bytes at text (1 <= n <= its length; text may lie in
    // them), ended by a NUL, its length word n. No block of its own.
    void ShortenInBlock(const char *text, size_t n) {
        char *p = reinterpret_cast<char *>(word_ & ~kInBlock);
        std::memmove(p, text, n);
        p[n] = 0;
        const uint32_t length = uint32_t(n);
        std::memcpy(p - 4, &length, 4);
    }

private:
    // User addresses never have the top bit.
    static constexpr uintptr_t kInBlock = uintptr_t(1) << 63;
    void Drop() {
        const uintptr_t w = word_;
        if (w && !(w & kInBlock)) String::Release(reinterpret_cast<String::Block *>(w));
    }
    // Takes one count of block (not the shared empty buffer) as the text.
    void Own(String::Block *block) {
        Drop();
        word_ = reinterpret_cast<uintptr_t>(block);
    }
    uintptr_t word_ = 0;
};

} // namespace Vok
