// The database file `assets.tdx`: the scrambling stream, hand-built files
// of every layout read and produced by the writer, refused files, and the
// installation identifier.
#include "common/temp_folder.h"
#include "contentdata/Stream.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseFile.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/UserData.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/InstallationId.h"
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/assetdb/SharedFolders.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "kelvaro/support/KUIDHashTable.h"
#include "vokbase/Alloc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string S(const Vok::String &s) {
    const char *p = s;
    return p ? p : "";
}
std::string S(const Vok::RecordText &s) {
    const char *p = s;
    return p ? p : "";
}

Bytes Fixture(const char *name) {
    const char *dir = getenv("MORVEX_TEST_DATA");
    std::ifstream in(std::string(dir ? dir : ".") + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Contents(TBuffer &buffer) {
    const uint32_t n = buffer.GetSize();
    Bytes out(n);
    buffer.Seek(0, 0);
    buffer.Read(out.data(), n);
    return out;
}

bool Load(const Bytes &bytes) {
    TBuffer buffer(new Vok::DynamicBuffer, true);
    buffer.Write(bytes.data(), uint32_t(bytes.size()));
    buffer.Seek(0, 0);
    return ReadDatabase(buffer);
}

Bytes Write(int32_t version, uint32_t seed) {
    TBuffer buffer(new Vok::DynamicBuffer, true);
    EXPECT_TRUE(WriteDatabaseAs(buffer, version, &seed));
    return Contents(buffer);
}

constexpr uint32_t kTestMachine = 0x1F69; // "TESTBOX", 4 processors, 9, 6, 0x9E0A
const InstallationId::Bytes kIdBeforeWrite = {1, 2, 3, 0, 0x69, 0x1F, 0, 0};
const InstallationId::Bytes kIdAfterWrite = {1, 2, 3, 1, 0x69, 0x1F, 0, 0};

class DatabaseFileTest : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    void TearDown() override { Fresh(); }
    static void Fresh() {
        ClearTables();
        QADDatabase &db = GetDatabase();
        db.latestBuild = db.writerBuild = kProgramBuild;
        db.keptValueA = db.keptValueB = 0;
        db.keptInt = 0;
        db.keptFloat = 0;
        db.settingText1 = db.settingText2 = Vok::PString();
        db.settingFlag1 = db.settingFlag2 = false;
        db.pendingNotifications.store(0);
        db.pendingChanges.store(0);
        InstallationId::Reset(kTestMachine);
        SetRecordsChangedHook(nullptr);
    }
    // Every table empty, as after a refused load.
    static void ExpectCleared() {
        QADDatabase &db = GetDatabase();
        EXPECT_EQ(db.assets.Count(), 0);
        EXPECT_TRUE(db.assetList.empty());
        EXPECT_TRUE(db.sortedList.empty());
        EXPECT_EQ(db.resolution.Count(), 0);
        EXPECT_EQ(db.obsoleteLinks.Count(), 0);
        EXPECT_EQ(QADDependencyTable::Count(), 0);
        EXPECT_TRUE(db.archiveRecords.empty());
        EXPECT_EQ(QADLog::Instance().KeptCount(), 0u);
        EXPECT_EQ(db.userNameCache, Bytes(8, 0));
        EXPECT_TRUE(db.settings.IsEmpty());
        EXPECT_TRUE(db.perAuthor.IsEmpty());
    }
};

// ---------------------------------------------------------------------------
// Scrambling

TEST(Scrambling, HandComputedBytes) {
    struct Case {
        uint32_t seed;
        uint8_t stored[4];
    };
    const Case cases[] = {
        {0x12345678, {0xD2, 0xD2, 0xF3, 0xF2}},
        {0xFFFFFFFF, {0xED, 0xEE, 0xED, 0xEC}},
        {0x00000000, {0x11, 0x11, 0x12, 0x13}},
    };
    const uint8_t plain[4] = {1, 0, 0, 0};
    for (const Case &c : cases) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(TStreamObfuscated::Scramble(plain[i], 16 + i, c.seed), c.stored[i]) << std::hex << c.seed;
            EXPECT_EQ(TStreamObfuscated::Unscramble(c.stored[i], 16 + i, c.seed), plain[i]);
        }
        // The stream writes the seed, then the scrambled bytes.
        TBuffer buffer(new Vok::DynamicBuffer, true);
        buffer.Write("0123456789AB", 12);
        {
            TStreamObfuscated s(&buffer, 1, c.seed);
            s.Write(plain, 4);
            s.Flush();
            EXPECT_EQ(s.GetError(), 0);
        }
        const Bytes out = Contents(buffer);
        ASSERT_EQ(out.size(), 20u);
        EXPECT_EQ(Bytes(out.begin() + 16, out.end()), Bytes(c.stored, c.stored + 4));
        buffer.Seek(12, 0);
        TStreamObfuscated r(&buffer, false, 1);
        EXPECT_EQ(r.Seed(), c.seed);
        uint8_t back[4] = {9, 9, 9, 9};
        EXPECT_EQ(r.Read(back, 4), 4u);
        EXPECT_EQ(Bytes(back, back + 4), Bytes(plain, plain + 4));
    }
    // A negative sum of position and seed: r = 3.
    EXPECT_EQ(TStreamObfuscated::Scramble(0x01, 16, 0xFFFFFF03), 0x28);
}

TEST(Scrambling, RoundTripOverSeedsAndPositions) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t seed = rng();
        const int32_t p = int32_t(rng() & 0x7FFFFFFF);
        const uint8_t b = uint8_t(rng());
        ASSERT_EQ(TStreamObfuscated::Unscramble(TStreamObfuscated::Scramble(b, p, seed), p, seed), b)
            << seed << " " << p;
    }
    // Long runs through the stream (the key table repeats every 768 bytes).
    for (uint32_t seed : {0u, 7u, 0x80000000u, 0xFFFFFFF9u}) {
        Bytes plain(5000);
        for (auto &x : plain) x = uint8_t(rng());
        TBuffer buffer(new Vok::DynamicBuffer, true);
        buffer.Write("abc", 3);
        {
            TStreamObfuscated s(&buffer, 1, seed);
            s.Write(plain.data(), 1000);
            s.Write(plain.data() + 1000, 4000);
        }
        const Bytes stored = Contents(buffer);
        for (size_t j = 0; j < plain.size(); j += 97)
            ASSERT_EQ(stored[7 + j], TStreamObfuscated::Scramble(plain[j], int32_t(7 + j), seed));
        buffer.Seek(3, 0);
        TStreamObfuscated r(&buffer, false, 1);
        Bytes back(plain.size());
        EXPECT_EQ(r.Read(back.data(), 5000), 5000u);
        EXPECT_EQ(back, plain);
        EXPECT_EQ(r.Tell(), 5007);
    }
}

TEST(Scrambling, AgainstItsDirectionAndWithoutInnerStream) {
    TBuffer buffer(new Vok::DynamicBuffer, true);
    buffer.Write("\0\0\0\0\0\0\0\0", 8);
    buffer.Seek(0, 0);
    TStreamObfuscated reading(&buffer, false, 1);
    EXPECT_EQ(reading.Write("x", 1), 0);
    EXPECT_EQ(reading.GetError(), 2);

    TBuffer out(new Vok::DynamicBuffer, true);
    TStreamObfuscated writing(&out, 1, 5u);
    uint8_t b;
    EXPECT_EQ(writing.Read(&b, 1), 0u);
    EXPECT_EQ(writing.GetError(), 2);

    TStreamObfuscated none(nullptr, true, 1);
    EXPECT_EQ(none.Write("x", 1), 0);
    EXPECT_EQ(none.Tell(), 0);
    EXPECT_TRUE(none.Eof());
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(none.GetSize(), 0u);
}

// ---------------------------------------------------------------------------
// Files read and written

TEST_F(DatabaseFileTest, OneRecordVersion36ReadAndWritten) {
    const Bytes file = Fixture("v36_one_record.tdx");
    ASSERT_EQ(file.size(), 299u);
    const Bytes head = {0xDB, 0xA2, 0xEB, 0xCE, 0x24, 0, 0, 0, 0x2B, 1, 0, 0, 0, 0, 0, 0,
                        0x11, 0x11, 0x12, 0x13, 0x8A, 0x0D, 0x16, 0x17};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 24), head);

    ASSERT_TRUE(Load(file));
    QADDatabase &db = GetDatabase();
    ASSERT_EQ(db.assetList.size(), 1u);
    const QADAssetRecord *r = FindRecord(KUID(-2, 1001, 127));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(int(r->flags.load()), 0x22);
    EXPECT_EQ(int(r->links.load()), 0x1C);
    EXPECT_EQ(r->size, -1);
    EXPECT_EQ(r->rating, 255);
    EXPECT_EQ(r->obsoleteStamp.load(), 0);
    EXPECT_EQ(db.latestBuild, kProgramBuild);
    EXPECT_EQ(db.writerBuild, kProgramBuild);
    EXPECT_EQ(db.dirty.load() & kDirtyRecords, 0u);
    EXPECT_EQ(InstallationId::Get(), kIdAfterWrite);
    EXPECT_EQ(S(InstallationId::Text()), "0102030169" "1f0000");
    EXPECT_EQ(db.pendingNotifications.load(), kNotifySettingsReplaced);
    EXPECT_EQ(db.sortedList.size(), 1u);

    // The writer gives the same bytes back.
    InstallationId::Set(kIdBeforeWrite);
    EXPECT_EQ(Write(36, 0), file);

    // And from tables built by hand.
    Fresh();
    auto *made = new QADAssetRecord;
    made->kuid = KUID(-2, 1001, 127);
    ASSERT_TRUE(InsertLoadedRecord(made));
    InstallationId::Set(kIdBeforeWrite);
    EXPECT_EQ(Write(36, 0), file);
}

TEST_F(DatabaseFileTest, OlderVersionsReadAndWritten) {
    struct Case {
        const char *file;
        int32_t version;
        uint32_t seed;
        size_t size;
        const char *name;
    };
    const Case cases[] = {
        {"v34_one_record.tdx", 34, 0x12345678, 284, ""},
        {"v33_one_record.tdx", 33, 0, 280, ""},
        {"v22_one_record.tdx", 22, 0, 225, "Old"},
        {"v20_one_record.tdx", 20, 0, 221, "Old"},
    };
    for (const Case &c : cases) {
        Fresh();
        const Bytes file = Fixture(c.file);
        ASSERT_EQ(file.size(), c.size) << c.file;
        ASSERT_TRUE(Load(file)) << c.file;
        const QADAssetRecord *r = FindRecord(KUID(-2, 1001, 127));
        ASSERT_NE(r, nullptr) << c.file;
        EXPECT_EQ(S(r->name), c.name) << c.file;
        EXPECT_EQ(int(r->stateFlags.load()), 0) << c.file;
        EXPECT_EQ(r->obsoleteStamp.load(), 0) << c.file;
        EXPECT_EQ(S(r->KeywordList()), c.name[0] ? "old" : "") << c.file;
        InstallationId::Set(kIdBeforeWrite);
        EXPECT_EQ(Write(c.version, c.seed), file) << c.file;
    }
    // Version 33 has a 12-byte header and a plain body: the record's KUID
    // stands in the clear after the count.
    const Bytes v33 = Fixture("v33_one_record.tdx");
    EXPECT_EQ(Bytes(v33.begin() + 12, v33.begin() + 20), (Bytes{1, 0, 0, 0, 0xE9, 3, 0, 0}));
}

TEST_F(DatabaseFileTest, ArchiveRecordsAreKept) {
    const Bytes file = Fixture("v36_archive.tdx");
    ASSERT_TRUE(Load(file));
    QADDatabase &db = GetDatabase();
    ASSERT_EQ(db.archiveRecords.size(), 1u);
    const ArchiveRecord *a = db.archiveRecords[0];
    EXPECT_TRUE(a->storedFlag);
    EXPECT_TRUE(a->present);
    EXPECT_EQ(a->storedNumber, 7);
    EXPECT_EQ(S(a->path), "lib/one.vka");
    EXPECT_EQ(S(a->name), "one");
    EXPECT_EQ(a->identifier, 0x1234);
    // The stored flags 0x22 hold a valid "not in an archive"; once that is
    // cleared the list is asked.
    QADAssetRecord *r = FindRecord(KUID(-2, 1001, 127));
    EXPECT_FALSE(r->IsInArchive());
    r->flags.store(0x02);
    EXPECT_TRUE(r->IsInArchive());
    r->flags.store(0x22);
    InstallationId::Set(kIdBeforeWrite);
    EXPECT_EQ(Write(36, 0), file);
}

// Two records installed in one folder: the load keeps both locations (the
// second in the kept form), and the folder is found as the start-up finds
// it, in this load and in the load of the file saved from it.
TEST_F(DatabaseFileTest, AFolderTwoRecordsNameIsFoundAfterEachLoad) {
    ASSERT_TRUE(Load(Fixture("v36_shared_folder.tdx")));
    for (int round = 0; round < 2; ++round) {
        QADDatabase &db = GetDatabase();
        ASSERT_EQ(db.assetList.size(), 2u) << round;
        EXPECT_EQ(S(db.assetList[0]->installedPath), "hash-04/a") << round;
        EXPECT_EQ(S(db.assetList[1]->installedPath), "HASH-04/A") << round;
        for (const QADAssetRecord *r : db.assetList) {
            EXPECT_TRUE(HasSoundLocation(*r, AssetLocationKind::Installed)) << round;
        }
        const std::vector<SharedAssetFolder> shared = FindSharedAssetFolders();
        ASSERT_EQ(shared.size(), 1u) << round;
        EXPECT_EQ(shared[0].location, "local/hash-04/a") << round;
        ASSERT_EQ(shared[0].owners.size(), 2u) << round;
        EXPECT_EQ(shared[0].owners[0].first, db.assetList[0]) << round;
        EXPECT_EQ(shared[0].owners[1].first, db.assetList[1]) << round;
        if (round == 0) {
            ASSERT_TRUE(Load(Write(36, 0x5700)));
        }
    }
}

TEST_F(DatabaseFileTest, RefusedFilesClearEveryTable) {
    const char *refused[] = {
        "bad_length.tdx",      "bad_magic.tdx",           "bad_version37.tdx",  "bad_archive_tag.tdx",
        "bad_remap_cycle.tdx", "bad_dependency_version.tdx", "bad_log_version.tdx", "bad_user_names.tdx",
        "bad_download_version.tdx",
    };
    for (const char *name : refused) {
        const Bytes file = Fixture(name);
        ASSERT_FALSE(file.empty()) << name;
        // Something in every table first.
        ASSERT_TRUE(Load(Fixture("v36_archive.tdx")));
        ASSERT_TRUE(GetDatabase().resolution.Add(KUID(1, 1, 0), KUID(1, 2, 0)));
        QADDependencyTable::FindOrCreate(KUID(1, 1, 0));
        QADLog::Instance().AddMessage(nullptr, nullptr, "note", 0);
        GetDatabase().userNameCache.assign(12, 1);
        EXPECT_FALSE(Load(file)) << name;
        ExpectCleared();
    }
}

TEST_F(DatabaseFileTest, EveryCutAndEveryByteFlipIsHandled) {
    const Bytes file = Fixture("v36_archive.tdx");
    for (size_t cut = 0; cut < file.size(); ++cut) {
        Bytes shortened(file.begin(), file.begin() + ptrdiff_t(cut));
        // Keep the length field consistent so that the body is what fails.
        if (cut >= 12) {
            shortened[8] = uint8_t(cut);
            shortened[9] = uint8_t(cut >> 8);
        }
        EXPECT_FALSE(Load(shortened)) << cut;
        ExpectCleared();
    }
    // (The fuzz targets go further; a sample of single-byte damage here.)
    for (size_t i = 0; i < file.size(); i += 5) {
        Bytes damaged = file;
        damaged[i] ^= 0x5A;
        Load(damaged); // loaded or refused; never a crash or a hang
    }
}

TEST_F(DatabaseFileTest, EmptyTableWritesAWholeFile) {
    InstallationId::Set(kIdBeforeWrite);
    const Bytes file = Write(36, 0);
    ASSERT_EQ(file.size(), 299u - 112u);
    EXPECT_EQ(file[8], uint8_t(file.size()));
    EXPECT_TRUE(Load(file));
    EXPECT_TRUE(GetDatabase().assetList.empty());
}

int g_retired = 0;
void CountRetire() { ++g_retired; }

TEST_F(DatabaseFileTest, OlderWriterBuildMarksTheRecordsChanged) {
    auto *made = new QADAssetRecord;
    made->kuid = KUID(5, 5, 0);
    ASSERT_TRUE(InsertLoadedRecord(made));
    InstallationId::Set(kIdBeforeWrite);
    Bytes file = Write(33, 0); // plain body: the builds can be patched
    const Bytes builds = {0x97, 0x97, 0, 0, 0x97, 0x97, 0, 0};
    auto at = std::search(file.begin(), file.end(), builds.begin(), builds.end());
    ASSERT_NE(at, file.end());
    at[4] = 0x96; // writer build 38806
    at[0] = 0x98; // latest known 38808
    g_retired = 0;
    SetRecordsChangedHook(&CountRetire);
    ASSERT_TRUE(Load(file));
    QADDatabase &db = GetDatabase();
    EXPECT_EQ(db.writerBuild, kProgramBuild);
    EXPECT_EQ(db.latestBuild, 38808u);
    EXPECT_NE(db.dirty.load() & kDirtyRecords, 0u);
    EXPECT_EQ(g_retired, 1);
    EXPECT_NE(db.pendingNotifications.load() & kNotifyOlderWriter, 0u);
}

TEST_F(DatabaseFileTest, FieldsKeptForOtherComponentsRoundTrip) {
    QADDatabase &db = GetDatabase();
    auto *made = new QADAssetRecord;
    made->kuid = KUID(5, 5, 0);
    made->name = "Zed";
    ASSERT_TRUE(InsertLoadedRecord(made));
    auto *second = new QADAssetRecord;
    second->kuid = KUID(5, 6, 0);
    second->name = "alpha";
    ASSERT_TRUE(InsertLoadedRecord(second));
    db.settingText1 = Vok::PString("one");
    db.settingText2 = Vok::PString("two");
    db.settingFlag1 = true;
    db.settingFlag2 = true;
    db.keptValueA = 0x1122334455667788ull;
    db.keptValueB = 42;
    db.keptInt = 7;
    db.keptFloat = 2.5f;
    db.revalidate = true;
    db.settings.CreateIfEmpty();
    ACSChunkRef group;
    group.CreateIfEmpty();
    group.SetString(Vok::PString("language"), "EN");
    db.settings.SetContainer(Vok::PString("internet"), group);
    QADLog::Instance().AddMessage(nullptr, nullptr, "saved note", 1);
    InstallationId::Set(kIdBeforeWrite);
    const Bytes file = Write(36, 0x55AA55AA);

    Fresh();
    ASSERT_TRUE(Load(file));
    EXPECT_EQ(S(Vok::String(db.settingText1)), "one");
    EXPECT_EQ(S(Vok::String(db.settingText2)), "two");
    EXPECT_TRUE(db.settingFlag1);
    EXPECT_TRUE(db.settingFlag2);
    EXPECT_EQ(db.keptValueA, 0x1122334455667788ull);
    EXPECT_EQ(db.keptValueB, 42u);
    EXPECT_EQ(db.keptInt, 7u);
    EXPECT_EQ(db.keptFloat, 2.5f);
    EXPECT_TRUE(db.revalidate);
    EXPECT_NE(db.pendingNotifications.load() & kNotifyRevalidation, 0u);
    EXPECT_EQ(S(Vok::String(db.settings.GetContainer(Vok::PString("internet")).GetString(Vok::PString("language")))),
              "EN");
    ASSERT_EQ(QADLog::Instance().KeptCount(), 1u);
    EXPECT_EQ(S(QADLog::Instance().KeptEntries()[0].text), "saved note");
    // Sorted by display name, ignoring case; the file keeps insertion order.
    ASSERT_EQ(SortedAssetList().size(), 2u);
    EXPECT_EQ(S(SortedAssetList()[0]->name), "alpha");
    EXPECT_EQ(S(db.assetList[0]->name), "Zed");
    InstallationId::Set(kIdBeforeWrite);
    EXPECT_EQ(Write(36, 0x55AA55AA), file);
}

// A load leaves the records' texts where they lie in the file's plain
// bytes (one block the records hold): texts that repeat, differ only in
// case, are long or empty each read back exactly, and an edit of one
// record's text gives it a block of its own without touching the others.
TEST_F(DatabaseFileTest, LoadedTextsStayInTheFilesBytesUntilEdited) {
    const std::string longest(40, 'x');
    const std::string tooLong(41, 'x');
    struct Texts {
        const char *categories, *regions, *eras;
        std::string keywords;
    };
    const std::vector<Texts> made = {
        {"TR;TV", "UK", "1950", longest}, {"TR;TV", "UK", "1950", longest}, {"TR;TW", "", "1950", tooLong},
        {"TR;TV", "uk", "", tooLong},     {"tr;tv", "UK", "1950", ""},
    };
    for (size_t i = 0; i < made.size(); ++i) {
        auto *r = new QADAssetRecord;
        r->kuid = KUID(9, int32_t(i + 1), 0);
        r->name = ("Record " + std::to_string(i)).c_str();
        r->categories = made[i].categories;
        r->regions = made[i].regions;
        r->eras = made[i].eras;
        r->userKeywords = made[i].keywords.c_str();
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    InstallationId::Set(kIdBeforeWrite);
    const Bytes file = Write(36, 7);
    Fresh();
    ASSERT_TRUE(Load(file));
    QADDatabase &db = GetDatabase();
    ASSERT_EQ(db.assetList.size(), made.size());
    for (size_t i = 0; i < made.size(); ++i) {
        const QADAssetRecord &r = *db.assetList[i];
        EXPECT_EQ(S(r.categories), made[i].categories) << i;
        EXPECT_EQ(S(r.regions), made[i].regions) << i;
        EXPECT_EQ(S(r.eras), made[i].eras) << i;
        EXPECT_EQ(S(r.userKeywords), made[i].keywords) << i;
    }
    QADAssetRecord &a = *db.assetList[0], &b = *db.assetList[1];
    for (const QADAssetRecord *r : db.assetList) {
        EXPECT_TRUE(r->categories.InBlock());
        EXPECT_TRUE(r->name.InBlock());
        // An empty text is no text in the block.
        EXPECT_EQ(r->eras.InBlock(), r->eras.Length() > 0);
    }
    EXPECT_NE(static_cast<const char *>(b.categories), static_cast<const char *>(a.categories));
    b.categories = b.categories.Str() + ";LOCO";
    EXPECT_FALSE(b.categories.InBlock());
    EXPECT_EQ(S(a.categories), "TR;TV");
    EXPECT_EQ(S(db.assetList[3]->categories), "TR;TV");
    EXPECT_EQ(S(b.categories), "TR;TV;LOCO");
    // The file written again is the same, byte for byte.
    b.categories = "TR;TV";
    InstallationId::Set(kIdBeforeWrite);
    EXPECT_EQ(Write(36, 7), file);
}

// A record read again from another file's kept bytes lets the texts of
// the first file go with their block, also when that read fails half way:
// what it holds afterwards reads whole (never bytes of a block given back).
TEST_F(DatabaseFileTest, ARecordReadAgainLetsTheTextsOfItsFormerBlockGo) {
    QADAssetRecord made;
    made.kuid = KUID(9, 1, 0);
    made.name = "Steam Loco";
    made.categories = "TR;TV";
    made.description = "A description read from the first file";
    TBuffer plain(new Vok::DynamicBuffer, true);
    made.Save(plain, 36);
    Bytes bytes(size_t(plain.GetSize()));
    plain.Seek(0, 0);
    ASSERT_EQ(plain.Read(bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    const auto reader = [](const Bytes &from) {
        auto buffer = std::make_unique<TBuffer>(new Vok::DynamicBuffer, true);
        buffer->Write(from.data(), uint32_t(from.size()));
        buffer->Seek(0, 0);
        return buffer;
    };
    for (const size_t cut : {bytes.size(), size_t(40), size_t(12)}) {
        SCOPED_TRACE(cut);
        const size_t blocksBefore = Vok::TextBlock::Live();
        QADAssetRecord record;
        {
            auto first = reader(bytes);
            AssetStream::BodyReader keeper(*first, nullptr, 64, true);
            ASSERT_TRUE(record.Load(keeper, 36, 0));
        }
        EXPECT_TRUE(record.name.InBlock());
        EXPECT_EQ(Vok::TextBlock::Live(), blocksBefore + 1);
        {
            auto second = reader(Bytes(bytes.begin(), bytes.begin() + long(cut)));
            AssetStream::BodyReader keeper(*second, nullptr, 64, true);
            EXPECT_EQ(record.Load(keeper, 36, 0), cut == bytes.size());
        }
        // The first block is gone; the record holds the second one.
        EXPECT_EQ(Vok::TextBlock::Live(), blocksBefore + 1);
        for (const Vok::RecordText *t : {&record.name, &record.categories, &record.description}) {
            const std::string text = S(*t);
            EXPECT_EQ(text.size(), size_t(t->Length()));
        }
        if (cut == bytes.size()) {
            EXPECT_EQ(S(record.name), "Steam Loco");
            EXPECT_EQ(S(record.description), "A description read from the first file");
        }
    }
}

// A load makes its records in one arena: the records are the arena's
// cells, their texts stay in the file's plain bytes, which texts copied out
// of them and records copied out of the tables outlive, an edit moves a
// text to a block of its own, and library names repeated by the records
// are one pooled name. The keyword lists are built on first use, once,
// whichever reader asks first, and readers on several threads read the
// same texts at once.
TEST_F(DatabaseFileTest, LoadedRecordsLiveInTheLoadsArena) {
    const char *const names[] = {"Steam Loco", "Coach_2 Old", "Red Wagon", "Tree"};
    for (size_t i = 0; i < 4; ++i) {
        auto *r = new QADAssetRecord;
        r->kuid = KUID(9, int32_t(i + 1), 0);
        r->name = names[i];
        r->categories = i == 0 ? "TR;TV;LOCO" : "TR";
        r->userKeywords = i == 1 ? "heritage;coach" : "";
        // Installed in the local library (in its hash folder) or in a
        // built-in one.
        r->installedPath = (i == 3 ? std::string("x") : HashFolderName(r->kuid) + "/x").c_str();
        r->library = Vok::PString(i == 3 ? "builtin/2" : "local");
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    std::vector<std::string> expected;
    for (QADAssetRecord *r : GetDatabase().assetList) expected.push_back(S(r->KeywordList()));
    EXPECT_EQ(expected[0], "steam;loco;locomotive");
    EXPECT_EQ(expected[1], "coach_2;old;heritage;coach");
    InstallationId::Set(kIdBeforeWrite);
    const Bytes file = Write(36, 11);
    Fresh();
    const size_t blocksBefore = Vok::TextBlock::Live();
    ASSERT_TRUE(Load(file));
    EXPECT_EQ(Vok::TextBlock::Live(), blocksBefore + 1);
    QADDatabase &db = GetDatabase();
    ASSERT_EQ(db.assetList.size(), 4u);
    for (QADAssetRecord *r : db.assetList) EXPECT_EQ(Vok::Alloc::HeaderOf(r), Vok::Alloc::kArenaCell);
    EXPECT_EQ(db.assetList[0]->library.GetNode(), db.assetList[1]->library.GetNode());
    EXPECT_EQ(db.assetList[0]->library.GetNode(), db.assetList[2]->library.GetNode());
    EXPECT_EQ(S(Vok::String(db.assetList[3]->library)), "builtin/2");

    // Eight readers ask for every list at once: each gets the list the
    // record's texts give.
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] {
            for (size_t i = 0; i < 4; ++i) {
                const QADAssetRecord &r = *db.assetList[i];
                if (S(r.KeywordList()) != expected[i]) ++wrong;
                if (S(r.name) != names[i] || S(r.name.Str()) != names[i]) ++wrong;
                if (r.name.CompareWith(names[i]) != Vok::String::Equal) ++wrong;
                if (size_t(r.installedPath.Length()) != std::strlen(r.installedPath)) ++wrong;
            }
        });
    for (std::thread &t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);

    // A copy of a record whose list was never asked for builds its own.
    Fresh();
    ASSERT_TRUE(Load(file));
    {
        const QADAssetRecord copy(*db.assetList[1]);
        EXPECT_EQ(S(copy.KeywordList()), expected[1]);
    }
    // An edit made before the first use shows in the list.
    db.assetList[2]->userKeywords = "rusty";
    EXPECT_EQ(S(db.assetList[2]->KeywordList()), "red;wagon;rusty");

    Vok::String name = db.assetList[0]->name.Str();
    Vok::String path(db.assetList[1]->installedPath);
    Vok::RecordText copied = db.assetList[1]->name;
    EXPECT_FALSE(copied.InBlock());
    db.assetList[1]->installedPath =
        db.assetList[1]->installedPath.Str() + "/a folder name long enough to need a new block";
    EXPECT_EQ(S(db.assetList[1]->installedPath), "hash-0B/x/a folder name long enough to need a new block");
    EXPECT_EQ(S(path), "hash-0B/x");
    // A record copied out of the tables keeps the loaded bytes after the
    // tables are gone; the texts copied out are their own.
    auto kept = std::make_unique<QADAssetRecord>(*db.assetList[0]);
    EXPECT_TRUE(kept->name.InBlock());
    ClearTables();
    EXPECT_EQ(Vok::TextBlock::Live(), blocksBefore + 1);
    EXPECT_EQ(S(kept->name), "Steam Loco");
    EXPECT_EQ(S(kept->categories), "TR;TV;LOCO");
    EXPECT_EQ(S(kept->KeywordList()), "steam;loco;locomotive");
    EXPECT_EQ(S(name), "Steam Loco");
    EXPECT_EQ(S(path), "hash-0B/x");
    EXPECT_EQ(S(copied), "Coach_2 Old");
    kept.reset();
    EXPECT_EQ(Vok::TextBlock::Live(), blocksBefore);
    EXPECT_EQ(S(name), "Steam Loco");
}

// The library names the records of a load share are counted ahead in
// batches: after the load each name's pool node counts exactly one
// reference per record naming it (a record whose installed path is gone
// names none), whatever the runs and however many names take turns; the
// counts go back with the records, after a refused load too, and a record
// copied out keeps its own.
TEST_F(DatabaseFileTest, LibraryNamesAreCountedOncePerRecord) {
    const char *const libraries[] = {"local", "base", "builtin/2", "builtin/3", "builtin/7"};
    std::vector<Vok::PString> held;
    std::vector<uint32_t> before;
    for (const char *l : libraries) {
        held.emplace_back(l);
        before.push_back(held.back().GetNode()->refs.load());
    }
    // Runs of each length around the batch of 64, and five names taking
    // turns one record at a time (more than the kept four).
    std::vector<int> order;
    for (const int run : {1, 63, 64, 65, 130, 3})
        for (int i = 0; i < run; ++i) order.push_back(run % 5);
    for (int i = 0; i < 200; ++i) order.push_back(i % 5);
    std::vector<uint32_t> naming(5, 0);
    for (size_t i = 0; i < order.size(); ++i) {
        auto *r = new QADAssetRecord;
        r->kuid = KUID(77, int32_t(i + 1), 0);
        r->name = "Record";
        r->library = Vok::PString(libraries[order[i]]);
        // Every ninth record has no installed path: its library goes.
        if (i % 9 != 4) {
            r->installedPath = (order[i] == 0 ? HashFolderName(r->kuid) + "/x" : std::string("x")).c_str();
            ++naming[size_t(order[i])];
        }
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    InstallationId::Set(kIdBeforeWrite);
    const Bytes file = Write(36, 5);
    Fresh();
    for (size_t l = 0; l < 5; ++l) EXPECT_EQ(held[l].GetNode()->refs.load(), before[l]) << libraries[l];

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(Load(file));
        QADDatabase &db = GetDatabase();
        ASSERT_EQ(db.assetList.size(), order.size());
        for (size_t l = 0; l < 5; ++l)
            EXPECT_EQ(held[l].GetNode()->refs.load(), before[l] + naming[l]) << libraries[l] << " round " << round;
        for (size_t i = 0; i < order.size(); ++i) {
            const QADAssetRecord &r = *db.assetList[i];
            if (i % 9 == 4) {
                EXPECT_EQ(r.library.GetNode(), nullptr);
            } else {
                EXPECT_EQ(r.library.GetNode(), held[size_t(order[i])].GetNode()) << i;
            }
        }
    }
    // A copy keeps a reference of its own past the tables.
    auto copy = std::make_unique<QADAssetRecord>(*GetDatabase().assetList[0]);
    const size_t copied = size_t(order[0]);
    ClearTables();
    for (size_t l = 0; l < 5; ++l)
        EXPECT_EQ(held[l].GetNode()->refs.load(), before[l] + (l == copied ? 1 : 0)) << libraries[l];
    copy.reset();

    // A file cut inside its records is refused half way: every count
    // taken so far goes back.
    for (const size_t cut : {file.size() / 3, file.size() / 2, file.size() * 3 / 4}) {
        Bytes shorter(file.begin(), file.begin() + long(cut));
        const uint32_t length = uint32_t(shorter.size());
        std::memcpy(shorter.data() + 8, &length, 4);
        EXPECT_FALSE(Load(shorter)) << cut;
        for (size_t l = 0; l < 5; ++l)
            EXPECT_EQ(held[l].GetNode()->refs.load(), before[l]) << libraries[l] << " cut at " << cut;
    }
}

// A KUID stored twice in a file is merged into its first record, found
// through the load's own table of the KUIDs taken: with every KUID in one
// bucket of the asset table too, in file order, a repeat that adds a
// location merged and one that names another location refusing the file.
// The records are laid as a file of version 33 (unscrambled) lays them.
TEST_F(DatabaseFileTest, RepeatedKUIDsAreMergedIntoTheirFirstRecord) {
    constexpr int kDistinct = 3000;
    const auto kuidOf = [](int i) { return KUID(7 + i * KUIDHashTable::kLargeBucketCount, 0, 0); };
    for (int i = 0; i < kDistinct; ++i) {
        auto *r = new QADAssetRecord;
        r->kuid = kuidOf(i);
        r->name = ("Record " + std::to_string(i)).c_str();
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    const QADDatabase &db = GetDatabase();
    ASSERT_EQ(db.assets.Table().BucketSize(7), size_t(kDistinct));
    const Bytes plain = Write(33, 0);
    const auto recordBytes = [](const QADAssetRecord &r) {
        TBuffer b(new Vok::DynamicBuffer, true);
        r.Save(b, 33);
        return Contents(b);
    };
    size_t recordsEnd = 16;
    std::vector<Bytes> firsts;
    for (const QADAssetRecord *r : db.assetList) {
        firsts.push_back(recordBytes(*r));
        recordsEnd += firsts.back().size();
    }
    // Every third record comes again after the others, with a local
    // folder of its own; then, for the refused file, once more with
    // another.
    const auto repeat = [&](int i, const char *folder) {
        QADAssetRecord again;
        again.kuid = kuidOf(i);
        again.name = "Again";
        again.localFolder = ("local/" + HashFolderName(again.kuid) + "/" + folder).c_str();
        return recordBytes(again);
    };
    const auto file = [&](bool conflict) {
        std::vector<Bytes> records = firsts;
        for (int i = 0; i < kDistinct; i += 3) records.push_back(repeat(i, "x"));
        if (conflict) records.push_back(repeat(kDistinct - 3, "y"));
        Bytes out(plain.begin(), plain.begin() + 12);
        const uint32_t count = uint32_t(records.size());
        out.insert(out.end(), reinterpret_cast<const uint8_t *>(&count), reinterpret_cast<const uint8_t *>(&count) + 4);
        for (const Bytes &r : records) out.insert(out.end(), r.begin(), r.end());
        out.insert(out.end(), plain.begin() + long(recordsEnd), plain.end());
        const uint32_t length = uint32_t(out.size());
        std::memcpy(out.data() + 8, &length, 4);
        return out;
    };
    Fresh();
    ASSERT_TRUE(Load(file(false)));
    ASSERT_EQ(db.assetList.size(), size_t(kDistinct));
    for (int i = 0; i < kDistinct; ++i) {
        const QADAssetRecord &r = *db.assetList[size_t(i)];
        ASSERT_EQ(r.kuid, kuidOf(i));
        EXPECT_EQ(S(r.name), "Record " + std::to_string(i));
        EXPECT_EQ(S(r.localFolder), i % 3 == 0 ? "local/" + HashFolderName(r.kuid) + "/x" : "") << i;
        EXPECT_EQ(db.assets.Lookup(r.kuid), &r);
    }
    EXPECT_EQ(db.assets.Count(), kDistinct);
    EXPECT_FALSE(Load(file(true)));
    ExpectCleared();
}

// Locations another writer stored in another form ('\\' between the parts,
// doubled or trailing separators) are put in the kept form at the load,
// where they lie in the file's bytes: loaded again and again, let go and
// edited, with records made meanwhile, every text stays whole, and the
// file saved from them loads with every location as it was kept.
TEST_F(DatabaseFileTest, LocationsInAnotherFormLoadAgainAndAgain) {
    constexpr int kRecords = 3000;
    for (int i = 0; i < kRecords; ++i) {
        auto *r = new QADAssetRecord;
        r->kuid = KUID(300 + i, i, 0);
        r->name = ("Record " + std::to_string(i)).c_str();
        const std::string hash = HashFolderName(r->kuid);
        r->installedPath = (hash + (i % 3 == 0 ? "\\" : i % 3 == 1 ? "//" : "/") + "Asset " + std::to_string(i) +
                            (i % 5 == 0 ? "\\" : ""))
                               .c_str();
        r->library = Vok::PString("local");
        if (i % 4 == 0) r->localFolder = ("local\\" + hash + "\\L" + std::to_string(i)).c_str();
        if (i % 7 == 0) r->editingFolder = ("editing//E" + std::to_string(i) + "/").c_str();
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    InstallationId::Set(kIdBeforeWrite);
    const Bytes file = Write(36, 77);
    QADDatabase &db = GetDatabase();
    for (int round = 0; round < 6; ++round) {
        Fresh();
        // Records made between loads take blocks the last load let go.
        std::vector<std::unique_ptr<QADAssetRecord>> made;
        for (int i = 0; i < 200; ++i) {
            made.push_back(std::make_unique<QADAssetRecord>());
            made.back()->installedPath = ("made " + std::to_string(i)).c_str();
        }
        ASSERT_TRUE(Load(file)) << round;
        ASSERT_EQ(db.assetList.size(), size_t(kRecords));
        for (int i = 0; i < kRecords; ++i) {
            QADAssetRecord &r = *db.assetList[size_t(i)];
            const std::string hash = HashFolderName(r.kuid);
            ASSERT_EQ(S(r.installedPath), hash + "/Asset " + std::to_string(i)) << round << " " << i;
            ASSERT_EQ(S(r.localFolder), i % 4 == 0 ? "local/" + hash + "/L" + std::to_string(i) : "") << i;
            ASSERT_EQ(S(r.editingFolder), i % 7 == 0 ? "editing/E" + std::to_string(i) : "") << i;
            if (round % 2 && i % 2) r.installedPath = (S(r.installedPath) + " edited").c_str();
        }
        for (int i = 0; i < 200; ++i) ASSERT_EQ(S(made[size_t(i)]->installedPath), "made " + std::to_string(i));
    }
    Fresh();
    ASSERT_TRUE(Load(file));
    for (const QADAssetRecord *r : db.assetList) {
        EXPECT_TRUE(r->installedPath.InBlock());
        EXPECT_EQ(size_t(r->installedPath.Length()), std::strlen(r->installedPath));
    }
    std::vector<std::string> kept;
    for (const QADAssetRecord *r : db.assetList) kept.push_back(S(r->installedPath) + "|" + S(r->localFolder));
    InstallationId::Set(kIdBeforeWrite);
    const Bytes saved = Write(36, 78);
    Fresh();
    ASSERT_TRUE(Load(saved));
    ASSERT_EQ(db.assetList.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(S(db.assetList[i]->installedPath) + "|" + S(db.assetList[i]->localFolder), kept[i]);
    // Saved again, the file is the same bytes.
    InstallationId::Set(kIdBeforeWrite);
    EXPECT_EQ(Write(36, 78), saved);
}

// The load sorts by display name ignoring ASCII case through keys of the
// names' first bytes: names that tie there, differ only after them or
// only in case, end exactly at the key's edge, hold bytes above 0x7F or
// characters between the two letter cases must still come out in the order
// of AsciiCompareIgnoreCase.
TEST_F(DatabaseFileTest, SortedListFollowsTheCaseInsensitiveOrder) {
    std::vector<std::string> names = {"",
                                      "a",
                                      "A",
                                      "[",
                                      "_x",
                                      "Z",
                                      "abcdefghijklmnop",
                                      "ABCDEFGHIJKLMNOP",
                                      "abcdefghijklmnopq",
                                      "abcdefghijklmnoP",
                                      "abcdefghijklmno",
                                      "abcdefghijklmnopQrs",
                                      "abcdefghijklmnopqrS",
                                      "abcdefghijklmnop[",
                                      "abcdefghijklmnop\xC3\xA9",
                                      "abcdefghijklmnopqrstuvwx",
                                      "ABCDEFGHIJKLMNOPQRSTUVWX",
                                      "abcdefghijklmnopqrstuvw",
                                      "abcdefghijklmnopqrstuvwxy",
                                      "abcdefghijklmnopqrstuvwxY",
                                      "abcdefghijklmnopqrstuvwx[",
                                      "\xC3\xA9t\xC3\xA9",
                                      "Steam Loco 10",
                                      "steam loco 9",
                                      "Steam Loco 100000000"};
    std::mt19937 rng(7);
    const char alphabet[] = "aAbB[_ \x80";
    for (int i = 0; i < 400; ++i) {
        std::string n(size_t(12 + rng() % 20), 'x');
        for (char &c : n) c = alphabet[rng() % 8];
        names.push_back(n);
    }
    int32_t id = 1;
    for (const std::string &n : names) {
        auto *r = new QADAssetRecord;
        r->kuid = KUID(1000, id++, 0);
        // Every third record is known by its name override.
        if (id % 3 == 0 && !n.empty()) {
            r->name = Vok::String("ignored");
            r->nameOverride = Vok::String(n.c_str());
        } else {
            r->name = Vok::String(n.c_str());
        }
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    SortAssetList();
    ASSERT_EQ(SortedAssetList().size(), names.size());
    std::vector<std::string> expected = names;
    std::stable_sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
        return Vok::AsciiCompareIgnoreCase(a.c_str(), b.c_str()) < 0;
    });
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string got = S(SortedAssetList()[i]->DisplayName());
        // Names equal but for case may come in either order.
        EXPECT_EQ(Vok::AsciiCompareIgnoreCase(got.c_str(), expected[i].c_str()), 0) << i << ": " << got;
    }
}

// Records of equal names (equal but for case, too) keep the order they
// had in the list, after a load the file's: the sorted list is exactly a
// stable sort of the asset list. Groups of a few and of many equal names,
// names alike in their first 16 or 24 bytes and beyond, bytes above 0x7F.
TEST_F(DatabaseFileTest, EqualNamesKeepTheFileOrder) {
    std::mt19937 rng(11);
    const char *const stems[] = {"Loco", "LOCO", "loco", "Loco\x80", "loco\xC3\xA9", "Steam Loco Class 4MT Tank", "steam loco class 4mt tank",
                                 "Steam Loco Class 4MT Tender", "ABCDEFGHIJKLMNOPqrstuvwxyz", "abcdefghijklmnopQRSTUVWXYZ",
                                 "abcdefghijklmnopQRSTUVWXYz!", "[", "_", "Z"};
    QADDatabase &db = GetDatabase();
    for (int32_t i = 0; i < 3000; ++i) {
        std::string name = stems[rng() % 14];
        // Half of them tie whole; the rest differ in one more byte.
        if (rng() % 2) name += "aAbB\xE0"[rng() % 5];
        auto *r = new QADAssetRecord;
        r->kuid = KUID(1000, i + 1, 0);
        r->name = Vok::String(name.c_str());
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    const auto check = [&](const char *when) {
        RecordList expected = db.assetList;
        std::stable_sort(expected.begin(), expected.end(), [](QADAssetRecord *a, QADAssetRecord *b) {
            return Vok::AsciiCompareIgnoreCase(a->DisplayName(), b->DisplayName()) < 0;
        });
        const RecordList &sorted = SortedAssetList();
        ASSERT_EQ(sorted.size(), expected.size()) << when;
        size_t wrong = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            if (sorted[i] != expected[i] && ++wrong < 5)
                ADD_FAILURE() << when << " at " << i << ": " << S(sorted[i]->name) << " "
                              << sorted[i]->kuid.contentId << " against " << expected[i]->kuid.contentId;
    };
    SortAssetList();
    check("sorted");
    TBuffer buffer(new Vok::DynamicBuffer, true);
    ASSERT_TRUE(WriteDatabase(buffer));
    buffer.Seek(0, 0);
    ASSERT_TRUE(ReadDatabase(buffer));
    ASSERT_EQ(db.assetList.size(), 3000u);
    check("loaded");
}

// A load asks for the name order and the first read of the sorted list
// makes it: records removed and appended in between leave the order a sort
// at the load would have given (the loaded records sorted, the appended
// ones after them as they came), and readers on several threads that come
// first at once all see it. A later SortAssetList takes in the appended.
TEST_F(DatabaseFileTest, TheNameOrderIsMadeAtTheFirstReadAsTheLoadWouldHave) {
    std::mt19937 rng(23);
    const char *const stems[] = {"Loco", "LOCO", "loco", "Wagon", "wagon", "Steam Loco Class 4MT Tank", "steam loco class 4mt tank", "Z", "a"};
    QADDatabase &db = GetDatabase();
    const auto make = [&](int32_t id) {
        auto *r = new QADAssetRecord;
        r->kuid = KUID(1000, id, 0);
        std::string name = stems[rng() % 9];
        if (rng() % 2) name += "aAbB"[rng() % 4];
        r->name = Vok::String(name.c_str());
        return r;
    };
    for (int32_t i = 1; i <= 2000; ++i) ASSERT_TRUE(InsertLoadedRecord(make(i)));
    TBuffer buffer(new Vok::DynamicBuffer, true);
    ASSERT_TRUE(WriteDatabase(buffer));
    const auto byName = [](QADAssetRecord *a, QADAssetRecord *b) {
        return Vok::AsciiCompareIgnoreCase(a->DisplayName(), b->DisplayName()) < 0;
    };
    for (const bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "read first by eight threads" : "read first by one");
        buffer.Seek(0, 0);
        ASSERT_TRUE(ReadDatabase(buffer));
        // Removed: the first, the last and every seventh of the file.
        std::vector<KUID> removed = {KUID(1000, 1, 0), KUID(1000, 2000, 0)};
        for (int32_t i = 7; i < 2000; i += 7) removed.push_back(KUID(1000, i, 0));
        for (const KUID &k : removed) RemoveRecord(k);
        RecordList expected = db.assetList;
        std::stable_sort(expected.begin(), expected.end(), byName);
        for (int32_t i = 3001; i <= 3040; ++i) {
            QADAssetRecord *r = make(i);
            ASSERT_TRUE(InsertLoadedRecord(r));
            expected.push_back(r);
        }
        const auto same = [&](const RecordList &got) {
            if (got.size() != expected.size()) return false;
            for (size_t i = 0; i < got.size(); ++i)
                if (got[i] != expected[i]) return false;
            return true;
        };
        if (threads) {
            std::atomic<int> good{0};
            std::vector<std::thread> readers;
            for (int t = 0; t < 8; ++t) readers.emplace_back([&] { good += same(SortedAssetList()) ? 1 : 0; });
            for (std::thread &t : readers) t.join();
            EXPECT_EQ(good.load(), 8);
        } else {
            EXPECT_TRUE(same(SortedAssetList()));
        }
        SortAssetList();
        std::stable_sort(expected.begin(), expected.end(), byName);
        EXPECT_TRUE(same(SortedAssetList()));
        ClearTables();
    }
}

// The reader of plain bytes: pieces of any size (larger than its window
// too) come out as the stream holds them, unscrambled by their place in
// the file; a piece past the end gives null and takes nothing; Finish
// leaves the stream where the reader stands.
TEST(BodyReader, PiecesAcrossTheWindowUnscrambled) {
    std::mt19937 rng(5);
    Bytes plain(5000);
    for (uint8_t &b : plain) b = uint8_t(rng());
    for (const bool scrambled : {false, true}) {
        SCOPED_TRACE(scrambled);
        const uint32_t seed = 0x9E3779B9u;
        TBuffer buffer(new Vok::DynamicBuffer, true);
        buffer.WriteUInt(0x11223344); // a plain head before the body
        if (scrambled) {
            TStreamObfuscated out(&buffer, 1, seed);
            out.Write(plain.data(), uint32_t(plain.size()));
        } else {
            buffer.Write(plain.data(), uint32_t(plain.size()));
        }
        const uint32_t bodyAt = scrambled ? 8 : 4;
        buffer.Seek(int32_t(bodyAt), 0);
        const AssetStream::ScrambleKey key(seed);
        AssetStream::BodyReader reader(buffer, scrambled ? &key : nullptr, 64);
        size_t at = 0;
        for (const uint32_t n : {1u, 7u, 64u, 63u, 200u, 1u, 1000u, 0u, 3u}) {
            ASSERT_EQ(reader.Position(), bodyAt + at);
            ASSERT_EQ(reader.Left(), plain.size() - at);
            const uint8_t *p = reader.Take(n);
            ASSERT_NE(p, nullptr) << n;
            EXPECT_TRUE(std::equal(p, p + n, plain.begin() + long(at))) << n << " at " << at;
            at += n;
        }
        EXPECT_EQ(reader.Take(uint32_t(plain.size() - at + 1)), nullptr);
        EXPECT_EQ(reader.Left(), plain.size() - at);
        EXPECT_EQ(reader.Position(), bodyAt + at);
        reader.Finish();
        EXPECT_EQ(uint32_t(buffer.Tell()), bodyAt + at);
        const uint8_t *rest = reader.Take(uint32_t(plain.size() - at));
        ASSERT_NE(rest, nullptr);
        EXPECT_TRUE(std::equal(rest, rest + (plain.size() - at), plain.begin() + long(at)));
        EXPECT_EQ(reader.Take(1), nullptr);
    }
}

// A stored text ends at its first NUL, wherever that lies in the stored
// length (every length up to 24, every place of the first NUL or none),
// whichever reader takes it (into a String, into a record's text copied,
// into a record's text left in a kept block, also across the edges of the
// windows read); bytes after the NUL (0x01, 0x80, 0xFF, more NULs) and
// bytes above 0x7F before it change nothing. A text with no NUL in its
// stored bytes is copied out of a kept block.
TEST(BodyReader, TextsEndAtTheirFirstNul) {
    const uint8_t after[] = {0x01, 0x00, 0x80, 0xFF, 0x00, 0x01};
    for (uint32_t n = 1; n <= 24; ++n) {
        for (uint32_t nul = 0; nul <= n; ++nul) {
            Bytes stored(n);
            std::string expected;
            for (uint32_t i = 0; i < n; ++i) {
                if (i < nul) {
                    stored[i] = uint8_t(i % 3 == 2 ? 0x81 + i : 'a' + i);
                    expected += char(stored[i]);
                } else {
                    stored[i] = i == nul ? 0 : after[i % sizeof(after)];
                }
            }
            // Copies of the text, each length first: two for a reader that
            // copies, seven for one that keeps its bytes (in windows of 64
            // bytes, so that some lie across a window's edge).
            const auto copies = [&](int count) {
                auto buffer = std::make_unique<TBuffer>(new Vok::DynamicBuffer, true);
                for (int copy = 0; copy < count; ++copy) {
                    buffer->WriteUInt(n);
                    buffer->Write(stored.data(), n);
                }
                buffer->Seek(0, 0);
                return buffer;
            };
            const std::string what = "length " + std::to_string(n) + ", NUL at " + std::to_string(nul);
            auto copied = copies(2);
            AssetStream::BodyReader reader(*copied, nullptr, 64);
            Vok::String plain;
            Vok::RecordText own;
            ASSERT_TRUE(AssetStream::ReadText(reader, plain));
            ASSERT_TRUE(AssetStream::ReadRecordText(reader, own));
            EXPECT_EQ(S(plain), expected) << what;
            EXPECT_EQ(size_t(plain.Length()), expected.size()) << what;
            EXPECT_EQ(S(own), expected) << what;
            EXPECT_EQ(size_t(own.Length()), expected.size()) << what;
            EXPECT_FALSE(own.InBlock()) << what;
            auto kept = copies(7);
            AssetStream::BodyReader keeper(*kept, nullptr, 64, true);
            Vok::RecordText texts[7];
            for (Vok::RecordText &text : texts) ASSERT_TRUE(AssetStream::ReadRecordText(keeper, text)) << what;
            const Vok::TextBlock::Ref block = keeper.Block();
            keeper.Finish();
            for (const Vok::RecordText &text : texts) {
                EXPECT_EQ(S(text), expected) << what;
                EXPECT_EQ(size_t(text.Length()), expected.size()) << what;
                EXPECT_EQ(text.InBlock(), nul > 0 && nul < n) << what;
            }
        }
    }
}

// The writer's block holds 64 bytes here: numbers, KUIDs and texts land
// on both sides of its end, a text larger than the block goes out past
// it, and room asked for at once grows it; the stream gets exactly the
// bytes of the hand-computed form.
TEST(BodyWriter, HandComputedBytesAcrossItsBlock) {
    TBuffer buffer(new Vok::DynamicBuffer, true);
    buffer.WriteUInt(0xAABBCCDD); // a head written before the writer's bytes
    Bytes expected = {0xDD, 0xCC, 0xBB, 0xAA};
    const auto add = [&expected](std::initializer_list<uint8_t> bytes) {
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    };
    const std::string big(150, 'q'), fill(57, 'f'), longest(TStream::kMaxStringBytes - 1, 'L'),
        tooLong(TStream::kMaxStringBytes, 'X');
    {
        AssetStream::BodyWriter out(buffer, 64);
        out.PutU8(0x7F);
        add({0x7F});
        out.PutU32(0x04030201);
        add({1, 2, 3, 4});
        out.PutU64(0x1122334455667788ull);
        add({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
        out.PutF32(1.5f); // 0x3FC00000
        add({0, 0, 0xC0, 0x3F});
        // Content id, then version << 25 | user id (25 bits).
        out.PutKUID(KUID(-2, 1001, 127));
        add({0xE9, 0x03, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF});
        out.PutKUID(KUID(5, 7, 1));
        add({7, 0, 0, 0, 5, 0, 0, 2});
        // 33 bytes so far: "ab" (7 bytes) still fits, then one that crosses.
        out.PutText("ab", 2);
        add({3, 0, 0, 0, 'a', 'b', 0});
        out.PutText(fill.c_str(), uint32_t(fill.size()));
        add({58, 0, 0, 0});
        expected.insert(expected.end(), fill.begin(), fill.end());
        add({0});
        out.PutText(big.c_str(), uint32_t(big.size()));
        add({151, 0, 0, 0});
        expected.insert(expected.end(), big.begin(), big.end());
        add({0});
        // Empty texts and those too long for the stored form are a 0 alone.
        out.PutText("", 0);
        out.PutText(Vok::String());
        out.PutText(Vok::PString());
        out.PutText(tooLong.c_str(), uint32_t(tooLong.size()));
        add({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        out.PutText(longest.c_str(), uint32_t(longest.size()));
        add({0xFF, 0xFF, 0, 0});
        expected.insert(expected.end(), longest.begin(), longest.end());
        add({0});
        out.PutText(Vok::String("Vs"));
        add({3, 0, 0, 0, 'V', 's', 0});
        out.PutText(Vok::PString("Ps"));
        add({3, 0, 0, 0, 'P', 's', 0});
        out.PutBytes("xyz", 3);
        add({'x', 'y', 'z'});
        // Room asked for at once, larger than the block: the block grows.
        uint8_t *p = out.Reserve(4 + 155);
        p = AssetStream::StoreU32(p, 0xFEDCBA98);
        add({0x98, 0xBA, 0xDC, 0xFE});
        p = AssetStream::StoreText(p, big.c_str(), uint32_t(big.size()));
        add({151, 0, 0, 0});
        expected.insert(expected.end(), big.begin(), big.end());
        add({0});
        out.Advance(p);
        out.PutU8(0x5A); // after the grown block's bytes
        add({0x5A});
        out.Flush();
        EXPECT_EQ(Contents(buffer), expected);
        out.PutU32(9); // held until the writer ends
        add({9, 0, 0, 0});
        EXPECT_EQ(buffer.GetSize(), uint32_t(expected.size() - 4));
    }
    EXPECT_EQ(Contents(buffer), expected);
}

// The key's wide paths (32 and 16 bytes at a time) scramble as the
// byte-at-a-time form does and make plain what it scrambled: from every
// place in the key's 768-byte period, for lengths on both sides of each
// width.
TEST(Scrambling, WideUnscramblingMatchesEachByte) {
    std::mt19937 rng(77);
    for (const uint32_t seed : {0u, 0x5Au, 0xFFFFFFFFu, 0x9E3779B9u}) {
        const AssetStream::ScrambleKey key(seed);
        for (uint32_t p = 0; p < 768 + 40; ++p) {
            const size_t n = size_t(rng() % 100);
            Bytes plain(n), stored(n), scrambled(n);
            for (uint8_t &b : plain) b = uint8_t(rng());
            for (size_t i = 0; i < n; ++i)
                stored[i] = TStreamObfuscated::Scramble(plain[i], int32_t(p + i), seed);
            key.Scramble(plain.data(), scrambled.data(), n, p);
            ASSERT_EQ(scrambled, stored) << seed << " " << p << " " << n;
            key.Unscramble(stored.data(), n, p);
            ASSERT_EQ(stored, plain) << seed << " " << p << " " << n;
        }
        // A long run from a place far into the file.
        const uint32_t far = 0x7FFF0000u + uint32_t(rng() % 768);
        Bytes plain(3001), stored(3001);
        for (uint8_t &b : plain) b = uint8_t(rng());
        for (size_t i = 0; i < plain.size(); ++i)
            stored[i] = TStreamObfuscated::Scramble(plain[i], int32_t(far + i), seed);
        Bytes scrambled(plain.size());
        key.Scramble(plain.data(), scrambled.data(), plain.size(), far);
        ASSERT_EQ(scrambled, stored) << seed;
        key.Unscramble(stored.data(), stored.size(), far);
        ASSERT_EQ(stored, plain) << seed;
    }
}

// A file of several read windows, from disk: records (their texts and the
// fixed fields between them) that straddle a window's edge come out as
// they went in, scrambled (version 36) and plain (version 33).
TEST_F(DatabaseFileTest, RecordsAcrossReadWindowsFromDisk) {
    testutil::TempFolder tmp;
    std::mt19937 rng(23);
    constexpr int32_t kRecords = 2500; // about 2.4 MB: three 1 MB windows
    struct Made {
        std::string name, description, categories;
        int32_t size, checksum;
        uint64_t installed;
    };
    std::vector<Made> made;
    for (const int32_t version : {36, 33}) {
        SCOPED_TRACE(version);
        Fresh();
        made.clear();
        for (int32_t i = 0; i < kRecords; ++i) {
            Made m;
            m.name = "Record " + std::to_string(i) + std::string(rng() % 90, char('a' + i % 26));
            m.description = std::string(rng() % 1600, char('A' + i % 26));
            m.categories = i % 3 ? "TR;TV" : "LOCO";
            m.size = int32_t(rng());
            m.checksum = int32_t(rng());
            m.installed = uint64_t(rng()) << 32 | rng();
            auto *r = new QADAssetRecord;
            r->kuid = KUID(77, i + 1, 0);
            r->name = m.name.c_str();
            r->description = m.description.c_str();
            r->categories = m.categories.c_str();
            r->size = m.size;
            r->filesChecksum = m.checksum;
            r->installedTime = m.installed;
            ASSERT_TRUE(InsertLoadedRecord(r));
            made.push_back(m);
        }
        // Written straight to disk (a memory stream grows by small steps).
        const std::string path = tmp.File("assets" + std::to_string(version) + ".tdx");
        const std::string again = tmp.File("again" + std::to_string(version) + ".tdx");
        const auto writeTo = [version](const std::string &to) {
            InstallationId::Set(kIdBeforeWrite);
            TFile out;
            ASSERT_EQ(out.Open(to.c_str(), 257), 0);
            uint32_t seed = 0xA5A5F00Du;
            ASSERT_TRUE(WriteDatabaseAs(out, version, &seed));
            out.Close();
        };
        writeTo(path);
        ASSERT_GT(std::filesystem::file_size(path), size_t(2) << 20);
        Fresh();
        ASSERT_TRUE(LoadDatabaseFile(path.c_str()));
        QADDatabase &db = GetDatabase();
        ASSERT_EQ(db.assetList.size(), size_t(kRecords));
        size_t wrong = 0;
        for (int32_t i = 0; i < kRecords && wrong < 5; ++i) {
            const QADAssetRecord *r = FindRecord(KUID(77, i + 1, 0));
            ASSERT_NE(r, nullptr) << i;
            const Made &m = made[size_t(i)];
            if (S(r->name) != m.name || S(r->description) != m.description || S(r->categories) != m.categories ||
                r->size != m.size || r->filesChecksum != m.checksum || r->installedTime != m.installed) {
                ++wrong;
                ADD_FAILURE() << "record " << i;
            }
        }
        // The sections after the records were read from where the records end.
        writeTo(again);
        const auto contents = [](const std::string &from) {
            std::ifstream in(from, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        EXPECT_TRUE(contents(again) == contents(path));
    }
}

// The program's save writes the file to a descriptor a 1 MB block at a
// time and puts the header's length last: the bytes are those the writer
// gives in memory for the same seed, for a file of several blocks with
// texts at the stored form's limit; a descriptor that takes no byte fails
// the save.
// Assets with dependencies, saved and loaded again and again, with changes
// between the loads (lists set anew, grown, emptied): each load gives every
// asset's dependencies and dependents as they were set, and the link bits
// of each record; a file saved from a load, unchanged, has the bytes of the
// file it was loaded from.
TEST_F(DatabaseFileTest, DependenciesKeepThroughLoadsAndChanges) {
    testutil::TempFolder tmp;
    constexpr int32_t kAssets = 2500;
    std::vector<KUID> kuids;
    for (int32_t i = 0; i < kAssets; ++i) kuids.push_back(KUID(70 + i % 7, i + 1, i % 4));
    for (const KUID &k : kuids) {
        auto *r = new QADAssetRecord;
        r->kuid = k;
        r->name = "Linked";
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    std::map<KUID, std::set<KUID>> needs;
    const auto set = [&](int32_t i, std::set<KUID> list) {
        KUIDList l;
        for (const KUID &k : list) l.Add(k);
        QADDependencyTable::SetDependencies(*FindRecord(kuids[size_t(i)]), l);
        needs[kuids[size_t(i)]] = std::move(list);
    };
    // Most assets need a few others (one, a few, or many: a list past the
    // length where an array turns into a set); some need a KUID not installed.
    for (int32_t i = 0; i < kAssets; ++i) {
        std::set<KUID> list;
        const int32_t n = i % 97 == 0 ? 80 : i % 5;
        for (int32_t j = 0; j < n; ++j) list.insert(kuids[size_t((i * 31 + j * 17 + 1) % kAssets)]);
        if (i % 11 == 0) list.insert(KUID(999, i, 0));
        list.erase(kuids[size_t(i)]);
        set(i, list);
    }
    const auto check = [&](int round) {
        std::map<KUID, std::set<KUID>> dependents;
        for (const auto &[k, list] : needs)
            for (const KUID &d : list) dependents[d].insert(k);
        for (const KUID &k : kuids) {
            KUIDList got;
            QADDependencyTable::CollectDependencies(k, got);
            const std::set<KUID> deps(got.begin(), got.end());
            ASSERT_EQ(deps, needs[k]) << round;
            KUIDList from;
            QADDependencyTable::CollectDependents(k, from);
            ASSERT_EQ(std::set<KUID>(from.begin(), from.end()), dependents[k]) << round;
            const QADAssetRecord *r = FindRecord(k);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(bool(r->links.load() & QADAssetRecord::kDependsOnOthers), !needs[k].empty()) << round;
            EXPECT_EQ(bool(r->links.load() & QADAssetRecord::kOthersDependOnIt), !dependents[k].empty()) << round;
        }
    };
    check(0);
    std::mt19937 rng(57);
    for (int round = 1; round <= 4; ++round) {
        const std::string path = tmp.File("round" + std::to_string(round) + ".tdx");
        InstallationId::Set(kIdBeforeWrite);
        ASSERT_TRUE(SaveDatabaseFile(path.c_str()));
        Fresh();
        ASSERT_TRUE(LoadDatabaseFile(path.c_str()));
        check(round);
        // Saved again unchanged: the same bytes, with the loaded file's seed.
        std::ifstream in(path, std::ios::binary);
        const Bytes loaded{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        InstallationId::Set(kIdBeforeWrite);
        EXPECT_TRUE(Write(36, AssetStream::LoadU32(loaded.data() + 12)) == loaded) << round;
        // Changes before the next save: lists set anew, grown by one, emptied.
        for (int c = 0; c < 300; ++c) {
            const int32_t i = int32_t(rng() % kAssets);
            std::set<KUID> list = needs[kuids[size_t(i)]];
            if (c % 3 == 0) {
                list.clear();
            } else if (c % 3 == 1) {
                list.insert(kuids[size_t(rng() % kAssets)]);
            } else {
                list = {kuids[size_t(rng() % kAssets)], KUID(999, c, 1)};
            }
            list.erase(kuids[size_t(i)]);
            set(i, list);
        }
        check(round);
    }
}

TEST_F(DatabaseFileTest, SaveToADescriptorGivesTheWritersBytes) {
    testutil::TempFolder tmp;
    std::mt19937 rng(41);
    constexpr int32_t kRecords = 3000;
    for (int32_t i = 0; i < kRecords; ++i) {
        auto *r = new QADAssetRecord;
        r->kuid = KUID(88, i + 1, i % 3);
        r->name = ("Saved " + std::to_string(i)).c_str();
        const size_t length = i % 500 == 0 ? TStream::kMaxStringBytes - (i % 1000 == 0 ? 1 : 0) : rng() % 1500;
        r->description = std::string(length, char('a' + i % 26)).c_str();
        r->categories = i % 2 ? "TR;TV" : "BD";
        r->localFolder = ("local/" + HashFolderName(r->kuid) + "/saved " + std::to_string(i)).c_str();
        r->size = int32_t(rng());
        r->filesChecksum = int32_t(rng());
        ASSERT_TRUE(InsertLoadedRecord(r));
    }
    {
        KUIDList needs;
        needs.Add(KUID(88, 2, 1));
        needs.Add(KUID(88, 3, 2));
        QADDependencyTable::SetDependencies(*FindRecord(KUID(88, 1, 0)), needs);
    }
    ASSERT_EQ(QADDependencyTable::Count(), 3);
    const std::string path = tmp.File("saved.tdx");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    InstallationId::Set(kIdBeforeWrite);
    ASSERT_TRUE(WriteDatabaseToDescriptor(fd));
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    const Bytes saved{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(saved.size(), size_t(2) << 20); // three blocks
    ASSERT_GT(saved.size(), 16u);
    const uint32_t seed = AssetStream::LoadU32(saved.data() + 12);
    EXPECT_EQ(AssetStream::LoadU32(saved.data() + 8), uint32_t(saved.size()));
    InstallationId::Set(kIdBeforeWrite);
    EXPECT_TRUE(Write(36, seed) == saved);

    Fresh();
    ASSERT_TRUE(LoadDatabaseFile(path.c_str()));
    EXPECT_EQ(GetDatabase().assetList.size(), size_t(kRecords));
    const QADAssetRecord *limit = FindRecord(KUID(88, 501, 2));
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->description.Length(), 0u); // too long for the stored form
    const QADAssetRecord *longest = FindRecord(KUID(88, 1001, 1));
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(longest->description.Length(), size_t(TStream::kMaxStringBytes - 1));
    EXPECT_EQ(QADDependencyTable::Count(), 3);

    // A file larger than the bound fails the save; one of exactly the bound
    // is stored.
    for (const uint64_t largest : {uint64_t(saved.size()) - 1, uint64_t(saved.size())}) {
        const std::string bounded = tmp.File("bounded" + std::to_string(largest) + ".tdx");
        const int out = ::open(bounded.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        EXPECT_EQ(WriteDatabaseToDescriptor(out, largest), largest == saved.size()) << largest;
        ::close(out);
    }

    // Descriptors that take nothing.
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(WriteDatabaseToDescriptor(readOnly));
    ::close(readOnly);
    if (std::filesystem::exists("/dev/full")) {
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        EXPECT_FALSE(WriteDatabaseToDescriptor(full));
        ::close(full);
    }
}

// A text longer than the read window (no writer makes one, but the
// reader takes any length the file holds): the window grows to hold it
// whole and the rest of the file reads on from after it.
TEST_F(DatabaseFileTest, TextLongerThanTheReadWindowFromDisk) {
    testutil::TempFolder tmp;
    const std::string marker = "MARKER-DESCRIPTION";
    const std::string longText(1500000, 'q');
    for (const int32_t version : {36, 33}) {
        SCOPED_TRACE(version);
        Fresh();
        for (int32_t i = 0; i < 3; ++i) {
            auto *r = new QADAssetRecord;
            r->kuid = KUID(88, i + 1, 0);
            r->name = ("Record " + std::to_string(i)).c_str();
            r->description = i == 1 ? marker.c_str() : "short";
            ASSERT_TRUE(InsertLoadedRecord(r));
        }
        const uint32_t seed = 0x31415926u;
        InstallationId::Set(kIdBeforeWrite);
        Bytes file = Write(version, seed);
        // The body made plain, the marker's stored string replaced by the
        // long one, and the body scrambled again.
        const uint32_t bodyAt = version > 33 ? 16 : 12;
        const AssetStream::ScrambleKey key(seed);
        if (version > 33) key.Unscramble(file.data() + bodyAt, file.size() - bodyAt, bodyAt);
        Bytes stored(4);
        const uint32_t markerLength = uint32_t(marker.size() + 1);
        std::memcpy(stored.data(), &markerLength, 4);
        stored.insert(stored.end(), marker.begin(), marker.end());
        stored.push_back(0);
        const auto at = std::search(file.begin(), file.end(), stored.begin(), stored.end());
        ASSERT_NE(at, file.end());
        Bytes replacement(4);
        const uint32_t longLength = uint32_t(longText.size() + 1);
        std::memcpy(replacement.data(), &longLength, 4);
        replacement.insert(replacement.end(), longText.begin(), longText.end());
        replacement.push_back(0);
        const size_t from = size_t(at - file.begin());
        file.erase(file.begin() + long(from), file.begin() + long(from + stored.size()));
        file.insert(file.begin() + long(from), replacement.begin(), replacement.end());
        const uint32_t length = uint32_t(file.size());
        std::memcpy(file.data() + 8, &length, 4);
        if (version > 33) {
            Bytes scrambled(file.size() - bodyAt);
            key.Scramble(file.data() + bodyAt, scrambled.data(), scrambled.size(), bodyAt);
            std::copy(scrambled.begin(), scrambled.end(), file.begin() + bodyAt);
        }
        const std::string path = tmp.File("long" + std::to_string(version) + ".tdx");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), long(file.size()));
        Fresh();
        ASSERT_TRUE(LoadDatabaseFile(path.c_str()));
        ASSERT_EQ(GetDatabase().assetList.size(), 3u);
        const QADAssetRecord *r = FindRecord(KUID(88, 2, 0));
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(S(r->description) == longText);
        EXPECT_EQ(S(r->name), "Record 1");
        for (const int32_t i : {1, 3}) {
            const QADAssetRecord *other = FindRecord(KUID(88, i, 0));
            ASSERT_NE(other, nullptr) << i;
            EXPECT_EQ(S(other->description), "short") << i;
            EXPECT_EQ(S(other->name), "Record " + std::to_string(i - 1)) << i;
        }
        // One byte less at the end: the sections after the records end
        // short and the load is refused with every table cleared.
        file.pop_back();
        const uint32_t cut = uint32_t(file.size());
        std::memcpy(file.data() + 8, &cut, 4);
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(file.data()), long(file.size()));
        EXPECT_FALSE(LoadDatabaseFile(path.c_str()));
        ExpectCleared();
    }
}

TEST_F(DatabaseFileTest, FilesOnDisk) {
    testutil::TempFolder tmp;
    const std::string path = tmp.File("assets.tdx");
    auto *made = new QADAssetRecord;
    made->kuid = KUID(-2, 1001, 127);
    ASSERT_TRUE(InsertLoadedRecord(made));
    ASSERT_TRUE(SaveDatabaseFile(path.c_str()));
    Fresh();
    ASSERT_TRUE(LoadDatabaseFile(path.c_str()));
    EXPECT_NE(FindRecord(KUID(-2, 1001, 127)), nullptr);
    EXPECT_FALSE(LoadDatabaseFile(tmp.File("missing.tdx").c_str()));
    EXPECT_FALSE(SaveDatabaseFile(tmp.File("no/such/folder/assets.tdx").c_str()));
    // The file read whole: a cut one, an empty one and a folder are refused
    // with the tables cleared.
    const auto size = std::filesystem::file_size(path);
    const std::string whole = tmp.File("whole.tdx");
    std::filesystem::copy_file(path, whole);
    for (const uintmax_t cut : {size - 1, uintmax_t(0)}) {
        std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
        ASSERT_TRUE(LoadDatabaseFile(path.c_str()));
        std::filesystem::resize_file(path, cut);
        EXPECT_FALSE(LoadDatabaseFile(path.c_str())) << cut;
        EXPECT_EQ(GetDatabase().assetList.size(), 0u) << cut;
        EXPECT_EQ(FindRecord(KUID(-2, 1001, 127)), nullptr) << cut;
    }
    EXPECT_FALSE(LoadDatabaseFile(tmp.Path().c_str()));
    // A disk that takes none of the bytes: the file is small enough to wait
    // whole in the file's buffer, so only the close can see it.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(SaveDatabaseFile("/dev/full"));
    }
}

TEST_F(DatabaseFileTest, ForeignMachineGetsANewIdentifier) {
    InstallationId::Reset(0x1234); // another machine
    ASSERT_TRUE(Load(Fixture("v36_one_record.tdx")));
    const InstallationId::Bytes &id = InstallationId::Get();
    EXPECT_EQ(id[3], 0);
    EXPECT_EQ(id[4], 0x34);
    EXPECT_EQ(id[5], 0x12);
    EXPECT_EQ(id[6], 0);
    EXPECT_EQ(id[7], 0);
    EXPECT_TRUE(InstallationId::MatchesMachine());
}

// ---------------------------------------------------------------------------
// Installation identifier

TEST(InstallationIdentifier, MachineHash) {
    InstallationId::MachineInfo info;
    info.name = "TESTBOX";
    info.processors = 4;
    info.architecture = 9;
    info.level = 6;
    info.revision = 0x9E0A;
    EXPECT_EQ(InstallationId::HashMachine(info), 0x1F69u);
    InstallationId::Reset(InstallationId::HashMachine(info));
    InstallationId::Make();
    const InstallationId::Bytes &id = InstallationId::Get();
    EXPECT_EQ(id[3], 0);
    EXPECT_EQ(id[4], 0x69);
    EXPECT_EQ(id[5], 0x1F);
    EXPECT_TRUE(InstallationId::MatchesMachine());
    EXPECT_TRUE(InstallationId::IsValid());
    // This machine hashes to something with zero upper bytes.
    EXPECT_EQ(InstallationId::HashMachine(InstallationId::ThisMachine()) >> 16, 0u);
}

TEST(InstallationIdentifier, WritesRaiseTheCounterAndAWrongMarkerChangesNothing) {
    InstallationId::Set({9, 8, 7, 254, 1, 2, 0, 0});
    TBuffer buffer(new Vok::DynamicBuffer, true);
    InstallationId::Write(buffer);
    InstallationId::Write(buffer);
    InstallationId::Write(buffer);
    const Bytes out = Contents(buffer);
    ASSERT_EQ(out.size(), 36u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x0D, 0xD0, 0xAD, 0xDE}));
    EXPECT_EQ(out[7], 255);
    EXPECT_EQ(out[19], 0); // wrapped
    EXPECT_EQ(out[31], 1);
    EXPECT_EQ(S(InstallationId::Text()), "0908070101020000");

    TBuffer wrong(new Vok::DynamicBuffer, true);
    wrong.WriteUInt(0xDEADD00E);
    wrong.Write("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    wrong.Seek(0, 0);
    EXPECT_FALSE(InstallationId::Read(wrong));
    EXPECT_EQ(S(InstallationId::Text()), "0908070101020000");
    buffer.Seek(0, 0);
    EXPECT_TRUE(InstallationId::Read(buffer));
    EXPECT_EQ(S(InstallationId::Text()), "090807ff01020000"); // the first of the three
}

} // namespace
