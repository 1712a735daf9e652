// The asset archives that texture conversion acquires: one database per
// name, kept open after its last release until the cache needs room.
#include "kelvaro/plugins/AssetArchive.h"

#include "common/temp_folder.h"
#include "vokbase/File.h"
#include "vokstore/ResourceSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(AssetArchive, SharedByNameAndKeptUntilEvicted) {
    Vok::ResourceSystem system;
    system.Init(nullptr);
    testutil::TempFolder dir;
    std::filesystem::create_directories(dir.File("tex"));
    std::ofstream(dir.File("tex/a.txt")) << "a";
    const Vok::PString folder(dir.Path().c_str());

    MorvexResourceDatabase *first = AcquireAssetArchive(Vok::PString("tex"), folder);
    ASSERT_NE(first, nullptr);
    MorvexResourceDatabase *second = AcquireAssetArchive(Vok::PString("tex"), folder);
    EXPECT_EQ(first, second);
    ReleaseAssetArchive(first);
    EXPECT_TRUE(Vok::File::Exists("tex:a.txt").Succeeded()); // still in use
    ReleaseAssetArchive(second);
    EXPECT_TRUE(Vok::File::Exists("tex:a.txt").Succeeded()); // cached
    EXPECT_EQ(AcquireAssetArchive(Vok::PString("tex"), folder), first);
    ReleaseAssetArchive(first);
    EXPECT_EQ(FlushAssetArchives(), 0);
    EXPECT_TRUE(Vok::File::Exists("tex:a.txt").Failed());
    ReleaseAssetArchive(nullptr);

    EXPECT_EQ(AcquireAssetArchive(Vok::PString(""), folder), nullptr);
    // A name that is not a plain relative name mounts nothing: none.
    EXPECT_EQ(AcquireAssetArchive(Vok::PString("../tex"), folder), nullptr);
}

} // namespace
