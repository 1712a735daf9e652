// Plug-in identifiers, the catalogue, library loading and the lookups.
// The fixture libraries (tests/plugfix) are copied into a temporary folder
// beside a plugins.ini written by each test.
#include "vokbase/Plugin.h"

#include "common/temp_folder.h"
#include "vokbase/KernelInit.h"
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokbase/Task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

// Events reported by the fixture libraries (resolved from this program).
std::vector<std::string> g_fixtureEvents;
extern "C" void PluginFixtureEvent(const char *what) { g_fixtureEvents.push_back(what); }

// This program is a plug-in module too (the library "*"): it registers
// "gamma" of the fixture family.
namespace {
int g_programEntryCalls = 0;
class ProgramType : public Vok::PluginType {
public:
    using PluginType::PluginType;
};
} // namespace
extern "C" void VokGetPlugins() {
    ++g_programEntryCalls;
    (new ProgramType(Vok::UId("A0000000-0000-0000-0000-000000000003"), Vok::PString("gamma"),
                     Vok::UId("F1F1F1F1-0000-0000-0000-000000000001")))
        ->Register();
}

namespace {

struct UIdCase {
    const char *text;
    uint32_t words[4];
};

TEST(UId, ReadsTheGroupsOfGuidText) {
    // Words: data1; data2 | data3 << 16; the last eight bytes in pairs of
    // four, little-endian (bytes 9A D7 | 00 01 02 53 64 B8).
    const UIdCase cases[] = {
        {"4C414E80-BBDA-11d4-9AD7-0001025364B8", {0x4C414E80u, 0x11D4BBDAu, 0x0100D79Au, 0xB8645302u}},
        {"4c414e80-bbda-11D4-9ad7-0001025364b8", {0x4C414E80u, 0x11D4BBDAu, 0x0100D79Au, 0xB8645302u}},
        {"00000001-0002-0003-0405-060708090A0B", {0x00000001u, 0x00030002u, 0x07060504u, 0x0B0A0908u}},
        {"", {0, 0, 0, 0}},
        // Malformed text gives what the digits read make; a wrong group
        // does not shift the later ones.
        {"12zz-0001-0002-0003-000000000004", {0x12u, 0x00020001u, 0x00000300u, 0x04000000u}},
    };
    for (const UIdCase &c : cases) {
        const Vok::UId id(c.text);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(id.Word(i), c.words[i]) << c.text << " word " << i;
        EXPECT_EQ(id.Hash(), c.words[0] ^ c.words[1] ^ c.words[2] ^ c.words[3]);
    }
}

TEST(UId, TextIsCutAt37Characters) {
    const Vok::UId a("4C414E80-BBDA-11d4-9AD7-0001025364B8");
    const Vok::UId b("4C414E80-BBDA-11d4-9AD7-0001025364B8FFFF");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Vok::UId("4C414E80-BBDA-11d4-9AD7-0001025364B9"));
    EXPECT_EQ(Vok::UId(nullptr), Vok::UId());
}


constexpr const char *kFamily = "F1F1F1F1-0000-0000-0000-000000000001";
constexpr const char *kRoot = "F1F1F1F1-0000-0000-0000-0000000000F0";

int CountEvents(const char *what) {
    int n = 0;
    for (const std::string &e : g_fixtureEvents) n += e == what;
    return n;
}

// A catalogue folder with the fixture libraries and a plugins.ini.
class PluginCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        g_fixtureEvents.clear();
        g_programEntryCalls = 0;
        ASSERT_EQ(Vok::PluginSystem::Instance(), nullptr);
    }
    void TearDown() override {
        Vok::PluginSystem::ReleaseRegisteredTypes();
        Vok::PluginSystem::SetCatalogueFolder(nullptr);
        EXPECT_EQ(Vok::PluginSystem::Instance(), nullptr) << "a lookup or type kept the system";
    }
    void CopyFixture(const std::string &folder, const char *name) {
        std::filesystem::copy_file(std::string(PLUGFIX_DIR) + "/lib" + name + "_7s.so",
                                   folder + "/lib" + name + "_7s.so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void Catalogue(const std::string &text) {
        std::ofstream(dir.File("plugins.ini")) << text;
        Vok::PluginSystem::SetCatalogueFolder(dir.Path().c_str());
    }
    int Lookup(const char *family, const char *name, Vok::PluginType **out = nullptr) {
        Vok::PluginType *type = nullptr;
        const int result = Vok::PluginBase::LookupPluginType(type, Vok::UId(family), Vok::PString(name));
        if (result == Vok::RES_PLUGINOK) EXPECT_NE(type, nullptr);
        else EXPECT_EQ(type, nullptr);
        if (out) *out = type;
        else if (type) type->ReleaseReference();
        return result;
    }
    testutil::TempFolder dir;
};

TEST(PluginLibrary, MapsCatalogueNamesToSharedObjectsInTheCatalogueFolder) {
    const struct {
        const char *name;
        const char *file;
    } cases[] = {
        {"mesh", "/bin/libmesh_7s.so"},     {"mesh.dll", "/bin/libmesh_7s.so"},
        {"mesh.exe", "/bin/libmesh_7s.so"}, {"Mesh.DLL", "/bin/libMesh_7s.so"},
        {"a.b", "/bin/liba.b_7s.so"},       {"../mesh", ""},
        {"sub/mesh", ""},                   {"sub\\mesh", ""},
        {"c:mesh", ""},                     {"", ""},
        {".dll", ""},                       {"x..y", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(Vok::PluginLibrary::FileFor(c.name, "/bin"), c.file) << c.name;
    EXPECT_EQ(Vok::PluginLibrary::FileFor("mesh", ""), "");
    EXPECT_EQ(Vok::PluginLibrary::FileFor(nullptr, "/bin"), "");
}

TEST_F(PluginCatalogue, NothingRegisteredAndNoCatalogueFindsNoName) {
    Catalogue("");
    EXPECT_EQ(Lookup(kFamily, "alpha"), Vok::RES_PLUGINNAMENOTFOUND);
    EXPECT_STREQ(Vok::ResultClass(3, Vok::kPluginResults).Message(), "Plugin name not found");
    EXPECT_STREQ(Vok::ResultClass(4, Vok::kPluginResults).Message(),
                 "Plugin has no library associated or library was not found");
    EXPECT_STREQ(Vok::ResultClass(2, Vok::kLibraryResults).Message(), "Plugin library has no entry point");
}

TEST_F(PluginCatalogue, LoadsTheLibraryOfACataloguedTypeOnce) {
    CopyFixture(dir.Path(), "plugA");
    Catalogue(std::string("+PluginGroup=fixture:") + kFamily + "\n+Plugin=plugA.dll:alpha:A0000000-0000-0000-0000-000000000001:" +
              kFamily + "\n+Plugin=plugA:beta:A0000000-0000-0000-0000-000000000002:" + kFamily + "\n");
    Vok::PluginType *alpha = nullptr;
    ASSERT_EQ(Lookup(kFamily, "alpha", &alpha), Vok::RES_PLUGINOK);
    EXPECT_TRUE(alpha->GetName() == Vok::PString("alpha"));
    EXPECT_EQ(alpha->GetId(), Vok::UId("A0000000-0000-0000-0000-000000000001"));
    // The registered types hold the system: the catalogue is read once and
    // beta is found without a second load.
    ASSERT_NE(Vok::PluginSystem::Instance(), nullptr);
    EXPECT_EQ(Lookup(kFamily, "beta"), Vok::RES_PLUGINOK);
    EXPECT_EQ(CountEvents("plugA:VokGetPlugins"), 1);
    Vok::PluginLibrary *library = Vok::PluginSystem::Instance()->FindLibrary("plugA.dll");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->LoadAttempts(), 1);
    EXPECT_EQ(library->LiveTypes(), 2);
    // A library whose types live is not closed by Unload.
    library->Unload();
    EXPECT_TRUE(library->IsLoaded());
    // By identifier, and not in another family.
    Vok::PluginType *byId = nullptr;
    EXPECT_EQ(Vok::PluginBase::LookupPluginType(byId, Vok::UId("A0000000-0000-0000-0000-000000000002")), 0);
    ASSERT_NE(byId, nullptr);
    byId->ReleaseReference();
    EXPECT_EQ(Lookup("F1F1F1F1-0000-0000-0000-000000000099", "alpha"), Vok::RES_PLUGINNAMENOTFOUND);
    EXPECT_EQ(alpha->GetReferenceCount(), 2); // registration + ours
    alpha->ReleaseReference();
}

TEST_F(PluginCatalogue, CatalogueEdgeCases) {
    CopyFixture(dir.Path(), "plugA");
    // The root group; the fixture family as its child; a child listed
    // before its parent (dropped); a plug-in of an unknown group (dropped);
    // malformed entries of every kind; a family remap.
    Catalogue(std::string("+PluginGroup=orphan:F1F1F1F1-0000-0000-0000-0000000000B0:F1F1F1F1-0000-0000-0000-0000000000B1\n") +
              "+PluginGroup=later:F1F1F1F1-0000-0000-0000-0000000000B1\n" + "+PluginGroup=root:" + kRoot + "\n" +
              "+PluginGroup=fixture:" + kFamily + ":" + kRoot + "\n" +
              "+PluginGroup=,+PluginGroup=::,+PluginGroup=nameonly,+PluginGroup=a:b:c:d\n" +
              "+Plugin=plugA:alpha:A0000000-0000-0000-0000-000000000001:" + kFamily + "\n" +
              "+Plugin=plugA:lost:A0000000-0000-0000-0000-000000000009:F1F1F1F1-0000-0000-0000-0000000000EE\n" +
              "+Plugin=plugA,+Plugin=plugA:x,+Plugin=:y:zz,+Plugin=../../etc/evil:evil:A1:" + kFamily + "\n" +
              "+Plugin=sub/evil:evil2:A2:" + kFamily + "\n" +
              "+PluginRemap=F1F1F1F1-0000-0000-0000-0000000000C0:" + kRoot + "\n+PluginRemap=bad\n");
    Vok::PluginSystemBase keep;
    Vok::PluginSystem *system = keep.GetPluginSystem();
    EXPECT_FALSE(system->HasCatalogueRecord(Vok::UId("F1F1F1F1-0000-0000-0000-0000000000B0")));
    EXPECT_TRUE(system->HasCatalogueRecord(Vok::UId("F1F1F1F1-0000-0000-0000-0000000000B1")));
    EXPECT_FALSE(system->HasCatalogueRecord(Vok::UId("A0000000-0000-0000-0000-000000000009")));
    // Family = the parent of the type's group.
    EXPECT_EQ(Lookup(kRoot, "alpha"), Vok::RES_PLUGINOK);
    // A remapped family redirects every name of it.
    EXPECT_EQ(Lookup("F1F1F1F1-0000-0000-0000-0000000000C0", "alpha"), Vok::RES_PLUGINOK);
    EXPECT_EQ(Lookup(kFamily, "alpha"), Vok::RES_PLUGINOK);
    // Names that would leave the folder load nothing.
    EXPECT_EQ(Lookup(kFamily, "evil"), Vok::RES_PLUGINLIBRARYNOTFOUND);
    EXPECT_EQ(Lookup(kFamily, "evil2"), Vok::RES_PLUGINLIBRARYNOTFOUND);
    EXPECT_EQ(Lookup(kFamily, "lost"), Vok::RES_PLUGINNAMENOTFOUND);
}

TEST_F(PluginCatalogue, FailedLibrariesAreNeverRetried) {
    CopyFixture(dir.Path(), "noentry");
    Catalogue(std::string("+PluginGroup=fixture:") + kFamily + "\n+Plugin=missing:m:A0000000-0000-0000-0000-0000000000D1:" +
              kFamily + "\n+Plugin=noentry:n:A0000000-0000-0000-0000-0000000000D2:" + kFamily + "\n");
    Vok::PluginSystemBase keep;
    for (int round = 0; round < 2; ++round) {
        // The first lookup loads and fails (4); then the library counts as
        // failed and the name is simply not found (3).
        EXPECT_EQ(Lookup(kFamily, "m"), round == 0 ? 4 : 3);
        EXPECT_EQ(Lookup(kFamily, "n"), round == 0 ? 4 : 3);
        Vok::PluginType *type = nullptr;
        EXPECT_EQ(Vok::PluginBase::LookupPluginType(type, Vok::UId("A0000000-0000-0000-0000-0000000000D2")),
                  Vok::RES_PLUGINIDNOTFOUND);
    }
    Vok::PluginSystem *system = keep.GetPluginSystem();
    EXPECT_EQ(system->FindLibrary("missing")->LoadAttempts(), 1);
    EXPECT_EQ(system->FindLibrary("noentry")->LoadAttempts(), 1);
    EXPECT_TRUE(system->FindLibrary("noentry")->LoadFailed());
    EXPECT_FALSE(system->FindLibrary("noentry")->IsLoaded());
    EXPECT_EQ(CountEvents("noentry:loaded"), 1);
}

TEST_F(PluginCatalogue, TheProgramItselfIsTheLibraryStar) {
    Catalogue(std::string("+PluginGroup=fixture:") + kFamily + "\n+Plugin=*:gamma:A0000000-0000-0000-0000-000000000003:" +
              kFamily + "\n");
    ASSERT_EQ(Lookup(kFamily, "gamma"), Vok::RES_PLUGINOK);
    EXPECT_EQ(g_programEntryCalls, 1);
    Vok::PluginLibrary *star = Vok::PluginSystem::Instance()->FindLibrary("*");
    ASSERT_NE(star, nullptr);
    star->Unload(); // the program's module: dropped, never closed
    EXPECT_FALSE(star->IsLoaded());
    EXPECT_EQ(Lookup(kFamily, "gamma"), Vok::RES_PLUGINOK); // still registered
    EXPECT_EQ(g_programEntryCalls, 1);
}

TEST_F(PluginCatalogue, AutoPluginReadsSelfDescribingLibrariesOfPluginDirButNeverTheWorkingFolder) {
    testutil::TempFolder pluginDir, work;
    CopyFixture(pluginDir.Path(), "list");
    CopyFixture(pluginDir.Path(), "plugA");
    // The working folder holds a catalogue and a trap library: neither is
    // read nor loaded.
    CopyFixture(work.Path(), "trap");
    std::ofstream(work.File("plugins.ini")) << "+Plugin=trap:alpha:A0000000-0000-0000-0000-000000000001\n";
    const std::string marker = work.File("marker");
    ::setenv("PLUGFIX_TRAP_MARKER", marker.c_str(), 1);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(work.Path().c_str()), 0);

    Vok::KernelInit();
    Vok::OS os("", "PluginTest", nullptr, nullptr);
    os.GetOptions()->ProcessRaw(("-AutoPlugin -PluginDir=" + pluginDir.Path()).c_str());
    Vok::TaskManager::Get()->SetOS(&os);
    // The catalogue folder has no plugins.ini: only the list library names
    // alpha (in its listgroup, a child of the fixture family).
    Catalogue("");
    ASSERT_EQ(::unlink(dir.File("plugins.ini").c_str()), 0);
    EXPECT_EQ(Lookup(kFamily, "alpha"), Vok::RES_PLUGINOK);
    // The registered alpha belongs to the fixture family, not to the
    // child group the list put its catalogue entry in; its library is
    // loaded, so the catalogue does not answer either.
    EXPECT_EQ(Lookup("F1F1F1F1-0000-0000-0000-0000000000AA", "alpha"), Vok::RES_PLUGINNAMENOTFOUND);
    EXPECT_EQ(CountEvents("plugA:VokGetPlugins"), 1);

    Vok::TaskManager::Get()->SetOS(nullptr);
    Vok::PluginSystem::ReleaseRegisteredTypes();
    Vok::KernelShutdown();
    ASSERT_EQ(::chdir(cwd), 0);
    ::unsetenv("PLUGFIX_TRAP_MARKER");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a library of the working folder was loaded";
}

TEST_F(PluginCatalogue, KernelShutdownReleasesTheRegistrations) {
    CopyFixture(dir.Path(), "plugA");
    Catalogue(std::string("+PluginGroup=fixture:") + kFamily + "\n+Plugin=plugA:alpha:A0000000-0000-0000-0000-000000000001:" +
              kFamily + "\n");
    Vok::KernelInit();
    EXPECT_EQ(Lookup(kFamily, "alpha"), Vok::RES_PLUGINOK);
    EXPECT_EQ(Vok::PluginSystem::Instance()->RegisteredTypeCount(), 2);
    Vok::KernelShutdown();
    EXPECT_EQ(Vok::PluginSystem::Instance(), nullptr);
}

} // namespace
