// Binary tag files: bodies read from hand-computed records, overrides of
// loaded values, the lifetime of values and views, damaged bodies, and
// whole files read from a descriptor.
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
// Loaded binary files: views, overrides, lifetime
// ===================================================================

TEST(BinaryBody, RecordFixturesByHand) {
    const Bytes packageVersion = {0x16, 0x00, 0x00, 0x00, 0x10, 'p', 'a', 'c', 'k', 'a', 'g', 'e', '-',
                                  'v',  'e',  'r',  's',  'i',  'o', 'n', 0x00, 0x01, 0x01, 0x00, 0x00, 0x00};
    const Bytes kind = {0x0F, 0x00, 0x00, 0x00, 0x05, 'k', 'i', 'n', 'd', 0x00,
                        0x03, 'a',  'r',  'c',  'h',  'i', 'v', 'e', 0x00};
    EXPECT_EQ(Rec("package-version", 1, LE32(1)), packageVersion);
    EXPECT_EQ(Rec("kind", 3, Str("archive")), kind);
    CountedRef<TDBBinaryFile> file = LoadBody(Cat({packageVersion, kind}));
    ACSChunkRef root = file->Root();
    ASSERT_FALSE(root.IsNull());
    EXPECT_EQ(root->Type(), ACS_TYPE_CONTAINER);
    EXPECT_EQ(root.ChildCount(), 2);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"package-version", "kind"}));
    EXPECT_EQ(root.GetInt("package-version", 0), 1);
    EXPECT_EQ(S(root.GetString("kind")), "archive");
    EXPECT_FALSE(root.IsModified());
    // Values are served in place.
    EXPECT_EQ(root.GetChild("kind")->Data(), file->Body() + 26 + 11);
}

Bytes EveryCodeBody() {
    return Cat({
        Rec("ints", 1, Cat({LE32(7), LE32(uint32_t(-8))})),
        Rec("floats", 2, FloatLE(2.5f)),
        Rec("string", 3, Str("text")),
        Rec("empty", 3, {}),
        Rec("raw", 4, {1, 2, 3}),
        Rec("none", 5, {9, 9}),
        Rec("kuid", 13, {0x05, 0x00, 0x00, 0x06, 0x64, 0x00, 0x00, 0x00}),
        Rec("seven", 7, {1, 2, 3, 4}),
        Rec("unknown", 200, {1}),
        Rec("box", 0, Cat({Rec("inner", 1, LE32(42)), Rec("deeper", 0, Rec("leaf", 3, Str("L")))})),
        Rec("emptybox", 0, {}),
    });
}

TEST(BinaryBody, EveryRecordCode) {
    CountedRef<TDBBinaryFile> file = LoadBody(EveryCodeBody());
    ACSChunkRef root = file->Root();
    ASSERT_FALSE(root.IsNull());
    EXPECT_EQ(root.ChildCount(), 11);
    EXPECT_EQ(root.GetChildType("ints"), ACS_TYPE_INTS);
    EXPECT_EQ(root.GetInt("ints", 0), 0); // two values: the default
    EXPECT_EQ(S(root.GetString("ints")), "7,-8");
    EXPECT_EQ(root.GetChildType("floats"), ACS_TYPE_FLOATS);
    EXPECT_FLOAT_EQ(root.GetFloat("floats", 0), 2.5f);
    EXPECT_EQ(root.GetChildType("string"), ACS_TYPE_STRING);
    EXPECT_EQ(S(root.GetString("string")), "text");
    EXPECT_EQ(root.GetChildType("empty"), ACS_TYPE_STRING);
    EXPECT_TRUE(root.HasChild("empty"));
    EXPECT_EQ(root.GetChildType("raw"), ACS_TYPE_RAW);
    EXPECT_EQ(ValueBytes(root.GetChild("raw")), (Bytes{1, 2, 3}));
    EXPECT_EQ(root.GetChildType("none"), ACS_TYPE_NONE);
    EXPECT_EQ(root.GetChild("none")->DataSize(), 0u);
    EXPECT_FALSE(root.HasChild("none"));
    EXPECT_EQ(root.GetChildType("kuid"), ACS_TYPE_KUID);
    EXPECT_EQ(root.GetKUID("kuid", KUID()), KUID(5, 100, 3));
    EXPECT_FALSE(root.HasChild("seven"));
    EXPECT_EQ(root.GetChild("seven")->DataSize(), 0u);
    EXPECT_FALSE(root.HasChild("unknown"));
    ACSChunkRef box = root.GetContainer("box");
    ASSERT_FALSE(box.IsEmpty());
    EXPECT_EQ(box.GetInt("inner", 0), 42);
    EXPECT_EQ(S(box.GetContainer("deeper").GetString("leaf")), "L");
    EXPECT_EQ(root.GetContainer("emptybox").ChildCount(), 0);
    EXPECT_TRUE(IsSharedNullChunk(root.GetChild("absent").GetPointer()));
    EXPECT_TRUE(IsSharedNullChunk(root.GetChildAt(11).GetPointer()));
    EXPECT_EQ(root.GetChildName(11).GetNode(), nullptr);
    // Names are compared as bytes, exactly.
    EXPECT_FALSE(root.HasChild("INTS"));
    // The soup's sort and swap do nothing.
    root.SortChildren();
    root.SwapChildren(root.GetChild("ints"), root.GetChild("floats"));
    EXPECT_EQ(S(root.GetChildName(0)), "ints");
    EXPECT_FALSE(root.IsModified());
}

TEST(BinaryBody, WalkInIndexOrderAndRandomOrder) {
    Bytes body;
    for (int i = 0; i < 300; ++i) body = Cat({body, Rec("n" + std::to_string(i), 1, LE32(uint32_t(i)))});
    CountedRef<TDBBinaryFile> file = LoadBody(body);
    ACSChunkRef root = file->Root();
    ASSERT_EQ(root.ChildCount(), 300);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(S(root.GetChildName(i)), "n" + std::to_string(i));
    for (int i : {299, 0, 150, 149, 151, 7}) {
        EXPECT_EQ(S(root.GetChildName(i)), "n" + std::to_string(i));
        ACSChunkRef c = root.GetChildAt(i);
        EXPECT_EQ(int32_t(TagBytes::LoadU32(c->Data())), i);
    }
}

TEST(BinaryBody, SeveralThreadsReadOneView) {
    Bytes body;
    for (int i = 0; i < 200; ++i) body = Cat({body, Rec("n" + std::to_string(i), 1, LE32(uint32_t(i)))});
    CountedRef<TDBBinaryFile> file = LoadBody(body);
    ACSChunkRef root = file->Root();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (int k = 0; k < 200; ++k) {
                    const int i = (t % 2) ? 199 - k : k; // two walk forwards, two backwards
                    if (S(root.GetChildName(i)) != "n" + std::to_string(i)) ++wrong;
                    ACSChunkRef c = root.GetChildAt(i);
                    if (int32_t(TagBytes::LoadU32(c->Data())) != i) ++wrong;
                }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(BinaryBody, RawAlignedCode12) {
    // A record named "a": the payload starts at body offset 8, so 8 bytes of
    // padding lead to offset 16.
    Bytes payload(8, 0xEE);
    payload.insert(payload.end(), {1, 2, 3, 4});
    const Bytes body = Cat({Rec("a", 12, payload), Rec("b", 12, {1, 2, 3}), Rec("cc", 12, Bytes(2, 7))});
    CountedRef<TDBBinaryFile> file = LoadBody(body);
    ACSChunkRef root = file->Root();
    ACSChunkRef a = root.GetChild("a");
    EXPECT_EQ(a->Type(), ACS_TYPE_RAW);
    EXPECT_EQ(ValueBytes(a), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(static_cast<const uint8_t *>(a->Data()), file->Body() + 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a->Data()) % 16, 0u);
    EXPECT_EQ(root.GetRawInt("a"), 0x04030201);
    // "b" starts at 20 + 8 = 28: 4 bytes of padding but only 3 bytes of
    // payload: no value.
    ACSChunkRef b = root.GetChild("b");
    EXPECT_EQ(b->Type(), ACS_TYPE_RAW);
    EXPECT_EQ(b->DataSize(), 0u);
    EXPECT_EQ(b->Data(), nullptr);
    // "cc": payload at 35 + 9 = 44, 4 bytes of padding, 2 bytes: no value.
    EXPECT_EQ(root.GetChild("cc")->DataSize(), 0u);
}

TEST(BinaryBody, Version0StringsAreConvertedToUtf8) {
    const Bytes body = Cat({
        Rec("e", 3, {'c', 'a', 'f', 0xE9, 0}),
        Rec("euro", 3, {0x80, '5', 0}),
        Rec("holes", 3, {0x81, 0x8D, 0x8F, 0x90, 0x9D, 0}),
        Rec("ascii", 3, Str("plain")),
        Rec("nonul", 3, {'a', 'b'}),
        Rec("cut", 3, {'x', 0, 0xE9, 0}),
        Rec("empty", 3, {}),
    });
    CountedRef<TDBBinaryFile> v0 = LoadBody(body, 0);
    ACSChunkRef root = v0->Root();
    ASSERT_FALSE(root.IsNull());
    EXPECT_EQ(ValueBytes(root.GetChild("e")), (Bytes{'c', 'a', 'f', 0xC3, 0xA9, 0}));
    EXPECT_EQ(ValueBytes(root.GetChild("euro")), (Bytes{0xE2, 0x82, 0xAC, '5', 0}));
    EXPECT_EQ(S(root.GetString("holes")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // Converted strings hold their text and exactly one NUL.
    EXPECT_EQ(ValueBytes(root.GetChild("ascii")), Str("plain"));
    EXPECT_NE(root.GetChild("ascii")->Data(), nullptr);
    EXPECT_EQ(ValueBytes(root.GetChild("nonul")), Str("ab"));
    EXPECT_EQ(ValueBytes(root.GetChild("cut")), Str("x"));
    EXPECT_EQ(root.GetChild("empty")->DataSize(), 0u);
    ACSChunkRef e = root.GetChild("e");
    auto *converted = dynamic_cast<TDBDataChunk *>(e.GetPointer());
    ASSERT_NE(converted, nullptr);
    EXPECT_TRUE(converted->IsConverted());

    // Version 1 serves the same bytes unchanged.
    CountedRef<TDBBinaryFile> v1 = LoadBody(body, 1);
    ACSChunkRef root1 = v1->Root();
    EXPECT_EQ(ValueBytes(root1.GetChild("e")), (Bytes{'c', 'a', 'f', 0xE9, 0}));
    EXPECT_EQ(ValueBytes(root1.GetChild("nonul")), (Bytes{'a', 'b'}));
    EXPECT_EQ(S(root1.GetString("nonul")), "ab"); // bounded by the byte count
}

TEST(BinaryBody, VersionsAndEmptyBodies) {
    const Bytes body = Rec("x", 1, LE32(1));
    EXPECT_TRUE(IsSharedNullChunk(LoadBody(body, 2)->Root().GetPointer()));
    EXPECT_FALSE(LoadBody(body, 0)->Root().IsNull());
    bool ok = true;
    CountedRef<TDBBinaryFile> empty = LoadBody({}, 1, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(IsSharedNullChunk(empty->Root().GetPointer()));
    EXPECT_EQ(empty->BodySize(), 0);
    CountedRef<TDBBinaryFile> none = TDBBinaryFile::Create();
    EXPECT_TRUE(IsSharedNullChunk(none->Root().GetPointer()));
    EXPECT_FALSE(none->AdoptBody(1, nullptr, 5));
    // Up to 5 spare bytes after the last record are ignored.
    for (size_t spare = 1; spare <= 5; ++spare) {
        ok = false;
        CountedRef<TDBBinaryFile> f = LoadBody(Cat({body, Bytes(spare, 0xAB)}), 1, &ok);
        EXPECT_TRUE(ok) << spare;
        EXPECT_EQ(f->Root().ChildCount(), 1);
    }
    // Six spare bytes are a record that does not fit.
    LoadBody(Cat({body, Bytes(6, 0xAB)}), 1, &ok);
    EXPECT_FALSE(ok);
    // A body of 5 bytes or fewer holds no records but is a body.
    ok = false;
    CountedRef<TDBBinaryFile> tiny = LoadBody(Bytes(3, 0), 1, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(tiny->Root().ChildCount(), 0);
}

TEST(BinaryBody, StructureCheck) {
    struct Case {
        const char *what;
        Bytes body;
        bool ok;
    };
    const Bytes good = Rec("ab", 1, LE32(5));
    const Case cases[] = {
        {"good", good, true},
        {"record size beyond the range", Cat({LE32(100), Bytes{3, 'a', 'b', 0, 1}}), false},
        {"record size below name + 2", Cat({LE32(3), Bytes{3, 'a', 'b', 0, 1, 0, 0}}), false},
        {"code byte beyond the range", Cat({LE32(2), Bytes{9, 'a', 'b'}}), false},
        {"next record beyond the range", Cat({LE32(9), Bytes{3, 'a', 'b', 0, 1, 0, 0}}), false},
        {"bad record inside a container", Rec("c", 0, Cat({LE32(50), Bytes{2, 'x', 0, 1, 0}})), false},
        // The record size equals the bytes remaining, so the container's
        // payload would reach 4 bytes past the range: refused before its
        // records are looked at.
        {"container record reaching past the range",
         Cat({LE32(22), Bytes{2, 'c', 0, 0}, Rec("v", 1, LE32(1)), Bytes{0, 0}}), false},
        {"container payload with spare bytes", Rec("c", 0, Cat({good, Bytes{1, 2}})), true},
        {"zero name length", Cat({LE32(2), Bytes{0, 1}}), true},
        {"exact minimum record", Cat({LE32(3), Bytes{1, 0, 5}}), true},
    };
    for (const Case &c : cases) {
        // An exact-size copy: a read past it is a read past the block.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.body.size()]);
        std::memcpy(exact.get(), c.body.data(), c.body.size());
        EXPECT_EQ(TDBBinaryFile::CheckStructure(exact.get(), uint32_t(c.body.size())), c.ok) << c.what;
        bool ok = !c.ok;
        LoadBody(c.body, 1, &ok);
        EXPECT_EQ(ok, c.ok) << c.what;
    }
    // A record without a name.
    CountedRef<TDBBinaryFile> f = LoadBody(Cat({LE32(6), Bytes{0, 1, 7, 0, 0, 0}}));
    ACSChunkRef root = f->Root();
    EXPECT_EQ(root.ChildCount(), 1);
    EXPECT_EQ(root.GetChildName(0).GetNode(), nullptr);
    EXPECT_EQ(root.GetInt(Vok::PString(), 0), 7);
    EXPECT_EQ(root.GetInt("", 0), 7);
}

Bytes Nested(int depth) {
    Bytes inner = Rec("v", 1, LE32(1));
    for (int i = 0; i < depth; ++i) inner = Rec("c", 0, inner);
    return inner;
}

TEST(BinaryBody, NestingDepthLimit) {
    bool ok = false;
    CountedRef<TDBBinaryFile> f = LoadBody(Nested(kMaxTagDepth), 1, &ok);
    EXPECT_TRUE(ok);
    ACSChunkRef c = f->Root();
    for (int i = 0; i < kMaxTagDepth; ++i) c = c.GetContainer("c");
    EXPECT_EQ(c.GetInt("v", 0), 1);
    LoadBody(Nested(kMaxTagDepth + 1), 1, &ok);
    EXPECT_FALSE(ok);
    LoadBody(Nested(1000), 1, &ok);
    EXPECT_FALSE(ok);
}

TEST(BinaryOverrides, RemoveAddAndReplace) {
    const Bytes body = Cat({Rec("a", 1, LE32(1)), Rec("dup", 1, LE32(2)), Rec("dup", 1, LE32(3)),
                            Rec("box", 0, Rec("in", 1, LE32(4)))});
    CountedRef<TDBBinaryFile> file = LoadBody(body);
    ACSChunkRef root = file->Root();
    EXPECT_EQ(root.ChildCount(), 4);
    EXPECT_FALSE(file->HasOverrides());
    // Removing a record view hides it; the next record of that name shows.
    root.RemoveChild("dup");
    EXPECT_EQ(root.ChildCount(), 3);
    EXPECT_EQ(root.GetInt("dup", 0), 3);
    EXPECT_TRUE(root.IsModified());
    EXPECT_TRUE(file->HasOverrides());
    // Another view of the same file sees the change.
    ACSChunkRef again = file->Root();
    EXPECT_EQ(again.ChildCount(), 3);
    EXPECT_TRUE(again.IsModified());
    // An added child comes after all records, and once only.
    ACSChunkRef added = IntTag(9);
    root->AddChild("new", added);
    root->AddChild("new", added);
    EXPECT_EQ(root.ChildCount(), 4);
    EXPECT_EQ(file->CountAddedChildren(file->Body()), 1);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"a", "dup", "box", "new"}));
    EXPECT_EQ(root.GetInt("new", 0), 9);
    EXPECT_EQ(root.GetChildAt(3).GetPointer(), added.GetPointer());
    // Removing the addition frees its entry.
    root.RemoveChunk(added);
    EXPECT_EQ(root.ChildCount(), 3);
    EXPECT_FALSE(root.HasChild("new"));
    // A setter replaces the record: hidden, and the new value added.
    root.SetInt("a", 100);
    EXPECT_EQ(root.GetInt("a", 0), 100);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"dup", "box", "a"}));
    // Changes inside a container view go to the same file.
    ACSChunkRef box = root.GetContainer("box");
    box.SetInt("in", 5);
    EXPECT_EQ(root.GetContainer("box").GetInt("in", 0), 5);
    EXPECT_EQ(file->CountAddedChildren(file->Body()), 1);
    // A chunk that is not a view of this file is not removed.
    root.RemoveChunk(IntTag(1));
    CountedRef<TDBBinaryFile> other = LoadBody(body);
    root.RemoveChunk(other->Root().GetChild("dup"));
    EXPECT_EQ(root.ChildCount(), 3);
    // The null chunk and an empty handle change nothing.
    root->RemoveChild(GetNullChunk());
    root->RemoveChild(ACSChunkRef());
    root->AddChild("z", ACSChunkRef());
    EXPECT_EQ(root.ChildCount(), 3);
    // Removing a record already hidden changes nothing.
    ACSChunkRef hiddenView = again->GetChild("dup");
    root->RemoveChild(hiddenView);
    root->RemoveChild(hiddenView);
    EXPECT_EQ(root.ChildCount(), 2);
    EXPECT_FALSE(root.HasChild("dup"));
}

TEST(BinaryOverrides, FreedEntriesAreReused) {
    CountedRef<TDBBinaryFile> file = LoadBody(Rec("a", 1, LE32(1)));
    ACSChunkRef root = file->Root();
    ACSChunkRef x = IntTag(1), y = IntTag(2), z = IntTag(3);
    root->AddChild("x", x);
    root->AddChild("y", y);
    EXPECT_EQ(file->OverrideEntryCount(), 2u);
    root.RemoveChunk(x);
    EXPECT_EQ(file->OverrideEntryCount(), 2u); // a freed entry in the middle stays
    root->AddChild("z", z);                   // and is reused
    EXPECT_EQ(file->OverrideEntryCount(), 2u);
    EXPECT_EQ(Names(root), (std::vector<std::string>{"a", "z", "y"}));
    root.RemoveChunk(y);
    root.RemoveChunk(z);
    EXPECT_EQ(file->OverrideEntryCount(), 0u); // freed entries at the end are dropped
    EXPECT_TRUE(file->HasOverrides());          // never cleared
}

TEST(BinaryOverrides, SettersReplaceValuesConvertedOnLoad) {
    // Version-0 strings and moved code-12 values are not served in place;
    // a setter must still replace them.
    Bytes aligned(8, 0);
    aligned.insert(aligned.end(), {1, 0, 0, 0});
    const Bytes body = Cat({Rec("s", 12, aligned), Rec("name", 3, {'o', 'l', 'd', 0xE9, 0}), Rec("keep", 1, LE32(1))});
    CountedRef<TDBBinaryFile> file = LoadBody(body, 0);
    ACSChunkRef root = file->Root();
    EXPECT_EQ(root.GetRawInt("s"), 1);
    EXPECT_EQ(S(root.GetString("name")), "old\xC3\xA9");
    root.SetString("name", "new");
    EXPECT_EQ(S(root.GetString("name")), "new");
    EXPECT_EQ(root.ChildCount(), 3);
    root.SetRawInt("s", 2);
    EXPECT_EQ(root.GetRawInt("s"), 2);
    EXPECT_EQ(root.ChildCount(), 3);
    root.RemoveChild("s");
    root.RemoveChild("name");
    EXPECT_EQ(Names(root), (std::vector<std::string>{"keep"}));
}

TEST(BinaryLifetime, ValuesOutliveTheFileAndItsViews) {
    Bytes body = EveryCodeBody();
    CountedRef<TDBBinaryFile> file = LoadBody(body);
    ACSChunkRef root = file->Root();
    ACSRawDataRef raw = root.GetRawData("string");
    ACSChunkRef value = root.GetChild("ints");
    ACSChunkRef box = root.GetContainer("box");
    ACSChunkRef copy;
    copy.CopyContainer(root);
    ACSChunkRef target = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, {}));
    SetValueFrom(target, root.GetChild("floats"));
    ACSChunkRef sameType = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_RAW, {}));
    SetValueFrom(sameType, root.GetChild("raw"));
    // Everything that made them goes.
    root.Reset();
    file.Reset();
    // Reading them touches the body: the sanitizer would catch a freed one.
    EXPECT_STREQ(reinterpret_cast<const char *>(raw->Data()), "text");
    EXPECT_EQ(ValueBytes(value), Cat({LE32(7), LE32(uint32_t(-8))}));
    EXPECT_EQ(box.GetInt("inner", 0), 42);
    EXPECT_EQ(S(box.GetContainer("deeper").GetString("leaf")), "L");
    EXPECT_EQ(S(copy.GetString("string")), "text");
    EXPECT_EQ(copy.GetKUID("kuid", KUID()), KUID(5, 100, 3));
    EXPECT_EQ(copy.GetContainer("box").GetInt("inner", 0), 42);
    EXPECT_STREQ(static_cast<const char *>(target->Data()), "2.5");
    EXPECT_EQ(ValueBytes(sameType), (Bytes{1, 2, 3}));
    // A copy made from a loaded tree holds the body, not the file.
    box.Reset();
    value.Reset();
    raw.Reset();
    EXPECT_EQ(S(copy.GetContainer("box").GetContainer("deeper").GetString("leaf")), "L");
}

TEST(BinaryLifetime, ADeepCopyIsIndependentOfLaterChangesToTheFile) {
    CountedRef<TDBBinaryFile> file = LoadBody(EveryCodeBody());
    ACSChunkRef root = file->Root();
    ACSChunkRef copy;
    copy.CopyContainer(root);
    root.SetString("string", "changed");
    EXPECT_EQ(S(copy.GetString("string")), "text");
    EXPECT_EQ(Names(copy).size(), 11u);
}

TEST(BinaryLifetime, ReplacingTheBodyKeepsOldViewsValid) {
    CountedRef<TDBBinaryFile> file = LoadBody(Rec("old", 3, Str("first")));
    ACSChunkRef oldRoot = file->Root();
    oldRoot.SetInt("added", 1);
    Bytes second = Rec("new", 3, Str("second"));
    void *block = Vok::Alloc::New(second.size());
    std::memcpy(block, second.data(), second.size());
    ASSERT_TRUE(file->AdoptBody(1, block, uint32_t(second.size())));
    EXPECT_EQ(S(oldRoot.GetString("old")), "first");
    ACSChunkRef newRoot = file->Root();
    EXPECT_EQ(Names(newRoot), (std::vector<std::string>{"new"})); // the old changes are gone with the old body
    file->DiscardBody();
    EXPECT_TRUE(IsSharedNullChunk(file->Root().GetPointer()));
    EXPECT_EQ(S(newRoot.GetString("new")), "second");
}

TEST(BinaryLifetime, AContainerMovedWithinItsOwnFileDoesNotKeepTheFile) {
    // The leak checker fails this test when the file holds itself.
    bool gone = false;
    {
        CountedRef<TDBBinaryFile> file = LoadBody(Cat({Rec("sub", 0, Rec("v", 1, LE32(5))), Rec("x", 1, LE32(1))}));
        ACSChunkRef root = file->Root();
        root.SetContainer("moved", root.GetContainer("sub"));
        root.RemoveChild("sub");
        EXPECT_EQ(Names(root), (std::vector<std::string>{"x", "moved"}));
        EXPECT_EQ(root.GetContainer("moved").GetInt("v", 0), 5);
        // Added twice under the same parent: once only.
        root->AddChild("moved2", root.GetContainer("moved"));
        EXPECT_EQ(root.ChildCount(), 2);
        // Removing the addition through another view of that container.
        root.RemoveChunk(root.GetContainer("moved"));
        EXPECT_EQ(Names(root), (std::vector<std::string>{"x"}));
        // A value view added into its own file does not hold the file either.
        root->AddChild("xx", root.GetChild("x"));
        EXPECT_EQ(root.GetInt("xx", 0), 1);
        // Track the file's end through a chunk it holds.
        root->AddChild("tracked", ACSChunkRef::Adopt(new Tracked(&gone)));
    }
    EXPECT_TRUE(gone);
}

// Reads everything a tree offers, as a user of a damaged file might.
void WalkAll(const ACSChunkRef &c, int depth, size_t &visited) {
    if (depth > kMaxTagDepth + 2) return;
    const int32_t count = c.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString name = c.GetChildName(i);
        ACSChunkRef child = c.GetChildAt(i);
        ++visited;
        c.GetInt(name, 0);
        c.GetFloat(name, 0);
        c.GetString(name);
        c.GetKUID(name, KUID());
        c.GetRawInt(name);
        std::vector<float> v;
        c.GetFloatList(name, v);
        ValueBytes(child);
        if (child->Type() == ACS_TYPE_CONTAINER) WalkAll(child, depth + 1, visited);
    }
}

TEST(BinaryMalformed, EveryTruncationAndByteFlipIsANullRootOrAValidTree) {
    const Bytes body = Cat({EveryCodeBody(), Rec("tail", 12, Bytes(20, 3))});
    size_t loaded = 0, refused = 0;
    auto tryBody = [&](const Bytes &b, uint32_t version) {
        // The check alone over an exact-size block, where the sanitizer
        // sees any read past the end (a loaded body lives in a pooled cell
        // that may be larger than the body).
        std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + 1]);
        if (!b.empty()) std::memcpy(exact.get() + 1, b.data(), b.size());
        const bool checked = TDBBinaryFile::CheckStructure(exact.get() + 1, uint32_t(b.size()));
        bool ok = false;
        CountedRef<TDBBinaryFile> f = LoadBody(b, version, &ok);
        ACSChunkRef root = f->Root();
        EXPECT_EQ(ok, checked && !b.empty());
        if (!ok) {
            EXPECT_TRUE(root.IsNull());
            ++refused;
            return;
        }
        ++loaded;
        size_t visited = 0;
        WalkAll(root, 0, visited);
        f.Reset();
        WalkAll(root, 0, visited); // the views alone keep the body
        ACSChunkRef copy;
        copy.CopyContainer(root);
        root.Reset();
        WalkAll(copy, 0, visited);
    };
    for (uint32_t version : {0u, 1u}) {
        for (size_t n = 0; n <= body.size(); ++n) tryBody(Bytes(body.begin(), body.begin() + std::ptrdiff_t(n)), version);
        for (size_t i = 0; i < body.size(); ++i)
            for (uint8_t mask : {0x01, 0x80, 0xFF, 0x10}) {
                Bytes b = body;
                b[i] ^= mask;
                tryBody(b, version);
            }
    }
    EXPECT_GT(loaded, 100u);
    EXPECT_GT(refused, 100u);
}

TEST(BinaryMalformed, RecordWalkerIsSafeOnAnyBytes) {
    // Without the structure check the walker still stays inside its range.
    const Bytes junk = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1};
    for (size_t n = 0; n <= junk.size(); ++n) {
        TagRecordWalker w(junk.data(), uint32_t(n));
        TagRecord r;
        int records = 0;
        while (w.Next(r) && records < 100) {
            EXPECT_LE(r.payload + r.payloadSize, junk.data() + n);
            ++records;
        }
    }
    const Bytes ok = Cat({Rec("a", 1, LE32(1)), Rec("b", 1, LE32(2))});
    TagRecordWalker w(ok.data(), uint32_t(ok.size()));
    TagRecord r;
    ASSERT_TRUE(w.Next(r));
    EXPECT_EQ(std::string(r.name, r.nameLength), "a");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.payloadSize, 4u);
    ASSERT_TRUE(w.Next(r));
    EXPECT_EQ(std::string(r.name, r.nameLength), "b");
    EXPECT_FALSE(w.Next(r));
}

TEST(BinaryTypes, RecordCodeTable) {
    const std::pair<uint8_t, int32_t> table[] = {{0, 1}, {1, 6}, {2, 3}, {3, 4},  {4, 2},  {5, 0},   {6, 0},
                                                 {7, 0}, {11, 0}, {12, 2}, {13, 7}, {14, 0}, {255, 0}};
    for (const auto &[code, type] : table) EXPECT_EQ(ChunkTypeOfRecordCode(code), type) << int(code);
}

// ===================================================================
// Whole files read from a descriptor
// ===================================================================

// ReadWhole over a file holding bytes: the result and the file's root.
bool LoadBytes(const testutil::TempFolder &dir, const Bytes &bytes, CountedRef<TDBBinaryFile> &file) {
    const std::string path = dir.File("whole.chump");
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(out, 0);
    EXPECT_EQ(::write(out, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(out);
    const int fd = ::open(path.c_str(), O_RDONLY);
    file = TDBBinaryFile::Create();
    const bool ok = file->ReadWhole(fd);
    ::close(fd);
    return ok;
}

TEST(TDBBinaryFileReadWhole, ServesTheFileAsReadWouldAndChecksItTheSameWay) {
    testutil::TempFolder dir;
    // Body: "n" = ints {7}, "box" = container holding "s" = "hi".
    const Bytes body = Cat({Rec("n", TAG_RECORD_INTS, LE32(7)),
                            Rec("box", TAG_RECORD_CONTAINER, Rec("s", TAG_RECORD_STRING, Str("hi")))});
    auto file = [&](uint32_t magic, uint32_t version, uint32_t size, const Bytes &tail) {
        return Cat({LE32(magic), LE32(version), LE32(0), LE32(size), body, tail});
    };
    const uint32_t size = uint32_t(body.size());
    CountedRef<TDBBinaryFile> loaded;
    for (const Bytes &tail : {Bytes(), Bytes{1, 2, 3}}) {
        ASSERT_TRUE(LoadBytes(dir, file(kACSFileMagic, 1, size, tail), loaded)) << tail.size();
        ACSChunkRef root = loaded->Root();
        EXPECT_EQ(root.GetInt("n", 0), 7);
        EXPECT_EQ(S(root.GetContainer("box").GetString("s")), "hi");
    }
    // The body outlives the file object and the descriptor: the views keep
    // the mapping.
    ACSChunkRef kept;
    ASSERT_TRUE(LoadBytes(dir, file(kACSFileMagic, 0, size, {}), loaded));
    kept = loaded->Root().GetContainer("box");
    loaded = CountedRef<TDBBinaryFile>();
    EXPECT_EQ(S(kept.GetString("s")), "hi");

    // The bytes are the load's own: the file cut to nothing, or rewritten
    // with other bytes, after the load changes nothing the tree reads.
    for (const bool cut : {true, false}) {
        ASSERT_TRUE(LoadBytes(dir, file(kACSFileMagic, 1, size, {}), loaded));
        const std::string path = dir.File("whole.chump");
        if (cut) {
            ASSERT_EQ(::truncate(path.c_str(), 0), 0);
        } else {
            const int out = ::open(path.c_str(), O_WRONLY);
            ASSERT_GE(out, 0);
            const Bytes junk(size + 16, 0xEE);
            EXPECT_EQ(::pwrite(out, junk.data(), junk.size(), 0), ssize_t(junk.size()));
            ::close(out);
        }
        ACSChunkRef root = loaded->Root();
        EXPECT_EQ(root.GetInt("n", 0), 7) << cut;
        EXPECT_EQ(S(root.GetContainer("box").GetString("s")), "hi") << cut;
    }

    // Refused as Read refuses them.
    const Bytes sound = file(kACSFileMagic, 1, size, {});
    Bytes damaged = sound;
    damaged[16] = 0xFF; // the first record's size runs past the body
    const struct {
        const char *name;
        Bytes bytes;
    } refused[] = {
        {"empty", {}},
        {"header only", Bytes(sound.begin(), sound.begin() + 16)},
        {"wrong magic", file(0x24534342, 1, size, {})},
        {"version 2", file(kACSFileMagic, 2, size, {})},
        {"size 0", file(kACSFileMagic, 1, 0, {})},
        {"negative size", file(kACSFileMagic, 1, 0x80000000u, {})},
        {"body cut", Bytes(sound.begin(), sound.end() - 1)},
        {"damaged body", damaged},
    };
    for (const auto &r : refused) {
        EXPECT_FALSE(LoadBytes(dir, r.bytes, loaded)) << r.name;
        EXPECT_TRUE(loaded->Root().IsNull()) << r.name;
    }
    // A file of huge pages and more (its block laid on their boundaries):
    // served whole, and refused when damaged.
    const std::string long_(3u << 20, 'q');
    const Bytes bigBody = Cat({Rec("n", TAG_RECORD_INTS, LE32(9)), Rec("long", TAG_RECORD_STRING, Str(long_.c_str()))});
    Bytes big = Cat({LE32(kACSFileMagic), LE32(1), LE32(0), LE32(uint32_t(bigBody.size())), bigBody});
    ASSERT_TRUE(LoadBytes(dir, big, loaded));
    EXPECT_EQ(loaded->Root().GetInt("n", 0), 9);
    EXPECT_EQ(S(loaded->Root().GetString("long")), long_);
    big[16] = 0xFF;
    EXPECT_FALSE(LoadBytes(dir, big, loaded));

    // Not a plain file, and no descriptor.
    const int folder = ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_FALSE(TDBBinaryFile::Create()->ReadWhole(folder));
    ::close(folder);
    EXPECT_FALSE(TDBBinaryFile::Create()->ReadWhole(-1));
}

} // namespace
