/*
 * Tests the reference-counted property handle MorvexPropertyRef together with the asset-ID
 * property it usually holds. The asset-ID property turns its KUID into text and back. Adopt takes
 * over the reference a new property starts with, while FromProperty adds one of its own. Copying,
 * assigning, moving and resetting handles are checked against the reference count and against a
 * global deletion counter that each test resets before reading it. The base property kind, whose
 * reference calls do nothing, is tested alongside. One test copies handles from several threads at
 * once.
 */
#include "kelvaro/support/PropertyBinding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the PString through its const char* conversion; a null pointer becomes an empty string so
// that comparisons never dereference it.
std::string S(const Vok::PString &p) {
    const char *t = p;
    return t ? std::string(t) : std::string();
}

// Atomic because one test drops handles on several threads; each test that reads it sets it to 0
// first.
std::atomic<int> g_deleted{0};

// Counts its deletions.
class CountedAssetID : public MorvexPropertyAssetID {
public:
    using MorvexPropertyAssetID::MorvexPropertyAssetID;
    // Each destruction adds one, so a test can tell whether a property was deleted and how many
    // times.
    ~CountedAssetID() override { ++g_deleted; }
};

// A property of the base kind: holds nothing.
class PlainProperty : public MorvexProperty {
public:
    using MorvexProperty::MorvexProperty;
    // Counts the calls in refs instead of keeping a real count, which shows whether a handle added
    // a reference to a base-kind property.
    MorvexProperty *AddReference() override {
        ++refs;
        return this;
    }
    int refs = 0;
};

// Works only for properties that also derive from Vok::ReferenceCount, such as the asset-ID kind;
// it reads the current count without changing it.
int32_t CountOf(MorvexProperty *p) { return dynamic_cast<Vok::ReferenceCount *>(p)->GetReferenceCount(); }

} // namespace

// A default handle holds null; copying it, Reset and both factories given null all leave it empty,
// and its text has length 0.
TEST(PropertyBinding, EmptyHandle) {
    MorvexPropertyRef ref;
    EXPECT_TRUE(ref.IsEmpty());
    EXPECT_FALSE(ref);
    EXPECT_EQ(ref.Get(), nullptr);
    EXPECT_EQ(ref.ToString().Length(), 0);
    MorvexPropertyRef copy(ref);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_TRUE(MorvexPropertyRef::FromProperty(nullptr).IsEmpty());
    EXPECT_TRUE(MorvexPropertyRef::Adopt(nullptr).IsEmpty());
    ref.Reset();
}

TEST(PropertyBinding, TextOfTheKUID) {
    struct Case {
        KUID k;
        const char *text;
    };
    // Versions 0 and 127 both print in the short two-number form, here one of them with a negative
    // user id; the default KUID prints as <NULL>.
    const Case cases[] = {
        {KUID(5, 7, 0), "<kuid:5:7>"},
        {KUID(5, 7, 3), "<kuid2:5:7:3>"},
        {KUID(-3, 7, 127), "<kuid:-3:7>"},
        {KUID(), "<NULL>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto ref = MorvexPropertyRef::Adopt(
            new MorvexPropertyAssetID(MorvexPropertyAssetID::kAssetIdName, c.k.userId, c.k.contentId, c.k.version));
        EXPECT_EQ(S(ref.ToString()), c.text);
        // Starting from "stale" shows that ToText replaces the text rather than appending to it.
        Vok::PString out("stale");
        ref->ToText(out);
        EXPECT_EQ(S(out), c.text);
    }
}

TEST(PropertyBinding, FromText) {
    struct Case {
        const char *text;
        KUID want;
        const char *back;
    };
    // Any text that does not parse, a version of 300, an empty string and null included, leaves
    // the default KUID rather than the previous value.
    const Case cases[] = {
        {"<kuid:1:2>", KUID(1, 2, 0), "<kuid:1:2>"},
        {"<kuid2:1:2:3>", KUID(1, 2, 3), "<kuid2:1:2:3>"},
        {"not a kuid", KUID(), "<NULL>"},
        {"<kuid2:1:2:300>", KUID(), "<NULL>"},
        {"kuid", KUID(), "<NULL>"},
        {"", KUID(), "<NULL>"},
        {nullptr, KUID(), "<NULL>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Starting at (9, 9, 9) makes it visible when a failed parse resets the value.
        auto *p = new MorvexPropertyAssetID("AssetID", 9, 9, 9);
        // Adopt takes the single reference the new property starts with, so p stays valid exactly
        // as long as ref does.
        auto ref = MorvexPropertyRef::Adopt(p);
        ref->FromText(Vok::PString(c.text));
        EXPECT_EQ(p->GetValue(), c.want);
        EXPECT_EQ(S(ref.ToString()), c.back);
    }
}

TEST(PropertyBinding, MadeWithOneReference) {
    auto *p = new MorvexPropertyAssetID("AssetID", KUID(1, 2, 0));
    EXPECT_EQ(CountOf(p), 1);
    EXPECT_EQ(S(p->GetName()), "AssetID");
    EXPECT_EQ(p->GetValue(), KUID(1, 2, 0));
    EXPECT_EQ(p->AddReference(), p);
    EXPECT_EQ(CountOf(p), 2);
    // Release returns false while references remain and true once the count reaches 0 and the
    // property is deleted; p must not be used after the next line.
    EXPECT_FALSE(p->Release());
    EXPECT_EQ(CountOf(p), 1);
    EXPECT_TRUE(p->Release()); // deleted
}

// Copying a handle and destroying both copies deletes the property once.
TEST(PropertyBinding, CopiesDeleteOnce) {
    g_deleted = 0;
    {
        auto a = MorvexPropertyRef::Adopt(new CountedAssetID("AssetID", 1, 2, 0));
        EXPECT_EQ(CountOf(a.Get()), 1);
        {
            MorvexPropertyRef b(a);
            EXPECT_EQ(b.Get(), a.Get());
            EXPECT_TRUE(b == a);
            EXPECT_EQ(CountOf(a.Get()), 2);
        }
        EXPECT_EQ(g_deleted, 0);
        EXPECT_EQ(CountOf(a.Get()), 1);
    }
    EXPECT_EQ(g_deleted, 1);
}

TEST(PropertyBinding, FromPropertyAddsAReferenceAdoptDoesNot) {
    g_deleted = 0;
    auto *p = new CountedAssetID("AssetID", 1, 2, 0);
    {
        // FromProperty adds a reference, giving 2; leaving the scope takes it back to 1 without
        // deleting.
        auto held = MorvexPropertyRef::FromProperty(p);
        EXPECT_EQ(CountOf(p), 2);
    }
    EXPECT_EQ(CountOf(p), 1);
    {
        // Adopt takes the remaining reference, so the end of this scope deletes the property.
        auto adopted = MorvexPropertyRef::Adopt(p);
        EXPECT_EQ(CountOf(p), 1);
    }
    EXPECT_EQ(g_deleted, 1);
}

TEST(PropertyBinding, AssignmentAndMove) {
    g_deleted = 0;
    auto a = MorvexPropertyRef::Adopt(new CountedAssetID("AssetID", 1, 0, 0));
    auto b = MorvexPropertyRef::Adopt(new CountedAssetID("AssetID", 2, 0, 0));
    a = b; // the first property's only holder lets go
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(a.Get(), b.Get());
    EXPECT_EQ(CountOf(b.Get()), 2);
    MorvexPropertyRef &alias = a;
    a = alias; // self-assignment keeps the count
    EXPECT_EQ(CountOf(b.Get()), 2);
    // Moving leaves a empty and hands its reference over without changing the count.
    MorvexPropertyRef c(std::move(a));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(CountOf(c.Get()), 2);
    b.Reset();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(CountOf(c.Get()), 1);
    EXPECT_EQ(S(c.ToString()), "<kuid:2:0>");
    // Assigning an empty handle lets go of the last reference to the second property.
    c = MorvexPropertyRef();
    EXPECT_EQ(g_deleted, 2);
}

// The base kind: no value, empty text, Release does nothing.
TEST(PropertyBinding, BaseProperty) {
    // The base kind's Release returns false and deletes nothing, so a property on the stack can be
    // used here.
    PlainProperty p("Plain");
    EXPECT_EQ(S(p.GetName()), "Plain");
    Vok::PString out("x");
    p.ToText(out);
    EXPECT_EQ(out.Length(), 0);
    p.FromText(Vok::PString("<kuid:1:2>"));
    EXPECT_FALSE(p.Release());
    {
        auto ref = MorvexPropertyRef::FromProperty(&p);
        EXPECT_EQ(p.refs, 1);
        EXPECT_EQ(ref.ToString().Length(), 0);
    }
    // The handle's Release did nothing to a property of the base kind.
    EXPECT_EQ(p.refs, 1);
}

// Handles are copied and dropped on several threads at once; the property
// goes exactly once, when the last one is gone.
TEST(PropertyBinding, CopiesFromSeveralThreads) {
    g_deleted = 0;
    {
        auto shared = MorvexPropertyRef::Adopt(new CountedAssetID("AssetID", 3, 4, 0));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&shared] {
                for (int i = 0; i < 10000; ++i) {
                    MorvexPropertyRef copy(shared);
                    MorvexPropertyRef another = copy;
                    // The text "<kuid:3:4>" has 10 characters; reading it shows the property stays
                    // alive while other threads change its count, and ADD_FAILURE reports from a
                    // worker thread.
                    if (another.ToString().Length() != 10) ADD_FAILURE();
                }
            });
        }
        for (auto &t : threads) t.join();
        // After every thread has joined, only shared still holds a reference.
        EXPECT_EQ(CountOf(shared.Get()), 1);
        EXPECT_EQ(g_deleted, 0);
    }
    EXPECT_EQ(g_deleted, 1);
}
