#include "vokbase/Alloc.h"
#include "vokbase/AllocArena.h"
#include "vokbase/Exception.h"
#include "vokbase/Kernel.h"

#include <gtest/gtest.h>

#if defined(__has_include)
#if __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using Vok::Alloc;

struct ClassCase {
    size_t request;
    uint32_t sizeClass;
    bool pooled;
};

TEST(Alloc, SizeClassEdges) {
    const ClassCase cases[] = {
        {0, 4, true},      {1, 4, true},      {16, 4, true},     {17, 6, true},
        {32, 6, true},     {33, 8, true},     {992, 126, true},  {993, 128, false},
        {1008, 128, false}, {1009, 130, false}, {100000, 12502, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(Alloc::SizeClass(c.request), c.sizeClass);
        void *p = Alloc::New(c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << "payload must be 16-byte aligned";
        uint32_t header = Alloc::HeaderOf(p);
        EXPECT_EQ(header & ~Alloc::kPooledBit, c.sizeClass);
        EXPECT_EQ((header & Alloc::kPooledBit) != 0, c.pooled);
        std::memset(p, 0xAB, c.request); // the whole request is usable
        Alloc::Delete(p);
    }
}

TEST(Alloc, LastFreedFirstReused) {
    void *a = Alloc::New(100);
    void *b = Alloc::New(100);
    Alloc::Delete(a);
    Alloc::Delete(b);
    EXPECT_EQ(Alloc::New(100), b);
    EXPECT_EQ(Alloc::New(100), a);
    Alloc::Delete(a);
    Alloc::Delete(b);
}

TEST(Alloc, SlabFillsFreeList) {
    // A fresh class takes one slab of 32768 / r cells and hands one out.
    const size_t request = 700; // r = 720, a class no other test uses
    const uint32_t cls = Alloc::SizeClass(request);
    ASSERT_EQ(Alloc::FreeCount(cls), 0u);
    void *p = Alloc::New(request);
    EXPECT_EQ(Alloc::FreeCount(cls), 32768u / 720u - 1);
    Alloc::Delete(p);
    EXPECT_EQ(Alloc::FreeCount(cls), 32768u / 720u);
}

TEST(Alloc, FreshCellsComeInSlabOrderAfterFreedOnes) {
    // Cells not yet handed out are carved in order from the newest slab; a
    // freed cell is taken before them, and a new slab only when both run out.
    const size_t request = 540; // a class no other test uses
    const uint32_t cls = Alloc::SizeClass(request);
    const size_t r = size_t(cls) * 8;
    const size_t cells = 32768 / r;
    ASSERT_EQ(Alloc::FreeCount(cls), 0u);
    std::vector<char *> got;
    for (size_t i = 0; i < cells; ++i) {
        got.push_back(static_cast<char *>(Alloc::New(request)));
        std::memset(got.back(), 0xA5, request);
        if (i > 0) {
            EXPECT_EQ(got[i], got[i - 1] + r) << i;
        }
        EXPECT_EQ(Alloc::FreeCount(cls), cells - 1 - i);
    }
    Alloc::Delete(got[5]);
    EXPECT_EQ(Alloc::FreeCount(cls), 1u);
    EXPECT_EQ(Alloc::New(request), got[5]);
    // Both gone: the next cell opens a new slab.
    char *next = static_cast<char *>(Alloc::New(request));
    EXPECT_EQ(Alloc::FreeCount(cls), cells - 1);
    EXPECT_TRUE(next < got.front() || next >= got.back() + r);
    char *after = static_cast<char *>(Alloc::New(request));
    EXPECT_EQ(after, next + r);
    Alloc::Delete(next);
    Alloc::Delete(after);
    for (char *p : got) Alloc::Delete(p);
    EXPECT_EQ(Alloc::FreeCount(cls), 2 * cells);
}

TEST(Alloc, LargeBlockStatistics) {
    auto before = Alloc::GetStats();
    void *p = Alloc::New(5000);
    auto during = Alloc::GetStats();
    EXPECT_EQ(during.largeAllocations, before.largeAllocations + 1);
    EXPECT_EQ(during.largeBytes, before.largeBytes + int64_t(Alloc::RoundedSize(5000)));
    Alloc::Delete(p);
    EXPECT_EQ(Alloc::GetStats().largeBytes, before.largeBytes);
}

// Packed cells: a request of a multiple of 16 takes an odd class, its size
// plus an 8-byte header, 8-byte aligned, the header word before it; a
// cell's whole payload is its own (no neighbour's header is touched), cells
// are reused last freed first, and Delete tells them from the even
// classes. Other requests are New's.
TEST(Alloc, PackedCells) {
    struct Case {
        size_t request;
        uint32_t sizeClass;
    };
    const Case cases[] = {{16, 3}, {48, 7}, {64, 9}, {208, 27}, {976, 123}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        std::vector<char *> cells;
        for (int i = 0; i < 3; ++i) cells.push_back(static_cast<char *>(Alloc::NewPacked(c.request)));
        for (char *p : cells) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            EXPECT_EQ(Alloc::HeaderOf(p), c.sizeClass | Alloc::kPooledBit);
            std::memset(p, 0xCD, c.request); // the whole request is usable, the next header kept
        }
        for (char *p : cells) EXPECT_EQ(Alloc::HeaderOf(p), c.sizeClass | Alloc::kPooledBit) << "not overwritten";
        Alloc::Delete(cells[1]);
        Alloc::Delete(cells[0]);
        EXPECT_EQ(Alloc::NewPacked(c.request), cells[0]);
        EXPECT_EQ(Alloc::NewPacked(c.request), cells[1]);
        for (char *p : cells) Alloc::Delete(p);
    }
    // Sizes it does not pack go to New: 16-byte aligned, an even class.
    for (const size_t request : {size_t(0), size_t(8), size_t(40), size_t(977), size_t(5000)}) {
        SCOPED_TRACE(request);
        void *p = Alloc::NewPacked(request);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ((Alloc::HeaderOf(p) & ~Alloc::kPooledBit) % 2, 0u);
        Alloc::Delete(p);
    }
    // A whole slab and more of one packed class, freed in another order:
    // every cell goes back to its class's list, so the same number asked
    // again takes those cells and no others.
    std::vector<void *> many;
    for (int i = 0; i < 2000; ++i) many.push_back(Alloc::NewPacked(48));
    for (size_t i = 0; i < many.size(); i += 2) Alloc::Delete(many[i]);
    for (size_t i = 1; i < many.size(); i += 2) Alloc::Delete(many[i]);
    const std::set<void *> first(many.begin(), many.end());
    ASSERT_EQ(first.size(), many.size());
    for (void *&p : many) {
        p = Alloc::NewPacked(48);
        EXPECT_TRUE(first.count(p));
    }
    for (void *p : many) Alloc::Delete(p);
}

TEST(Alloc, KeepLimit) {
    EXPECT_EQ(Alloc::KeepLimit(4), 8192u / 32 + 1);
    EXPECT_EQ(Alloc::KeepLimit(126), 8192u / 1008 + 1);
}

TEST(Exception, FieldsAndLabels) {
    Vok::Exception e("Vok/Src/Vok/vokbase/File", 42, "boom");
    EXPECT_STREQ(e.File(), "Vok/Src/Vok/vokbase/File");
    EXPECT_EQ(e.Line(), 42);
    EXPECT_STREQ(e.Reason(), "boom");
    EXPECT_STREQ(e.Description(), "No call stack available\r\n");
    EXPECT_STREQ(e.ClassName(), "Unknown");
    EXPECT_FALSE(e.IsHardwareException());
    Vok::FileEx f(Vok::Formatted, "f", 1, "Subst(%s) Closing non-existant subst?", "data");
    EXPECT_STREQ(f.ClassName(), "File");
    EXPECT_STREQ(f.Reason(), "Subst(data) Closing non-existant subst?");
    const Vok::Exception &base = f;
    EXPECT_STREQ(base.ClassName(), "File");
}

TEST(Exception, LongTextsAreCutToTheirFields) {
    std::string longReason(1000, 'r');
    Vok::Exception a("f", 1, longReason.c_str());
    EXPECT_EQ(std::strlen(a.Reason()), 255u);
    Vok::Exception b(Vok::Formatted, "f", 1, "%s%s", longReason.c_str(), longReason.c_str());
    EXPECT_EQ(std::strlen(b.Reason()), 255u);
    Vok::Exception c("f", 1, "short");
    c.SetCallStack(std::string(5000, 's').c_str());
    EXPECT_EQ(std::strlen(c.Description()), 4095u);
}

TEST(Exception, CopyKeepsFullTexts) {
    Vok::Exception a("file", 7, std::string(255, 'x').c_str());
    std::string stack(4095, 'k');
    a.SetCallStack(stack.c_str());
    a.SetHardware(true);
    Vok::Exception b(a);
    EXPECT_EQ(std::string(b.Reason()), std::string(255, 'x'));
    EXPECT_EQ(std::string(b.Description()), stack);
    EXPECT_TRUE(b.IsHardwareException());
    EXPECT_EQ(b.Line(), 7);
    try {
        throw Vok::FileEx("file", 3, "thrown");
    } catch (Vok::Exception &caught) {
        EXPECT_STREQ(caught.ClassName(), "File");
    }
}

namespace {
std::string g_order;
void first() { g_order += "1"; }
void second() { g_order += "2"; }
void third() { g_order += "3"; }
} // namespace

TEST(ExitCallbacks, RunLastInFirstOut) {
    g_order.clear();
    int base = Vok::ExitCallbacks::Count();
    Vok::ExitCallbacks::Push(first);
    Vok::ExitCallbacks::Push(second);
    Vok::ExitCallbacks::Push(third);
    EXPECT_EQ(Vok::ExitCallbacks::Count(), base + 3);
    Vok::ExitCallbacks::Run();
    EXPECT_EQ(g_order, "321");
    EXPECT_EQ(Vok::ExitCallbacks::Count(), 0);
}

TEST(ExitCallbacks, FullStackTraps) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        while (Vok::ExitCallbacks::Count() < Vok::ExitCallbacks::kCapacity) Vok::ExitCallbacks::Push(first);
        Vok::ExitCallbacks::Push(first); // the 1025th
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the push onto a full stack must trap";
}

// Arena cells are blocks for Alloc::Delete: aligned, marked in their
// header, usable whole, carved one after another. A chunk goes back only
// when the arena has let it go and its last cell is deleted, in whatever
// order and on whatever thread; a new arena takes a chunk given back.
TEST(AllocArena, CellsOutliveTheArenaAndTheLastOneGivesTheChunkBack) {
    const size_t keptBefore = Vok::AllocArena::KeptChunks();
    ASSERT_LT(keptBefore, Vok::AllocArena::kKeptChunks - 4);
    std::vector<void *> cells;
    {
        Vok::AllocArena arena;
        char *last = nullptr;
        for (size_t size : {0, 1, 16, 17, 100, 4096}) {
            SCOPED_TRACE(size);
            auto *p = static_cast<char *>(arena.New(size));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            EXPECT_EQ(Alloc::HeaderOf(p), Alloc::kArenaCell);
            if (last) {
                EXPECT_GT(p, last);
            }
            std::memset(p, 0xAB, size);
            cells.push_back(p);
            last = p + std::max<size_t>(size, 1);
        }
        // Past the largest cell: an ordinary block.
        void *big = arena.New(Vok::AllocArena::kLargestCell + 1);
        EXPECT_NE(Alloc::HeaderOf(big), Alloc::kArenaCell);
        Alloc::Delete(big);
    }
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), keptBefore);
    for (size_t i = 1; i < cells.size(); ++i) Alloc::Delete(cells[i]);
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), keptBefore);
    std::thread([&] { Alloc::Delete(cells[0]); }).join();
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), keptBefore + 1);

    // Two chunks' worth: the first goes back once its cells are gone,
    // while the arena still carves from the second.
    {
        Vok::AllocArena arena;
        void *small = arena.New(8);
        EXPECT_EQ(Vok::AllocArena::KeptChunks(), keptBefore);
        std::vector<void *> more;
        const size_t perChunk = Vok::AllocArena::kChunkBytes / 1024;
        for (size_t i = 0; i < perChunk; ++i) more.push_back(arena.New(1000));
        Alloc::Delete(small);
        for (void *p : more) Alloc::Delete(p);
        EXPECT_EQ(Vok::AllocArena::KeptChunks(), keptBefore + 1);
    }
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), keptBefore + 2);
}

// A chunk counts the cells it can hold while it is carved from: cells
// deleted meanwhile (all of them, even) never give it back early, and a
// chunk filled with the smallest cells still goes back with its last one.
TEST(AllocArena, CellsDeletedWhileTheirChunkIsCarvedFrom) {
    ASSERT_LT(Vok::AllocArena::KeptChunks(), Vok::AllocArena::kKeptChunks - 4);
    const size_t usedBefore = Vok::AllocArena::ChunksInUse();
    size_t carving = 0;
    {
        Vok::AllocArena arena;
        Alloc::Delete(arena.New(1));
        EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore + 1);
        carving = Vok::AllocArena::KeptChunks();
        for (int round = 0; round < 3; ++round) {
            std::vector<void *> cells;
            for (int i = 0; i < 50; ++i) cells.push_back(arena.New(40));
            for (void *p : cells) Alloc::Delete(p);
            EXPECT_EQ(Vok::AllocArena::KeptChunks(), carving) << round;
        }
        auto *kept = static_cast<char *>(arena.New(24));
        std::memset(kept, 1, 24);
        Alloc::Delete(kept);
        EXPECT_EQ(Vok::AllocArena::KeptChunks(), carving);
    }
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), carving + 1);
    EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore);

    // The smallest cells (32 bytes with their header) fill a whole chunk;
    // one more opens a second.
    std::vector<void *> cells;
    {
        Vok::AllocArena arena;
        const size_t perChunk = (Vok::AllocArena::kChunkBytes - 16) / 32;
        for (size_t i = 0; i <= perChunk; ++i) cells.push_back(arena.New(0));
        EXPECT_NE(static_cast<char *>(cells.back()) - static_cast<char *>(cells[perChunk - 1]), 32);
        EXPECT_EQ(static_cast<char *>(cells[perChunk - 1]) - static_cast<char *>(cells[0]),
                  ptrdiff_t((perChunk - 1) * 32));
    }
    // One chunk was taken back from the kept ones for the first, one for the
    // second (or made anew).
    const size_t keptWhileHeld = Vok::AllocArena::KeptChunks();
    for (size_t i = 0; i + 1 < cells.size(); ++i) Alloc::Delete(cells[i]);
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), keptWhileHeld + 1);
    Alloc::Delete(cells.back());
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), keptWhileHeld + 2);
}

// Chunks given back beyond those kept return their memory and come back
// into use, zeroed or not, as any fresh chunk: their cells are whole.
TEST(AllocArena, ChunksBeyondTheKeptOnesAreReused) {
    const size_t usedBefore = Vok::AllocArena::ChunksInUse();
    const size_t chunks = Vok::AllocArena::kKeptChunks + 12;
    for (int round = 0; round < 2; ++round) {
        std::vector<char *> cells;
        {
            Vok::AllocArena arena;
            while (Vok::AllocArena::ChunksInUse() < usedBefore + chunks) {
                auto *p = static_cast<char *>(arena.New(4000));
                std::memset(p, round + 1, 4000);
                cells.push_back(p);
            }
        }
        for (char *p : cells) {
            ASSERT_EQ(p[0], char(round + 1));
            ASSERT_EQ(p[3999], char(round + 1));
            Alloc::Delete(p);
        }
        EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore) << round;
        EXPECT_EQ(Vok::AllocArena::KeptChunks(), Vok::AllocArena::kKeptChunks) << round;
    }
}

// Chunks given back beyond the kept ones return their memory a whole 2 MB
// stretch at a time, once every chunk of it is back: a stretch of which a
// chunk is still in use keeps all its memory (giving back one chunk's alone
// would split its huge page), a stretch wholly given back keeps none.
TEST(AllocArena, SpareChunksGoBackAWholeStretchAtATime) {
    constexpr uintptr_t kStretch = uintptr_t(2) << 20;
    const uintptr_t chunkMask = ~uintptr_t(Vok::AllocArena::kChunkBytes - 1);
    const size_t usedBefore = Vok::AllocArena::ChunksInUse();
    const size_t chunks = Vok::AllocArena::kKeptChunks + 40;
    std::vector<char *> cells;
    {
        Vok::AllocArena arena;
        while (Vok::AllocArena::ChunksInUse() < usedBefore + chunks) {
            auto *p = static_cast<char *>(arena.New(4000));
            std::memset(p, 0x5C, 4000);
            cells.push_back(p);
        }
    }
    // Our chunks by stretch; the last cell's stays in use.
    std::map<uintptr_t, std::set<uintptr_t>> stretches;
    for (char *p : cells) {
        const uintptr_t chunk = reinterpret_cast<uintptr_t>(p) & chunkMask;
        stretches[chunk & ~(kStretch - 1)].insert(chunk);
    }
    char *held = cells.back();
    const uintptr_t heldStretch = reinterpret_cast<uintptr_t>(held) & ~(kStretch - 1);
    cells.pop_back();
    for (char *p : cells) Alloc::Delete(p);
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), Vok::AllocArena::kKeptChunks);

    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident(kStretch / size_t(page));
    const auto residentPages = [&](uintptr_t stretch) {
        if (mincore(reinterpret_cast<void *>(stretch), kStretch, resident.data()) != 0) return -1;
        int n = 0;
        for (unsigned char r : resident) n += r & 1;
        return n;
    };
    int emptied = 0;
    for (const auto &[stretch, ours] : stretches) {
        if (ours.size() != kStretch / Vok::AllocArena::kChunkBytes) continue; // shared with others' chunks
        const int pages = residentPages(stretch);
        if (stretch == heldStretch) {
            // (Cells leave the end of each chunk untouched: in 4 KB pages
            // that page was never there.)
            EXPECT_GT(pages, int(resident.size()) * 7 / 8) << "a stretch in use keeps its memory";
        } else if (pages == 0) {
            ++emptied;
        } else {
            // The stretch holds kept chunks: none of its memory went back.
            EXPECT_GT(pages, int(resident.size()) * 7 / 8);
        }
    }
    // 40 chunks beyond the kept ones: at least three whole stretches.
    EXPECT_GE(emptied, 3);
    EXPECT_EQ(held[3999], 0x5C);
    Alloc::Delete(held);
    EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore);
}

// Deletes in a batch take their chunks' counts one run at a time: a chunk
// goes back only once the batch ends (or a cell of another chunk comes),
// never while a cell of it lives; nested batches settle at the outer end.
TEST(AllocArena, DeleteBatchGivesChunksBackAtItsEnd) {
    const size_t usedBefore = Vok::AllocArena::ChunksInUse();
    std::vector<char *> first, second;
    {
        Vok::AllocArena arena;
        const size_t perChunk = (Vok::AllocArena::kChunkBytes - 16) / 1024;
        for (size_t i = 0; i < perChunk; ++i) first.push_back(static_cast<char *>(arena.New(1000)));
        for (size_t i = 0; i < 10; ++i) second.push_back(static_cast<char *>(arena.New(1000)));
    }
    ASSERT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore + 2);
    {
        Vok::AllocArena::DeleteBatch batch;
        for (size_t i = 0; i + 1 < first.size(); ++i) Alloc::Delete(first[i]);
        EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore + 2);
        {
            Vok::AllocArena::DeleteBatch inner;
            Alloc::Delete(first.back());
        }
        // Still owed within the outer batch.
        EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore + 2);
        // A cell of the other chunk settles the first.
        Alloc::Delete(second[0]);
        EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore + 1);
        for (size_t i = 1; i + 1 < second.size(); ++i) Alloc::Delete(second[i]);
    }
    // One cell of the second chunk lives: it stays.
    EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore + 1);
    std::memset(second.back(), 7, 1000);
    std::thread([&] { Alloc::Delete(second.back()); }).join();
    EXPECT_EQ(Vok::AllocArena::ChunksInUse(), usedBefore);
}

// An arena that cannot get a new chunk throws, and keeps throwing: it never
// hands out the room left in the chunk it has let go (a cell there would
// belong to no chunk, and the chunk may be another arena's by then). Run in
// a child whose address space is capped at what it already holds.
TEST(AllocArena, NoChunkLeftThrowsAndHandsOutNothingStale) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<void *> cells;
        cells.reserve(size_t(1) << 18);
        const size_t usedBefore = Vok::AllocArena::ChunksInUse();
        Vok::AllocArena arena;
        // Settle the exception machinery while memory may still be had.
        try {
            throw std::bad_alloc();
        } catch (const std::bad_alloc &) {
        }
        rlimit cap{};
        getrlimit(RLIMIT_AS, &cap);
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages <= 0) _exit(3);
        cap.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        // 4 KB cells: each chunk leaves room for small cells at its end.
        bool threw = false;
        while (cells.size() < cells.capacity()) {
            try {
                cells.push_back(arena.New(Vok::AllocArena::kLargestCell));
            } catch (const std::bad_alloc &) {
                threw = true;
                break;
            }
        }
        if (!threw) _exit(4);
        try {
            void *stale = arena.New(16);
            (void)stale;
            _exit(5);
        } catch (const std::bad_alloc &) {
        }
        // The chunk that could not be had is not counted in use.
        const size_t chunks = (cells.size() + 62) / 63;
        _exit(Vok::AllocArena::ChunksInUse() == usedBefore + chunks ? 0 : 6);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

#if defined(__SANITIZE_ADDRESS__)
#define ALLOC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOC_TEST_ASAN 1
#endif
#endif
#ifdef ALLOC_TEST_ASAN
namespace {
void *g_liveCell = nullptr;
} // namespace

// Cells hold records whose texts and lists are ordinary heap blocks: a
// leak checker must see those blocks reached through the live cells.
TEST(AllocArena, LeakCheckersFollowPointersHeldInCells) {
    Vok::AllocArena arena;
    auto **cell = static_cast<void **>(arena.New(sizeof(void *)));
    *cell = std::malloc(100000);
    g_liveCell = cell;
    const int leaks = __lsan_do_recoverable_leak_check();
    g_liveCell = nullptr;
    std::free(*cell);
    Alloc::Delete(cell);
    EXPECT_EQ(leaks, 0);
}

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *, size_t),
                                                          void (*)(const volatile void *));
namespace {
thread_local bool t_countHeap = false;
thread_local size_t t_heapBlocks = 0;
void CountHeapBlock(const volatile void *, size_t) {
    if (t_countHeap) ++t_heapBlocks;
}
void IgnoreFree(const volatile void *) {}
} // namespace

// Cells are deleted in destructors, where nothing may fail: giving a chunk
// back, to those kept or beyond them, never asks the heap for memory.
TEST(AllocArena, GivingChunksBackTakesNoHeapMemory) {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(CountHeapBlock, IgnoreFree);
    ASSERT_NE(installed, 0);
    // More chunks than were ever given back at once before, one cell each.
    const size_t chunks = Vok::AllocArena::kKeptChunks + 300;
    std::vector<void *> cells;
    cells.reserve(chunks);
    for (size_t i = 0; i < chunks; ++i) {
        Vok::AllocArena arena;
        cells.push_back(arena.New(16));
    }
    t_heapBlocks = 0;
    t_countHeap = true;
    for (void *p : cells) Alloc::Delete(p);
    t_countHeap = false;
    EXPECT_EQ(t_heapBlocks, 0u);
    EXPECT_EQ(Vok::AllocArena::KeptChunks(), Vok::AllocArena::kKeptChunks);

    // And those beyond the kept ones serve again, whole.
    std::vector<char *> again;
    for (size_t i = 0; i < chunks; ++i) {
        Vok::AllocArena arena;
        auto *p = static_cast<char *>(arena.New(Vok::AllocArena::kLargestCell));
        std::memset(p, int(i & 0xFF), Vok::AllocArena::kLargestCell);
        again.push_back(p);
    }
    std::sort(again.begin(), again.end());
    EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
    for (char *p : again) Alloc::Delete(p);
}
#endif
