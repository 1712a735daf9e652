// The tag arena: blocks cut from slabs that are freed one by one whatever
// order their tags go in, names held once per tree, and the trees the
// config text reader lays out in it, which keep every rule of the tag model
// (a tag kept from a dropped tree, a tree changed after the read, dropped
// on another thread). Run under the address sanitizer, a block used after
// its release or a slab or arena never freed fails the program.
#include "contentdata/ConfigText.h"
#include "contentdata/TagArena.h"
#include "contentdata/TagContainer.h"

#include "vokbase/Alloc.h"
#include "vokbase/AllocArena.h"
#include "vokbase/DynamicBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Text(const Vok::PString &s) {
    const char *t = s;
    return t ? std::string(t, size_t(s.Length())) : std::string();
}

ACSChunkRef Read(const std::string &bytes) {
    Vok::DynamicBuffer block;
    block.SetExternal(bytes.data(), uint32_t(bytes.size()));
    TBuffer stream(&block);
    ACSChunkRef root;
    ConfigTextRead(root, stream, false);
    return root;
}

// A closer that also runs when an assertion leaves the test early.
struct ArenaHolder {
    TagArena *arena;
    explicit ArenaHolder(size_t text) : arena(TagArena::Open(text)) {}
    ~ArenaHolder() { Close(); }
    void Close() {
        if (arena) arena->Close();
        arena = nullptr;
    }
};

TEST(TagArena, BlocksCarryTheirOwnHeaderWordAndAlignment) {
    ArenaHolder h(100);
    std::vector<void *> blocks;
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 4096u}) {
        void *p = h.arena->New(size);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_TRUE(TagArena::Owns(p));
        EXPECT_EQ(Vok::Alloc::HeaderOf(p), TagArena::kBlockWord);
        std::memset(p, 0xAB, size);
        blocks.push_back(p);
    }
    // Too large for the arena: the caller goes to the kernel's allocator.
    EXPECT_EQ(h.arena->New(TagArena::kMaxBlock + 1), nullptr);
    // Blocks of the kernel's allocator are told apart and freed by it.
    void *plain = Vok::Alloc::New(40);
    EXPECT_FALSE(TagArena::Owns(plain));
    TagArena::Delete(plain);
    TagArena::Delete(nullptr);
    // So are cells of the kernel's own arena (another header word): they go
    // back to their chunk, never into this arena's slabs.
    {
        Vok::AllocArena other;
        void *cell = other.New(40);
        EXPECT_NE(Vok::Alloc::HeaderOf(cell), TagArena::kBlockWord);
        EXPECT_FALSE(TagArena::Owns(cell));
        TagArena::Delete(cell);
    }
    // Freed in an order of their own, some before and some after Close.
    TagArena::Delete(blocks[3]);
    TagArena::Delete(blocks[0]);
    h.Close();
    for (size_t i : {6u, 1u, 5u, 2u, 4u}) TagArena::Delete(blocks[i]);
}

TEST(TagArena, SmallBlocksTakeTheirSizeAndOneWordEach) {
    // A read configuration is mostly 32-byte value tags: one after the other
    // in a slab they lie 40 bytes apart, sizes round up to 8 bytes.
    ArenaHolder h(100000);
    struct Case {
        size_t size;
        ptrdiff_t step;
    };
    for (const Case c : {Case{32, 40}, Case{1, 16}, Case{8, 16}, Case{9, 24}, Case{48, 56}}) {
        SCOPED_TRACE(c.size);
        auto *a = static_cast<char *>(h.arena->New(c.size));
        auto *b = static_cast<char *>(h.arena->New(c.size));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(b - a, c.step);
        TagArena::Delete(b);
        TagArena::Delete(a);
    }
    // Blocks all over full-size slabs find their own slab when freed: with
    // all but the first block gone, only the first slab is left, and the
    // last block frees it (and the arena, closed already).
    TagArena *arena = h.arena;
    std::vector<void *> many;
    for (int i = 0; i < 5000; ++i) many.push_back(arena->New(size_t(8 + i % 200)));
    h.Close();
    EXPECT_GT(arena->ReferenceCountForTest(), 2);
    for (size_t i = many.size(); i-- > 1;) TagArena::Delete(many[i]);
    EXPECT_EQ(arena->ReferenceCountForTest(), 1);
    TagArena::Delete(many[0]);
}

TEST(TagArena, NothingIsHandedOutAfterClose) {
    TagArena *arena = TagArena::Open(10);
    void *kept = arena->New(32);
    ASSERT_NE(kept, nullptr);
    // The slab keeps the arena alive; the reader's reference is one more.
    EXPECT_EQ(arena->ReferenceCountForTest(), 2);
    arena->Close();
    EXPECT_EQ(arena->ReferenceCountForTest(), 1);
    EXPECT_EQ(arena->New(32), nullptr);
    TagArena::Delete(kept); // the arena goes with its last block
}

TEST(TagArena, ManySlabsFreedInAnyOrder) {
    ArenaHolder h(0);
    std::vector<void *> blocks;
    for (int i = 0; i < 5000; ++i) blocks.push_back(h.arena->New(size_t(i % 300)));
    // More than one slab, each holding the arena.
    EXPECT_GT(h.arena->ReferenceCountForTest(), 3);
    for (size_t i = 0; i < blocks.size(); i += 2) TagArena::Delete(blocks[i]);
    h.Close();
    for (size_t i = 1; i < blocks.size(); i += 2) TagArena::Delete(blocks[i]);
}

// Past the heap's slabs an arena cuts from the kernel arena's chunks: a
// large tree dropped gives them back to the kept ones, and the next tree
// takes those again instead of fresh memory (a kept chunk's old bytes do
// not matter: blocks are written before they are read).
TEST(TagArena, LargeTreesReuseTheKernelArenasChunks) {
    const size_t before = Vok::AllocArena::ChunksInUse();
    size_t keptAfterFirst = 0;
    for (int round = 0; round < 2; ++round) {
        ArenaHolder h(1u << 20);
        std::vector<void *> blocks;
        for (int i = 0; i < 20000; ++i) {
            void *p = h.arena->New(48);
            ASSERT_NE(p, nullptr);
            std::memset(p, 0x5A, 48);
            blocks.push_back(p);
        }
        // About 1.1 MB of blocks: one 64 KB slab from the heap, the rest
        // in chunks.
        const size_t chunks = Vok::AllocArena::ChunksInUse() - before;
        EXPECT_GE(chunks, 4u);
        EXPECT_LE(chunks, 5u);
        if (round == 1 && keptAfterFirst < Vok::AllocArena::kKeptChunks) {
            // Every chunk came from those the first round gave back.
            EXPECT_EQ(Vok::AllocArena::KeptChunks() + chunks, keptAfterFirst);
        }
        h.Close();
        for (size_t i = 0; i < blocks.size(); i += 2) TagArena::Delete(blocks[i]);
        for (size_t i = 1; i < blocks.size(); i += 2) TagArena::Delete(blocks[i]);
        EXPECT_EQ(Vok::AllocArena::ChunksInUse(), before);
        keptAfterFirst = Vok::AllocArena::KeptChunks();
    }
}

TEST(TagArena, DropBatchTakesCountsInRunsAndDoesNotNest) {
    ArenaHolder h(0);
    std::vector<void *> blocks;
    for (int i = 0; i < 3000; ++i) blocks.push_back(h.arena->New(64));
    h.Close();
    ASSERT_TRUE(TagArena::BeginDropBatch());
    EXPECT_FALSE(TagArena::BeginDropBatch());
    // Blocks of several slabs, interleaved, then a plain block in between.
    for (size_t i = 0; i < blocks.size(); i += 3) TagArena::Delete(blocks[i]);
    TagArena::Delete(Vok::Alloc::New(24));
    for (size_t i = 1; i < blocks.size(); i += 3) TagArena::Delete(blocks[i]);
    TagArena::EndDropBatch();
    TagArena::EndDropBatch(); // none open: nothing happens
    for (size_t i = 2; i < blocks.size(); i += 3) TagArena::Delete(blocks[i]);
}

TEST(TagArena, EachNameIsPooledOnceAndHeldByTheArena) {
    ArenaHolder h(0);
    Vok::PStringCache::Node *kind = h.arena->Name("kind", 4);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(h.arena->Name("kind", 4), kind);
    EXPECT_EQ(h.arena->Name("kindx", 4), kind); // by length
    EXPECT_NE(h.arena->Name("kinds", 5), kind);
    EXPECT_EQ(h.arena->Name("x", 0), nullptr);
    // The pool's own node for the same text.
    EXPECT_EQ(Vok::PString("kind").GetNode(), kind);
    // Many distinct names (the table grows) keep their nodes.
    std::vector<Vok::PStringCache::Node *> nodes;
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "name-" + std::to_string(i);
        nodes.push_back(h.arena->Name(name.data(), uint32_t(name.size())));
    }
    for (int i = 0; i < 2000; ++i) {
        const std::string name = "name-" + std::to_string(i);
        EXPECT_EQ(h.arena->Name(name.data(), uint32_t(name.size())), nodes[size_t(i)]);
    }
    EXPECT_EQ(h.arena->NameCountForTest(), 2002u);
}

// Names that share their first and last eight bytes, or differ in one
// byte anywhere, of every length up to 40: each is its own pooled node, found
// again by its bytes, and the table stays small beside the names it holds.
TEST(TagArena, NamesThatDifferInOneByteAreToldApart) {
    ArenaHolder h(0);
    std::vector<std::string> names;
    for (size_t length = 1; length <= 40; ++length) {
        const std::string base(length, 'a');
        names.push_back(base);
        for (size_t at = 0; at < length; ++at) {
            std::string name = base;
            name[at] = 'b';
            names.push_back(name);
        }
    }
    std::vector<Vok::PStringCache::Node *> nodes;
    for (const std::string &name : names) {
        Vok::PStringCache::Node *node = h.arena->Name(name.data(), uint32_t(name.size()));
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node, Vok::PString(name.c_str()).GetNode()) << name;
        nodes.push_back(node);
    }
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(h.arena->Name(names[i].data(), uint32_t(names[i].size())), nodes[i]) << names[i];
    EXPECT_EQ(h.arena->NameCountForTest(), names.size());
    for (int i = 0; i < 100000; ++i) {
        const std::string name = "tag" + std::to_string(i);
        h.arena->Name(name.data(), uint32_t(name.size()));
    }
    const size_t held = h.arena->NameCountForTest();
    EXPECT_LE(h.arena->NameTableBytesForTest(), held * 32);
}

// A text with enough tags for several slabs: 200 blocks of the usual tags.
std::string ManyBlocks() {
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text += "asset-" + std::to_string(i) + "\r\n{\r\n";
        text += "  kind scenery\r\n  height " + std::to_string(i) + "\r\n";
        text += "  username \"a much longer name than sixteen bytes " + std::to_string(i) + "\"\r\n";
        text += "  mesh-table\r\n  {\r\n    default\r\n    {\r\n      mesh body.im\r\n    }\r\n  }\r\n}\r\n";
    }
    return text;
}

TEST(ConfigTextArena, ReadTagsComeFromTheArena) {
    ACSChunkRef root = Read(ManyBlocks());
    ASSERT_FALSE(root.IsEmpty());
    EXPECT_TRUE(TagArena::Owns(root.GetPointer()));
    ACSChunkRef block = root.GetChild(Vok::PString("asset-7"));
    EXPECT_TRUE(TagArena::Owns(block.GetPointer()));
    EXPECT_TRUE(TagArena::Owns(block.GetChild(Vok::PString("kind")).GetPointer()));
    // A value too long for the tag itself sits right behind it, same block.
    ACSChunkRef name = block.GetChild(Vok::PString("username"));
    EXPECT_TRUE(TagArena::Owns(name.GetPointer()));
    EXPECT_EQ(std::string(static_cast<const char *>(name->Data())), "a much longer name than sixteen bytes 7");
}

TEST(ConfigTextArena, ATagKeptFromADroppedTreeStaysWhole) {
    ACSChunkRef kept, value;
    Vok::PString name;
    {
        ACSChunkRef root = Read(ManyBlocks());
        kept = root.GetChild(Vok::PString("asset-150")).GetChild(Vok::PString("mesh-table"));
        value = root.GetChild(Vok::PString("asset-3")).GetChild(Vok::PString("username"));
        name = kept->ChildName(0);
    }
    // The rest of the tree is gone; what is held still reads.
    ASSERT_EQ(kept->ChildCount(), 1);
    EXPECT_EQ(Text(kept->ChildName(0)), "default");
    EXPECT_EQ(Text(name), "default");
    ACSChunkRef mesh = kept->GetChild(Vok::PString("default")).GetChild(Vok::PString("mesh"));
    EXPECT_EQ(std::string(static_cast<const char *>(mesh->Data())), "body.im");
    EXPECT_EQ(std::string(static_cast<const char *>(value->Data())), "a much longer name than sixteen bytes 3");
    // A value's core keeps its tag alive.
    ACSRawDataRef core = value->BorrowValue();
    value.Reset();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(core->Data())), "a much longer name than sixteen bytes 3");
}

TEST(ConfigTextArena, ATreeChangedAfterTheReadGrowsOnTheHeap) {
    ACSChunkRef root = Read("kind scenery\r\nheight 3\r\nblock\r\n{\r\n  a 1\r\n}\r\n");
    ACSChunkRef block = root.GetChild(Vok::PString("block"));
    // Enough children for the name index and several moves of the list.
    for (int i = 0; i < 100; ++i) {
        const std::string n = "extra-" + std::to_string(i);
        block.SetInt(Vok::PString(n.c_str()), i);
        root->AddChild(Vok::PString(n.c_str()), TDBDataTag::CreateCopy(ACS_TYPE_NONE, nullptr, 0));
    }
    block.SetInt(Vok::PString("a"), 7); // replaces the read child
    root->RemoveChild(root.GetChild(Vok::PString("height")));
    root->SortChildren();
    EXPECT_EQ(block->ChildCount(), 101);
    EXPECT_EQ(block.GetInt(Vok::PString("a"), 0), 7);
    EXPECT_EQ(block.GetInt(Vok::PString("extra-42"), 0), 42);
    EXPECT_EQ(root->ChildCount(), 102);
    EXPECT_EQ(Text(root->ChildName(0)), "block");
    EXPECT_EQ(Text(root->ChildName(101)), "kind");
    EXPECT_EQ(std::string(static_cast<const char *>(root.GetChild(Vok::PString("kind"))->Data())), "scenery");
}

TEST(ConfigTextArena, TreesDroppedOnOtherThreads) {
    const std::string text = ManyBlocks();
    std::vector<ACSChunkRef> roots, parts;
    for (int i = 0; i < 8; ++i) {
        roots.push_back(Read(text));
        parts.push_back(roots.back().GetChild(Vok::PString(("asset-" + std::to_string(i * 20)).c_str())));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            roots[size_t(i)].Reset();
            parts[size_t(i + 4)].Reset();
        });
    }
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(parts[size_t(i)].GetInt(Vok::PString("height"), -1), i * 20);
        EXPECT_EQ(roots[size_t(i + 4)]->ChildCount(), 200);
    }
}

} // namespace
