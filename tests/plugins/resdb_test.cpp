// The archive resource database: an asset's archive or folder mounted under
// its name for the database's lifetime.
#include "kelvaro/plugins/resdb/MorvexResourceDatabase.h"

#include "common/temp_folder.h"
#include "vokbase/File.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Opens the path through the file system layer, so "name:" mount prefixes are resolved. It reads
// at most 64 bytes and returns them, or "(missing)" when the open fails; longer files come back
// truncated.
std::string ReadThrough(const char *path) {
    Vok::File f;
    if (f.Open(path, 0x10).Failed()) return "(missing)";
    char buffer[64];
    const uint32_t n = f.Read(buffer, sizeof buffer, 1);
    return std::string(buffer, n);
}

class ArchiveDatabase : public ::testing::Test {
protected:
    // Each test gets a resource system initialised without a render context before any database is
    // made.
    void SetUp() override { system.Init(nullptr); }
    // Creates the asset folder below the temp root, including parents for nested names such as
    // "builtin/3", and writes one file into it.
    void Folder(const std::string &asset, const std::string &file, const std::string &text) {
        std::filesystem::create_directories(dir.File(asset));
        std::ofstream(dir.File(asset + "/" + file)) << text;
    }
    // Packs one file into "<asset>.vka" through a writable archive mount.
    void Archive(const std::string &asset, const std::string &file, const std::string &text) {
        // Mounts the not-yet-existing .vka file as a writable archive under "packing", so the
        // write below lands inside the archive.
        ASSERT_TRUE(Vok::File::Subst("packing", dir.File(asset + ".vka").c_str(), true));
        {
            Vok::File f;
            ASSERT_TRUE(f.Open(("packing:" + file).c_str(), 257).Succeeded());
            ASSERT_EQ(f.Write(text.data(), uint32_t(text.size()), 1), uint32_t(text.size()));
            // The file is closed inside its own scope before the mount is removed.
            f.Close();
        }
        // Unmounting afterwards keeps "packing" from staying mapped into later steps.
        Vok::File::Subst("packing", nullptr);
    }
    testutil::TempFolder dir;
    Vok::ResourceSystem system;
};

TEST_F(ArchiveDatabase, FolderFormMountsForTheDatabasesLifetime) {
    Folder("engine", "body.im", "folder body");
    const Vok::PString folder(dir.Path().c_str());
    // No .vka exists for "engine", so ArchiveExists is false, and false is passed to select the
    // folder form.
    EXPECT_FALSE(MorvexResourceDatabase::ArchiveExists(Vok::PString("engine"), folder));
    {
        MorvexResourceDatabase db(false, Vok::PString("engine"), folder);
        EXPECT_TRUE(db.IsMounted());
        EXPECT_STREQ(db.GetFileName(Vok::PString("body.im")), "engine:body.im");
        EXPECT_EQ(ReadThrough("engine:body.im"), "folder body");
    }
    // Once db is destroyed, its mount is gone and the same path no longer exists.
    EXPECT_TRUE(Vok::File::Exists("engine:body.im").Failed());
}

TEST_F(ArchiveDatabase, TheArchiveIsPreferredOverTheFolder) {
    Folder("loco", "a.txt", "from the folder");
    Archive("loco", "a.txt", "from the archive");
    const Vok::PString folder(dir.Path().c_str());
    // ArchiveExists's answer is passed straight to the constructor, as a caller would do.
    const bool archive = MorvexResourceDatabase::ArchiveExists(Vok::PString("loco"), folder);
    ASSERT_TRUE(archive);
    {
        MorvexResourceDatabase db(archive, Vok::PString("loco"), folder);
        EXPECT_TRUE(db.IsArchive());
        ASSERT_TRUE(db.IsMounted());
        EXPECT_EQ(ReadThrough("loco:a.txt"), "from the archive");
    }
    EXPECT_TRUE(Vok::File::Exists("loco:a.txt").Failed());
    EXPECT_EQ(ReadThrough("loco:a.txt"), "(missing)");
}

TEST_F(ArchiveDatabase, AssetNamesAreConfinedToTheirFolder) {
    Folder("builtin/3", "x.txt", "three");
    std::ofstream(dir.File("outside.txt")) << "outside";
    const Vok::PString folder((dir.Path() + "/builtin").c_str());
    {
        // A '/' in the asset name becomes '-' in the mount name, so "builtin/3" is read back as
        // "builtin-3:".
        MorvexResourceDatabase db(false, Vok::PString("builtin/3"), Vok::PString(dir.Path().c_str()));
        EXPECT_STREQ(db.GetName(), "builtin-3");
        ASSERT_TRUE(db.IsMounted());
        EXPECT_EQ(ReadThrough("builtin-3:x.txt"), "three");
    }
    // Names that are empty, absolute, carry a drive letter or climb out with ".." leave the
    // database unmounted. Such a database finds nothing, not even a file that does exist one level
    // up.
    for (const char *name : {"..", "../builtin", "/etc", "c:x", "", "a/../../b"}) {
        MorvexResourceDatabase db(false, Vok::PString(name), folder);
        EXPECT_FALSE(db.IsMounted()) << name;
        EXPECT_FALSE(db.Exists(Vok::PString("outside.txt"))) << name;
    }
    // A file that is not an archive gives nothing.
    std::ofstream(dir.File("broken.vka")) << "not an archive";
    // The archive form is requested but the file is not an archive, so nothing can be read through
    // "broken:".
    MorvexResourceDatabase broken(true, Vok::PString("broken"), Vok::PString(dir.Path().c_str()));
    EXPECT_EQ(ReadThrough("broken:x.txt"), "(missing)");
}

// "a:" in a path is a drive: a one-letter asset (a folder "a", "K" or "k"
// below the root) mounts under a longer name, the first one free, in its
// own case.
TEST_F(ArchiveDatabase, OneLetterAssetsMountUnderAFreeLongerName) {
    // Three one-letter asset folders; "K" and "k" are separate folders on a case-sensitive file
    // system.
    for (const char *asset : {"a", "K", "k"}) Folder(asset, "x.txt", asset);
    const Vok::PString folder(dir.Path().c_str());
    {
        MorvexResourceDatabase a(false, Vok::PString("a"), folder);
        ASSERT_TRUE(a.IsMounted());
        // A lone "a" followed by ':' would read as a drive, so a '-' is appended.
        EXPECT_STREQ(a.GetName(), "a-");
        EXPECT_STREQ(a.GetFileName(Vok::PString("x.txt")), "a-:x.txt");
        EXPECT_EQ(ReadThrough("a-:x.txt"), "a");
        // A second one-letter mount of another asset takes the next name.
        MorvexResourceDatabase upper(false, Vok::PString("K"), folder), lower(false, Vok::PString("k"), folder);
        ASSERT_TRUE(upper.IsMounted());
        ASSERT_TRUE(lower.IsMounted());
        EXPECT_STREQ(upper.GetName(), "K-");
        EXPECT_STREQ(lower.GetName(), "k-");
        EXPECT_EQ(ReadThrough(upper.GetFileName(Vok::PString("x.txt"))), "K");
        EXPECT_EQ(ReadThrough(lower.GetFileName(Vok::PString("x.txt"))), "k");
        // The name "a-" is taken while the first lives.
        MorvexResourceDatabase again(false, Vok::PString("a"), folder);
        ASSERT_TRUE(again.IsMounted());
        // Each further mount appends another '-' until the name is free: "a-" is still taken, so
        // this one becomes "a--".
        EXPECT_STREQ(again.GetName(), "a--");
        EXPECT_EQ(ReadThrough("a--:x.txt"), "a");
    }
    // Both names are released when their databases go out of scope.
    EXPECT_TRUE(Vok::File::Exists("a-:x.txt").Failed());
    EXPECT_TRUE(Vok::File::Exists("a--:x.txt").Failed());
}

} // namespace
