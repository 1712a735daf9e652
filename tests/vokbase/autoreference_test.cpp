/*
 * Exercises two single-pointer holders and checks each step by counting live objects and shares.
 * AutoReference holds one counted object: Attach takes over the object's first reference, copying
 * and Assign add a reference, and moving, Attach(nullptr), Assign(nullptr) and destruction give
 * one up. AutoReferenceArray points at a block whose header holds a share count, an element count
 * and two reserved words, with elements 16 bytes further on. Handles share the block, and only the
 * last one to let go frees it, releasing its elements. The local Counted class records every
 * deletion in a static counter, so tests can tell exactly when an object died.
 */
#include "vokbase/AutoReference.h"

#include <gtest/gtest.h>

#include <cstdint>

using Vok::AutoReference;
using Vok::AutoReferenceArray;

namespace {

// A small counted base with the member names of Vok::ReferenceCount; objects
// start with one reference.
class Counted {
public:
    // Shared by every Counted object across all cases, so each test that checks it first sets it
    // back to zero.
    static inline int deleted = 0;
    Counted() = default;
    virtual ~Counted() { ++deleted; }
    void AddReference() { ++count_; }
    // Returns true only when this call dropped the last reference and deleted the object; the
    // caller must not touch it afterwards.
    bool ReleaseReference() {
        if (--count_ == 0) {
            delete this;
            return true;
        }
        return false;
    }
    int Count() const { return count_; }

private:
    // Starts at one, so a new object already carries the reference that Attach takes over without
    // calling AddReference.
    int count_ = 1;
};

struct Texture : public Counted {
    int id = 0;
};

// The counted part as a virtual base, not at the start of the object.
struct Extra {
    virtual ~Extra() = default;
    int pad[5] = {};
};
// With Counted as a virtual base, its subobject sits at an offset, so converting a Shared pointer
// to a Counted pointer changes the address.
struct Shared : public Extra, public virtual Counted {
    int id = 0;
};

} // namespace

TEST(AutoReference, IsOnePointer) {
    // The holder keeps nothing but the pointer.
    static_assert(sizeof(AutoReference<Texture>) == sizeof(void *));
    AutoReference<Texture> r;
    EXPECT_TRUE(r.IsNull());
    EXPECT_FALSE(r);
    EXPECT_EQ(r.Get(), nullptr);
}

TEST(AutoReference, AttachTakesTheFirstReferenceAndDestructionReleasesIt) {
    Counted::deleted = 0;
    {
        AutoReference<Texture> r;
        Texture *t = new Texture;
        // Attach does not add a reference, so the count stays at the object's starting 1.
        r.Attach(t);
        EXPECT_EQ(t->Count(), 1);
        EXPECT_EQ(r.Get(), t);
        EXPECT_EQ(r->id, 0);
    }
    // Leaving the scope released the only reference, taking the count from 1 to 0 and deleting the
    // object.
    EXPECT_EQ(Counted::deleted, 1);
}

TEST(AutoReference, AssignAddsBeforeReleasing) {
    Counted::deleted = 0;
    AutoReference<Texture> a;
    a.Attach(new Texture);
    Texture *t = a.Get();
    // Adding before releasing makes the count go 1, 2, 1; releasing first would reach 0 and delete
    // t before the add.
    a.Assign(a); // self-assignment: the count goes up, then down; nothing freed
    EXPECT_EQ(Counted::deleted, 0);
    EXPECT_EQ(t->Count(), 1);
    const auto &same = a;
    a = same;
    EXPECT_EQ(t->Count(), 1);

    AutoReference<Texture> b;
    b.Assign(a);
    EXPECT_EQ(t->Count(), 2);
    EXPECT_EQ(b.Get(), t);
    AutoReference<Texture> c(b); // copy adds a reference
    EXPECT_EQ(t->Count(), 3);
    // The move hands over the pointer and leaves c null, so the total stays at 3.
    AutoReference<Texture> d(std::move(c)); // move does not
    EXPECT_EQ(t->Count(), 3);
    EXPECT_TRUE(c.IsNull());

    AutoReference<Texture> other;
    other.Attach(new Texture);
    // Afterwards a and d hold t (count 2), and other and b hold the new object (count 2).
    b.Assign(other); // b drops t, holds other's object
    EXPECT_EQ(t->Count(), 2);
    EXPECT_EQ(other->Count(), 2);
    // Attach(nullptr) takes t from 2 to 1; d.Assign(nullptr) then takes it from 1 to 0, deleting
    // it.
    a.Attach(nullptr);
    d.Assign(nullptr);
    EXPECT_EQ(Counted::deleted, 1); // t is gone
    b.Attach(nullptr);
    other.Attach(nullptr);
    EXPECT_EQ(Counted::deleted, 2);
}

TEST(AutoReference, VirtualCountedBase) {
    Counted::deleted = 0;
    {
        AutoReference<Shared> a;
        a.Attach(new Shared);
        AutoReference<Shared> b(a);
        // Count is reached through the virtual base; the copy raised it from 1 to 2.
        EXPECT_EQ(static_cast<Counted *>(a.Get())->Count(), 2);
        EXPECT_NE(static_cast<void *>(static_cast<Counted *>(a.Get())), static_cast<void *>(a.Get()));
    }
    EXPECT_EQ(Counted::deleted, 1);
}

TEST(AutoReferenceArray, ReallocatePushNullAndSize) {
    using A = AutoReferenceArray<AutoReference<Texture>>;
    // The array handle is also only a pointer; its size and room live in the block header.
    static_assert(sizeof(A) == sizeof(void *));
    A a;
    EXPECT_EQ(a.Size(), 0);
    // With no block there is nowhere to push and nothing to release, so both calls return false.
    EXPECT_FALSE(a.PushNull()); // no block
    EXPECT_FALSE(a.Release());
    a.Reallocate(3);
    ASSERT_NE(a.GetBlock(), nullptr);
    EXPECT_EQ(a.GetBlock()->shareCount, 1);
    EXPECT_EQ(a.GetBlock()->count, 0);
    EXPECT_EQ(a.GetBlock()->reserved[0], 0u);
    EXPECT_EQ(a.GetBlock()->reserved[1], 0u);
    EXPECT_EQ(reinterpret_cast<const char *>(a.Data()) - reinterpret_cast<const char *>(a.GetBlock()), 16);
    EXPECT_EQ(a.Size(), 0);
    EXPECT_TRUE(a.PushNull());
    EXPECT_TRUE(a.PushNull());
    EXPECT_TRUE(a.PushNull());
    EXPECT_FALSE(a.PushNull()); // no room left: nothing written
    EXPECT_EQ(a.Size(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(a[i].IsNull());
}

TEST(AutoReferenceArray, SharedBlockIsFreedWithItsLastHandle) {
    Counted::deleted = 0;
    using A = AutoReferenceArray<AutoReference<Texture>>;
    A a;
    a.Reallocate(4);
    a.PushNull();
    a.PushNull();
    a.PushNull();
    // PushNull left each element null; operator[] gives the element itself, so Attach stores into
    // the block.
    a[0].Attach(new Texture);
    a[2].Attach(new Texture); // element 1 stays null
    {
        A b;
        b.Assign(a);
        EXPECT_EQ(a.GetBlock(), b.GetBlock());
        EXPECT_EQ(a.GetBlock()->shareCount, 2);
        A c(b);
        EXPECT_EQ(a.GetBlock()->shareCount, 3);
        // Release reports true only when it freed the block; here two other handles still share
        // it.
        EXPECT_FALSE(c.Release());
        EXPECT_EQ(c.GetBlock(), nullptr); // the handle lets go of its share
        EXPECT_EQ(a.GetBlock()->shareCount, 2);
        EXPECT_FALSE(c.Release()); // a second release of the same handle changes nothing
        EXPECT_EQ(a.GetBlock()->shareCount, 2);
    }
    EXPECT_EQ(a.GetBlock()->shareCount, 1);
    EXPECT_EQ(Counted::deleted, 0);
    // True because this was the last share; the deleted count rises by two, for elements 0 and 2.
    EXPECT_TRUE(a.Release());
    EXPECT_EQ(a.GetBlock(), nullptr);
    EXPECT_EQ(Counted::deleted, 2); // the non-null elements were released
}

TEST(AutoReferenceArray, AssignToItselfOrTheSameBlockChangesNothing) {
    AutoReferenceArray<AutoReference<Texture>> a;
    a.Reallocate(2);
    const auto *block = a.GetBlock();
    a.Assign(a);
    EXPECT_EQ(a.GetBlock(), block);
    EXPECT_EQ(a.GetBlock()->shareCount, 1);
    AutoReferenceArray<AutoReference<Texture>> b(a);
    // b already shares a's block, so the count stays at 2 instead of rising to 3.
    b.Assign(a);
    EXPECT_EQ(a.GetBlock()->shareCount, 2);
    const auto &same = a;
    a = same;
    EXPECT_EQ(a.GetBlock()->shareCount, 2);
    // Assigning an empty handle releases.
    AutoReferenceArray<AutoReference<Texture>> empty;
    b.Assign(empty);
    EXPECT_EQ(b.GetBlock(), nullptr);
    EXPECT_EQ(a.GetBlock()->shareCount, 1);
}

TEST(AutoReferenceArray, ReallocateReleasesTheOldBlock) {
    Counted::deleted = 0;
    AutoReferenceArray<AutoReference<Texture>> a;
    a.Reallocate(1);
    a.PushNull();
    a[0].Attach(new Texture);
    AutoReferenceArray<AutoReference<Texture>> keep(a);
    // a gets a fresh, empty block with room 5, and the old block's share count falls from 2 to 1.
    a.Reallocate(5); // a's share of the old block goes; keep still holds it
    EXPECT_EQ(Counted::deleted, 0);
    EXPECT_EQ(a.Size(), 0);
    EXPECT_EQ(a.Room(), 5);
    EXPECT_EQ(keep.Size(), 1);
    EXPECT_EQ(keep.GetBlock()->shareCount, 1);
    // Dropping the old block's last share releases its one Texture; the new block has no room.
    keep.Reallocate(0);
    EXPECT_EQ(Counted::deleted, 1);
    EXPECT_FALSE(keep.PushNull());
    a.Reallocate(-3);
    EXPECT_EQ(a.Room(), 0);
}

TEST(AutoReferenceArray, PlainEntriesAreFreedWithoutBeingTouched) {
    struct FaceNeighbors {
        int32_t a, b, c;
    };
    AutoReferenceArray<FaceNeighbors> a;
    a.Reallocate(2);
    // The pushed plain element is zero-filled, as the following checks show.
    EXPECT_TRUE(a.PushNull());
    EXPECT_EQ(a[0].a, 0);
    EXPECT_EQ(a[0].c, 0);
    a[0] = {1, 2, 3};
    EXPECT_TRUE(a.PushNull());
    a[1] = {4, 5, 6};
    // The copy shares a's block, so it sees the values written through a.
    AutoReferenceArray<FaceNeighbors> b(a);
    EXPECT_EQ(b[1].b, 5);
    // a shares the block with b, so its release cannot free it; b's release then frees it.
    EXPECT_FALSE(a.Release());
    EXPECT_TRUE(b.Release());
}
