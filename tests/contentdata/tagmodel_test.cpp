// The tag model in memory: handles and counts, value cores, containers and
// their name index, getters and setters, deep copies, text escaping, walks
// over children and the ways a tag holds its value.
#include "tag_test_bytes.h"

#include "contentdata/ACSChunkRef.h"
#include "contentdata/ConfigText.h"
#include "contentdata/TDBBinaryFile.h"
#include "contentdata/TagContainer.h"
#include "contentdata/ValueConvert.h"

#include "vokbase/Alloc.h"
#include "vokbase/DynamicBuffer.h"

#include "vokbase/Log.h"
#include "common/temp_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tagtest;

// ===================================================================
// Reference counts and handles
// ===================================================================

TEST(ReferenceCountMP, StartsAtOneAndDeletesAtZero) {
    // Tracked sets the flag when it is deleted. A new chunk starts with one reference. After one
    // AddReference the count is 2, so the first Release takes it to 1 and returns false. The
    // second takes it to 0, returns true and deletes the chunk.
    bool gone = false;
    auto *t = new Tracked(&gone);
    EXPECT_EQ(t->ReferenceCount(), 1);
    t->AddReference();
    EXPECT_EQ(t->ReferenceCount(), 2);
    EXPECT_FALSE(t->Release());
    EXPECT_FALSE(gone);
    EXPECT_TRUE(t->Release());
    EXPECT_TRUE(gone);
}

TEST(ReferenceCountMP, HandlesFromManyThreads) {
    bool gone = false;
    // Adopt takes over the single reference the new chunk starts with, so the count stays at 1
    // instead of rising to 2.
    ACSChunkRef shared = ACSChunkRef::Adopt(new Tracked(&gone));
    // Each thread does a bounded amount of work, so the joins cannot hang.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // Each iteration copy-constructs two handles and copy-assigns one onto a handle
                // that already holds the same chunk. Both handles are destroyed at the end of the
                // iteration, so every increment made here is matched by a decrement, even when the
                // threads interleave.
                ACSChunkRef copy = shared;
                ACSChunkRef another(copy);
                another = copy;
            }
        });
    for (auto &th : threads) th.join();
    // After every join only `shared` holds the chunk, so the count must be back at exactly 1. Any
    // lost update between threads would show up here as a different number, or as the chunk
    // already being gone.
    EXPECT_EQ(shared->ReferenceCount(), 1);
    EXPECT_FALSE(gone);
    shared.Reset();
    EXPECT_TRUE(gone);
}

TEST(ACSChunkRef, CopyAssignAndReset) {
    bool goneA = false, goneB = false;
    ACSChunkRef a = ACSChunkRef::Adopt(new Tracked(&goneA));
    ACSChunkRef copy = a;
    EXPECT_EQ(a->ReferenceCount(), 2);
    EXPECT_TRUE(copy == a);
    ACSChunkRef &alias = copy;
    copy = alias; // self-assignment keeps the reference
    EXPECT_EQ(a->ReferenceCount(), 2);
    // Assigning a newly adopted chunk makes `copy` release its reference to the first chunk (2 to
    // 1) before it holds the second chunk.
    copy = ACSChunkRef::Adopt(new Tracked(&goneB));
    EXPECT_EQ(a->ReferenceCount(), 1);
    // A move hands the reference over without counting. The source becomes empty and the second
    // chunk is still alive, with `moved` as its only owner.
    ACSChunkRef moved = std::move(copy);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_FALSE(goneB);
    moved.Reset();
    EXPECT_TRUE(goneB);
    EXPECT_TRUE(moved.IsEmpty());
    // Get returns a handle that holds its own reference. Resetting `a` therefore leaves `got` as
    // the last owner, and the chunk is deleted only when `got` is reset.
    ACSChunkRef got = a.Get();
    EXPECT_EQ(got.GetPointer(), a.GetPointer());
    a.Reset();
    EXPECT_FALSE(goneA);
    got.Reset();
    EXPECT_TRUE(goneA);
    // Get on an empty handle gives another empty handle, not the shared null chunk.
    EXPECT_TRUE(ACSChunkRef().Get().IsEmpty());
}

TEST(ACSChunkRef, AssignmentFromADescendantKeepsIt) {
    // The new chunk gains its reference before the old one is released.
    ACSChunkRef root;
    root.SetInt("x", 1);
    ACSChunkRef sub;
    sub.SetInt("y", 2);
    root.SetContainer("sub", sub);
    // From here on the root container holds the only reference to the sub container.
    sub.Reset();
    root = root.GetContainer("sub"); // the old root held the only reference
    EXPECT_EQ(root.GetInt("y", 0), 2);
}

TEST(ACSChunkRef, CreateIfEmptyAndGetOrCreate) {
    ACSChunkRef h;
    EXPECT_TRUE(h.IsEmpty());
    EXPECT_TRUE(h.IsNull());
    // CreateIfEmpty fills an empty handle with a new container. On a filled handle it does
    // nothing, so the pointer stays the same when it is called a second time.
    h.CreateIfEmpty();
    ASSERT_FALSE(h.IsEmpty());
    EXPECT_EQ(h->Type(), ACS_TYPE_CONTAINER);
    EXPECT_FALSE(h.IsNull());
    EXPECT_TRUE(h.HasValue());
    ACSChunk *p = h.GetPointer();
    h.CreateIfEmpty();
    EXPECT_EQ(h.GetPointer(), p);
    ACSChunkRef g;
    // GetOrCreateContainer creates the container inside `g` itself and returns a second handle to
    // that same chunk.
    ACSChunkRef c = g.GetOrCreateContainer();
    EXPECT_FALSE(g.IsEmpty());
    EXPECT_EQ(c.GetPointer(), g.GetPointer());
}

// ===================================================================
// Raw value cores
// ===================================================================

TEST(ACSRawDataCore, MakersGiveEmptyForNoBytes) {
    const char bytes[] = "abc";
    // Every maker refuses a null pointer or a zero size and returns an empty reference, not a core
    // without bytes.
    EXPECT_FALSE(ACSRawDataCore::Copy(nullptr, 3));
    EXPECT_FALSE(ACSRawDataCore::Copy(bytes, 0));
    EXPECT_FALSE(ACSRawDataCore::View(nullptr, 3, {}));
    EXPECT_FALSE(ACSRawDataCore::View(bytes, 0, {}));
    EXPECT_FALSE(ACSRawDataCore::Adopt(nullptr, 3));
    // A block with size 0 is taken and freed (the leak checker would see it).
    EXPECT_FALSE(ACSRawDataCore::Adopt(Vok::Alloc::New(8), 0));
    // p starts as a non-null value so that the check below can see Allocate write nullptr back
    // when it refuses a size of 0.
    uint8_t *p = reinterpret_cast<uint8_t *>(1);
    EXPECT_FALSE(ACSRawDataCore::Allocate(0, &p));
    EXPECT_EQ(p, nullptr);
    // ViewOfChunk gives nothing for an empty handle, and nothing for the shared null chunk, which
    // has no bytes.
    EXPECT_FALSE(ACSRawDataCore::ViewOfChunk(ACSChunkRef()));
    EXPECT_FALSE(ACSRawDataCore::ViewOfChunk(GetNullChunk()));
}

TEST(ACSRawDataCore, CopyAdoptViewAndKeeper) {
    const char text[] = "hello";
    // The 6 bytes include the terminating NUL, so the copied bytes can be read below as a C
    // string.
    ACSRawDataRef copy = ACSRawDataCore::Copy(text, 6);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->Owned());
    EXPECT_NE(static_cast<const void *>(copy->Data()), static_cast<const void *>(text));
    EXPECT_EQ(copy->Size(), 6u);
    EXPECT_STREQ(reinterpret_cast<const char *>(copy->Data()), "hello");

    void *block = Vok::Alloc::New(4);
    std::memcpy(block, "xyz", 4);
    // Adopt keeps the block it is given instead of copying it: Data is that very pointer, and the
    // core reports that it owns it.
    ACSRawDataRef adopted = ACSRawDataCore::Adopt(block, 4);
    EXPECT_EQ(adopted->Data(), block);
    EXPECT_TRUE(adopted->Owned());

    bool gone = false;
    ACSChunkRef keeperChunk = ACSChunkRef::Adopt(new Tracked(&gone));
    // View does not copy the text. It holds a ReferenceKeeper that shares the tracked chunk, so
    // once the handle is reset the view is the last owner of that chunk.
    ACSRawDataRef view = ACSRawDataCore::View(text, 5, ReferenceKeeper::Share(keeperChunk.GetPointer()));
    EXPECT_FALSE(view->Owned());
    EXPECT_EQ(view->Data(), reinterpret_cast<const uint8_t *>(text));
    keeperChunk.Reset();
    EXPECT_FALSE(gone); // the view keeps it
    view.Reset();
    EXPECT_TRUE(gone);
}

TEST(ACSRawDataCore, ViewOfChunkKeepsTheChunk) {
    // Four bytes are copied so that the NUL is part of the value.
    ACSChunkRef tag = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, ACSRawDataCore::Copy("abc", 4)));
    // The view points at the tag's own bytes and keeps the tag as its keeper. That is why the
    // bytes are still readable after the handle to the tag is reset.
    ACSRawDataRef view = ACSRawDataCore::ViewOfChunk(tag);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Data(), tag->Data());
    EXPECT_EQ(view->Keeper().Get(), tag.GetPointer());
    tag.Reset();
    EXPECT_STREQ(reinterpret_cast<const char *>(view->Data()), "abc");
}

// ===================================================================
// The null chunk and the base class
// ===================================================================

TEST(NullChunk, SharedAndEmpty) {
    // Each call returns a handle to one shared instance, so both pointers compare equal.
    ACSChunkRef a = GetNullChunk();
    ACSChunkRef b = GetNullChunk();
    ASSERT_FALSE(a.IsEmpty());
    EXPECT_EQ(a.GetPointer(), b.GetPointer());
    EXPECT_TRUE(IsSharedNullChunk(a.GetPointer()));
    EXPECT_EQ(a->Type(), ACS_TYPE_NONE);
    EXPECT_EQ(a->ChildCount(), 0);
    EXPECT_EQ(a->Data(), nullptr);
    EXPECT_EQ(a->DataSize(), 0u);
    EXPECT_TRUE(a.IsNull());
    EXPECT_TRUE(S(a->ChildName(0)).empty());
    // Lookups on the null chunk, and CreateChunk on it, give the shared null chunk back rather
    // than an empty handle.
    EXPECT_TRUE(IsSharedNullChunk(a->GetChild("x").GetPointer()));
    EXPECT_TRUE(IsSharedNullChunk(a->CreateChunk(6, {}).GetPointer()));
    // The base operations do nothing.
    a->AddChild("x", ACSChunkRef::Adopt(new TDBDataTag(6, {})));
    EXPECT_EQ(a->ChildCount(), 0);
    a->SetValue(6, ACSRawDataCore::Copy("abcd", 4));
    EXPECT_EQ(a->Type(), ACS_TYPE_NONE);
    // A null pointer is not taken for the shared null chunk.
    EXPECT_FALSE(IsSharedNullChunk(nullptr));
}

TEST(NullChunk, IsNullCases) {
    // IsNull holds for an empty handle, for the shared null chunk and for any tag of type NONE. A
    // value type or a container is not null.
    EXPECT_TRUE(ACSChunkRef().IsNull());
    EXPECT_TRUE(GetNullChunk().IsNull());
    EXPECT_TRUE(ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_NONE, {})).IsNull());
    EXPECT_FALSE(ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_INTS, {})).IsNull());
    EXPECT_FALSE(TDBContainerTag::Create().IsNull());
}

// ===================================================================
// Containers
// ===================================================================

std::vector<int32_t> IntsInOrder(const ACSChunkRef &c) {
    // Each child's 4-byte value is read as a little-endian int32 through LoadU32. A child of any
    // other size gives -999, so a wrong child shows up in the vector instead of being skipped.
    std::vector<int32_t> v;
    for (int32_t i = 0; i < c.ChildCount(); ++i) {
        ACSChunkRef child = c.GetChildAt(i);
        v.push_back(child->DataSize() == 4 ? int32_t(TagBytes::LoadU32(child->Data())) : -999);
    }
    return v;
}

TEST(TDBContainerTag, DuplicateNamesAndRemoval) {
    ACSChunkRef c = TDBContainerTag::Create();
    ACSChunkRef first = IntTag(1), second = IntTag(2);
    c->AddChild("a", first);
    c->AddChild("a", second);
    c->AddChild("b", IntTag(3));
    // An empty handle is not added, so four AddChild calls leave three children, two of them named
    // "a".
    c->AddChild("c", ACSChunkRef()); // nothing
    EXPECT_EQ(c.ChildCount(), 3);
    // GetChild and FindChild both give the first child with a name when the name is duplicated.
    EXPECT_EQ(c->GetChild("a").GetPointer(), first.GetPointer());
    EXPECT_EQ(c->FindChild("a").GetPointer(), first.GetPointer());
    EXPECT_TRUE(IsSharedNullChunk(c->GetChild("zz").GetPointer()));
    c.RemoveChild("a"); // only the first
    EXPECT_EQ(Names(c), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(c->GetChild("a").GetPointer(), second.GetPointer());
    c.RemoveChild("nothing");
    EXPECT_EQ(c.ChildCount(), 2);
    // Removal by identity; a chunk that is not a child changes nothing.
    c.RemoveChunk(IntTag(3));
    EXPECT_EQ(c.ChildCount(), 2);
    c.RemoveChunk(second);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"b"}));
}

TEST(TDBContainerTag, ChildNameRange) {
    ACSChunkRef c = TDBContainerTag::Create();
    c->AddChild("x", IntTag(1));
    EXPECT_EQ(S(c->ChildName(0)), "x");
    // An index out of range gives a PString with no node from ChildName and the shared null chunk
    // from ChildAt. An empty handle's GetChildName gives the same PString with no node.
    EXPECT_TRUE(c->ChildName(-1).GetNode() == nullptr);
    EXPECT_TRUE(c->ChildName(1).GetNode() == nullptr);
    EXPECT_TRUE(IsSharedNullChunk(c->ChildAt(-1).GetPointer()));
    EXPECT_TRUE(IsSharedNullChunk(c->ChildAt(1).GetPointer()));
    EXPECT_TRUE(ACSChunkRef().GetChildName(0).GetNode() == nullptr);
}

TEST(TDBContainerTag, AddingTheNullChunkAddsATagOfItsOwn) {
    ACSChunkRef c = TDBContainerTag::Create();
    // Each AddChild of the null chunk stores a separate NONE tag. The two entries are distinct
    // chunks, and neither of them is the shared instance.
    c->AddChild("n", GetNullChunk());
    c->AddChild("m", GetNullChunk());
    ASSERT_EQ(c.ChildCount(), 2);
    EXPECT_FALSE(IsSharedNullChunk(c.GetChildAt(0).GetPointer()));
    EXPECT_NE(c.GetChildAt(0).GetPointer(), c.GetChildAt(1).GetPointer());
    EXPECT_EQ(c.GetChildType("n"), ACS_TYPE_NONE);
    c.RemoveChild("m");
    EXPECT_EQ(Names(c), (std::vector<std::string>{"n"}));
    c.RemoveChild("absent"); // does not take "n" for the absent child
    EXPECT_EQ(c.ChildCount(), 1);
}

TEST(TDBContainerTag, SwapChildren) {
    ACSChunkRef c = TDBContainerTag::Create();
    ACSChunkRef one = IntTag(1), two = IntTag(2), three = IntTag(3);
    c->AddChild("a", one);
    c->AddChild("b", two);
    c->AddChild("c", three);
    // Only the chunks change places. The names stay where they were, so "a" now holds 3 and "c"
    // holds 1.
    c.SwapChildren(one, three);
    EXPECT_EQ(Names(c), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(IntsInOrder(c), (std::vector<int32_t>{3, 2, 1}));
    c.SwapChildren(two, two); // same chunk: nothing
    c.SwapChildren(two, IntTag(9)); // not a child: nothing
    EXPECT_EQ(IntsInOrder(c), (std::vector<int32_t>{3, 2, 1}));
    // The last entries holding each chunk are exchanged.
    c->AddChild("d", two);
    c.SwapChildren(two, three);
    EXPECT_EQ(IntsInOrder(c), (std::vector<int32_t>{2, 2, 1, 3}));
    // SwapChildren on an empty handle must not create a container.
    ACSChunkRef().SwapChildren(one, two); // empty handle: nothing
}

TEST(TDBContainerTag, SortByBytesStableForEqualNames) {
    ACSChunkRef c = TDBContainerTag::Create();
    const char *names[] = {"beta", "Zeta", "alpha", "al", "b", "alphabet", "a", "Alpha", "b", "_x", "\xC3\xA9"};
    int v = 0;
    // The values follow the order of insertion, 0 to 10, so each name's original position can be
    // read back after the sort.
    for (const char *n : names) c->AddChild(n, IntTag(v++));
    // The sort compares bytes. Uppercase letters and '_' come before lowercase letters, a prefix
    // comes before any longer name ("a", "al", "alpha", "alphabet"), and the name whose first byte
    // is 0xC3 comes last because that byte is above every ASCII byte.
    c.SortChildren();
    EXPECT_EQ(Names(c), (std::vector<std::string>{"Alpha", "Zeta", "_x", "a", "al", "alpha", "alphabet", "b", "b",
                                                   "beta", "\xC3\xA9"}));
    // The two "b" keep their order: 4 before 8.
    EXPECT_EQ(IntsInOrder(c)[7], 4);
    EXPECT_EQ(IntsInOrder(c)[8], 8);
    // GetInt reads the first "b" after the sort, which is the one inserted first (value 4).
    EXPECT_EQ(c.GetInt("b", -1), 4);
    // Nothing to do for 0 or 1 children.
    ACSChunkRef one = TDBContainerTag::Create();
    one.SortChildren();
    one->AddChild("x", IntTag(1));
    one.SortChildren();
    EXPECT_EQ(Names(one), (std::vector<std::string>{"x"}));
}

TEST(TDBContainerTag, SortManyChildren) {
    ACSChunkRef c = TDBContainerTag::Create();
    std::vector<std::string> expected;
    uint32_t seed = 12345;
    for (int i = 0; i < 500; ++i) {
        // A fixed linear congruential sequence gives the same 500 names on every run. Taking the
        // values mod 1000 makes repeated names likely, so the sort is checked with duplicates.
        seed = seed * 1103515245u + 12345u;
        char name[16];
        std::snprintf(name, sizeof name, "n%05u", (seed >> 8) % 1000);
        expected.push_back(name);
        c->AddChild(name, IntTag(i));
    }
    // std::string compares bytes as unsigned char, the order the container's sort is expected to
    // match.
    std::sort(expected.begin(), expected.end());
    c.SortChildren();
    EXPECT_EQ(Names(c), expected);
    // Lookups still give the first of each name.
    for (const std::string &n : expected) EXPECT_EQ(S(c.GetChildName(c.FindChildIndex(n.c_str()))), n);
}

TEST(TDBContainerTag, NameIndexStaysCorrect) {
    // Past the index threshold, lookups of absent and present names, with
    // removals and duplicates.
    ACSChunkRef c;
    // The names run k0 to k59. For i from 60 to 99 SetInt replaces k0 to k39, so 60 children
    // remain, k5 holds 65 and k59 still holds its first value, 59.
    for (int i = 0; i < 100; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "k%d", i % 60);
        c.SetInt(name, i); // replaces: 60 names, the later values
    }
    EXPECT_EQ(c.ChildCount(), 60);
    EXPECT_EQ(c.GetInt("k5", -1), 65);
    EXPECT_EQ(c.GetInt("k59", -1), 59);
    EXPECT_EQ(c.GetInt("k60", -1), -1);
    // AddChild appends a second "k5" (1000). RemoveChild takes only the first one (65), so the
    // lookup must now find the appended child.
    c->AddChild("k5", IntTag(1000));
    c.RemoveChild("k5");
    EXPECT_EQ(c.GetInt("k5", -1), 1000);
    c.RemoveChild("k5");
    EXPECT_FALSE(c.HasChild("k5"));
    EXPECT_EQ(c.ChildCount(), 59);
    // Two removals left 59 children. SetInt adds "k5" again at the end.
    c.SetInt("k5", 7);
    EXPECT_EQ(c.GetInt("k5", -1), 7);
    c.SortChildren();
    EXPECT_EQ(c.GetInt("k5", -1), 7);
    // After the sort, lookups must still be right: k0 was last set when i was 60.
    EXPECT_EQ(c.GetInt("k0", -1), 60);
}

// The first position of a name by a plain scan of the children, the answer
// the name index must give.
static int32_t LinearFirst(ACSChunk *c, const Vok::PString &name) {
    // PString equality decides the match, so the null name can be found like any other.
    for (int32_t i = 0; i < c->ChildCount(); ++i)
        if (c->ChildName(i) == name) return i;
    return -1;
}

static void ExpectLookupsMatchScan(ACSChunk *c, const std::vector<Vok::PString> &names, const std::string &step) {
    for (const Vok::PString &n : names) {
        const int32_t want = LinearFirst(c, n);
        ACSChunkRef got = c->GetChild(n);
        // A name that the scan cannot find must give the shared null chunk. A name it finds must
        // give the very chunk at the first matching position.
        if (want < 0)
            EXPECT_TRUE(IsSharedNullChunk(got.GetPointer())) << step << " name " << S(n);
        else
            EXPECT_EQ(got.GetPointer(), c->ChildAt(want).GetPointer()) << step << " name " << S(n);
    }
}

TEST(TDBContainerTag, NameIndexMatchesLinearSearchUnderEveryChange) {
    // Each operation of a table runs on a container past the index threshold;
    // after every step, the lookup of every name (present, duplicated, gone,
    // never added, the null name) must give the child a plain scan finds.
    enum Op { Add, Replace, RemoveByName, RemoveChunkAt, Sort, Swap };
    struct Step {
        Op op;
        int name; // index into names, or a position for RemoveChunkAt/Swap
        int other = 0;
    };
    std::vector<Vok::PString> names;
    // A multiple of 7 takes the name "n" + i/7, so index 7 repeats "n1", index 14 repeats "n2" and
    // so on. The table therefore holds equal names at different indices.
    for (int i = 0; i < 90; ++i) names.emplace_back(("n" + std::to_string(i % 7 == 0 ? i / 7 : i)).c_str());
    names.emplace_back(); // the null name
    names.emplace_back("never-added");
    // The null name sits at index 90 and "never-added" at 91.
    const int null = int(names.size()) - 2;

    std::vector<Step> steps;
    for (int i = 0; i < 80; ++i) steps.push_back({Add, i}); // duplicates: n0, n1.. repeat
    steps.push_back({Add, null});
    steps.push_back({RemoveChunkAt, 0});  // the first entry: every position moves
    steps.push_back({RemoveByName, 1});   // the first of a duplicated name
    steps.push_back({RemoveChunkAt, 78}); // the last entry
    steps.push_back({Replace, 14});       // first of a name removed, appended at the end
    steps.push_back({Replace, 85});       // absent: only appended
    steps.push_back({RemoveByName, null});
    steps.push_back({Add, null});
    steps.push_back({Swap, 3, 40});
    steps.push_back({Sort, 0});
    steps.push_back({RemoveChunkAt, 30});
    steps.push_back({Add, 2});
    // At this point 79 children remain (81 after the adds, then the removals and additions above).
    // Sixty removals take the count down to 19. The 120 steps after that add at least 80 children,
    // which ends with 99 or more.
    for (int i = 0; i < 60; ++i) steps.push_back({RemoveChunkAt, (i * 37) % 50}); // down below the threshold
    for (int i = 0; i < 120; ++i) steps.push_back({i % 3 ? Add : Replace, (i * 11) % 90}); // and up again, growing

    ACSChunkRef holder = TDBContainerTag::Create();
    // The cast gives direct access to ReplaceChild and to removing or swapping by chunk, which the
    // steps call on the container itself.
    auto *c = static_cast<TDBContainerTag *>(holder.GetPointer());
    int value = 0;
    for (size_t k = 0; k < steps.size(); ++k) {
        const Step &st = steps[k];
        const int32_t count = c->ChildCount();
        switch (st.op) {
        case Add: c->AddChild(names[size_t(st.name)], IntTag(value++)); break;
        case Replace: c->ReplaceChild(names[size_t(st.name)], IntTag(value++)); break;
        case RemoveByName: holder.RemoveChild(names[size_t(st.name)]); break;
        case RemoveChunkAt:
            // Positions are taken modulo the current count, so any step number is valid. The step
            // is skipped when the container is empty.
            if (count) c->RemoveChild(c->ChildAt(st.name % count));
            break;
        case Sort: c->SortChildren(); break;
        case Swap:
            if (count) c->SwapChildren(c->ChildAt(st.name % count), c->ChildAt(st.other % count));
            break;
        }
        ExpectLookupsMatchScan(c, names, "step " + std::to_string(k));
        // The first failing step stops the run, so one fault does not repeat through every later
        // step.
        if (HasFailure()) return;
    }
    EXPECT_GT(c->ChildCount(), 64);
}

TEST(TDBContainerTag, NameIndexWithManyDistinctNames) {
    // Enough names to grow the index several times; then removals from the
    // front, the middle and the end.
    ACSChunkRef holder = TDBContainerTag::Create();
    auto *c = static_cast<TDBContainerTag *>(holder.GetPointer());
    std::vector<Vok::PString> names;
    for (int i = 0; i < 3000; ++i) names.emplace_back(("train-" + std::to_string(i)).c_str());
    for (const Vok::PString &n : names) c->AddChild(n, IntTag(1));
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(c->GetChild(names[i]).GetPointer(), c->ChildAt(int32_t(i)).GetPointer());
    // Removals at the front, in the middle (1500 of the remaining 2999) and at the end. Each one
    // shifts positions in a different way.
    c->RemoveChild(c->ChildAt(0));
    c->RemoveChild(c->ChildAt(1500));
    c->RemoveChild(c->ChildAt(c->ChildCount() - 1));
    ExpectLookupsMatchScan(c, names, "after removals");
}

TEST(TDBContainerTag, CreateChunk) {
    ACSChunkRef c = TDBContainerTag::Create();
    // For a container type CreateChunk drops the bytes it is given. For a value type it shares the
    // core's bytes (Data equals raw's Data).
    ACSChunkRef sub = c->CreateChunk(ACS_TYPE_CONTAINER, ACSRawDataCore::Copy("x", 1));
    EXPECT_EQ(sub->Type(), ACS_TYPE_CONTAINER);
    EXPECT_EQ(sub->DataSize(), 0u);
    ACSRawDataRef raw = ACSRawDataCore::Copy("abcd", 4);
    ACSChunkRef value = c->CreateChunk(ACS_TYPE_INTS, raw);
    EXPECT_EQ(value->Type(), ACS_TYPE_INTS);
    EXPECT_EQ(value->Data(), raw->Data());
    EXPECT_EQ(c.ChildCount(), 0); // not added anywhere
    // A value tag's child operations are the base ones.
    value->AddChild("x", IntTag(1));
    EXPECT_EQ(value->ChildCount(), 0);
    EXPECT_TRUE(IsSharedNullChunk(value->CreateChunk(6, {}).GetPointer()));
}

TEST(TDBContainerTag, DroppingAVeryDeepTreeDoesNotRecurse) {
    ACSChunkRef root;
    root.CreateIfEmpty();
    ACSChunkRef level = root;
    for (int i = 0; i < 200000; ++i) {
        ACSChunkRef next;
        next.SetInt("v", i);
        level.SetContainer("c", next);
        // After this step only the container above holds each new level, so the whole chain hangs
        // from `root`.
        level = next;
    }
    level.Reset();
    root.Reset(); // would overflow the stack if released recursively
    SUCCEED();
}

// ===================================================================
// The getter x stored-kind table
// ===================================================================

const KUID kDefaultKUID(9, 9, 9);

struct Stored {
    const char *what;
    // `store` puts the child "v" into a container that already holds "other".
    std::function<void(ACSChunkRef &)> store; // stores the child "v"
};

struct Expect {
    int32_t getInt;       // default -1
    float getFloat;       // default -2.5
    const char *getString;
    KUID getKUID;         // default kDefaultKUID
    int32_t getRawInt;
    // The type code GetChildType reports. It is 0 for an absent child and for a NONE tag.
    int32_t type;
    bool hasChild;
    // The size of the list after GetFloatList. A row where it is 0 also expects the call to return
    // false.
    size_t floatCount;
    bool isContainer;
};

TEST(ACSChunkRef, GetterByStoredKindTable) {
    const KUID null;
    auto raw = [](std::initializer_list<uint8_t> b) { return ACSRawDataCore::Copy(Bytes(b).data(), uint32_t(b.size())); };
    // Each row stores "v" in one way and lists what every getter gives for it. A default value
    // marks a getter that refuses that kind. For example, "float 3.7" gives 3 from GetInt, and
    // "1.5e+3" gives 1 from GetInt and 1500 from GetFloat, while "1.5e3" is refused by both.
    const std::vector<std::pair<Stored, Expect>> table = {
        {{"absent", [](ACSChunkRef &) {}}, {-1, -2.5f, "", kDefaultKUID, 0, 0, false, 0, false}},
        {{"container", [](ACSChunkRef &h) { h.SetContainer("v", ACSChunkRef()); }},
         {-1, -2.5f, "", kDefaultKUID, 0, 1, true, 0, true}},
        {{"null", [](ACSChunkRef &h) { h.SetNull("v"); }}, {-1, -2.5f, "", kDefaultKUID, 0, 0, false, 0, false}},
        {{"int 7", [](ACSChunkRef &h) { h.SetInt("v", 7); }}, {7, 7.0f, "7", {-1, 7, 127}, 0, 6, true, 1, false}},
        {{"int -7", [](ACSChunkRef &h) { h.SetInt("v", -7); }},
         {-7, -7.0f, "-7", {-1, -7, 127}, 0, 6, true, 1, false}},
        {{"bool", [](ACSChunkRef &h) { h.SetBool("v", true); }}, {1, 1.0f, "1", {-1, 1, 127}, 0, 6, true, 1, false}},
        {{"int list", [&](ACSChunkRef &h) { h->AddChild("v", h->CreateChunk(6, raw({2, 0, 0, 0, 3, 0, 0, 0}))); }},
         {-1, -2.5f, "2,3", null, 0, 6, true, 0, false}},
        {{"float 3.7", [](ACSChunkRef &h) { h.SetFloat("v", 3.7f); }},
         {3, 3.7f, "3.7", null, 0, 3, true, 1, false}},
        {{"float 2", [](ACSChunkRef &h) { h.SetFloat("v", 2.0f); }}, {2, 2.0f, "2", {-1, 2, 127}, 0, 3, true, 1, false}},
        {{"float list", [](ACSChunkRef &h) { h.SetFloatList("v", std::vector<float>{1, 2, 3}); }},
         {-1, -2.5f, "1,2,3", null, 0, 3, true, 3, false}},
        {{"string 12", [](ACSChunkRef &h) { h.SetString("v", "12"); }},
         {12, 12.0f, "12", {-1, 12, 127}, 0, 4, true, 1, false}},
        {{"string 3.99", [](ACSChunkRef &h) { h.SetString("v", "3.99"); }},
         {3, 3.99f, "3.99", null, 0, 4, true, 1, false}},
        {{"string -7", [](ACSChunkRef &h) { h.SetString("v", "-7"); }},
         {-7, -7.0f, "-7", {-1, -7, 127}, 0, 4, true, 1, false}},
        {{"string 12abc", [](ACSChunkRef &h) { h.SetString("v", "12abc"); }},
         {-1, -2.5f, "12abc", null, 0, 4, true, 0, false}},
        {{"string blanks", [](ACSChunkRef &h) { h.SetString("v", "   "); }},
         {-1, -2.5f, "   ", null, 0, 4, true, 0, false}},
        {{"string minus", [](ACSChunkRef &h) { h.SetString("v", "-"); }}, {-1, -2.5f, "-", null, 0, 4, true, 0, false}},
        {{"empty string", [](ACSChunkRef &h) { h.SetString("v", ""); }}, {-1, -2.5f, "", null, 0, 4, true, 0, false}},
        {{"string 1.5e+3", [](ACSChunkRef &h) { h.SetString("v", "1.5e+3"); }},
         {1, 1500.0f, "1.5e+3", null, 0, 4, true, 1, false}},
        {{"string 1.5e3", [](ACSChunkRef &h) { h.SetString("v", "1.5e3"); }},
         {-1, -2.5f, "1.5e3", null, 0, 4, true, 0, false}},
        {{"string kuid", [](ACSChunkRef &h) { h.SetString("v", "<kuid:5:100>"); }},
         {-1, -2.5f, "<kuid:5:100>", {5, 100, 0}, 0, 4, true, 0, false}},
        {{"string 5:100", [](ACSChunkRef &h) { h.SetString("v", "5:100"); }},
         {-1, -2.5f, "5:100", {5, 100, 0}, 0, 4, true, 0, false}},
        {{"kuid", [](ACSChunkRef &h) { h.SetKUID("v", KUID(5, 100, 3)); }},
         {-1, -2.5f, "<kuid2:5:100:3>", {5, 100, 3}, 0, 7, true, 0, false}},
        {{"null kuid", [](ACSChunkRef &h) { h.SetKUID("v", KUID()); }}, {-1, -2.5f, "<NULL>", null, 0, 7, true, 0, false}},
        {{"raw int", [](ACSChunkRef &h) { h.SetRawInt("v", 0x01020304); }},
         {-1, -2.5f, "", kDefaultKUID, 0x01020304, 2, true, 0, false}},
        {{"raw 3 bytes", [&](ACSChunkRef &h) { h.SetRawData("v", raw({1, 2, 3})); }},
         {-1, -2.5f, "", kDefaultKUID, 0, 2, true, 0, false}},
        {{"raw none", [&](ACSChunkRef &h) { h.SetRawData("v", {}); }}, {-1, -2.5f, "", kDefaultKUID, 0, 2, true, 0, false}},
    };
    for (const auto &[stored, e] : table) {
        ACSChunkRef h;
        h.SetInt("other", 99);
        stored.store(h);
        SCOPED_TRACE(stored.what);
        EXPECT_EQ(h.GetInt("v", -1), e.getInt);
        // GetBool is expected to be true exactly when the row's integer is neither 0 nor the -1
        // default. No row stores -1 itself.
        EXPECT_EQ(h.GetBool("v", false), e.getInt != -1 && e.getInt != 0) << "GetBool false default";
        EXPECT_FLOAT_EQ(h.GetFloat("v", -2.5f), e.getFloat);
        EXPECT_EQ(S(h.GetString("v")), e.getString);
        EXPECT_EQ(h.GetStringText("v"), e.getString);
        EXPECT_EQ(h.GetKUID("v", kDefaultKUID), e.getKUID);
        EXPECT_EQ(h.GetRawInt("v"), e.getRawInt);
        EXPECT_EQ(h.GetChildType("v"), e.type);
        EXPECT_EQ(h.HasChild("v"), e.hasChild);
        // The list starts with one element so the check can see that GetFloatList replaces it on
        // success and empties it on refusal.
        std::vector<float> list{42.0f};
        EXPECT_EQ(h.GetFloatList("v", list), e.floatCount > 0);
        EXPECT_EQ(list.size(), e.floatCount);
        EXPECT_EQ(!h.GetContainer("v").IsEmpty(), e.isContainer);
        // GetRawData gives a core for any child with bytes, except for type 0 and the container
        // type 1.
        EXPECT_EQ(h.GetRawData("v").Get() != nullptr, e.type != 0 && e.type != 1 && ValueBytes(h.GetChild("v")).size() > 0);
        // The other child is untouched.
        EXPECT_EQ(h.GetInt("other", -1), 99);
    }
}

TEST(ACSChunkRef, GetBoolUsesTheDefaultThroughGetInt) {
    ACSChunkRef h;
    EXPECT_TRUE(h.GetBool("absent", true));
    EXPECT_FALSE(h.GetBool("absent", false));
    h.SetBool("t", true);
    h.SetBool("f", false);
    EXPECT_TRUE(h.GetBool("t", false));
    EXPECT_FALSE(h.GetBool("f", true));
    h.SetString("words", "yes");
    // "yes" is not numeric, so GetInt falls back and GetBool takes the default.
    EXPECT_TRUE(h.GetBool("words", true)); // not numeric: the default
}

TEST(ACSChunkRef, GetStringIsBoundedByTheByteCount) {
    ACSChunkRef h;
    // A string value without a NUL (as a damaged file may hold).
    h.CreateIfEmpty();
    // Three bytes with no terminator. The reader stays inside the byte count.
    h->AddChild("s", h->CreateChunk(ACS_TYPE_STRING, ACSRawDataCore::Copy("abc", 3)));
    EXPECT_EQ(S(h.GetString("s")), "abc");
    // An embedded NUL ends the text, so only "ab" is read from the six bytes.
    h->AddChild("n", h->CreateChunk(ACS_TYPE_STRING, ACSRawDataCore::Copy("ab\0cd", 6)));
    EXPECT_EQ(S(h.GetString("n")), "ab");
    // A value that is only a NUL gives a PString with no node. GetKUID then gives the null KUID,
    // not the default that an absent child gives.
    h->AddChild("z", h->CreateChunk(ACS_TYPE_STRING, ACSRawDataCore::Copy("\0", 1)));
    EXPECT_TRUE(h.GetString("z").GetNode() == nullptr);
    EXPECT_EQ(h.GetStringText("s"), "abc");
    EXPECT_EQ(h.GetStringText("n"), "ab");
    EXPECT_EQ(h.GetStringText("z"), "");
    EXPECT_EQ(h.GetKUID("z", kDefaultKUID), KUID());
}

TEST(ACSChunkRef, GetColor) {
    ACSChunkRef h;
    const TagColor def{0.1f, 0.2f, 0.3f, 0.4f};
    // GetColor divides each component by 255: 255 gives 1, 0 gives 0 and 127.5 gives 0.5. With
    // three floats, alpha is 1.
    h.SetFloatList("rgb", std::vector<float>{255, 0, 127.5f});
    h.SetFloatList("rgba", std::vector<float>{0, 51, 255, 102, 7});
    h.SetFloatList("two", std::vector<float>{255, 255});
    h.SetString("text", "255,0,0");
    TagColor c = h.GetColor("rgb", def);
    EXPECT_FLOAT_EQ(c.r, 1.0f);
    EXPECT_FLOAT_EQ(c.g, 0.0f);
    EXPECT_FLOAT_EQ(c.b, 0.5f);
    EXPECT_FLOAT_EQ(c.a, 1.0f);
    // With five floats only the first four are used: 51/255 is 0.2 and 102/255 is 0.4.
    c = h.GetColor("rgba", def);
    EXPECT_FLOAT_EQ(c.g, 0.2f);
    EXPECT_FLOAT_EQ(c.a, 0.4f);
    // Two floats, a string and an absent child all give the default colour unchanged.
    c = h.GetColor("two", def);
    EXPECT_FLOAT_EQ(c.r, 0.1f);
    c = h.GetColor("text", def);
    EXPECT_FLOAT_EQ(c.a, 0.4f);
    c = h.GetColor("absent", def);
    EXPECT_FLOAT_EQ(c.b, 0.3f);
}

TEST(ACSChunkRef, AccessorsOnAnEmptyHandle) {
    const ACSChunkRef h;
    EXPECT_EQ(h.ChildCount(), 0);
    EXPECT_EQ(h.FindChildIndex("x"), -1);
    EXPECT_TRUE(h.GetChild("x").IsEmpty());
    EXPECT_TRUE(h.GetChildAt(0).IsEmpty());
    EXPECT_EQ(h.GetChildType("x"), 0);
    EXPECT_FALSE(h.HasChild("x"));
    EXPECT_TRUE(h.GetContainer("x").IsEmpty());
    EXPECT_TRUE(h.GetContainerAt(0).IsEmpty());
    EXPECT_EQ(h.GetInt("x", 5), 5);
    EXPECT_FLOAT_EQ(h.GetFloat("x", 1.5f), 1.5f);
    EXPECT_TRUE(h.GetString("x").GetNode() == nullptr);
    EXPECT_EQ(h.GetKUID("x", kDefaultKUID), kDefaultKUID);
    EXPECT_FALSE(h.GetRawData("x"));
    EXPECT_EQ(h.GetRawInt("x"), 0);
    std::vector<float> v{1};
    EXPECT_FALSE(h.GetFloatList("x", v));
    EXPECT_TRUE(v.empty());
    // With no children the first free name is "0". IsModified reports true for an empty handle.
    EXPECT_EQ(S(h.GetFreeChildName()), "0");
    EXPECT_TRUE(h.IsModified());
    ACSChunkRef m;
    m.RemoveChild("x");
    m.SortChildren();
    m.RemoveChunk(IntTag(1));
    EXPECT_TRUE(m.IsEmpty()); // none of these creates a container
}

TEST(ACSChunkRef, FindChildIndexAndContainerAtByPosition) {
    ACSChunkRef h;
    ACSChunkRef first, second;
    first.SetInt("which", 1);
    second.SetInt("which", 2);
    h.SetInt("x", 0);
    h->AddChild("dup", first);
    h->AddChild("dup", second);
    // "x" sits at 0 and the first "dup" at 1, so FindChildIndex gives 1.
    EXPECT_EQ(h.FindChildIndex("dup"), 1);
    EXPECT_EQ(h.FindChildIndex("x"), 0);
    EXPECT_EQ(h.FindChildIndex("none"), -1);
    EXPECT_TRUE(h.GetContainerAt(0).IsEmpty()); // an int
    EXPECT_EQ(h.GetContainerAt(1).GetInt("which", 0), 1);
    EXPECT_EQ(h.GetContainerAt(2).GetInt("which", 0), 2); // the second of that name
    EXPECT_TRUE(h.GetContainerAt(3).IsEmpty());
    EXPECT_TRUE(h.GetContainerAt(-1).IsEmpty());
    EXPECT_EQ(h.GetContainer("dup").GetPointer(), first.GetPointer()); // shared, not copied
}

TEST(ACSChunkRef, GetFreeChildName) {
    ACSChunkRef h;
    h.SetInt("0", 1);
    h.SetInt("1", 1);
    h.SetInt("3", 1);
    // GetFreeChildName gives the smallest decimal name not in use: with 0, 1 and 3 taken it gives
    // "2", and once 2 is taken it gives "4".
    EXPECT_EQ(S(h.GetFreeChildName()), "2");
    h.SetInt("2", 1);
    EXPECT_EQ(S(h.GetFreeChildName()), "4");
    ACSChunkRef n;
    n.SetNull("0"); // a type-0 tag does not count
    EXPECT_EQ(S(n.GetFreeChildName()), "0");
}

// ===================================================================
// Setters
// ===================================================================

TEST(ACSChunkRef, SettersStoreTheDocumentedBytes) {
    ACSChunkRef h;
    h.SetInt("i", -2);
    h.SetFloat("f", 1.0f);
    h.SetString("s", "ab");
    h.SetKUID("k", KUID(5, 100, 3));
    h.SetRawInt("r", 0x11223344);
    h.SetFloatList("l", std::vector<float>{1.0f, -2.0f});
    h.SetNull("n");
    EXPECT_EQ(h.GetChildType("i"), ACS_TYPE_INTS);
    // Integers are stored little-endian: -2 is FE FF FF FF. 1.0f is the IEEE 754 pattern
    // 0x3F800000, stored low byte first.
    EXPECT_EQ(ValueBytes(h.GetChild("i")), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(h.GetChildType("f"), ACS_TYPE_FLOATS);
    EXPECT_EQ(ValueBytes(h.GetChild("f")), (Bytes{0x00, 0x00, 0x80, 0x3F}));
    EXPECT_EQ(h.GetChildType("s"), ACS_TYPE_STRING);
    // A string is stored with its terminating NUL, 3 bytes for "ab".
    EXPECT_EQ(ValueBytes(h.GetChild("s")), (Bytes{'a', 'b', 0}));
    EXPECT_EQ(h.GetChildType("k"), ACS_TYPE_KUID);
    EXPECT_EQ(ValueBytes(h.GetChild("k")), (Bytes{0x05, 0x00, 0x00, 0x06, 0x64, 0x00, 0x00, 0x00}));
    EXPECT_EQ(h.GetChildType("r"), ACS_TYPE_RAW);
    // SetRawInt also stores its integer low byte first.
    EXPECT_EQ(ValueBytes(h.GetChild("r")), (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(ValueBytes(h.GetChild("l")), (Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0}));
    EXPECT_EQ(h.GetChildType("n"), ACS_TYPE_NONE);
    // SetNull adds a NONE tag. HasChild does not count it, but it still keeps its place among the
    // names below.
    EXPECT_FALSE(h.HasChild("n"));
    EXPECT_EQ(Names(h), (std::vector<std::string>{"i", "f", "s", "k", "r", "l", "n"}));
}

TEST(ACSChunkRef, EmptyStringIsAStringTagWithoutBytes) {
    ACSChunkRef h;
    h.SetString("e", "");
    h.SetString("z", nullptr);
    EXPECT_EQ(h.GetChildType("e"), ACS_TYPE_STRING);
    EXPECT_EQ(h.GetChild("e")->DataSize(), 0u);
    EXPECT_TRUE(h.HasChild("e"));
    // An empty string is a STRING tag with no bytes. HasChild finds it, but GetString gives a
    // PString with no node, as it does for an absent child or a container.
    EXPECT_TRUE(h.GetString("e").GetNode() == nullptr);
    EXPECT_EQ(h.GetChildType("z"), ACS_TYPE_STRING);
    EXPECT_FALSE(h.HasChild("absent"));
    EXPECT_TRUE(h.GetString("absent").GetNode() == nullptr);
    h.SetContainer("c", ACSChunkRef());
    EXPECT_TRUE(h.GetString("c").GetNode() == nullptr);
}

TEST(ACSChunkRef, SetterMovesTheFirstOfTwoBehindTheOther) {
    ACSChunkRef h;
    h.SetInt("a", 1);
    h.SetInt("b", 2);
    // Setting an existing name removes that child and appends the new one, so "a" moves behind
    // "b".
    h.SetInt("a", 3);
    EXPECT_EQ(Names(h), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(h.GetInt("a", 0), 3);
    // With two children of one name, only the first is replaced.
    h->AddChild("b", IntTag(4));
    // Before this call the children are b=2, a=3, b=4. The first "b" is removed and 5 is appended,
    // which gives a=3, b=4, b=5. GetInt now finds 4.
    h.SetInt("b", 5);
    EXPECT_EQ(Names(h), (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(IntsInOrder(h), (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(h.GetInt("b", 0), 4);
}

TEST(ACSChunkRef, SettersOnAnEmptyHandleCreateAContainer) {
    // Every setter makes an empty handle into a container, including those that store nothing: an
    // empty float list and empty raw data.
    const std::vector<std::function<void(ACSChunkRef &)>> setters = {
        [](ACSChunkRef &h) { h.SetInt("x", 1); },
        [](ACSChunkRef &h) { h.SetBool("x", true); },
        [](ACSChunkRef &h) { h.SetFloat("x", 1); },
        [](ACSChunkRef &h) { h.SetFloatList("x", std::vector<float>{1}); },
        [](ACSChunkRef &h) { h.SetFloatList("x", std::vector<float>{}); },
        [](ACSChunkRef &h) { h.SetString("x", "a"); },
        [](ACSChunkRef &h) { h.SetKUID("x", KUID()); },
        [](ACSChunkRef &h) { h.SetRawInt("x", 1); },
        [](ACSChunkRef &h) { h.SetRawData("x", {}); },
        [](ACSChunkRef &h) { h.SetNull("x"); },
        [](ACSChunkRef &h) { h.SetContainer("x", ACSChunkRef()); },
    };
    for (const auto &set : setters) {
        ACSChunkRef h;
        set(h);
        ASSERT_FALSE(h.IsEmpty());
        EXPECT_EQ(h->Type(), ACS_TYPE_CONTAINER);
    }
}

TEST(ACSChunkRef, SetFloatListEmptyRemovesOnly) {
    ACSChunkRef h;
    h.SetFloatList("l", std::vector<float>{1, 2});
    h.SetInt("other", 1);
    // An empty list removes the existing child and adds nothing.
    h.SetFloatList("l", std::vector<float>{});
    EXPECT_EQ(Names(h), (std::vector<std::string>{"other"}));
    // A null pointer with a count of 3 adds nothing either: only "other" remains.
    h.SetFloatList("l", nullptr, 3);
    EXPECT_EQ(h.ChildCount(), 1);
}

TEST(ACSChunkRef, SetRawDataSharesTheCore) {
    ACSChunkRef h;
    ACSRawDataRef raw = ACSRawDataCore::Copy("data", 4);
    h.SetRawData("r", raw);
    // The tag shares the core. Its Data and the core returned by GetRawData are the very ones that
    // were passed in.
    EXPECT_EQ(h.GetChild("r")->Data(), raw->Data());
    EXPECT_EQ(h.GetRawData("r").Get(), raw.Get());
}

TEST(ACSChunkRef, SetContainerSharesTheSubtree) {
    ACSChunkRef h;
    ACSChunkRef sub;
    h.SetContainer("s", sub); // the lvalue handle receives the new container
    ASSERT_FALSE(sub.IsEmpty());
    EXPECT_EQ(h.GetContainer("s").GetPointer(), sub.GetPointer());
    sub.SetInt("later", 5);
    EXPECT_EQ(h.GetContainer("s").GetInt("later", 0), 5);
    // Setting the existing child again keeps it (moved to the end).
    h.SetInt("x", 1);
    // Setting a child to the chunk it already holds keeps the subtree and moves the entry to the
    // end.
    h.SetContainer("s", h.GetContainer("s"));
    EXPECT_EQ(Names(h), (std::vector<std::string>{"x", "s"}));
    EXPECT_EQ(h.GetContainer("s").GetInt("later", 0), 5);
}

TEST(ACSChunkRef, OversizedValuesAreRefused) {
    ACSChunkRef h;
    h.SetFloatList("l", std::vector<float>{1});
    testing::internal::CaptureStderr();
    Vok::Log::SetOutputStream(stderr); // the log's console copy shows the errors
    // A count whose byte size does not fit 32 bits: never read, refused.
    static const float one = 1;
    // 0x40000000 floats of 4 bytes each make 2^32 bytes, one more than a 32-bit size can hold.
    h.SetFloatList("l", &one, size_t(0x40000000));
    Vok::Log::SetOutputStream(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // Errors are found through their logged prefix, which the log writes to the captured stderr
    // while the stream is set.
    EXPECT_NE(err.find("SetFloatList>"), std::string::npos);
    std::vector<float> v;
    EXPECT_TRUE(h.GetFloatList("l", v)); // unchanged
    EXPECT_EQ(v.size(), 1u);
}

// ===================================================================
// Deep copy
// ===================================================================

TEST(CopyContainer, DeepCopySharesValuesButNotStructure) {
    ACSChunkRef src;
    src.SetInt("i", 1);
    src.SetString("s", "text");
    ACSChunkRef sub;
    sub.SetKUID("k", KUID(1, 2, 3));
    src.SetContainer("sub", sub);
    ACSChunkRef copy;
    copy.SetInt("old", 1);
    // CopyContainer first drops the children `copy` already has ("old" is gone). It then builds
    // new containers for the subtrees and shares the value cores.
    copy.CopyContainer(src);
    EXPECT_EQ(Names(copy), (std::vector<std::string>{"i", "s", "sub"}));
    EXPECT_NE(copy.GetPointer(), src.GetPointer());
    EXPECT_NE(copy.GetContainer("sub").GetPointer(), sub.GetPointer());
    EXPECT_EQ(copy.GetChild("s")->Data(), src.GetChild("s")->Data()); // value bytes shared
    EXPECT_EQ(copy.GetContainer("sub").GetKUID("k", KUID()), KUID(1, 2, 3));
    // Changes to one side do not show in the other.
    copy.SetInt("i", 2);
    copy.GetContainer("sub").SetInt("new", 1);
    EXPECT_EQ(src.GetInt("i", 0), 1);
    EXPECT_FALSE(sub.HasChild("new"));
    // The source goes; the copy's shared values stay.
    src.Reset();
    sub.Reset();
    // The copy shares the string's bytes, so they stay readable after the source tree is gone.
    EXPECT_EQ(S(copy.GetString("s")), "text");
}

TEST(CopyContainer, EmptySourcesGiveAnEmptyContainer) {
    ACSChunkRef h;
    h.SetInt("x", 1);
    // An empty source leaves an empty container, as do an empty container and a value tag given as
    // the source.
    h.CopyContainer(ACSChunkRef());
    ASSERT_FALSE(h.IsEmpty());
    EXPECT_EQ(h.ChildCount(), 0);
    h.CopyContainer(TDBContainerTag::Create());
    EXPECT_EQ(h.ChildCount(), 0);
    h.CopyContainer(IntTag(5)); // a value: no children to copy
    EXPECT_EQ(h->Type(), ACS_TYPE_CONTAINER);
    EXPECT_EQ(h.ChildCount(), 0);
}

TEST(CopyContainer, FromItselfKeepsItsData) {
    ACSChunkRef h;
    h.SetInt("x", 1);
    ACSChunkRef sub;
    sub.SetString("y", "deep");
    h.SetContainer("sub", sub);
    sub.Reset();
    ACSChunk *before = h.GetPointer();
    // The handle ends up on a new chunk and still reads its old children and subtree, so copying
    // from itself loses nothing.
    h.CopyContainer(h);
    EXPECT_NE(h.GetPointer(), before);
    EXPECT_EQ(h.GetInt("x", 0), 1);
    EXPECT_EQ(S(h.GetContainer("sub").GetString("y")), "deep");
}

TEST(CopyContainer, FromItsOwnDescendantKeepsItsData) {
    ACSChunkRef h;
    ACSChunkRef sub, subsub;
    subsub.SetInt("z", 3);
    sub.SetContainer("subsub", subsub);
    sub.SetInt("y", 2);
    h.SetContainer("sub", sub);
    sub.Reset();
    subsub.Reset();
    // The source handle is the only other path to the descendant.
    h.CopyContainer(h.GetContainer("sub"));
    EXPECT_EQ(h.GetInt("y", 0), 2);
    EXPECT_EQ(h.GetContainer("subsub").GetInt("z", 0), 3);
    EXPECT_FALSE(h.HasChild("sub"));
    // The same through a handle that is itself a child reference.
    ACSChunkRef child = h.GetContainer("subsub");
    h.CopyContainer(child);
    child.Reset();
    EXPECT_EQ(h.GetInt("z", 0), 3);
}

TEST(CopyContainer, DuplicateNamesAreCopiedByPosition) {
    ACSChunkRef src = TDBContainerTag::Create();
    src->AddChild("d", IntTag(1));
    src->AddChild("x", IntTag(2));
    src->AddChild("d", IntTag(3));
    ACSChunkRef c1, c2;
    c1.SetInt("v", 10);
    c2.SetInt("v", 20);
    src->AddChild("c", c1);
    src->AddChild("c", c2);
    ACSChunkRef copy;
    // Children are copied position by position, so duplicate names keep their order. Each
    // duplicate container gets a separate copy.
    copy.CopyContainer(src);
    EXPECT_EQ(Names(copy), (std::vector<std::string>{"d", "x", "d", "c", "c"}));
    EXPECT_EQ(IntsInOrder(copy)[0], 1);
    EXPECT_EQ(IntsInOrder(copy)[2], 3);
    EXPECT_EQ(copy.GetContainerAt(3).GetInt("v", 0), 10);
    EXPECT_EQ(copy.GetContainerAt(4).GetInt("v", 0), 20);
    EXPECT_NE(copy.GetContainerAt(3).GetPointer(), copy.GetContainerAt(4).GetPointer());
}

TEST(CopyContainer, TypeZeroChildrenAreCopied) {
    ACSChunkRef src;
    src.SetNull("n");
    src.SetInt("i", 1);
    ACSChunkRef copy;
    // NONE children are copied as well and keep their place.
    copy.CopyContainer(src);
    EXPECT_EQ(Names(copy), (std::vector<std::string>{"n", "i"}));
    EXPECT_EQ(copy.GetChildType("n"), 0);
}

int CountLevels(const ACSChunkRef &root) {
    // Follows the chain of "c" containers from the root and counts each level that has a "v".
    int levels = 0;
    for (ACSChunkRef c = root; !c.IsEmpty(); c = c.GetContainer("c"))
        if (c.HasChild("v")) ++levels;
    return levels;
}

TEST(CopyContainer, StopsAtTheDepthLimit) {
    ACSChunkRef root;
    root.SetInt("v", 0);
    ACSChunkRef level = root;
    // The chain is kMaxTagDepth + 20 levels deep, counting the root.
    for (int i = 1; i < kMaxTagDepth + 20; ++i) {
        ACSChunkRef next;
        next.SetInt("v", i);
        level.SetContainer("c", next);
        level = next;
    }
    EXPECT_EQ(CountLevels(root), kMaxTagDepth + 20);
    ACSChunkRef copy;
    testing::internal::CaptureStderr();
    Vok::Log::SetOutputStream(stderr); // the log's console copy shows the errors
    copy.CopyContainer(root);
    Vok::Log::SetOutputStream(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CopyContainer>"), std::string::npos);
    // The copy keeps the root plus kMaxTagDepth levels below it and drops the rest.
    EXPECT_EQ(CountLevels(copy), kMaxTagDepth + 1);

    // A tree that contains itself (which the model forbids) is cut as well.
    ACSChunkRef loop;
    loop.SetInt("v", 1);
    // The container is added as its own child, so the chain of "c" never ends. CountLevels stops
    // on the copy only because the copy was cut.
    loop->AddChild("c", loop);
    testing::internal::CaptureStderr();
    Vok::Log::SetOutputStream(stderr); // the log's console copy shows the errors
    ACSChunkRef loopCopy;
    loopCopy.CopyContainer(loop);
    Vok::Log::SetOutputStream(nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountLevels(loopCopy), kMaxTagDepth + 1);
    loop.RemoveChild("c"); // break the cycle so the tree can go
}

TEST(CopyChunk, IntoAnExistingContainerReplacesItsChildren) {
    ACSChunkRef d;
    d.SetInt("gone", 1);
    d->AddChild("gone", IntTag(2));
    ACSChunkRef s;
    s.SetInt("new", 3);
    // Copying into an existing container removes all of its children, both duplicates included,
    // before the source's children are copied in.
    CopyChunk(d.GetPointer(), s.GetPointer());
    EXPECT_EQ(Names(d), (std::vector<std::string>{"new"}));
    // A null destination or a null source does nothing.
    CopyChunk(nullptr, s.GetPointer());
    CopyChunk(d.GetPointer(), nullptr);
    // A value into a value tag: the type and the bytes are shared.
    ACSChunkRef value = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_NONE, {}));
    ACSChunkRef str = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, ACSRawDataCore::Copy("q", 2)));
    CopyChunk(value.GetPointer(), str.GetPointer());
    EXPECT_EQ(value->Type(), ACS_TYPE_STRING);
    EXPECT_EQ(value->Data(), str->Data());
}

// ===================================================================
// Text escaping
// ===================================================================

TEST(TagText, EscapeAndUnescape) {
    struct Case {
        const char *in;
        bool blanks;
        const char *escaped;
    } cases[] = {
        {"plain", false, "plain"},
        {"say \"hi\"", false, "say ^Qhi^Q"},
        {"a\r\nb", false, "a^Mb"},
        {"a\nb", false, "ab"},
        {"x^y", false, "x^^y"},
        {"a b\tc", false, "a b\tc"},
        {"a b\tc", true, "a_b_c"},
        {"", false, ""},
    };
    for (const Case &c : cases) {
        Vok::String s(c.in);
        EscapeTagText(s, c.blanks);
        EXPECT_STREQ(static_cast<const char *>(s), c.escaped) << c.in;
    }
    struct Back {
        const char *in;
        const char *out;
    } backs[] = {
        {"a^Mb", "a\r\nb"}, {"^Qq^Q", "\"q\""}, {"x^^y", "x^y"}, {"a^xb", "ab"},
        {"end^", "end"},    {"^^^M", "^\r\n"},  {"none", "none"}, {"^", ""},
    };
    for (const Back &b : backs) {
        Vok::String s(b.in);
        UnescapeTagText(s);
        EXPECT_STREQ(static_cast<const char *>(s), b.out) << b.in;
    }
    Vok::String empty;
    EscapeTagText(empty, true);
    UnescapeTagText(empty);
    // Empty text stays the shared empty string through both calls.
    EXPECT_TRUE(empty.IsSharedEmpty());
}

// ===================================================================
// Walking children (TagChildWalk)
// ===================================================================

// What a walk sees of one child, and what the index getters see of it.
struct SeenChild {
    std::string name;
    int32_t type;
    Bytes value;
    // Defaulted equality lets whole vectors of children be compared in one check.
    bool operator==(const SeenChild &) const = default;
};

std::vector<SeenChild> Walked(ACSChunk *c) {
    std::vector<SeenChild> out;
    // Next advances to the following child and returns false after the last one. Index must count
    // up from 0.
    for (TagChildWalk walk(c); walk.Next();) {
        EXPECT_EQ(walk.Index(), int32_t(out.size()));
        // Data is null when the child has no bytes, which is recorded as an empty Bytes.
        out.push_back({std::string(walk.Name()), walk.Type(),
                       walk.Data() ? Bytes(walk.Data(), walk.Data() + walk.Size()) : Bytes()});
        // The pooled name and the handle agree with the borrowed view.
        EXPECT_EQ(S(walk.PooledName()), out.back().name);
        ACSChunkRef chunk = walk.Chunk();
        EXPECT_EQ(chunk->Type(), walk.Type());
        EXPECT_EQ(ValueBytes(chunk), out.back().value);
        // Container is non-empty only for a container child.
        EXPECT_EQ(walk.Container().IsEmpty(), walk.Type() != ACS_TYPE_CONTAINER);
        ACSRawDataRef borrowed = walk.BorrowValue();
        EXPECT_EQ(borrowed ? Bytes(borrowed->Data(), borrowed->Data() + borrowed->Size()) : Bytes(), out.back().value);
    }
    return out;
}

// The same view built from the index operations, which a walk must match child for child.
std::vector<SeenChild> Indexed(ACSChunk *c) {
    std::vector<SeenChild> out;
    for (int32_t i = 0; i < c->ChildCount(); ++i) {
        ACSChunkRef child = c->ChildAt(i);
        out.push_back({S(c->ChildName(i)), child->Type(), ValueBytes(child)});
    }
    return out;
}

TEST(TagChildWalk, InMemoryChildrenInOrderWithDuplicateNames) {
    ACSChunkRef root;
    root.SetInt("count", 7);
    root.SetString("text", "a string longer than sixteen bytes");
    ACSChunkRef inner;
    inner.SetKUID("kuid", KUID(5, 100, 3));
    root.SetContainer("table", inner);
    root->AddChild("dup", root->CreateChunk(ACS_TYPE_INTS, ACSRawDataCore::Copy(LE32(1).data(), 4)));
    root->AddChild("dup", root->CreateChunk(ACS_TYPE_INTS, ACSRawDataCore::Copy(LE32(2).data(), 4)));
    root.SetNull("none");

    const std::vector<SeenChild> seen = Walked(root.GetPointer());
    ASSERT_EQ(seen.size(), 6u);
    // The walk and the index getters must agree for every child, including the two "dup" entries
    // and the NONE tag.
    EXPECT_EQ(seen, Indexed(root.GetPointer()));
    EXPECT_EQ(seen[0], (SeenChild{"count", ACS_TYPE_INTS, LE32(7)}));
    EXPECT_EQ(seen[1].value, Str("a string longer than sixteen bytes"));
    EXPECT_EQ(seen[2], (SeenChild{"table", ACS_TYPE_CONTAINER, {}}));
    // Children sharing a name are each seen with their own value.
    EXPECT_EQ(seen[3].value, LE32(1));
    EXPECT_EQ(seen[4].value, LE32(2));
    EXPECT_EQ(seen[5], (SeenChild{"none", ACS_TYPE_NONE, {}}));

    TagChildWalk walk(root);
    // Three calls to Next land on the third child, "table".
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(walk.Next());
    EXPECT_EQ(walk.Container(), inner); // the container itself, shared
}

TEST(TagChildWalk, EmptyHandlesAndTheNullChunkWalkNothing) {
    TagChildWalk empty{ACSChunkRef()};
    EXPECT_FALSE(empty.Next());
    EXPECT_TRUE(empty.Chunk().IsEmpty());
    EXPECT_TRUE(empty.Container().IsEmpty());
    TagChildWalk null(GetNullChunk());
    // Next keeps returning false once a walk has nothing to give.
    EXPECT_FALSE(null.Next());
    EXPECT_FALSE(null.Next());
    ACSChunkRef value;
    value.SetInt("x", 1);
    // A value tag has no children to walk.
    TagChildWalk ofValue(value.GetChild("x"));
    EXPECT_FALSE(ofValue.Next());
}

TEST(TagChildWalk, BorrowedValuesOutliveTheTree) {
    ACSRawDataRef small, large;
    {
        ACSChunkRef root;
        root.SetFloat("f", 2.5f);
        root.SetString("s", "a text of more than sixteen bytes");
        // The float is the first child and the long string the second.
        TagChildWalk walk(root);
        ASSERT_TRUE(walk.Next());
        small = walk.BorrowValue();
        ASSERT_TRUE(walk.Next());
        large = walk.BorrowValue();
    }
    // Both borrowed values outlive the root and the walk, which went out of scope above.
    ASSERT_TRUE(small);
    EXPECT_EQ(Bytes(small->Data(), small->Data() + small->Size()), FloatLE(2.5f));
    ASSERT_TRUE(large);
    EXPECT_EQ(Bytes(large->Data(), large->Data() + large->Size()), Str("a text of more than sixteen bytes"));
}

TEST(TagChildWalk, ChunksWithOnlyTheIndexOperations) {
    // A chunk class of its own: the walk goes through ChildCount, ChildName
    // and ChildAt.
    struct Listed : ACSChunk {
        int32_t ChildCount() override { return 2; }
        Vok::PString ChildName(int32_t i) override { return i == 0 ? "first" : i == 1 ? "second" : Vok::PString(); }
        ACSChunkRef ChildAt(int32_t i) override {
            if (i < 0 || i > 1) return GetNullChunk();
            // ChildAt makes a new tag on every call, so the walk and Walked's own checks read
            // equal bytes from different chunks.
            return ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_INTS, ACSRawDataCore::Copy(LE32(uint32_t(i + 10)).data(), 4)));
        }
        int32_t Type() override { return ACS_TYPE_CONTAINER; }
    };
    ACSChunkRef listed = ACSChunkRef::Adopt(new Listed);
    const std::vector<SeenChild> seen = Walked(listed.GetPointer());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (SeenChild{"first", ACS_TYPE_INTS, LE32(10)}));
    EXPECT_EQ(seen[1], (SeenChild{"second", ACS_TYPE_INTS, LE32(11)}));
}

TEST(TagChildWalk, LoadedFileRecordsHiddenRecordsAndAdditions) {
    const Bytes body = Cat({Rec("a", 1, LE32(1)), Rec("sub", 0, Rec("k", 13, Bytes(8, 0x11))), Rec("b", 3, Str("bee")),
                            Rec("a", 2, FloatLE(1.5f)), Rec("odd", 7, Bytes{1, 2, 3}), Rec("none", 5, {})});
    CountedRef<TDBBinaryFile> file = LoadBody(body);
    ACSChunkRef root = file->Root();
    std::vector<SeenChild> seen = Walked(root.GetPointer());
    ASSERT_EQ(seen.size(), 6u);
    // The loaded root must give the same children through a walk as through the index getters.
    EXPECT_EQ(seen, Indexed(root.GetPointer()));
    EXPECT_EQ(seen[0], (SeenChild{"a", ACS_TYPE_INTS, LE32(1)}));
    EXPECT_EQ(seen[1], (SeenChild{"sub", ACS_TYPE_CONTAINER, {}}));
    EXPECT_EQ(seen[3], (SeenChild{"a", ACS_TYPE_FLOATS, FloatLE(1.5f)}));
    EXPECT_EQ(seen[4], (SeenChild{"odd", ACS_TYPE_NONE, {}})); // an unknown code has no value
    {
        TagChildWalk walk(root);
        ASSERT_TRUE(walk.Next());
        ASSERT_TRUE(walk.Next());
        // The second child is the nested record, which the walk gives as a container with its own
        // record.
        const ACSChunkRef sub = walk.Container();
        ASSERT_FALSE(sub.IsEmpty());
        EXPECT_EQ(Walked(sub.GetPointer()), (std::vector<SeenChild>{{"k", ACS_TYPE_KUID, Bytes(8, 0x11)}}));
    }

    // Hide a record, add two children: the walk skips the one and lists the
    // others after every record, in the order they were added.
    const int32_t before = root.ChildCount();
    root.RemoveChild("b");
    root.SetInt("added", 9);
    ACSChunkRef extra;
    extra.SetString("x", "y");
    root.SetContainer("table", extra);
    EXPECT_EQ(root.ChildCount(), before - 1 + 2); // the cached count follows the changes
    seen = Walked(root.GetPointer());
    EXPECT_EQ(seen, Indexed(root.GetPointer()));
    ASSERT_EQ(seen.size(), 7u);
    // "b" sat at position 2, so the second "a" moves up to take its place. The additions follow
    // the last record.
    EXPECT_EQ(seen[2].name, "a");
    EXPECT_EQ(seen[5], (SeenChild{"added", ACS_TYPE_INTS, LE32(9)}));
    EXPECT_EQ(seen[6], (SeenChild{"table", ACS_TYPE_CONTAINER, {}}));
}

TEST(TagChildWalk, LoadedVersion0StringsAndAlignedValues) {
    // Version 0: strings are converted (0xE9 is e-acute in Windows-1252).
    CountedRef<TDBBinaryFile> v0 = LoadBody(Cat({Rec("s", 3, Bytes{'c', 'a', 'f', 0xE9, 0}), Rec("e", 3, {})}), 0);
    ACSChunkRef root = v0->Root();
    const std::vector<SeenChild> seen = Walked(root.GetPointer());
    EXPECT_EQ(seen, Indexed(root.GetPointer()));
    ASSERT_EQ(seen.size(), 2u);
    // The converted text keeps its NUL. An empty string record gives no bytes.
    EXPECT_EQ(seen[0].value, (Bytes{'c', 'a', 'f', 0xC3, 0xA9, 0}));
    EXPECT_EQ(seen[1].value, Bytes());
    // Code 12: the value starts at the next multiple of 16 of the body.
    const Bytes padded = Cat({Rec("r", 12, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD})});
    CountedRef<TDBBinaryFile> aligned = LoadBody(padded);
    ACSChunkRef r = aligned->Root();
    // The walk and the index getters must agree on the value of the padded record.
    EXPECT_EQ(Walked(r.GetPointer()), Indexed(r.GetPointer()));
}

TEST(TagChildWalk, NamesOfALoadedFileArePooledOnce) {
    CountedRef<TDBBinaryFile> file = LoadBody(Cat({Rec("name", 1, LE32(1)), Rec("name", 1, LE32(2))}));
    ACSChunkRef root = file->Root();
    const Vok::PString pooled("name");
    // Both records and the walk give a name equal to one pooled PString.
    EXPECT_EQ(root.GetChildName(0), pooled);
    EXPECT_EQ(root.GetChildName(1), pooled);
    TagChildWalk walk(root);
    ASSERT_TRUE(walk.Next());
    EXPECT_EQ(walk.PooledName(), pooled);
}

TEST(TagValues, SmallValuesAreKeptInTheTag) {
    ACSChunkRef root;
    root.SetInt("i", -3);
    root.SetFloatList("f", std::vector<float>{1, 2, 3, 4});
    root.SetFloatList("g", std::vector<float>{1, 2, 3, 4, 5});
    // Fifteen characters plus the NUL make exactly 16 bytes.
    root.SetString("s", "fifteen chars!!");
    EXPECT_EQ(root.GetInt("i", 0), -3);
    std::vector<float> f;
    EXPECT_TRUE(root.GetFloatList("f", f));
    EXPECT_EQ(f, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_TRUE(root.GetFloatList("g", f));
    // Five floats need 20 bytes, more than 16, and still read back whole.
    EXPECT_EQ(f.size(), 5u);
    EXPECT_EQ(S(root.GetString("s")), "fifteen chars!!");
    EXPECT_EQ(root.GetChild("s")->DataSize(), 16u);
    // A borrowed small value stays valid after its tag is replaced.
    ACSRawDataRef raw = root.GetRawData("i");
    root.SetInt("i", 5);
    ASSERT_TRUE(raw);
    EXPECT_EQ(Bytes(raw->Data(), raw->Data() + raw->Size()), LE32(uint32_t(-3)));
    // SetValue replaces a value kept in the tag.
    ACSChunkRef tag = root.GetChild("s");
    // SetValue changes both the type and the bytes, so GetInt now reads the new integer under the
    // name "s".
    tag->SetValue(ACS_TYPE_INTS, ACSRawDataCore::Copy(LE32(8).data(), 4));
    EXPECT_EQ(root.GetInt("s", 0), 8);
}

} // namespace

TEST(TagValues, EveryWayOfHoldingAValueGivesItsBytes) {
    // A value inside the tag (0 to 16 bytes), right behind it (more), in a
    // core, and after SetValue from each of those to another: Data, DataSize
    // and a borrowed view all give the bytes; no bytes give no pointer.
    auto pattern = [](size_t n) {
        // Byte i is i*7+1 (mod 256), so each size gets a known pattern that differs from position
        // to position.
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 1);
        return b;
    };
    TagArena *arena = TagArena::Open(4096);
    std::vector<ACSChunkRef> keep;
    for (const size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(200)}) {
        const std::vector<uint8_t> bytes = pattern(n);
        for (int how = 0; how < 3; ++how) {
            // Way 0 copies onto the heap, way 1 copies into the arena, and way 2 wraps a separate
            // core. The sizes 0, 1, 15, 16, 17 and 200 lie on both sides of 16 bytes.
            ACSChunkRef tag = how == 0   ? TDBDataTag::CreateCopy(ACS_TYPE_INTS, bytes.data(), uint32_t(n))
                              : how == 1 ? TDBDataTag::CreateCopyIn(arena, ACS_TYPE_INTS, bytes.data(), uint32_t(n))
                                         : ACSChunkRef::Adopt(new TDBDataTag(
                                               ACS_TYPE_INTS, ACSRawDataCore::Copy(bytes.data(), uint32_t(n))));
            const std::string what = "size " + std::to_string(n) + " way " + std::to_string(how);
            ASSERT_EQ(tag->DataSize(), n) << what;
            if (n == 0) {
                EXPECT_EQ(tag->Data(), nullptr) << what;
                EXPECT_FALSE(tag->BorrowValue()) << what;
            } else {
                const auto *p = static_cast<const uint8_t *>(tag->Data());
                ASSERT_NE(p, nullptr) << what;
                EXPECT_EQ(Bytes(p, p + n), bytes) << what;
                ACSRawDataRef view = tag->BorrowValue();
                ASSERT_TRUE(view) << what;
                EXPECT_EQ(Bytes(view->Data(), view->Data() + view->Size()), bytes) << what;
            }
            // Replaced by a core of other bytes, then by none.
            const std::vector<uint8_t> other = pattern(n + 3);
            tag->SetValue(ACS_TYPE_STRING, ACSRawDataCore::Copy(other.data(), uint32_t(other.size())));
            EXPECT_EQ(tag->Type(), ACS_TYPE_STRING) << what;
            ASSERT_EQ(tag->DataSize(), other.size()) << what;
            const auto *q = static_cast<const uint8_t *>(tag->Data());
            EXPECT_EQ(Bytes(q, q + other.size()), other) << what;
            // An empty core leaves the tag with no bytes and a null Data.
            tag->SetValue(ACS_TYPE_INTS, ACSRawDataRef());
            EXPECT_EQ(tag->DataSize(), 0u) << what;
            EXPECT_EQ(tag->Data(), nullptr) << what;
            keep.push_back(tag);
        }
    }
    arena->Close();
}

namespace {

bool IsSmallValueTag(const ACSChunkRef &tag) {
    // The check goes by the dynamic type of the chunk, the only way the small form can be seen
    // from outside.
    return dynamic_cast<TDBSmallDataTag *>(tag.GetPointer()) != nullptr;
}

} // namespace

TEST(TagValues, ShortValuesTakeTheSmallForm) {
    // Up to 16 bytes of a type code of 16 bits: the small tag, from the
    // heap and from an arena; anything else the full one. Both answer the
    // same: type, size, bytes, a view of them.
    struct Case {
        int32_t type;
        uint32_t size;
        bool small;
    };
    // A case is expected to be small when its type fits in 16 bits and it has at most 16 bytes.
    // INT16_MAX + 1 and -70000 fall outside the type range, and 17 bytes is over the size limit.
    const Case cases[] = {
        {ACS_TYPE_INTS, 0, true},      {ACS_TYPE_INTS, 4, true},  {ACS_TYPE_STRING, 16, true},
        {ACS_TYPE_STRING, 17, false},  {ACS_TYPE_NONE, 0, true},  {INT16_MAX, 3, true},
        {INT16_MIN, 3, true},          {INT16_MAX + 1, 3, false}, {-70000, 2, false},
    };
    TagArena *arena = TagArena::Open(4096);
    std::vector<ACSChunkRef> keep;
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes(c.size);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t('a' + i);
        // A null arena means the heap. Owns must then be false.
        for (TagArena *from : {static_cast<TagArena *>(nullptr), arena}) {
            const std::string what = std::to_string(c.type) + "/" + std::to_string(c.size) + (from ? " arena" : "");
            ACSChunkRef tag = TDBDataTag::CreateCopyIn(from, c.type, bytes.data(), c.size);
            EXPECT_EQ(IsSmallValueTag(tag), c.small) << what;
            EXPECT_EQ(TagArena::Owns(tag.GetPointer()), from != nullptr) << what;
            EXPECT_EQ(tag->Type(), c.type) << what;
            EXPECT_EQ(tag->DataSize(), c.size) << what;
            EXPECT_EQ(tag.IsNull(), c.type == ACS_TYPE_NONE) << what;
            if (c.size) {
                const auto *p = static_cast<const uint8_t *>(tag->Data());
                ASSERT_NE(p, nullptr) << what;
                EXPECT_EQ(Bytes(p, p + c.size), bytes) << what;
                // Texts are read word by word: the bytes are 8-byte aligned.
                EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << what;
            }
            keep.push_back(tag);
        }
    }
    arena->Close();

    // What a configuration reader makes of short values.
    Vok::DynamicBuffer block;
    const std::string text = "a 12\nb \"word\"\nc 1.5\nd \"a text longer than sixteen bytes\"\n";
    // The buffer reads the text in place instead of copying it.
    block.SetExternal(text.data(), uint32_t(text.size()));
    TBuffer stream(&block);
    ACSChunkRef root;
    ConfigTextRead(root, stream, true);
    ASSERT_EQ(root.ChildCount(), 4);
    // "a", "b" and "c" are short enough for the small form. The fourth value, a string longer than
    // 16 bytes, is not.
    EXPECT_TRUE(IsSmallValueTag(root.GetChildAt(0)));
    EXPECT_TRUE(IsSmallValueTag(root.GetChildAt(1)));
    EXPECT_TRUE(IsSmallValueTag(root.GetChildAt(2)));
    EXPECT_FALSE(IsSmallValueTag(root.GetChildAt(3)));
    EXPECT_EQ(S(root.GetString(Vok::PString("b"))), "word");
    EXPECT_EQ(root.GetInt(Vok::PString("a"), 0), 12);
    EXPECT_FLOAT_EQ(root.GetFloat(Vok::PString("c"), 0.0f), 1.5f);
}

TEST(TagValues, SmallTagReplacedKeepsViewsAndLetsTheCoreGo) {
    const char bytes[] = "short";
    ACSChunkRef tag = TDBDataTag::CreateCopy(ACS_TYPE_STRING, bytes, sizeof bytes);
    ASSERT_TRUE(IsSmallValueTag(tag));
    ACSRawDataRef view = tag->BorrowValue();
    ASSERT_TRUE(view);

    // The replacement is what the tag gives from now on; the view handed
    // out before still reads the old bytes.
    ACSRawDataRef core = ACSRawDataCore::Copy("a longer replacement value", 27);
    // `counted` is the core's count before the tag takes it. SetValue must add exactly one
    // reference.
    const int32_t counted = core->ReferenceCount();
    tag->SetValue(ACS_TYPE_RAW, core);
    EXPECT_EQ(tag->Type(), ACS_TYPE_RAW);
    EXPECT_EQ(tag->DataSize(), 27u);
    EXPECT_STREQ(static_cast<const char *>(tag->Data()), "a longer replacement value");
    // After the replacement, BorrowValue gives the core itself, not a copy of it.
    EXPECT_EQ(tag->BorrowValue().Get(), core.Get());
    EXPECT_EQ(core->ReferenceCount(), counted + 1);
    // The view taken earlier still reads the tag's original bytes.
    EXPECT_STREQ(reinterpret_cast<const char *>(view->Data()), "short");

    // Replaced again by nothing: no bytes, and the first core is let go.
    tag->SetValue(ACS_TYPE_STRING, ACSRawDataRef());
    EXPECT_EQ(tag->DataSize(), 0u);
    EXPECT_EQ(tag->Data(), nullptr);
    EXPECT_FALSE(tag->BorrowValue());
    // Replacing the value with nothing gives up the tag's reference to the core, so its count is
    // back to `counted`.
    EXPECT_EQ(core->ReferenceCount(), counted);

    // A tag that goes lets its replacement go; the view keeps the tag's own
    // bytes alive until it goes itself.
    tag->SetValue(ACS_TYPE_RAW, core);
    EXPECT_EQ(core->ReferenceCount(), counted + 1);
    tag.Reset();
    EXPECT_STREQ(reinterpret_cast<const char *>(view->Data()), "short");
    view.Reset();
    EXPECT_EQ(core->ReferenceCount(), counted);

    // Tags of several threads replaced and dropped at once.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread uses values no other thread uses, so a bad read cannot match by
                // chance.
                const uint32_t mine = uint32_t(t * 100000 + i);
                ACSChunkRef one = TDBDataTag::CreateCopy(ACS_TYPE_INTS, &mine, 4);
                one->SetValue(ACS_TYPE_INTS, ACSRawDataCore::Copy(&mine, 4));
                uint32_t read = 0;
                std::memcpy(&read, one->Data(), 4);
                // `wrong` is atomic because every thread may count into it at once.
                if (read != mine || one->DataSize() != 4) ++wrong;
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
