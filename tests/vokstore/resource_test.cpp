// Resources, resource databases and the resource system: lookups by name in
// a folder mount, failures, redirections, the loader thread, lock slots,
// the cache bin and the settings.
#include "vokstore/Resource.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include "common/temp_folder.h"
#include "vokbase/File.h"
#include "vokbase/Options.h"
#include "vokbase/VokString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Loads of names that start with "gate" wait until the gate opens.
std::mutex g_gateLock;
// A single condition variable serves both sides: it is notified when a gated load enters and when
// the test opens the gate.
std::condition_variable g_gateChanged;
int g_gateOpen = 0;     // how many gated loads may finish
int g_inGatedLoad = 0;  // gated loads waiting now

// A resource that reads its file through its database's substitution.
class TestResource : public Vok::Resource {
public:
    TestResource(const Vok::PString &name, Vok::ResourceDatabase *database) : Resource(name, database) {}
    int Load(const char *file) override { return Read(file, false); }
    int LoadTxt(const char *file) override { return Read(file, true); }
    // These sizes add up in the statistics: ten binned test resources count 10 x (100 + 1000) =
    // 11000.
    uint32_t CalculateSize() override { return 100; }
    uint32_t CalculateDataSize() override { return 1000; }
    std::string text;
    bool fromTxt = false;

private:
    // Gated names block inside the load, before the file is read, so a test can keep a load in
    // progress, and its slot busy, for as long as it needs.
    int Read(const char *file, bool txt) {
        const char *name = GetName();
        if (name && std::strncmp(name, "gate", 4) == 0) {
            std::unique_lock<std::mutex> lock(g_gateLock);
            ++g_inGatedLoad;
            g_gateChanged.notify_all();
            // The wait releases g_gateLock, so the test thread can read g_inGatedLoad and raise
            // g_gateOpen; each load that passes uses up one permit.
            g_gateChanged.wait(lock, [] { return g_gateOpen > 0; });
            --g_gateOpen;
            --g_inGatedLoad;
        }
        Vok::ResourceDatabase *database = GetDatabase();
        // With a database the name goes through GetFileName, which for "trains" gives
        // "trains:name"; without one the name is opened as given.
        Vok::PString path = database ? database->GetFileName(Vok::PString(file)) : Vok::PString(file);
        Vok::File f;
        // A failed open is returned as RES_FAILED_TO_LOAD, and the lock tests see that as the
        // resource's result.
        if (f.Open(path, 0x20).Failed()) return Vok::RES_FAILED_TO_LOAD;
        char buffer[256];
        // n is used as the length, so text holds exactly the bytes read, at most 255, which is
        // enough for every test file.
        const uint32_t n = f.Read(buffer, sizeof buffer - 1, 1);
        text.assign(buffer, n);
        fromTxt = txt;
        return Vok::RES_RESOURCEOK;
    }
};

// A test resource that counts 3,000,000 bytes of data.
class BigResource : public TestResource {
public:
    using TestResource::TestResource;
    // With CalculateSize's 100 each one counts 3,000,100, so four of them pass a limit of
    // 10,000,000.
    uint32_t CalculateDataSize() override { return 3000000; }
};

// A resource class without loaders.
class PlainResource : public Vok::Resource {
public:
    using Resource::Resource;
};

// Resource types are made with new and never freed here, so the static flag registers them once
// per process, whichever test runs first.
void RegisterTypes() {
    static bool done = false;
    if (done) return;
    done = true;
    const Vok::UId &family = Vok::ResourceTypeFamily();
    new Vok::ResourceType<TestResource>(Vok::PString("tst"), Vok::UId("B0000000-0000-0000-0000-000000000001"), family);
    new Vok::ResourceType<TestResource>(Vok::PString("tst.txt"), Vok::UId("B0000000-0000-0000-0000-000000000002"), family);
    new Vok::ResourceType<TestResource>(Vok::PString("morvex.im"), Vok::UId("B0000000-0000-0000-0000-000000000003"), family);
    new Vok::ResourceType<BigResource>(Vok::PString("big"), Vok::UId("B0000000-0000-0000-0000-000000000005"), family);
    // PlainResource overrides no loader, which is how LockStatesObserversAndMissingLoaders gets a
    // resource whose load fails.
    new Vok::ResourceType<PlainResource>(Vok::PString("bare"), Vok::UId("B0000000-0000-0000-0000-000000000004"), family);
}

struct Counter : Vok::ResourceObserver {
    // It is mutable because OnResourceLoaded is const.
    mutable int calls = 0;
    void OnResourceLoaded(Vok::Resource *) const override { ++calls; }
};

// A resource system with the given options, and a database "trains" over
// a folder mount.
class Resources : public ::testing::Test {
protected:
    // The types are registered before the system is initialised, and the mount is substituted
    // before the database that names it is made.
    void Start(const char *options) {
        RegisterTypes();
        opts.ProcessRaw(options);
        system = new Vok::ResourceSystem();
        system->Init(&opts);
        mount = dir.File("mount");
        std::filesystem::create_directories(mount);
        ASSERT_TRUE(Vok::File::Subst("trains", (mount + "/").c_str(), true));
        db = new Vok::ResourceDatabase(Vok::PString("trains"));
    }
    // The database is deleted before the system; after both, LiveCount must be 0, so each test has
    // to release every reference it took.
    void TearDown() override {
        delete db;
        delete system;
        EXPECT_EQ(Vok::Resource::LiveCount(), 0);
    }
    void Write(const std::string &name, const std::string &text) {
        std::filesystem::create_directories(std::filesystem::path(mount + "/" + name).parent_path());
        std::ofstream(mount + "/" + name) << text;
    }
    Vok::Resource *Get(const char *name, int flags = 0) { return db->Get(Vok::PString(name), flags); }

    testutil::TempFolder dir;
    std::string mount;
    Vok::Options opts;
    Vok::ResourceSystem *system = nullptr;
    Vok::ResourceDatabase *db = nullptr;
};

TEST(ResourceSystemSettings, MemoryLimitCachingAndBin) {
    const struct {
        const char *options; // null: no options object
        uint32_t limit;
        bool caching;
        bool instant;
    } cases[] = {
        {nullptr, 30000000u, true, false},
        {"", 30000000u, true, false},
        {"-ResourceMemory=5", 10000000u, true, false},
        {"-ResourceMemory=-5", 10000000u, true, false},
        {"-ResourceMemory=250 -ResourceCaching=off -ResourceInstantBin", 250000000u, false, true},
        {"-ResourceMemory=99999", 0xFFFFFFFFu, true, false},
    };
    // ResourceMemory is read in millions of bytes. Values below 10, including -5, become
    // 10,000,000, and 99999 would be 99,999,000,000, too large for 32 bits, so it becomes
    // 0xFFFFFFFF. With no options the limit is 30,000,000.
    for (const auto &c : cases) {
        Vok::Options options;
        if (c.options) options.ProcessRaw(c.options);
        Vok::ResourceSystem system;
        system.Init(c.options ? &options : nullptr);
        const char *name = c.options ? c.options : "(none)";
        EXPECT_EQ(system.MemoryLimit(), c.limit) << name;
        EXPECT_EQ(system.CachingEnabled(), c.caching) << name;
        // A loader exists only while caching is on.
        EXPECT_EQ(system.GetLoader() != nullptr, c.caching) << name;
        EXPECT_EQ(system.InstantBin(), c.instant) << name;
        // Get returns the system initialised last, and it goes back to null once that system is
        // destroyed.
        EXPECT_EQ(Vok::ResourceSystem::Get(), &system);
        EXPECT_TRUE(system.GetTask() != nullptr);
    }
    EXPECT_EQ(Vok::ResourceSystem::Get(), nullptr);
}

TEST(ResourceSystemSettings, ShutDownDoesNotWaitForTheLoadersTimeout) {
    const auto start = std::chrono::steady_clock::now();
    {
        Vok::ResourceSystem system;
        system.Init(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A loader that polled with a 1000 ms time-out would take up to a second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(ResourceNames, ConvertResourceName) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"Trains\\Bogey.IM", "trains/bogey.im"}, {"./a//b\\\\c.im", "a/b/c.im"}, {".//x", "x"},
        {"a/./b", "a/./b"},                      {"\xC3\x89T\xC3\xA9.im", "\xC3\x89t\xC3\xA9.im"}, {"", ""},
    };
    // Backslashes become slashes, ASCII letters are lowered, and a leading "./" and doubled
    // slashes are dropped while an inner "./" is kept. The multi-byte sequences pass through
    // unchanged.
    for (const auto &c : cases) {
        Vok::String s(c.in);
        Vok::Resource::ConvertResourceName(s);
        EXPECT_STREQ(static_cast<const char *>(s), c.out) << c.in;
    }
}

TEST_F(Resources, DatabaseLookupEdgeCases) {
    Start("-ResourceCaching=off");
    // The database's name and a colon are put in front; the unnamed database below leaves the name
    // as it is.
    EXPECT_STREQ(db->GetFileName(Vok::PString("bogey.im")), "trains:bogey.im");
    {
        Vok::ResourceDatabase unnamed{Vok::PString()};
        EXPECT_STREQ(unnamed.GetFileName(Vok::PString("bogey.im")), "bogey.im");
    }

    // A missing file enters a failed resource; the second request fails at
    // once, even after the file appears.
    EXPECT_EQ(Get("late.tst"), nullptr);
    // The failure is stored as an entry, which is why the later request fails without looking at
    // the file.
    EXPECT_EQ(db->EntryCount(), 1);
    Write("late.tst", "late");
    EXPECT_EQ(Get("late.tst"), nullptr);
    EXPECT_EQ(db->EntryCount(), 1);
    // With flag bit 2 a miss leaves no trace.
    EXPECT_EQ(Get("ghost.tst", Vok::ResourceDatabase::kGetNoFailureEntry), nullptr);
    EXPECT_EQ(db->EntryCount(), 1);

    // Alternatives: the first that exists; "im" finds the type "morvex.im".
    Write("b.im", "bee");
    // "a.im" was never written, so the resource takes the name of the alternative that was found.
    Vok::Resource *b = Get("a.im;b.im");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->GetName(), "b.im");
    ASSERT_EQ(b->Lock(), 0);
    EXPECT_EQ(static_cast<TestResource *>(b)->text, "bee");
    b->Unlock();
    b->ReleaseReference();
    // A list that finds nothing fails once, under its own name.
    const int before = db->EntryCount();
    EXPECT_EQ(Get("x.im;y.im"), nullptr);
    EXPECT_EQ(Get("x.im;y.im"), nullptr);
    // Two requests add one entry, because the failure is stored under the whole list as its name.
    EXPECT_EQ(db->EntryCount(), before + 1);
    // Exists walks a list the same way, empty items skipped.
    EXPECT_TRUE(db->Exists(Vok::PString(";a.im;;b.im")));
    EXPECT_FALSE(db->Exists(Vok::PString("x.im;y.im")));
    // Exists adds no entry, whether or not it finds a file.
    EXPECT_EQ(db->EntryCount(), before + 1);

    // Only the text form exists: made in text form, loaded with LoadTxt.
    Write("route.tst.txt", "text form");
    Vok::Resource *t = Get("route.tst");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->GetFlags() & Vok::Resource::kFlagTextForm);
    ASSERT_EQ(t->Lock(), 0);
    EXPECT_TRUE(static_cast<TestResource *>(t)->fromTxt);
    EXPECT_EQ(static_cast<TestResource *>(t)->text, "text form");
    t->Unlock();
    t->ReleaseReference();

    // A text-form file named with its full extension ("tst.txt", as
    // "ship.lm.txt"): the longest registered extension decides, and it is
    // read as the text form of the name without ".txt". Case is ignored.
    for (const char *name : {"ship.tst.txt", "Hull.TST.Txt"}) {
        Write(name, "named whole");
        Vok::Resource *whole = Get(name);
        ASSERT_NE(whole, nullptr) << name;
        EXPECT_TRUE(whole->GetFlags() & Vok::Resource::kFlagTextForm) << name;
        ASSERT_EQ(whole->Lock(), 0) << name;
        EXPECT_TRUE(static_cast<TestResource *>(whole)->fromTxt) << name;
        EXPECT_EQ(static_cast<TestResource *>(whole)->text, "named whole") << name;
        whole->Unlock();
        whole->ReleaseReference();
    }
    // No registered extension at all: not made.
    Write("notes.txt", "x");
    EXPECT_EQ(Get("notes.txt", Vok::ResourceDatabase::kGetNoFailureEntry), nullptr);
    std::string matched;
    // The folder part "dir.tst/" is ignored, and of "tst" and "tst.txt" the longer one matches.
    Vok::ResourceTypeBase *type = Vok::LookupResourceTypeForFile("dir.tst/a.b.tst.txt", &matched);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(matched, "tst.txt");
    // The lookup hands back a referenced type, and that reference is released here.
    type->ReleaseReference();
    EXPECT_EQ(Vok::LookupResourceTypeForFile("tst"), nullptr); // a base name is no extension
    EXPECT_EQ(Vok::LookupResourceTypeForFile("a.tst."), nullptr);

    // Names from content that would reach elsewhere are not found.
    std::ofstream(dir.File("outside.tst")) << "outside";
    // 300 characters is too long for a name.
    const std::string longName = std::string(300, 'a') + ".tst";
    for (const char *name : {"../outside.tst", "/etc/passwd.tst", "c:outside.tst", "trains:../outside.tst", "", ";",
                             longName.c_str()}) {
        EXPECT_EQ(Get(name, Vok::ResourceDatabase::kGetNoFailureEntry), nullptr) << name;
        EXPECT_FALSE(db->Exists(Vok::PString(name))) << name;
    }
    // A name that fits but whose path would be cut is not found either.
    const std::string cut = std::string(250, 'c') + ".tst";
    EXPECT_EQ(Get(cut.c_str()), nullptr);
}

TEST_F(Resources, LockStatesObserversAndMissingLoaders) {
    Start("-ResourceCaching=off");
    Write("plain.bare", "x");
    Write("good.tst", "good");
    Vok::Resource *plain = Get("plain.bare");
    ASSERT_NE(plain, nullptr);
    // With no loader the first lock fails and marks the resource failed; the second returns
    // RES_INVALID without trying to load again.
    EXPECT_EQ(plain->Lock(), Vok::RES_FAILED_TO_LOAD);
    EXPECT_EQ(plain->GetState(), Vok::Resource::kFailed);
    EXPECT_EQ(plain->IsAllLoaded(), 1);
    EXPECT_EQ(plain->Lock(), Vok::RES_INVALID);
    EXPECT_EQ(plain->GetLoadCount(), 1) << "a failed resource is never loaded again";
    plain->ReleaseReference();

    Vok::Resource *good = Get("good.tst");
    ASSERT_NE(good, nullptr);
    Counter early, late;
    good->AddObserver(&early);
    EXPECT_EQ(good->IsAllLoaded(), 5);
    ASSERT_EQ(good->Lock(), 0);
    // An observer added before the load is called by the load, and one added after it is called at
    // once.
    EXPECT_EQ(early.calls, 1);
    // With caching off the load runs inside Lock and has given its slot back by the time Lock
    // returns.
    EXPECT_EQ(system->BusySlots(), 0);
    ASSERT_EQ(good->Lock(), 0); // ready: no slot, no load
    EXPECT_EQ(good->GetLoadCount(), 1);
    EXPECT_EQ(good->GetActiveLocks(), 2);
    good->AddObserver(&late);
    EXPECT_EQ(late.calls, 1);
    good->Unlock();
    good->Unlock();
    EXPECT_EQ(system->GetStatistics().loaded, 1u);
    // The loaded data size comes from CalculateDataSize.
    EXPECT_EQ(system->GetStatistics().loadedDataSize, 1000u);
    good->ReleaseReference();
    EXPECT_EQ(good->GetState(), Vok::Resource::kReady) << "unused resources stay until the bin takes them";
}

TEST_F(Resources, RedirectionAndADestructionWithASurvivor) {
    Start("-ResourceCaching=off");
    const std::string extraMount = dir.File("extra");
    std::filesystem::create_directories(extraMount);
    std::ofstream(extraMount + "/shared.tst") << "shared";
    std::ofstream(extraMount + "/spare.tst") << "spare";
    ASSERT_TRUE(Vok::File::Subst("extra", (extraMount + "/").c_str(), true));
    auto *extra = new Vok::ResourceDatabase(Vok::PString("extra"));
    db->AddFallback(extra);

    Vok::Resource *shared = Get("shared.tst");
    ASSERT_NE(shared, nullptr);
    // The file exists only in the fallback, so the resource belongs to extra but remembers db as
    // the database that asked for it, and db holds a redirection entry.
    EXPECT_EQ(shared->GetDatabase(), extra);
    EXPECT_EQ(shared->GetRequestingDatabase(), db);
    Vok::Resource *entry = db->Peek(Vok::PString("shared.tst"));
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->GetFlags() & Vok::Resource::kFlagRedirection);
    EXPECT_EQ(entry->GetRedirection(), shared);
    // The second request goes through the redirection.
    Vok::Resource *again = Get("shared.tst");
    EXPECT_EQ(again, shared);
    again->ReleaseReference();
    ASSERT_EQ(shared->Lock(), 0);
    shared->Unlock();
    Vok::Resource *spare = extra->Get(Vok::PString("spare.tst"));
    ASSERT_NE(spare, nullptr);
    spare->ReleaseReference();

    // Destroying "extra": spare (unused) dies, shared survives until its
    // last release; the redirection and the mount go.
    const int32_t live = Vok::Resource::LiveCount();
    // Three live resources: shared, spare and db's redirection entry. Deleting extra removes spare
    // and the redirection, 3 - 2, and the last release of shared removes the third.
    EXPECT_EQ(live, 3) << db->EntryCount() << " " << extra->EntryCount();
    delete extra;
    EXPECT_EQ(db->Peek(Vok::PString("shared.tst")), nullptr);
    EXPECT_EQ(Vok::Resource::LiveCount(), live - 2);
    // The mount goes away together with the database.
    EXPECT_TRUE(Vok::File::Exists("extra:shared.tst").Failed());
    EXPECT_EQ(shared->GetDatabase(), nullptr);
    // A detached resource can still be locked, and it keeps its loaded text.
    EXPECT_EQ(shared->Lock(), 0);
    EXPECT_EQ(static_cast<TestResource *>(shared)->text, "shared");
    shared->Unlock();
    // true reports that this release was the last reference and destroyed the resource.
    EXPECT_TRUE(shared->ReleaseReference());
    EXPECT_EQ(Vok::Resource::LiveCount(), live - 3);
}

TEST_F(Resources, DatabasesThatFallBackOnEachOtherAreAskedOnce) {
    Start("-ResourceCaching=off");
    Vok::ResourceDatabase other(Vok::PString("other"));
    db->AddFallback(&other);
    // The fallbacks form a cycle; each lookup asks each database once, so the misses below come
    // back instead of going round for ever.
    other.AddFallback(db);
    EXPECT_EQ(Get("nowhere.tst"), nullptr);
    EXPECT_EQ(other.Get(Vok::PString("nowhere.tst")), nullptr);
    Write("here.tst", "here");
    Vok::Resource *here = other.Get(Vok::PString("here.tst"));
    ASSERT_NE(here, nullptr);
    // other finds the file through its fallback, so the resource belongs to db.
    EXPECT_EQ(here->GetDatabase(), db);
    here->ReleaseReference();
}

TEST_F(Resources, DumpDropsUnusedResourcesAndFailures) {
    Start("-ResourceCaching=off");
    Write("kept.tst", "kept");
    Vok::Resource *kept = Get("kept.tst");
    ASSERT_EQ(kept->Lock(), 0);
    Write("used.tst", "used");
    Vok::Resource *used = Get("used.tst");
    ASSERT_EQ(used->Lock(), 0);
    used->Unlock();
    used->ReleaseReference();
    EXPECT_EQ(Get("added-later.tst"), nullptr);
    Write("added-later.tst", "now");
    // The locked resource stays. The unlocked and released one goes, and so does the failure
    // entry, which is why the file written after the failure is found afterwards.
    system->DumpUnusedResourcesFromCache();
    // The locked one stays, the unused one and the failure go.
    EXPECT_EQ(db->EntryCount(), 1);
    Vok::Resource *now = Get("added-later.tst");
    ASSERT_NE(now, nullptr);
    now->ReleaseReference();
    kept->Unlock();
    kept->ReleaseReference();
}

TEST(ResourceBinCache, DrawsAndExpiry) {
    Vok::Time::SetFixedTime(true, 0); // the seed is the millisecond time + 10
    Vok::ResourceBinCache bin;
    Vok::Time::SetFixedTime(false);
    EXPECT_EQ(bin.RandomState(), 10u);
    const float draw = bin.Draw(2.0f);
    // Each draw multiplies the state by 16807 modulo 2^32 - 1 and returns range x state / 2^32: 10
    // x 16807 = 168070.
    EXPECT_EQ(bin.RandomState(), 168070u); // 16807 * 10
    EXPECT_FLOAT_EQ(draw, float(2.0 * 168070.0 / 4294967296.0));
    bin.SetRandomState(300000u); // 5042100000 - (2^32 - 1): one wrap
    bin.Draw(2.0f);
    EXPECT_EQ(bin.RandomState(), 747132705u);
    bin.SetRandomState(4294967294u); // m - 1, the largest state: -16807 mod m
    bin.Draw(2.0f);
    EXPECT_EQ(bin.RandomState(), uint32_t(4294967295ull - 16807ull));
    // The defaults: an age of 10 s, a pass every 0.5 s and at most 5 deletions a pass.
    EXPECT_FLOAT_EQ(bin.Age(), 10.0f);
    EXPECT_FLOAT_EQ(bin.PassInterval(), 0.5f);
    EXPECT_EQ(bin.MaxDeleted(), 5);
}

TEST_F(Resources, CacheBinKeepsForOldestAndDeletesAtMostFivePerPass) {
    Start("-ResourceCaching=off");
    auto *bin = dynamic_cast<Vok::ResourceBinCache *>(system->GetBin());
    ASSERT_NE(bin, nullptr);
    const int32_t live = Vok::Resource::LiveCount();
    for (int i = 0; i < 10; ++i) {
        const std::string name = "r" + std::to_string(i) + ".tst";
        Write(name, name);
        Vok::Resource *r = Get(name.c_str());
        ASSERT_EQ(r->Lock(), 0);
        r->Unlock();
        r->ReleaseReference();
        // The bin is filled with the database table locked.
        db->LockTable();
        bin->Add(r);
        db->UnlockTable();
        EXPECT_EQ(r->GetState(), Vok::Resource::kBinned);
        // The priorities lie between the age of 10 and 10 plus a draw of less than 2.
        EXPECT_GE(r->GetPriority(), 10.0f);
        EXPECT_LT(r->GetPriority(), 12.0f);
    }
    EXPECT_EQ(system->GetStatistics().binned, 10u);
    EXPECT_EQ(system->GetStatistics().binnedSize, 11000u);
    // Not yet expired at 8.9 s (tolerance 1 s).
    system->Update(8.9f);
    EXPECT_EQ(bin->Count(), 10);
    // A request takes one back from the bin.
    Vok::Resource *back = Get("r3.tst");
    EXPECT_EQ(back->GetState(), Vok::Resource::kReady);
    back->ReleaseReference();
    EXPECT_EQ(bin->Count(), 9);
    // At 11.9 s some of the nine may be due, but one pass deletes at most five, so four remain;
    // 0.6 s more reaches 12.5, which is past every priority.
    system->Update(3.0f);
    EXPECT_EQ(bin->Count(), 4);
    // live + 5: the four still in the bin and r3, which is ready and kept by the database.
    EXPECT_EQ(Vok::Resource::LiveCount(), live + 5);
    system->Update(0.6f);
    EXPECT_EQ(bin->Count(), 0);
    EXPECT_EQ(system->GetStatistics().binned, 0u);
    EXPECT_EQ(db->EntryCount(), 1);
}

TEST_F(Resources, MemoryTrimBinsTheMostRecentlyUsedUnusedResourcesFirst) {
    Start("-ResourceCaching=off -ResourceMemory=10");
    std::vector<Vok::Resource *> big;
    for (int i = 0; i < 5; ++i) {
        // 0.2 s is more than the 0.1 s between trim checks, so a check runs before each new
        // resource.
        system->Update(0.2f); // a trim check every 0.1 s
        const std::string name = "b" + std::to_string(i) + ".big";
        Write(name, name);
        Vok::Resource *r = Get(name.c_str());
        ASSERT_EQ(r->Lock(), 0);
        r->Unlock();
        r->ReleaseReference();
        big.push_back(r);
    }
    // After b3 the total (4 x 3,000,100) passed 10,000,000: b3, the most
    // recent, went to the bin. After b4: 15,000,500 - 3,000,100 held in the
    // bin is still over, 5,000,500 to free: b4, then b2.
    system->Update(0.2f);
    const int32_t states[] = {6, 6, 7, 7, 7};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(big[size_t(i)]->GetState(), states[i]) << i;
    // 3 x 3,000,100 = 9,000,300 bytes held in the bin.
    EXPECT_EQ(system->GetStatistics().binnedSize, 3u * 3000100u);
    // Taken back by a request.
    Vok::Resource *again = Get("b2.big");
    EXPECT_EQ(again, big[2]);
    EXPECT_EQ(again->GetState(), Vok::Resource::kReady);
    again->ReleaseReference();
}

TEST_F(Resources, ANinthLockWaitsForASlot) {
    Start("-ResourceCaching=off");
    // The gate is global, so permits left over from an earlier test are cleared here.
    g_gateOpen = 0;
    std::vector<Vok::Resource *> resources;
    for (int i = 0; i < 9; ++i) {
        const std::string name = "gate" + std::to_string(i) + ".tst";
        Write(name, name);
        resources.push_back(Get(name.c_str()));
        ASSERT_NE(resources.back(), nullptr);
    }
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            EXPECT_EQ(resources[size_t(i)]->Lock(), 0);
            ++done;
        });
    {
        std::unique_lock<std::mutex> lock(g_gateLock);
        // Eight loads inside the gate means each of them holds a slot.
        ASSERT_TRUE(g_gateChanged.wait_for(lock, std::chrono::seconds(5), [] { return g_inGatedLoad == 8; }));
    }
    // Eight busy slots is the limit, so the ninth lock has to wait.
    EXPECT_EQ(system->BusySlots(), 8);
    threads.emplace_back([&] {
        EXPECT_EQ(resources[8]->Lock(), 0);
        ++done;
    });
    // 50 ms gives the ninth thread time to start; had it got a slot, its load would have entered
    // the gate and raised g_inGatedLoad to 9.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(g_gateLock);
        EXPECT_EQ(g_inGatedLoad, 8) << "the ninth load started without a slot";
        // Nine permits, one for each gated load.
        g_gateOpen = 9;
    }
    g_gateChanged.notify_all();
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(done.load(), 9);
    EXPECT_EQ(system->BusySlots(), 0);
    // The threads lock without unlocking, so each lock is released here.
    for (Vok::Resource *r : resources) {
        r->Unlock();
        r->ReleaseReference();
    }
}

TEST_F(Resources, EightThreadsLockWhileTheLoaderLoads) {
    Start("");
    ASSERT_NE(system->GetLoader(), nullptr);
    std::vector<Vok::Resource *> resources;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "m" + std::to_string(i) + ".tst";
        Write(name, name);
        resources.push_back(Get(name.c_str()));
        ASSERT_NE(resources.back(), nullptr);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < resources.size(); ++k) {
                // Each thread starts at an offset of t x 5, so the threads meet on different
                // resources in different orders.
                Vok::Resource *r = resources[(k + size_t(t) * 5) % resources.size()];
                if (r->Lock() != 0) ++failures;
                else r->Unlock();
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The loader is waited on for up to 5000 ms; the update then completes whatever it finished.
    ASSERT_TRUE(system->GetLoader()->WaitIdle(5000));
    system->Update(0.01f);
    for (Vok::Resource *r : resources) {
        EXPECT_EQ(r->GetLoadCount(), 1) << r->GetName();
        EXPECT_EQ(r->GetState(), Vok::Resource::kReady);
        EXPECT_EQ(static_cast<TestResource *>(r)->text, std::string(r->GetName()));
        r->ReleaseReference();
    }
    EXPECT_EQ(system->GetStatistics().loaded, 40u);
}

TEST_F(Resources, TheLoaderCompletesThroughTheUpdate) {
    Start("");
    for (int i = 0; i < 30; ++i) Write("q" + std::to_string(i) + ".tst", "q");
    std::vector<Vok::Resource *> resources;
    for (int i = 0; i < 30; ++i) resources.push_back(Get(("q" + std::to_string(i) + ".tst").c_str()));
    ASSERT_TRUE(system->GetLoader()->WaitIdle(5000));
    EXPECT_EQ(system->CompletionQueueLength(), 30);
    // 30 is more than 23, so a quarter is completed: 30 / 4 = 7, leaving 23. At 23 five are
    // completed, leaving 18.
    system->Update(0.01f); // more than 23 waiting: a quarter
    EXPECT_EQ(system->CompletionQueueLength(), 23);
    system->Update(0.01f); // 23: five
    EXPECT_EQ(system->CompletionQueueLength(), 18);
    // Lock completes what the loader finished.
    Vok::Resource *last = resources.back();
    // Lock on a resource the loader has finished completes it there, ahead of the queue.
    if (last->GetState() == Vok::Resource::kLoaded) {
        ASSERT_EQ(last->Lock(), 0);
        last->Unlock();
    }
    while (system->CompletionQueueLength() > 0) system->Update(0.01f);
    // The loop above drains the queue, and every resource ends ready.
    for (Vok::Resource *r : resources) {
        EXPECT_EQ(r->GetState(), Vok::Resource::kReady);
        r->ReleaseReference();
    }
}

} // namespace
