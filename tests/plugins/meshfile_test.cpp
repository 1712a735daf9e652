// The mesh chunk files: padded strings and size marks, the ".im", ".pm"
// and ".lm" readers against hand-computed bytes, and every bad-input check.
#include "meshtestkit.h"

#include "common/temp_folder.h"
#include "vokbase/File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace meshkit;

namespace {

// Builds the path of a fixture in the "mesh" folder below the folder named by the MORVEX_TEST_DATA
// environment variable.
std::string DataFile(const char *name) { return std::string(std::getenv("MORVEX_TEST_DATA")) + "/mesh/" + name; }

// Reads the whole file as raw bytes. A file that cannot be opened yields no bytes rather than an
// error, so the test that uses it fails later.
Bytes ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The outcome of one in-memory load. code stays -1 until Load has run, and the resource and
// definition are owned here so the test can inspect them after LoadBytes returns.
struct Loaded {
    int code = -1;
    std::unique_ptr<MorvexIndexedMeshResource> resource;
    std::unique_ptr<MorvexIndexedMeshDefinition> def;
};

// Loads bytes with the reader of the kind (".im", ".pm", ".lm") for a
// resource of the given name.
Loaded LoadBytes(const Bytes &bytes, const char *kind = "im", const char *resourceName = "x/y/mesh.im",
                 MeshSettings settings = MeshSettings(), bool skinningDisplay = false) {
    // A function-local static, so every call shares one Materials object, while each call gets its
    // own Display built with the skinning choice.
    static Materials materials;
    Display display(skinningDisplay);
    Loaded out;
    out.resource = std::make_unique<MorvexIndexedMeshResource>(Vok::PString(resourceName), nullptr);
    // Picks the reader by kind; any kind other than "lm" or "pm" falls back to the plain indexed
    // reader.
    if (std::string(kind) == "lm") {
        out.def = std::make_unique<MorvexIndexedMeshLODDefinition>(settings);
    } else if (std::string(kind) == "pm") {
        out.def = std::make_unique<MorvexProgressiveMeshDefinition>(settings);
    } else {
        out.def = std::make_unique<MorvexIndexedMeshDefinition>(settings);
    }
    // The reader gets the bytes from memory, so no file is needed on disk.
    out.def->SetFileData(bytes.data(), bytes.size());
    // FieldsOfTheVersions expects this last argument, 0xFFFFFFFF, to come back as the copied
    // vertex colour of a chunk that is not version 150.
    out.code = out.def->Load(&display, &materials, out.resource.get(), Vok::PString(resourceName), 0xFFFFFFFFu);
    return out;
}

Bytes Triangle() { return ReadBytes(DataFile("triangle.im")); }

// Lets a test write through a real Vok::File and then compare the exact bytes it produced.
Bytes WriteThroughFile(const std::function<void(Vok::File &)> &write) {
    // The temporary folder lives until the function returns, so the file still exists when it is
    // read back at the end.
    testutil::TempFolder dir;
    const std::string path = dir.File("out.bin");
    {
        Vok::File f;
        EXPECT_TRUE(f.Open(path.c_str(), Vok::File::kCreateTruncate | 1).Succeeded());
        write(f);
        f.Close();
    }
    return ReadBytes(path);
}

} // namespace

TEST(MeshFileSupport, PaddedStringsAndSizeMarks) {
    // A null string and an empty one both give four zero bytes: a zero count and no text.
    EXPECT_EQ(WriteThroughFile([](Vok::File &f) { Vok::MeshFileSupport::WritePaddedString(f, ""); }),
              Bytes({0, 0, 0, 0}));
    EXPECT_EQ(WriteThroughFile([](Vok::File &f) { Vok::MeshFileSupport::WritePaddedString(f, nullptr); }),
              Bytes({0, 0, 0, 0}));
    // The ten-character name gives a count of 10, then the text and two zero bytes, which pad it
    // to 12. With the four-byte count that makes 16 bytes in all.
    EXPECT_EQ(WriteThroughFile([](Vok::File &f) { Vok::MeshFileSupport::WritePaddedString(f, "t.m.onetex"); }),
              Bytes({0x0A, 0, 0, 0, 0x74, 0x2E, 0x6D, 0x2E, 0x6F, 0x6E, 0x65, 0x74, 0x65, 0x78, 0, 0}));
    EXPECT_EQ(WriteThroughFile([](Vok::File &f) {
                  f.Write("TAGX", 4, 1);
                  // After the four-byte tag the mark is at offset 4, where a size slot is
                  // reserved.
                  const int32_t mark = Vok::MeshFileSupport::MarkSizePos(f);
                  EXPECT_EQ(mark, 4);
                  f.Write("abcdef", 6, 1);
                  // The size written is 6, the bytes written since the slot. The later 'z' is not
                  // counted and lands after "abcdef", so writing resumes at the end rather than at
                  // the mark.
                  EXPECT_TRUE(Vok::MeshFileSupport::WriteSizeAtMark(f, mark));
                  f.Write("z", 1, 1);
              }),
              Cat({Text("TAGX"), U32({6}), Text("abcdefz")}));

    // A count past the data reads as empty text and leaves the cursor.
    const Bytes shortText = Cat({U32({9}), Text("abcd")});
    // The count says 9 but only four bytes follow.
    Vok::MemoryFile file(shortText.data(), shortText.size());
    EXPECT_EQ(Vok::MeshFileSupport::ReadPaddedString(file), "");
    // A failed read consumes nothing, not even the count.
    EXPECT_EQ(file.Tell(), 0u);
    const Bytes good = PS("t.m.onetex");
    Vok::MemoryFile file2(good.data(), good.size());
    EXPECT_EQ(Vok::MeshFileSupport::ReadPaddedString(file2), "t.m.onetex");
    // The 16 is the four-byte count, ten characters and two padding bytes.
    EXPECT_EQ(file2.Tell(), 16u);
    // Reads past the end leave the target and the cursor.
    uint32_t value = 7;
    // Only three bytes are visible, one short of a uint32_t.
    Vok::MemoryFile three(good.data(), 3);
    EXPECT_FALSE(three.Read(value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(three.Tell(), 0u);
}

TEST(MeshChunkFile, TheHandMadeTriangleLoads) {
    const Bytes im = Triangle();
    // The size is checked first, so a changed fixture fails here rather than in the field checks
    // below.
    ASSERT_EQ(im.size(), 318u);
    // Pins the fixture's first 24 bytes so that the byte offsets changed below still hit the same
    // fields.
    EXPECT_EQ(Bytes(im.begin(), im.begin() + 24),
              Bytes({0x56, 0x49, 0x52, 0x46, 0x36, 0x01, 0x00, 0x00, 0x49, 0x44, 0x58, 0x4D, 0x49, 0x4E, 0x46, 0x4F,
                     0x24, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00}));
    Loaded l = LoadBytes(im);
    ASSERT_EQ(l.code, 0);
    const MorvexIndexedMeshDefinition &d = *l.def;
    ASSERT_EQ(d.GetNumChunks(), 1u);
    EXPECT_EQ(d.GetVertexCount(0), 3u);
    EXPECT_EQ(d.GetIndexCount(0), 3u);
    EXPECT_EQ(d.GetTotalFaces(), 1u);
    EXPECT_EQ(d.GetTextureSetCount(0), 1u);
    // The owner name, the folder and the stored name.
    EXPECT_EQ(d.GetMaterialName(0), "x/y/mesh.im*x/y*t.m.onetex");
    const Vok::DisplayMaterial m = d.GetDisplayMaterial(0);
    EXPECT_FLOAT_EQ(m.colours[0][0], 1.0f);
    EXPECT_FLOAT_EQ(m.colours[3][0], 0.5f); // stored doubled
    EXPECT_FLOAT_EQ(m.colours[3][3], 0.5f); // the constructor's alpha halved too
    EXPECT_FLOAT_EQ(m.power, 10.0f);
    EXPECT_FLOAT_EQ(d.GetBoundsMax()[0], 1.0f);
    EXPECT_FLOAT_EQ(d.GetBoundsMax()[1], 1.0f);
    EXPECT_FLOAT_EQ(d.GetBoundsMin()[2], 0.0f);
    float positions[9];
    // The buffer holds three floats for each of the triangle's three vertices; the test checks
    // only positions[3].
    d.CopyPositions(0, positions, 12);
    EXPECT_FLOAT_EQ(positions[3], 1.0f);
    // Two edges of length 1 over texture edges of length 1: ratio 1.
    EXPECT_FLOAT_EQ(d.GetTexelScale(), 1.0f);

    Bytes tag = im;
    // Offsets 8 to 11 hold the form tag, which ReaderTable overwrites, so byte 12 starts the first
    // chunk's tag. Changing it is a structure error, code 3.
    tag[12] = 'X';
    EXPECT_EQ(LoadBytes(tag).code, 3);
    Bytes version = im;
    // Byte 20 lies in the INFO version. The table accepts 100 to 104 and rejects 99, and 105 is
    // rejected as an unsupported version, code 4.
    version[20] = 105;
    EXPECT_EQ(LoadBytes(version).code, 4);
    // No bytes at all give code 2, which is the same for the ".lm" reader in the table.
    EXPECT_EQ(LoadBytes(Bytes()).code, 2);
}

namespace {
// One table row: a label for failure messages, the reader kind passed to LoadBytes, the file
// bytes, and the code Load must return.
struct ReaderCase {
    const char *what;
    const char *kind;
    Bytes bytes;
    int code;
};

// A one-chunk ".im" file whose INFO version and material can be varied while the geometry stays
// fixed.
Bytes TriangleIm(const Geom &g, uint32_t infoVersion = 101, const Bytes &matl = Matl()) {
    return Im({InfoIm(infoVersion, 1), Chnk(matl, GeomChunk(g))});
}

// Builds the INFO chunk of a ".lm" file. It carries the level count, then for each named level its
// index, its padded name and a trailing byte of 1.
Bytes InfoLm(uint32_t levels, std::vector<std::pair<uint32_t, std::string>> named = {}) {
    Bytes p = Cat({U32({100}), F32({0, 0, 0, 0, 0, 0, 1}), U32({levels, 0}), F32({0, 1, 0, 0, 0}),
                   U32({uint32_t(named.size())})});
    for (const auto &n : named) p = Cat({p, U32({n.first}), PS(n.second), Bytes{1}});
    return Chunk("INFO", p);
}

// Writes one MESH chunk per distance, independent of the declared level count. Each LCHK points at
// materialIndex in a MATT table holding exactly one material, so index 1 is past the table.
Bytes Lm(uint32_t levels, std::vector<float> distances, uint32_t materialIndex = 0,
         std::vector<std::pair<uint32_t, std::string>> named = {}, const Bytes &matl = Matl()) {
    Geom g;
    g.lod = true;
    Bytes body = Cat({InfoLm(levels, named), Chunk("MATT", Cat({U32({100, 1}), matl}))});
    for (float d : distances) {
        const Bytes lchk = Chunk("LCHK", Cat({U32({100, 0, materialIndex}), GeomChunk(g)}));
        body = Cat({body, Chunk("MESH", Cat({U32({100, 1, 0, 0}), F32({d}), lchk}))});
    }
    return Chunk("VIRF", Cat({Text("LODM"), body}));
}

// Wraps a leaf bone in depth parent bones, each declaring one child. With depth 300 the load fails
// and with 100 it loads, so the reader's nesting limit lies between the two.
Bytes DeepSkeleton(int depth) {
    Bytes bone = Chunk("BONE", Cat({U32({100}), PS("leaf"), F32({0, 0, 0, 0, 0, 0, 1}), U32({0})}));
    for (int i = 0; i < depth; ++i)
        bone = Chunk("BONE", Cat({U32({100}), PS("b"), F32({0, 0, 0, 0, 0, 0, 1}), U32({1}), bone}));
    return Chunk("SKEL", Cat({U32({100}), bone}));
}
} // namespace

TEST(MeshChunkFile, ReaderTable) {
    Geom plain;
    Geom v150 = plain;
    v150.version = 150;
    v150.sets = 2;
    Geom code3 = plain;
    // Primitive code 3 is not accepted, which is the "primitive code 3" case below.
    code3.flags = 3;
    Geom badIndex = plain;
    // Index 3 equals the vertex count of 3, one past the last valid index.
    badIndex.index = {0, 1, 3};
    Geom hugeVertices = plain;
    // A count this large cannot fit in the remaining bytes, so the size check must reject it
    // before anything is allocated.
    hugeVertices.vertices = 0x40000000;
    hugeVertices.index = {};
    hugeVertices.indices = 0;
    Geom empty = plain;
    empty.indices = 0;
    empty.index = {};
    const Bytes tri = TriangleIm(plain);
    Bytes badForm = tri;
    // Writes the ".lm" form tag into a ".im" file. The ".im" reader rejects it, and the ".lm"
    // reader likewise rejects the plain triangle.
    std::memcpy(&badForm[8], "LODM", 4);
    Bytes notVirf = tri;
    notVirf[0] = 'W';
    const Bytes matlHugeProps =
        Chunk("MATL", Cat({U32({103}), PS("m"), U32({0x10000000})}));
    const Bytes pmZero = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)), Pmin(101, {}, {}, {}, {})});
    const Bytes pmOld = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)), Pmin(100, {}, {}, {}, {})});
    const Bytes pmAll =
        Im({InfoIm(102, 1, 1, 1), Chnk(Matl(), GeomChunk(plain)), Infl({{"root", "", {{0, {{0, 1.0f}}}}}}),
            Atch({"a.x"}), Pmin(101, {0, 1}, {{1, 1, 1, 2}}, {{0, 1}}, {1})});
    const Bytes pmAtchLast = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)),
                                 Pmin(101, {}, {}, {}, {}), Atch({"a.x"})});
    const Bytes pmShortRun = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)),
                                 Pmin(101, {0, 1}, {{1, 1, 1, 1}}, {{0, 1}}, {1})});
    const Bytes pmGroupChunk = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)),
                                   Pmin(101, {0}, {{1, 1, 1, 1}}, {{5, 1}}, {1})});
    const Bytes pmIndexPosition = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)),
                                      Pmin(101, {3}, {{1, 1, 1, 1}}, {{0, 1}}, {1})});
    const Bytes pmHugeCount = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)),
                                  Chunk("PMIN", U32({101, 0x7FFFFFFF, 0, 0, 0}))});
    const Bytes inflBadVersion =
        Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)), Infl({{"root", "", {}}}, 99)});
    const Bytes inflHuge = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)), Chunk("INFL", U32({100, 0x08000000}))});
    const Bytes inflHugeInfluences =
        Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)),
            Chunk("INFL", Cat({U32({100, 1}), PS("r"), PS(""), F32({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}),
                               U32({1, 0, 0x10000000})}))});
    const Bytes chunkCountHuge = Im({InfoIm(101, 0x10000000), Chnk(Matl(), GeomChunk(plain))});
    const Bytes atchHuge = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)), Chunk("ATCH", U32({100, 0x01000000}))});
    const Bytes deep = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)), DeepSkeleton(300)});
    const Bytes deepOk = Im({InfoIm(101, 1), Chnk(Matl(), GeomChunk(plain)), DeepSkeleton(100)});
    Geom lodGeom = plain;
    lodGeom.lod = true;
    const Bytes lmBadMaterial = Lm(1, {10.0f}, 1);
    const Bytes lmMisordered = Lm(2, {10.0f, 5.0f});
    const Bytes lmEqual = Lm(2, {10.0f, 10.0f});
    const Bytes lmUnlisted = Lm(2, {10.0f, -1.0f});
    const Bytes lmListed = Lm(2, {10.0f, -1.0f}, 0, {{1, "cab"}});
    const Bytes lmNamedFirst = Lm(2, {-1.0f, 10.0f}, 0, {{0, "cab"}});
    const Bytes lmNoLevel = Lm(0, {});
    const Bytes lmMatl102 = Lm(1, {10.0f}, 0, {}, Matl(102));
    // The level count is huge but no MESH chunk follows, so the count must be checked against the
    // data left.
    const Bytes lmHugeLevels = Chunk("VIRF", Cat({Text("LODM"), InfoLm(0x20000000)}));

    const std::vector<ReaderCase> cases = {
        {"first tag not VIRF", "im", notVirf, 3},
        {"form tag of the other kind", "im", badForm, 3},
        {"form tag of the other kind (.lm)", "lm", tri, 3},
        {"INFO 100", "im", Im({InfoIm(100, 1), Chnk(Matl(), GeomChunk(plain))}), 0},
        {"INFO 104 skips six floats", "im", Im({InfoIm(104, 1), Chnk(Matl(), GeomChunk(plain))}), 0},
        {"INFO 99", "im", Im({InfoIm(99, 1), Chnk(Matl(), GeomChunk(plain))}), 4},
        {"GEOM 150 with two texture sets", "im", TriangleIm(v150), 0},
        {"GEOM 100", "im", TriangleIm([&] { Geom g = plain; g.version = 100; return g; }()), 4},
        {"primitive code 3", "im", TriangleIm(code3), 3},
        {"index equal to the vertex count", "im", TriangleIm(badIndex), 3},
        {"vertex count past the data", "im", TriangleIm(hugeVertices), 3},
        {"property count past the data", "im", Im({InfoIm(101, 1), Chnk(matlHugeProps, GeomChunk(plain))}), 3},
        {"MATL 104", "im", TriangleIm(plain, 101, Matl(104)), 4},
        {"chunk count past the data", "im", chunkCountHuge, 3},
        {"empty chunk dropped", "im", TriangleIm(empty), 0},
        {"attachment count past the data", "im", atchHuge, 3},
        {"INFL wrong version: length check", "im", inflBadVersion, 3},
        {"INFL bone count past the data", "im", inflHuge, 3},
        {"INFL influence count past the data", "im", inflHugeInfluences, 3},
        {"SKEL 300 deep", "im", deep, 3},
        {"SKEL 100 deep", "im", deepOk, 0},
        {"PMIN all zero", "pm", pmZero, 0},
        {"PMIN 100: length check", "pm", pmOld, 3},
        {"INFL, ATCH, PMIN", "pm", pmAll, 0},
        {"ATCH after PMIN", "pm", pmAtchLast, 3},
        {"PMIN step runs not summing", "pm", pmShortRun, 3},
        {"PMIN group chunk not below the count", "pm", pmGroupChunk, 3},
        {"PMIN index position outside the chunk", "pm", pmIndexPosition, 3},
        {"PMIN count past the data", "pm", pmHugeCount, 3},
        {".lm one level", "lm", Lm(1, {10.0f}), 0},
        {".lm LCHK material index past MATT", "lm", lmBadMaterial, 3},
        {".lm distance below the previous", "lm", lmMisordered, 3},
        {".lm equal distances", "lm", lmEqual, 0},
        {".lm -1 not named", "lm", lmUnlisted, 3},
        {".lm -1 named", "lm", lmListed, 0},
        {".lm named level first", "lm", lmNamedFirst, 3},
        {".lm no level", "lm", lmNoLevel, 3},
        {".lm MATL 102", "lm", lmMatl102, 4},
        {".lm level count past the data", "lm", lmHugeLevels, 3},
        {".lm empty", "lm", Bytes(), 2},
    };
    // Each failure message names the row by its label.
    for (const ReaderCase &c : cases) EXPECT_EQ(LoadBytes(c.bytes, c.kind).code, c.code) << c.what;

    // Cutting the triangle anywhere fails, never crashes.
    for (size_t n = 0; n < tri.size(); ++n) EXPECT_NE(LoadBytes(Bytes(tri.begin(), tri.begin() + n)).code, 0) << n;
}

TEST(MeshChunkFile, FieldsOfTheVersions) {
    Geom v150;
    v150.version = 150;
    v150.sets = 2;
    Loaded a = LoadBytes(TriangleIm(v150));
    ASSERT_EQ(a.code, 0);
    EXPECT_EQ(a.def->GetTextureSetCount(0), 2u);
    // An unnamed chunk reads back as a zero-length name.
    EXPECT_EQ(a.def->GetChunkName(0).Length(), 0);
    uint32_t colours[3];
    a.def->CopyColours(0, false, 0, colours);
    // With version 150 the colour comes from the file, unlike the fallback value checked for the
    // named chunk below.
    EXPECT_EQ(colours[0], 0xFF00FF00u);

    Geom named;
    named.name = "body";
    Loaded b = LoadBytes(TriangleIm(named));
    ASSERT_EQ(b.code, 0);
    EXPECT_STREQ(b.def->GetChunkName(0), "body");
    b.def->CopyColours(0, false, 0, colours);
    EXPECT_EQ(colours[0], 0xFFFFFFFFu); // the load's colour value

    // MATL 102: no third colour, power 10; 103 power 4 becomes 10 in ".im"
    // files and stays 4 in ".lm" files.
    Loaded c = LoadBytes(TriangleIm(Geom(), 101, Matl(102, "m", 0.75f, 4.0f)));
    ASSERT_EQ(c.code, 0);
    EXPECT_FLOAT_EQ(c.def->GetDisplayMaterial(0).colours[2][0], 0.0f);
    EXPECT_FLOAT_EQ(c.def->GetDisplayMaterial(0).colours[2][3], 0.0f);
    EXPECT_FLOAT_EQ(c.def->GetDisplayMaterial(0).colours[1][0], 0.75f);
    EXPECT_FLOAT_EQ(c.def->GetDisplayMaterial(0).power, 10.0f);
    Loaded d = LoadBytes(TriangleIm(Geom(), 101, Matl(103, "m", 1.0f, 4.0f)));
    EXPECT_FLOAT_EQ(d.def->GetDisplayMaterial(0).power, 10.0f);
    Loaded e = LoadBytes(Lm(1, {10.0f}, 0, {}, Matl(103, "m", 1.0f, 4.0f)), "lm");
    ASSERT_EQ(e.code, 0);
    EXPECT_FLOAT_EQ(e.def->GetDisplayMaterial(0).power, 4.0f);

    // Textures are looked up beside the mesh.
    Loaded t = LoadBytes(TriangleIm(Geom(), 101, Matl(103, "m", 1.0f, 10.0f, {"a/b/wood.tga", "../../etc.tga"})));
    ASSERT_EQ(t.code, 0);
    // Textures are resolved only on this call; the names are compared after it.
    t.def->ResolveTextures();
    const auto textures = t.def->GetMaterialTextures(0);
    ASSERT_EQ(textures.size(), 2u);
    // Both stored paths keep only their file name, which is placed in "x/y", the folder of the
    // resource "x/y/mesh.im". So "a/b/wood.tga" becomes "x/y/wood.tga", and "../../etc.tga" cannot
    // climb out.
    EXPECT_EQ(textures[0].name, "x/y/wood.tga");
    EXPECT_EQ(textures[1].name, "x/y/etc.tga");

    // An empty chunk is dropped with its material.
    Geom empty;
    empty.indices = 0;
    empty.index = {};
    // The first of the two chunks has no indices, so it is dropped.
    Loaded f = LoadBytes(Im({InfoIm(101, 2), Chnk(Matl(), GeomChunk(empty)), Chnk(Matl(103, "kept"), GeomChunk(Geom()))}));
    ASSERT_EQ(f.code, 0);
    ASSERT_EQ(f.def->GetNumChunks(), 1u);
    // After the drop, index 0 refers to the second chunk, so its material "kept" is the one named
    // here.
    EXPECT_EQ(f.def->GetMaterialName(0), "x/y/mesh.im*x/y*kept");
}
