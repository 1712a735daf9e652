#pragma once
// The block-ring arrays Vok::FastDynamicArray and Vok::DynamicArray: an
// ordered sequence kept in a ring of fixed-capacity blocks of N items.
//
// Layout (shared by both templates):
//   - the array object is one pointer, its first block (null when empty);
//   - a block is one Vok::Alloc allocation holding the next block, the
//     previous block, the item count (0 to N) and N item slots; slots 0 to
//     count-1 hold items, the others are free (zero-filled when the block is
//     made);
//   - the blocks form a circular doubly linked ring: the first block's
//     previous block is the last block and the last block's next block is the
//     first block; a single block links to itself;
//   - no block in the ring is empty: removing a block's last item unlinks and
//     frees the block;
//   - item order is ring order from the first block, then slot order.
//
// A Position is {item, first block of the array, block holding the item}; a
// null item is the end position. Positions are not kept up to date: after an
// operation that frees or moves blocks or items, only the position the
// operation returns is valid.
//
// Items are copy-constructed into their slots and destroyed one by one.
// Trivially copyable items (pointers, integers, enumerations, plain records)
// are moved inside and between blocks as raw memory; other items (pooled
// strings, counted references) are moved by move construction followed by
// destruction of the source.
//
// Every array owns its items: destroying the array, FreeAll and FreeBlocks
// destroy every item that has a destructor. Arrays of pointers do not own
// what the pointers point to.
#include "vokbase/Alloc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace Vok {

// Ordering over two item types. The block-ring arrays carry it as their
// third parameter; none of their operations sorts.
template <typename A, typename B = A>
struct Less {
    bool operator()(const A &a, const B &b) const { return a < b; }
};

namespace Detail {

template <typename T, int N, typename Order>
class BlockRing {
    static_assert(N >= 1, "a block holds at least one item");
    static_assert(alignof(T) <= 16, "Vok::Alloc hands out 16-byte aligned blocks");

public:
    static constexpr uint32_t kBlockCapacity = uint32_t(N);
    // Items that are moved as raw memory.
    static constexpr bool kRawMove = std::is_trivially_copyable_v<T>;

    struct Block {
        Block *next;
        Block *prev;
        uint32_t count;
        alignas(T) unsigned char storage[sizeof(T) * N];

        T *Slot(uint32_t i) { return reinterpret_cast<T *>(storage) + i; }
        const T *Slot(uint32_t i) const { return reinterpret_cast<const T *>(storage) + i; }
    };

    class Position {
    public:
        // The end position.
        Position() = default;
        Position(T *item, Block *first, Block *block) : item_(item), first_(first), block_(block) {}

        bool IsEnd() const { return item_ == nullptr; }
        T *Item() const { return item_; }
        Block *GetBlock() const { return item_ ? block_ : nullptr; }
        Block *FirstBlock() const { return first_; }
        // Slot index of the item inside its block; 0 for the end position.
        uint32_t SlotIndex() const { return item_ ? uint32_t(item_ - block_->Slot(0)) : 0; }

        T &operator*() const { return *item_; }
        T *operator->() const { return item_; }
        bool operator==(const Position &other) const { return item_ == other.item_; }

        // Moves n items forward (n >= 0) or back (n < 0). Stepping forward
        // past the last item or back before the first item gives the end
        // position; the end position stays end.
        Position &Advance(long long n) {
            if (!item_) return *this;
            if (n < 0) return Back(static_cast<unsigned long long>(-(n + 1)) + 1);
            return Forward(static_cast<unsigned long long>(n));
        }
        Position &operator++() { return Advance(1); }

    private:
        Position &Forward(unsigned long long n) {
            unsigned long long k = SlotIndex() + n;
            Block *b = block_;
            while (k >= b->count) {
                k -= b->count;
                b = b->next;
                if (b == first_) return MakeEnd();
            }
            block_ = b;
            item_ = b->Slot(uint32_t(k));
            return *this;
        }
        // Counts back from the end of the current block: j is the distance of
        // the wanted item from the block's last item.
        Position &Back(unsigned long long n) {
            Block *b = block_;
            unsigned long long j = (b->count - 1 - SlotIndex()) + n;
            while (j >= b->count) {
                j -= b->count;
                if (b == first_) return MakeEnd();
                b = b->prev;
            }
            block_ = b;
            item_ = b->Slot(uint32_t(b->count - 1 - j));
            return *this;
        }
        Position &MakeEnd() {
            item_ = nullptr;
            block_ = nullptr;
            return *this;
        }

        T *item_ = nullptr;
        Block *first_ = nullptr;
        Block *block_ = nullptr;
    };

    BlockRing() = default;
    BlockRing(const BlockRing &) = delete;
    BlockRing &operator=(const BlockRing &) = delete;
    BlockRing(BlockRing &&other) noexcept : first_(other.first_) { other.first_ = nullptr; }
    BlockRing &operator=(BlockRing &&other) noexcept {
        if (this != &other) {
            FreeAll();
            first_ = other.first_;
            other.first_ = nullptr;
        }
        return *this;
    }
    ~BlockRing() { FreeAll(); }

    // Appends value after the last item; the result is its slot index in the
    // last block.
    uint32_t PushBack(const T &value) {
        if (!first_) {
            Block *b = NewBlockWith(value);
            b->next = b->prev = b;
            first_ = b;
            return 0;
        }
        Block *last = first_->prev;
        if (last->count == kBlockCapacity) {
            Block *b = NewBlockWith(value);
            LinkAfter(last, b);
            return 0;
        }
        new (last->Slot(last->count)) T(value);
        return last->count++;
    }

    // Puts value before the first item.
    void PushFront(const T &value) {
        if (!first_) {
            PushBack(value);
            return;
        }
        if (first_->count == kBlockCapacity) {
            Block *b = NewBlockWith(value);
            LinkAfter(first_->prev, b);
            first_ = b;
            return;
        }
        T copy(value); // value may be an item of this array
        ShiftUp(first_, 0);
        new (first_->Slot(0)) T(std::move(copy));
        ++first_->count;
    }

    // Inserts value before the item at position (at the end for the end
    // position); the result is the position of the new item.
    Position InsertBefore(const Position &position, const T &value) {
        if (position.IsEnd() || !first_) {
            PushBack(value);
            Block *last = first_->prev;
            return PosAt(last, last->count - 1);
        }
        Block *b = position.GetBlock();
        uint32_t i = position.SlotIndex();
        if (b == first_ && i == 0) {
            PushFront(value);
            return PosAt(first_, 0);
        }
        if (i == 0 && b->count == kBlockCapacity) {
            // Before the first item of a full block that is not the first:
            // into the previous block when it has room, else into a new block
            // between the two.
            Block *p = b->prev;
            if (p->count < kBlockCapacity) {
                new (p->Slot(p->count)) T(value);
                return PosAt(p, p->count++);
            }
            Block *nb = NewBlockWith(value);
            LinkAfter(p, nb);
            return PosAt(nb, 0);
        }
        T copy(value);
        if (b->count == kBlockCapacity) {
            // Split: the block keeps floor(N/2) items, the new block after it
            // takes the rest.
            const uint32_t half = kBlockCapacity / 2;
            Block *nb = NewBlock();
            Relocate(nb->Slot(0), b->Slot(half), kBlockCapacity - half);
            nb->count = kBlockCapacity - half;
            b->count = half;
            LinkAfter(b, nb);
            if (i > half) {
                b = nb;
                i -= half;
            }
        }
        ShiftUp(b, i);
        new (b->Slot(i)) T(std::move(copy));
        ++b->count;
        return PosAt(b, i);
    }

    // Stores value in the first block (in ring order) that has room, after
    // its items; appends when every block is full.
    Position InsertFirstFree(const T &value) {
        if (first_) {
            Block *b = first_;
            do {
                if (b->count < kBlockCapacity) {
                    new (b->Slot(b->count)) T(value);
                    return PosAt(b, b->count++);
                }
                b = b->next;
            } while (b != first_);
        }
        PushBack(value);
        Block *last = first_->prev;
        return PosAt(last, last->count - 1);
    }

    // Erases the item at position, keeping the order; the result is the
    // position of the item that followed it, or end.
    Position EraseAt(const Position &position) {
        Block *b = position.GetBlock();
        const uint32_t i = position.SlotIndex();
        b->Slot(i)->~T();
        ShiftDown(b, i);
        if (b->count == 1) return RemoveEmptyBlock(b);
        --b->count;
        if (i == b->count) return StartOf(b->next);
        return PosAt(b, i);
    }

    // Erases the item at position by moving the block's last item into its
    // slot; the result is the position to continue from (the same slot, or
    // the next block's first item, or end).
    Position EraseUnordered(const Position &position) {
        Block *b = position.GetBlock();
        const uint32_t i = position.SlotIndex();
        const uint32_t last = b->count - 1;
        b->Slot(i)->~T();
        if (i != last) Relocate(b->Slot(i), b->Slot(last), 1);
        if (b->count == 1) return RemoveEmptyBlock(b);
        --b->count;
        if (i == b->count) return StartOf(b->next);
        return PosAt(b, i);
    }

    // Removes and returns the first item. The array must not be empty.
    T PopFront() {
        T result(std::move(*first_->Slot(0)));
        EraseAt(Begin());
        return result;
    }

    // Position of the first item equal to value, or end.
    Position Find(const T &value) const {
        if (!first_) return Position();
        Block *b = first_;
        do {
            for (uint32_t i = 0; i < b->count; ++i)
                if (*b->Slot(i) == value) return PosAt(b, i);
            b = b->next;
        } while (b != first_);
        return Position();
    }

    // Erases the first item equal to value; false when there is none.
    bool EraseValue(const T &value) {
        Position p = Find(value);
        if (p.IsEnd()) return false;
        EraseAt(p);
        return true;
    }

    size_t Count() const {
        if (!first_) return 0;
        size_t n = 0;
        const Block *b = first_;
        do {
            n += b->count;
            b = b->next;
        } while (b != first_);
        return n;
    }

    bool IsEmpty() const { return !first_ || first_->count == 0; }

    // The n-th item, or null past either end.
    T *At(long long n) const { return Begin().Advance(n).Item(); }

    Position Begin() const { return first_ ? PosAt(first_, 0) : Position(); }
    static Position End() { return Position(); }

    // Frees every block. Items with destructors are destroyed first (the
    // array owns them); for plain items this is the same as FreeAll.
    void FreeBlocks() { FreeAll(); }

    // Detaches the ring from the array, then destroys every item and frees
    // every block, in ring order from the first block.
    void FreeAll() {
        Block *b = first_;
        if (!b) return;
        first_ = nullptr;
        b->prev->next = nullptr;
        while (b) {
            Block *next = b->next;
            if constexpr (!std::is_trivially_destructible_v<T>)
                for (uint32_t i = 0; i < b->count; ++i) b->Slot(i)->~T();
            FreeBlock(b);
            b = next;
        }
    }
    void ReleaseAndFreeBlocks() { FreeAll(); }

    // Appends copies of other's blocks after the last block, block by block:
    // each copy has its source's count and copy-constructed items. Copying an
    // array onto itself doubles it.
    void CopyFrom(const BlockRing &other) {
        if (!other.first_) return;
        Block *head = nullptr;
        Block *tail = nullptr;
        const Block *s = other.first_;
        try {
            do {
                Block *c = NewBlock();
                uint32_t done = 0;
                try {
                    for (; done < s->count; ++done) new (c->Slot(done)) T(*s->Slot(done));
                } catch (...) {
                    for (uint32_t i = 0; i < done; ++i) c->Slot(i)->~T();
                    FreeBlock(c);
                    throw;
                }
                c->count = s->count;
                c->next = nullptr;
                c->prev = tail;
                if (tail)
                    tail->next = c;
                else
                    head = c;
                tail = c;
                s = s->next;
            } while (s != other.first_);
        } catch (...) {
            while (head) {
                Block *next = head->next;
                for (uint32_t i = 0; i < head->count; ++i) head->Slot(i)->~T();
                FreeBlock(head);
                head = next;
            }
            throw;
        }
        if (!first_) {
            head->prev = tail;
            tail->next = head;
            first_ = head;
            return;
        }
        Block *last = first_->prev;
        last->next = head;
        head->prev = last;
        tail->next = first_;
        first_->prev = tail;
    }

    // The first block of the ring, null for an empty array.
    Block *FirstBlock() const { return first_; }

private:
    Position PosAt(Block *b, uint32_t i) const { return Position(b->Slot(i), first_, b); }
    Position StartOf(Block *b) const { return b == first_ ? Position() : PosAt(b, 0); }

    static Block *NewBlock() {
        void *raw = Alloc::New(sizeof(Block));
        return new (raw) Block(); // zero-filled: links, count and slots
    }
    // A new block holding a copy of value in slot 0, not linked yet.
    static Block *NewBlockWith(const T &value) {
        Block *b = NewBlock();
        try {
            new (b->Slot(0)) T(value);
        } catch (...) {
            FreeBlock(b);
            throw;
        }
        b->count = 1;
        return b;
    }
    static void FreeBlock(Block *b) { Alloc::Delete(b); }

    static void LinkAfter(Block *at, Block *b) {
        b->prev = at;
        b->next = at->next;
        at->next->prev = b;
        at->next = b;
    }

    // Unlinks and frees a block whose only item has been destroyed; the
    // result is the first item of the block that followed it, or end.
    Position RemoveEmptyBlock(Block *b) {
        if (b == first_) {
            if (b->next == b) {
                first_ = nullptr;
                FreeBlock(b);
                return Position();
            }
            first_ = b->next;
            Unlink(b);
            FreeBlock(b);
            return PosAt(first_, 0);
        }
        Block *next = b->next;
        Unlink(b);
        FreeBlock(b);
        return StartOf(next);
    }
    static void Unlink(Block *b) {
        b->prev->next = b->next;
        b->next->prev = b->prev;
    }

    // Moves n items from src to the free slots at dst (the ranges do not
    // overlap); the source slots are left free.
    static void Relocate(T *dst, T *src, uint32_t n) {
        if constexpr (kRawMove) {
            if (n) std::memcpy(static_cast<void *>(dst), static_cast<const void *>(src), n * sizeof(T));
        } else {
            for (uint32_t k = 0; k < n; ++k) {
                new (dst + k) T(std::move(src[k]));
                src[k].~T();
            }
        }
    }
    // Moves the items from slot i on up by one; slot i is then free. The
    // block has room for one more item.
    static void ShiftUp(Block *b, uint32_t i) {
        if constexpr (kRawMove) {
            if (b->count > i)
                std::memmove(static_cast<void *>(b->Slot(i + 1)), static_cast<const void *>(b->Slot(i)),
                             (b->count - i) * sizeof(T));
        } else {
            for (uint32_t j = b->count; j > i; --j) {
                new (b->Slot(j)) T(std::move(*b->Slot(j - 1)));
                b->Slot(j - 1)->~T();
            }
        }
    }
    // Moves the items after the free slot i down by one; the last used slot
    // is then free (the count is not changed here).
    static void ShiftDown(Block *b, uint32_t i) {
        if constexpr (kRawMove) {
            if (b->count > i + 1)
                std::memmove(static_cast<void *>(b->Slot(i)), static_cast<const void *>(b->Slot(i + 1)),
                             (b->count - i - 1) * sizeof(T));
        } else {
            for (uint32_t j = i + 1; j < b->count; ++j) {
                new (b->Slot(j - 1)) T(std::move(*b->Slot(j)));
                b->Slot(j)->~T();
            }
        }
    }

    Block *first_ = nullptr;
};

} // namespace Detail

// The engine's block-ring array (see above). FastDynamicArray and
// DynamicArray share layout and operations.
template <typename T, int N, typename Order = Less<T, T>>
class FastDynamicArray : public Detail::BlockRing<T, N, Order> {
public:
    using Detail::BlockRing<T, N, Order>::BlockRing;
};

template <typename T, int N, typename Order = Less<T, T>>
class DynamicArray : public Detail::BlockRing<T, N, Order> {
public:
    using Detail::BlockRing<T, N, Order>::BlockRing;
};

} // namespace Vok
