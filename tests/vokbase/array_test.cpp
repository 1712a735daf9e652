/*
 * Exercises Vok::Array, a growable container taking an element type and a growth step N, through
 * its public calls and its raw memory. The layout test reads the object as two 32-bit words
 * followed by the item pointer. Growth tests record the capacity after each Add. PString elements
 * check reference counts across growth and destruction, Owned pointers check DeleteAll, and the
 * move test checks that the buffer pointer itself is handed over.
 */
#include "vokbase/Array.h"
#include "vokbase/PString.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using Vok::Array;

namespace {

struct Owned {
    // Shared by every Owned object, so the DeleteAll test resets it to zero before counting.
    static inline int destroyed = 0;
    int id;
    explicit Owned(int i) : id(i) {}
    virtual ~Owned() { ++destroyed; }
};

} // namespace

TEST(ArrayLayout, CountCapacityThenItems) {
    using A = Array<float, 128>;
    // Two 32-bit fields plus one pointer with no padding between them.
    static_assert(sizeof(A) == 8 + sizeof(void *));
    A a;
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Capacity(), 0);
    EXPECT_EQ(a.Items(), nullptr);
    const auto *words = reinterpret_cast<const int32_t *>(&a);
    a.Add(1.5f);
    EXPECT_EQ(words[0], 1);   // count
    EXPECT_EQ(words[1], 128); // capacity
    float *items;
    // memcpy reads the pointer stored right after the two words without forming a typed pointer at
    // that offset.
    std::memcpy(&items, reinterpret_cast<const char *>(&a) + 8, sizeof items);
    EXPECT_EQ(items, a.Items());
}

TEST(ArrayAdd, CapacityGrowsInStepsOfN) {
    {
        Array<void *, 8192> a;
        a.Add(nullptr);
        EXPECT_EQ(a.Capacity(), 8192);
        for (int i = 1; i < 8192; ++i) a.Add(reinterpret_cast<void *>(intptr_t(i)));
        EXPECT_EQ(a.Count(), 8192);
        EXPECT_EQ(a.Capacity(), 8192);
        a.Add(nullptr); // the 8193rd element
        EXPECT_EQ(a.Capacity(), 16384);
        EXPECT_EQ(a.Count(), 8193);
        for (int i = 1; i < 8192; ++i) ASSERT_EQ(a[i], reinterpret_cast<void *>(intptr_t(i)));
    }
    {
        Array<float, 128> a;
        std::vector<int> capacities;
        for (int i = 0; i < 300; ++i) {
            a.Add(float(i) * 0.5f);
            capacities.push_back(a.Capacity());
        }
        EXPECT_EQ(capacities[0], 128);
        EXPECT_EQ(capacities[127], 128);
        EXPECT_EQ(capacities[128], 256);
        EXPECT_EQ(capacities[255], 256);
        // 256 + 128 = 384 shows capacity grows linearly by N; doubling would give 512.
        EXPECT_EQ(capacities[256], 384);
        for (int i = 0; i < 300; ++i) ASSERT_EQ(a[i], float(i) * 0.5f);
    }
    {
        Array<uint8_t, 4096> a;
        for (int i = 0; i < 5000; ++i) a.Add(uint8_t(i));
        // 5000 elements need two steps of 4096, so the capacity is 8192.
        EXPECT_EQ(a.Capacity(), 8192);
        EXPECT_EQ(a[4999], uint8_t(4999));
    }
}

TEST(ArrayAdd, ValueFromTheArrayItselfSurvivesGrowth) {
    Array<Vok::PString, 2> a;
    a.Add(Vok::PString("first"));
    a.Add(Vok::PString("second"));
    // a[0] points into the buffer that growth replaces, so this passes only if Add has taken the
    // value before the old buffer goes away.
    a.Add(a[0]); // grows while value refers into the old storage
    EXPECT_EQ(a.Capacity(), 4);
    EXPECT_STREQ(static_cast<const char *>(a[2]), "first");
    // Slots 0 and 2 share the node; the temporary from the first Add has already released its
    // reference.
    EXPECT_EQ(a[0].GetNode()->refs, 2u);
}

TEST(ArrayDestruction, ElementsWithDestructorsAreReleased) {
    Vok::PString name("array-destruction-name");
    const uint32_t base = name.GetNode()->refs;
    {
        Array<Vok::PString, 3> a;
        // With a step of 3, ten adds force several regrowths, and moving elements between buffers
        // must not leave extra references behind.
        for (int i = 0; i < 10; ++i) a.Add(name);
        EXPECT_EQ(name.GetNode()->refs, base + 10);
    }
    EXPECT_EQ(name.GetNode()->refs, base);
}

TEST(ArrayDeleteAll, DeletesNonNullElementsAndKeepsStorage) {
    Owned::destroyed = 0;
    Array<Owned *, 4> a;
    a.Add(new Owned(1));
    a.Add(nullptr);
    a.Add(new Owned(2));
    a.Add(new Owned(3));
    a.Add(nullptr);
    const int capacity = a.Capacity();
    Owned **items = a.Items();
    // The two null slots are skipped, so exactly three destructors run.
    a.DeleteAll();
    EXPECT_EQ(Owned::destroyed, 3);
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Capacity(), capacity);
    EXPECT_EQ(a.Items(), items);
    a.Add(new Owned(4)); // the storage is reused
    EXPECT_EQ(a.Items(), items);
    a.DeleteAll();
    EXPECT_EQ(Owned::destroyed, 4);
}

TEST(ArrayMove, MovedArrayTakesTheStorage) {
    Array<int, 16> a;
    for (int i = 0; i < 20; ++i) a.Add(i);
    int *items = a.Items();
    Array<int, 16> b(std::move(a));
    EXPECT_EQ(b.Items(), items);
    EXPECT_EQ(b.Count(), 20);
    // The moved-from array ends up like a default one: empty, with no buffer.
    EXPECT_EQ(a.Count(), 0);
    EXPECT_EQ(a.Items(), nullptr);
    a = std::move(b);
    EXPECT_EQ(a.Count(), 20);
    EXPECT_EQ(a[19], 19);
}
