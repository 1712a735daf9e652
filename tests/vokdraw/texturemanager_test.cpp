// The texture manager's lookup through a resource database: a texture named
// by a material is the database's resource of that name, made by the
// resource type of its extension and loaded by that type's loader, one
// texture object per resource while anyone holds it.
#include "vokbase/File.h"
#include "vokdraw/RenderState.h"
#include "vokdraw/TextureResource.h"
#include "vokstore/ResourceDatabase.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include "common/temp_folder.h"
#include "redtexture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// 2x1 uncompressed true-colour TGA, 32 bits, top-left origin.
const Bytes kTga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 32, 0x28, 10, 20, 30, 40, 50, 60, 70, 80};
// 1x1 BMP, 24 bits: B, G, R and a pad to 4 bytes.
const Bytes kBmp = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 24, 0,
                    0, 0, 0, 0, 4, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    7, 8, 9, 0};

// A resource of another kind, under an extension of its own.
class NotATexture : public Vok::Resource {
public:
    using Vok::Resource::Resource;
    int Load(const char *) override { return Vok::RES_RESOURCEOK; }
};

class TextureLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        new Vok::ResourceType<NotATexture>(Vok::PString("tmx"), Vok::UId("7A3E0C11-5B2D-4C8E-9F10-3D4E5F60A7B1"),
                                           Vok::ResourceTypeFamily());
    }
    void SetUp() override {
        system.Init(nullptr);
        std::filesystem::create_directories(dir.File("root/a"));
        Put("root/a/wood.tga", kTga);
        Put("root/a/red.texture", RedTextureFile());
        Put("root/a/glass.bmp", kBmp);
        Put("root/a/glass.texture.txt", "Primary=glass.bmp\r\n");
        Put("root/a/broken.png", "not a png");
        Put("root/a/thing.tmx", "x");
        Put("outside.tga", kTga); // beside the mount, never reached
        ASSERT_TRUE(Vok::File::Subst("texdb", (dir.File("root") + "/").c_str(), true));
        db = std::make_unique<Vok::ResourceDatabase>(Vok::PString("texdb"));
    }
    void TearDown() override { db.reset(); }
    void Put(const std::string &name, const Bytes &bytes) {
        std::ofstream(dir.File(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    void Put(const std::string &name, const std::string &text) { std::ofstream(dir.File(name)) << text; }
    static Vok::Resource *ResourceOf(const Vok::TexturePtr &texture) {
        auto *made = dynamic_cast<Vok::ResourceTexture *>(texture.get());
        return made ? made->GetResource() : nullptr;
    }

    testutil::TempFolder dir;
    Vok::ResourceSystem system;
    std::unique_ptr<Vok::ResourceDatabase> db;
    Vok::TextureManager textures;
};

} // namespace

TEST_F(TextureLookup, EachKindIsMadeAndLoadedByItsType) {
    const struct {
        const char *name;
        bool found;
        bool loaded;
        uint32_t width, height;
        int format;
    } cases[] = {
        {"a/wood.tga", true, true, 2, 1, Vok::TextureResource::kFormatRGBA},
        {"a/red.texture", true, true, 4, 4, Vok::TextureResource::kFormatRGB},
        // "glass.texture" does not exist: its description does.
        {"a/glass.texture", true, true, 1, 1, Vok::TextureResource::kFormatRGBA},
        // Found, but its file does not load: the texture says so.
        {"a/broken.png", true, false, 0, 0, 0},
        {"a/missing.tga", false, false, 0, 0, 0},
        {"../outside.tga", false, false, 0, 0, 0},
        {"/etc/passwd.tga", false, false, 0, 0, 0},
        {"a/thing.tmx", false, false, 0, 0, 0}, // a resource, but no texture
        {"", false, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Vok::TexturePtr texture = textures.Find(db.get(), c.name);
        ASSERT_EQ(texture != nullptr, c.found);
        if (!texture) continue;
        EXPECT_EQ(texture->GetName(), c.name);
        EXPECT_EQ(texture->IsLoaded(), c.loaded);
        auto *resource = dynamic_cast<Vok::TextureResource *>(ResourceOf(texture));
        ASSERT_NE(resource, nullptr);
        EXPECT_EQ(resource->GetDatabase(), db.get());
        if (!c.loaded) continue;
        uint32_t width = 0, height = 0;
        resource->GetSize(width, height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(resource->GetFormat(), c.format);
    }
    // The three kinds come from their own classes.
    EXPECT_NE(dynamic_cast<Vok::ImageTextureResource *>(ResourceOf(textures.Find(db.get(), "a/wood.tga"))), nullptr);
    EXPECT_NE(dynamic_cast<Vok::AsciiTextureResource *>(ResourceOf(textures.Find(db.get(), "a/glass.texture"))),
              nullptr);
    auto *red = ResourceOf(textures.Find(db.get(), "a/red.texture"));
    EXPECT_EQ(dynamic_cast<Vok::ImageTextureResource *>(red), nullptr);
    EXPECT_EQ(dynamic_cast<Vok::AsciiTextureResource *>(red), nullptr);
    // The loaded pixels are the file's: B, G, R, A of the first TGA pixel.
    std::unique_ptr<Vok::Bitmap> mip(
        static_cast<Vok::TextureResource *>(ResourceOf(textures.Find(db.get(), "a/wood.tga")))->GetMip(0, 0, 2, 1));
    ASSERT_TRUE(mip);
    EXPECT_EQ(Bytes(mip->GetData(), mip->GetData() + 4), (Bytes{10, 20, 30, 40}));
}

TEST_F(TextureLookup, OneTexturePerResourceWhileHeld) {
    Vok::TexturePtr first = textures.Find(db.get(), "a/wood.tga");
    ASSERT_TRUE(first);
    Vok::Resource *resource = ResourceOf(first);
    EXPECT_EQ(textures.Find(db.get(), "a/wood.tga"), first);
    // Other spellings of the same resource name share it; the texture
    // carries the resource name.
    EXPECT_EQ(textures.Find(db.get(), "A\\Wood.TGA"), first);
    EXPECT_EQ(textures.Find(db.get(), "./a//wood.tga"), first);
    EXPECT_EQ(textures.Find(db.get(), "A/Wood.tga")->GetName(), "a/wood.tga");
    // The texture holds one reference and one lock on the resource.
    EXPECT_EQ(resource->GetReferenceCount(), 1);
    EXPECT_EQ(resource->GetActiveLocks(), 1);
    EXPECT_EQ(resource->GetLoadCount(), 1);

    // The priority a material gives the texture reaches the resource.
    first->SetPriority(2.5f);
    EXPECT_FLOAT_EQ(resource->GetPriority(), 2.5f);

    // A duplicate is another texture of the same resource.
    Vok::TexturePtr copy = first->Duplicate();
    EXPECT_NE(copy, first);
    EXPECT_EQ(ResourceOf(copy), resource);
    EXPECT_TRUE(copy->IsLoaded());
    EXPECT_FLOAT_EQ(copy->GetPriority(), 2.5f);
    EXPECT_EQ(resource->GetReferenceCount(), 2);
    copy.reset();

    // Let go, the resource keeps no reference or lock; the database keeps it
    // and a new lookup makes a new texture of the same resource without
    // reading the file again.
    first.reset();
    EXPECT_EQ(resource->GetReferenceCount(), 0);
    EXPECT_EQ(resource->GetActiveLocks(), 0);
    Vok::TexturePtr again = textures.Find(db.get(), "a/wood.tga");
    EXPECT_EQ(ResourceOf(again), resource);
    EXPECT_EQ(resource->GetLoadCount(), 1);

    // A file that does not load stays the same failing texture while held.
    Vok::TexturePtr broken = textures.Find(db.get(), "a/broken.png");
    ASSERT_TRUE(broken);
    EXPECT_EQ(textures.Find(db.get(), "a/broken.png"), broken);
    EXPECT_FALSE(broken->IsLoaded());
}

TEST_F(TextureLookup, RegisteredNamesComeFirstAndDatabasesApart) {
    auto own = std::make_shared<Vok::Texture>("a/wood.tga");
    textures.Register("a/wood.tga", own);
    EXPECT_EQ(textures.Find(db.get(), "a/wood.tga"), own);
    EXPECT_EQ(textures.Find(nullptr, "a/wood.tga"), own);
    // Without a database only registered names are found.
    EXPECT_EQ(textures.Find(nullptr, "a/red.texture"), nullptr);

    // Two databases over the same folder give textures of their own.
    ASSERT_TRUE(Vok::File::Subst("texdb2", (dir.File("root") + "/").c_str(), true));
    Vok::ResourceDatabase other(Vok::PString("texdb2"));
    Vok::TexturePtr mine = textures.Find(db.get(), "a/red.texture");
    Vok::TexturePtr theirs = textures.Find(&other, "a/red.texture");
    ASSERT_TRUE(mine && theirs);
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(ResourceOf(theirs)->GetDatabase(), &other);
}

TEST_F(TextureLookup, ATextureOutlivesItsDatabase) {
    Vok::TexturePtr texture = textures.Find(db.get(), "a/red.texture");
    ASSERT_TRUE(texture);
    Vok::ResourceDatabase *gone = db.get();
    db.reset(); // the held resource is detached, not destroyed
    EXPECT_TRUE(texture->IsLoaded());
    uint32_t width = 0, height = 0;
    static_cast<Vok::TextureResource *>(ResourceOf(texture))->GetSize(width, height);
    EXPECT_EQ(width, 4u);
    // The manager no longer hands out the detached resource's texture for
    // that database (another database may take its place).
    ASSERT_TRUE(Vok::File::Subst("texdb", (dir.File("root") + "/").c_str(), true));
    db = std::make_unique<Vok::ResourceDatabase>(Vok::PString("texdb"));
    Vok::TexturePtr fresh = textures.Find(db.get(), "a/red.texture");
    ASSERT_TRUE(fresh);
    if (db.get() == gone) {
        EXPECT_NE(fresh, texture);
    }
    EXPECT_EQ(ResourceOf(fresh)->GetDatabase(), db.get());
    texture.reset(); // the detached resource dies with its last reference
}

TEST_F(TextureLookup, ConcurrentLookupsShareOneLoadedTexture) {
    std::vector<Vok::TexturePtr> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = textures.Find(db.get(), i % 2 ? "a/glass.texture" : "a/wood.tga"); });
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i]);
        EXPECT_TRUE(got[i]->IsLoaded());
        EXPECT_EQ(got[i], got[i % 2]);
    }
    EXPECT_EQ(ResourceOf(got[0])->GetLoadCount(), 1);
    EXPECT_EQ(ResourceOf(got[1])->GetLoadCount(), 1);
}
