// The LOD mesh: its text description, the ".lm" writer against the
// hand-computed file, and write-read-write of a generated mesh.
#include "meshtestkit.h"

#include "common/temp_folder.h"
#include "vokbase/File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace meshkit;

namespace {

// Fixtures are looked up under the folder named by MORVEX_TEST_DATA, in its "mesh" subfolder, so
// "triangle.lm" becomes "<MORVEX_TEST_DATA>/mesh/triangle.lm".
std::string DataFile(const char *name) { return std::string(std::getenv("MORVEX_TEST_DATA")) + "/mesh/" + name; }

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty Bytes, because
// the iterator range is empty at once.
Bytes ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // any later read or load of the same path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// An ".im" of one triangle per chunk with two bones moving it and the given
// attachment points.
Bytes SkinnedIm(uint32_t chunks, float scale, std::vector<std::string> attachments = {"a.lamp", "door:cull:left"},
                std::vector<std::string> boneNames = {"root", "arm"}) {
    // The mesh starts with the info block, and one material-and-geometry chunk per loop pass is
    // appended to it in order.
    Bytes body = InfoIm(102, chunks, 2, 2);
    for (uint32_t c = 0; c < chunks; ++c) {
        Geom g;
        g.influences = 2;
        // Three vertices: scale stretches the second along x and the third along y, and the
        // third's z is the chunk index. With scale 3 the farthest x is 3.0, which
        // LevelsByDistanceAndByLabel reads back as the bounds.
        g.pos = {0, 0, 0, scale, 0, 0, 0, scale, float(c)};
        // Chunk 0 stores "t.m.onetex" and every later chunk stores "second.m.onetex".
        body = Cat({body, Chnk(Matl(103, c ? "second.m.onetex" : "t.m.onetex"), GeomChunk(g))});
    }
    std::vector<Bone> bones;
    for (size_t b = 0; b < boneNames.size(); ++b) {
        // Every bone after the first names the first bone as its parent, and the first has an
        // empty parent.
        Bone bone{boneNames[b], b ? boneNames[0] : "", {}};
        // Each bone gets one entry per chunk, so the influence data covers every chunk. The second
        // pair's index, b + 1, differs per bone.
        for (uint32_t c = 0; c < chunks; ++c) bone.entries.push_back({c, {{0, 0.5f}, {uint32_t(b + 1), 1.0f}}});
        bones.push_back(bone);
    }
    body = Cat({body, Infl(bones)});
    // An empty list leaves out the attachment block entirely; "noatch.im" relies on this for the
    // attachment-count mismatch case.
    if (!attachments.empty()) body = Cat({body, Atch(attachments)});
    return Im({body});
}

// Each Load writes the text into a temporary folder that holds the level meshes, then parses it
// with a freshly made resource and definition. Earlier results do not carry over between loads in
// one test.
class LodText : public ::testing::Test {
protected:
    void Put(const std::string &name, const Bytes &bytes) { WriteFile(dir.File(name), bytes); }
    // Text overload, written without binary mode, for descriptions and text meshes.
    void Put(const std::string &name, const std::string &text) { std::ofstream(dir.File(name)) << text; }
    // Loads "ship.lm.txt" of the folder for a resource "ship.lm" there.
    int Load(const std::string &text) {
        Put("ship.lm.txt", text);
        resource = std::make_unique<MorvexIndexedMeshLODResource>(Vok::PString(dir.File("ship.lm").c_str()), nullptr);
        def = std::make_unique<MorvexIndexedMeshLODDefinition>(MeshSettings());
        // Returns the loader's code. Besides 0, the cases in DescriptionTable show 2 for an
        // unreadable file or unbalanced braces, 3 for an invalid level set, and 4 for an
        // unsupported version.
        return def->LoadLodText(&display, &materials, resource.get(), Vok::PString(dir.File("ship.lm.txt").c_str()),
                                0xFFFFFFFFu);
    }
    void SetUp() override {
        // Level files: hi is one chunk at scale 1, lo is two chunks at scale 2, and cab is one
        // chunk at scale 3.
        Put("hi.im", SkinnedIm(1, 1.0f));
        Put("lo.im", SkinnedIm(2, 2.0f));
        Put("cab.im", SkinnedIm(1, 3.0f));
        Put("plain.im", ReadFile(DataFile("triangle.im")));
        // onebone, otherbones and noatch each differ from hi.im in exactly one respect (bone
        // count, a bone name, attachments), so pairing them with hi.im triggers one mismatch each.
        Put("onebone.im", SkinnedIm(1, 1.0f, {"a.lamp", "door:cull:left"}, {"root"}));
        Put("otherbones.im", SkinnedIm(1, 1.0f, {"a.lamp", "door:cull:left"}, {"root", "leg"}));
        Put("noatch.im", SkinnedIm(1, 1.0f, {}));
    }
    Bytes WriteOut(MorvexIndexedMeshLODDefinition &d, int expect = 0) {
        const std::string path = dir.File("out.lm");
        {
            Vok::File f;
            EXPECT_TRUE(f.Open(path.c_str(), Vok::File::kCreateTruncate | 1).Succeeded());
            // Write's return code is checked against expect, which defaults to 0; an empty
            // definition is expected to return 1.
            EXPECT_EQ(d.Write(f), expect);
            f.Close();
        }
        return ReadFile(path);
    }
    testutil::TempFolder dir;
    Materials materials;
    Display display;
    std::unique_ptr<MorvexIndexedMeshLODResource> resource;
    std::unique_ptr<MorvexIndexedMeshLODDefinition> def;
};

const char *const kHeader = "version=1.00\n";

// Level("10", "hi.im") gives "mesh=10\n{\nname=hi.im\n}\n". Any extra keys in more go just before
// the closing brace.
std::string Level(const std::string &value, const std::string &file, const std::string &more = "") {
    return "mesh=" + value + "\n{\nname=" + file + "\n" + more + "}\n";
}

} // namespace

TEST_F(LodText, WritingTheTriangleGivesTheHandComputedFile) {
    ASSERT_EQ(Load(std::string(kHeader) + Level("0", "plain.im")), 0);
    const Bytes expected = ReadFile(DataFile("triangle.lm"));
    // The fixture's size is checked first, so a wrong or missing fixture fails here rather than as
    // a byte mismatch.
    ASSERT_EQ(expected.size(), 394u);
    EXPECT_EQ(WriteOut(*def), expected);

    // It reads back equal; the fourth colour is unchanged.
    MorvexIndexedMeshLODDefinition back{MeshSettings()};
    // The bytes are handed over directly, so Load parses the binary form, not a text description.
    back.SetFileData(expected.data(), expected.size());
    ASSERT_EQ(back.Load(&display, &materials, resource.get(), Vok::PString("x.lm"), 0), 0);
    EXPECT_EQ(back.GetLevelCount(), 1u);
    ASSERT_EQ(back.GetNumChunks(), 1u);
    EXPECT_EQ(back.GetVertexCount(0), 3u);
    EXPECT_FLOAT_EQ(back.GetDisplayMaterial(0).colours[3][0], 0.5f);
    EXPECT_FLOAT_EQ(back.GetDistances()[0], 0.0f);
    // Writing the reloaded definition must reproduce the fixture byte for byte.
    EXPECT_EQ(WriteOut(back), expected);

    // No level: nothing written.
    MorvexIndexedMeshLODDefinition none{MeshSettings()};
    // A definition with no levels writes nothing and returns 1, leaving the truncated file empty.
    EXPECT_EQ(WriteOut(none, 1), Bytes());
}

TEST_F(LodText, LevelsByDistanceAndByLabel) {
    ASSERT_EQ(Load(std::string(kHeader) + Level("10", "hi.im") + Level("50", "lo.im") +
                   Level("Cab", "cab.im", "animated=TRUE\n")),
              0);
    // Only numeric levels give distances; "Cab" is a label, so two distances remain.
    EXPECT_EQ(def->GetDistances(), std::vector<float>({10.0f, 50.0f}));
    ASSERT_EQ(def->GetNamedLevels().size(), 1u);
    // The label is stored lower-cased ("Cab" becomes "cab"). Its level is 2, the third level in
    // order of appearance.
    EXPECT_STREQ(def->GetNamedLevels()[0].label, "cab");
    EXPECT_EQ(def->GetNamedLevels()[0].level, 2u);
    EXPECT_TRUE(def->GetNamedLevels()[0].animated);
    EXPECT_EQ(def->GetLevelCount(), 3u);
    // The current chunk set is the level of the largest distance (lo.im: two
    // chunks).
    EXPECT_EQ(def->GetNumChunks(), 2u);
    // lo.im has two chunks of one triangle each, so 2 faces.
    EXPECT_EQ(def->GetTotalFaces(), 2u);
    EXPECT_FLOAT_EQ(def->GetMultiplier(), 1.0f);
    EXPECT_EQ(def->GetCalcPoint(), 0u);
    // The largest level's bounds win (cab.im is scaled 3).
    EXPECT_FLOAT_EQ(def->GetBoundsMax()[0], 3.0f);
    // door:cull:left is kept as door:left and remembered as culled.
    ASSERT_EQ(def->GetNumAttachments(), 2u);
    EXPECT_STREQ(def->GetAttachmentName(1), "door:left");
    ASSERT_EQ(def->GetCulledNames().size(), 1u);
    EXPECT_STREQ(def->GetCulledNames()[0], "door:left");
    // The level meshes share the first level's bone slots.
    ASSERT_EQ(def->GetBoneTable().size(), 2u);
    // One row per bone (root, arm), each listing all three levels.
    EXPECT_EQ(def->GetBoneTable()[1].levels.size(), 3u);
}

TEST_F(LodText, DescriptionTable) {
    struct Case {
        const char *what;
        std::string text;
        int code;
    };
    const std::string h = kHeader;
    const std::vector<Case> cases = {
        {"50 then 10", h + Level("50", "hi.im") + Level("10", "lo.im"), 3},
        {"10 and 10", h + Level("10", "hi.im") + Level("10", "lo.im"), 3},
        {"label first", h + Level("cab", "cab.im") + Level("10", "hi.im"), 3},
        {"numeric label", h + Level("10", "hi.im") + Level("cab", "cab.im") + Level("20", "lo.im"), 3},
        {"repeated label", h + Level("10", "hi.im") + Level("cab", "cab.im") + Level("CAB", "lo.im"), 3},
        {"no mesh item", h + "offset=1\n", 3},
        {"distance level without name", h + "mesh=10\n{\nanimated=1\n}\n", 3},
        {"version 2.00", "version=2.00\n" + Level("10", "hi.im"), 4},
        {"version absent is 1.00", Level("10", "hi.im"), 0},
        {"version 1.009 is 1.00", "version=1.009\n" + Level("10", "hi.im"), 0},
        {"version 0.999", "version=0.999\n" + Level("10", "hi.im"), 4},
        {"version past any integer", "version=298532534692898532534690\n" + Level("10", "hi.im"), 4},
        {"version -1e30", "version=-1e30\n" + Level("10", "hi.im"), 4},
        {"unbalanced braces", h + "mesh=10\n{\nname=hi.im\n", 2},
        {"name leaving the folder", h + Level("10", "../hi.im"), 3},
        {"missing level file", h + Level("10", "gone.im"), 2},
        {"other bone count", h + Level("10", "hi.im") + Level("20", "onebone.im"), 3},
        {"bone missing from a level", h + Level("10", "hi.im") + Level("20", "otherbones.im"), 3},
        {"other attachment count", h + Level("10", "hi.im") + Level("20", "noatch.im"), 3},
        {"text mesh level (no layout known)", h + Level("10", "body.imtxt"), 3},
    };
    // Written once before the loop, for the text-mesh case.
    Put("body.imtxt", std::string("anything=1\n"));
    // Each Load replaces the resource and definition, so the cases do not affect one another.
    for (const Case &c : cases) EXPECT_EQ(Load(c.text), c.code) << c.what;
}

TEST_F(LodText, SharedFilesAndSettings) {
    // "door" and "hatch" name the same file, and "near" reuses the distance level's file. Levels
    // are counted per distinct file: hi.im and cab.im give 2.
    ASSERT_EQ(Load(std::string(kHeader) + "offset=2.5\ncalcPoint=FAR\nrenderCutOff=7\n" + Level("10", "hi.im") +
                   Level("door", "cab.im") + Level("hatch", "cab.im") + Level("near", "hi.im")),
              0);
    ASSERT_EQ(def->GetNamedLevels().size(), 3u);
    EXPECT_EQ(def->GetNamedLevels()[0].level, 1u);
    EXPECT_EQ(def->GetNamedLevels()[1].level, 1u); // same file, same level
    EXPECT_EQ(def->GetNamedLevels()[2].level, 0u); // the distance level's file
    EXPECT_EQ(def->GetLevelCount(), 2u);
    // calcPoint=FAR reads as 2.
    EXPECT_EQ(def->GetCalcPoint(), 2u);
    EXPECT_FLOAT_EQ(def->GetOffset(), 2.5f);
    EXPECT_FLOAT_EQ(def->GetRenderCutOff(), 7.0f);
    EXPECT_FLOAT_EQ(def->GetMultiplier(), 1.0f);

    // An unrecognised calcPoint such as "middle" leaves the point at 0.
    ASSERT_EQ(Load(std::string(kHeader) + "calcPoint=middle\n" + Level("10", "hi.im")), 0);
    EXPECT_EQ(def->GetCalcPoint(), 0u);
}

TEST_F(LodText, AGeneratedMeshWritesReadsAndWritesTheSameBytes) {
    ASSERT_EQ(Load(std::string(kHeader) + "multiplier=1.5\n" + Level("10", "hi.im") + Level("50", "lo.im") +
                   Level("cab", "cab.im", "animated=yes\n")),
              0);
    def->CompleteLoad(&display);
    const Bytes first = WriteOut(*def);
    // Three levels with bones and attachments give a larger file than the 394-byte single
    // triangle.
    ASSERT_GT(first.size(), 394u);
    // The culled name goes back with the marker at its end; the bones and
    // their level lists are there.
    const std::string text(first.begin(), first.end());
    EXPECT_NE(text.find("door:left:Cull"), std::string::npos);
    EXPECT_NE(text.find("BONT"), std::string::npos);
    EXPECT_NE(text.find("LODB"), std::string::npos);
    EXPECT_NE(text.find("cab"), std::string::npos);

    MorvexIndexedMeshLODDefinition back{MeshSettings()};
    back.SetFileData(first.data(), first.size());
    ASSERT_EQ(back.Load(&display, &materials, resource.get(), Vok::PString("ship.lm"), 0), 0);
    EXPECT_EQ(back.GetLevelCount(), 3u);
    EXPECT_EQ(back.GetNamedLevels().size(), 1u);
    EXPECT_STREQ(back.GetAttachmentName(1), "door:left");
    EXPECT_EQ(back.GetCulledNames().size(), 1u);
    // The multiplier of 1.5 from the description survives the binary round trip.
    EXPECT_FLOAT_EQ(back.GetMultiplier(), 1.5f);
    ASSERT_NE(back.GetSkeletonRoot(), nullptr);
    EXPECT_STREQ(back.GetSkeletonRoot()->name, "root");
    // The reloaded definition writes the same bytes as the first write.
    EXPECT_EQ(WriteOut(back), first);
}
