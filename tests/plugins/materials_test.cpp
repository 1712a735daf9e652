// The bump and one-texture material families: creation through the
// plug-ins with their shared caches and programs, texture slots, equality,
// loading state, display states and the passes each records on the
// display.
#include "kelvaro/plugins/MaterialPlugins.h"
#include "kelvaro/plugins/MorvexMaterials.h"
#include "kelvaro/plugins/Registration.h"
#include "vokdraw/Display.h"
#include "vokdraw/RenderKernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

// Deleter for reference-counted materials. It releases a reference instead of deleting, and it
// ignores null so that a failed Make can hand back an empty pointer.
struct Released {
    void operator()(Vok::Material *m) const {
        if (m) m->ReleaseReference();
    }
};
using MaterialPtr = std::unique_ptr<Vok::Material, Released>;

class Materials : public ::testing::Test {
protected:
    // Registers the plug-ins once for the suite, so CreateInstance can find the type names used
    // below.
    static void SetUpTestSuite() { VokGetPlugins(); }
    // Each run registers six textures under one-letter names and keeps them so tests can compare
    // pointers. The global ambient 0.2 starts every ambient sum checked below, and the three chunk
    // indices are the 3 in RenderGeometry(3,...).
    void SetUp() override {
        for (const char *name : {"d", "n", "g", "e", "s", "r"}) {
            textures[name] = std::make_shared<Vok::Texture>(name);
            manager.GetTextureManager().Register(name, textures[name]);
        }
        display.SetGlobalAmbient(Vok::Colour{0.2f, 0.2f, 0.2f, 1});
        chunk.indices = {0, 1, 2};
    }
    template <class T>
    std::unique_ptr<T, Released> Make(const char *type) {
        Vok::Material *made = Vok::Material::CreateInstance(type, &manager);
        T *typed = dynamic_cast<T *>(made);
        EXPECT_NE(typed, nullptr) << type;
        if (!typed && made) made->ReleaseReference();
        return std::unique_ptr<T, Released>(typed);
    }
    // The calls recorded since the last Take.
    Calls Take() {
        Calls calls = display.GetCalls();
        display.ClearCalls();
        return calls;
    }
    static bool Has(const Calls &calls, const std::string &call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // rfind from position 0 only matches at the start, so this counts the calls that begin with
    // prefix.
    static size_t CountPrefix(const Calls &calls, const std::string &prefix) {
        return size_t(std::count_if(calls.begin(), calls.end(),
                                    [&](const std::string &c) { return c.rfind(prefix, 0) == 0; }));
    }
    // In these tests kind 3 serves as a parallel light, kind 2 as a spot light and kind 0 as an
    // ambient light. Every light carries ambient 0.1 and white specular, and these feed the
    // ambient and specular registers checked below.
    static Vok::DisplayLight Light(int kind, Vok::Colour diffuse) {
        Vok::DisplayLight light;
        light.kind = kind;
        light.diffuse = diffuse;
        light.specular = Vok::Colour{1, 1, 1, 1};
        light.ambient = Vok::Colour{0.1f, 0.1f, 0.1f, 1};
        return light;
    }

    Vok::RenderKernel kernel{nullptr, 8.0f};
    // Declared after kernel, so the kernel exists when the manager is given its address.
    Vok::MaterialManager manager{&kernel};
    Vok::Display display;
    Vok::Viewport viewport;
    Vok::GeometryChunk chunk;
    Vok::Matrix4 world = Vok::IdentityMatrix();
    std::map<std::string, Vok::TexturePtr> textures;
};

// Runs first: the plug-in keeps what it made once it succeeded.
TEST_F(Materials, AProgramThatCannotBeMadeFailsTheCreation) {
    // A failing vertex program manager makes the bump creation return null, and a failing combiner
    // manager does the same for the environment type. Once both work, the bump material gets a
    // parallel and a spot program, while both of its combiners carry the parallel-light name.
    kernel.GetVertexProgramManager().SetFailing(true);
    EXPECT_EQ(Vok::Material::CreateInstance("tbumptex", &manager), nullptr);
    kernel.GetVertexProgramManager().SetFailing(false);
    kernel.GetTextureCombinerManager().SetFailing(true);
    EXPECT_EQ(Vok::Material::CreateInstance("tbumpenv", &manager), nullptr);
    kernel.GetTextureCombinerManager().SetFailing(false);
    auto bump = Make<Vok::MorvexBumpMaterial>("tbumptex");
    ASSERT_TRUE(bump);
    EXPECT_EQ(bump->parallel.program->name, "MorvexBump_ParallelLight");
    EXPECT_EQ(bump->spot.program->name, "MorvexBump_SpotLight");
    EXPECT_EQ(bump->parallel.combiner->name, "MorvexBumpMat_ParallelLight");
    EXPECT_EQ(bump->spot.combiner->name, "MorvexBumpMat_ParallelLight");
    EXPECT_EQ(Vok::Material::CreateInstance("nosuchtype", &manager), nullptr);
}

// Three materials leave three caches in the manager. The blend cache is the kernel's alpha-blend
// cache, the mask cache is shared across types, and the chunk cache is shared between instances;
// the two gloss materials also share one parallel program. The rust passes reuse the plain bump
// program with a rust combiner.
TEST_F(Materials, CreationSharesTheCachesAndProgramsOfThePlugin) {
    auto a = Make<Vok::MorvexBumpGlossMaterial>("tbumpgloss");
    auto b = Make<Vok::MorvexBumpGlossMaterial>("tbumpgloss");
    auto pfx = Make<Vok::MorvexMultiPFXMaterial>("tmpfx");
    ASSERT_TRUE(a && b && pfx);
    EXPECT_EQ(kernel.GetRenderingCacheManager().Count(), 3u);
    EXPECT_EQ(a->GetBlendCache(), kernel.GetRenderingCacheManager().FindCache(Vok::kAlphaBlendCacheId));
    EXPECT_EQ(a->GetMaskCache(), pfx->GetMaskCache());
    EXPECT_EQ(a->GetChunkCache(), b->GetChunkCache());
    EXPECT_EQ(a->parallel.program, b->parallel.program);
    EXPECT_EQ(a->parallel.program->name, "MorvexBumpGloss_ParallelLight");
    EXPECT_EQ(a->spot.combiner->name, "MorvexBumpGlossMat_SpotLight");
    EXPECT_EQ(a->rustParallel.program->name, "MorvexBump_ParallelLight");
    EXPECT_EQ(a->rustSpot.combiner->name, "MorvexBumpRustMat_ParallelLight");
    // Bump textures start as the shared placeholder.
    EXPECT_EQ(a->GetTexture(8), Vok::SharedTextureCollection::Get(0));
    EXPECT_EQ(a->GetTexture(9), Vok::SharedTextureCollection::Get(0));
    // The multi-PFX stage combiners come from its descriptors.
    EXPECT_EQ(pfx->stage0->stage, 0);
    // The second stage's colour equals the stage-1 descriptor's, and its alpha function and second
    // alpha argument come from that same descriptor.
    EXPECT_TRUE(pfx->stage1->colour == Vok::MultiPFXDescriptors(1).colour);
    EXPECT_EQ(pfx->stage1->alpha.function, 1);
    EXPECT_EQ(pfx->stage1->alpha.args[1].c, 2);
}

// Slot 8 holds the bump texture, 9 the gloss texture and 0 the diffuse one. Setting by name
// returns 0 when the manager knows the name and 3 when it does not. For slot 9 the float becomes
// glossAmount, and the material's resource priority is passed on to the texture.
TEST_F(Materials, TextureSlotsOfTheBumpFamily) {
    auto gloss = Make<Vok::MorvexBumpGlossMaterial>("tbumpgloss");
    ASSERT_TRUE(gloss);
    gloss->SetResourcePriority(2.5f);
    EXPECT_EQ(gloss->SetTexture(8, nullptr, "n", 1), 0);
    EXPECT_EQ(gloss->SetTexture(9, nullptr, "g", 0.7f), 0);
    EXPECT_EQ(gloss->SetTexture(0, nullptr, "d", 1), 0);
    EXPECT_EQ(gloss->GetTexture(8), textures["n"]);
    EXPECT_EQ(gloss->GetTexture(9), textures["g"]);
    EXPECT_EQ(gloss->GetTexture(0), textures["d"]);
    EXPECT_FLOAT_EQ(gloss->glossAmount, 0.7f);
    EXPECT_FLOAT_EQ(textures["g"]->GetPriority(), 2.5f);
    // The definitions map a slot to the name and amount it was set with, so slot 9 keeps (g, 0.7).
    EXPECT_EQ(gloss->GetTextureDefinitions().at(9), (std::pair<std::string, float>("g", 0.7f)));
    EXPECT_EQ(gloss->GetSortKey(), -1);
    // A missing texture leaves the old one: result 3.
    EXPECT_EQ(gloss->SetTexture(8, nullptr, "missing", 1), 3);
    EXPECT_EQ(gloss->GetTexture(8), textures["n"]);
    // Duplicates replace the held texture; none held gives 3.
    EXPECT_EQ(gloss->DuplicateTexture(9), 0);
    EXPECT_NE(gloss->GetTexture(9), textures["g"]);
    EXPECT_EQ(gloss->GetTexture(9)->GetName(), "g");
    auto bump = Make<Vok::MorvexBumpMaterial>("tbumptex");
    EXPECT_EQ(bump->GetTexture(9), nullptr);
    EXPECT_EQ(bump->DuplicateTexture(9), 3);
    // Activate: gloss, bump, then the base's diffuse texture.
    gloss->SetTexture(9, textures["g"], 0.7f);
    // The pointer form of SetTexture put g back first. Activate then passes its argument once to
    // each of the three textures.
    gloss->Activate(3);
    EXPECT_EQ(textures["g"]->GetActivations(), std::vector<int>{3});
    EXPECT_EQ(textures["n"]->GetActivations(), std::vector<int>{3});
    EXPECT_EQ(textures["d"]->GetActivations(), std::vector<int>{3});
    // The environment texture is not activated.
    auto env = Make<Vok::MorvexBumpEnvMaterial>("tbumpenv");
    env->SetTexture(9, textures["e"], 0.5f);
    env->Activate(1);
    EXPECT_TRUE(textures["e"]->GetActivations().empty());
    // Alpha hints: bump keeps the base's, gloss and environment store 0.
    bump->alpha = 0.5f;
    // At alpha 0.5 the bump material's hint is 1, while the gloss material's is 0.
    bump->CacheAlphaHint();
    EXPECT_EQ(bump->alphaHint, 1);
    gloss->alpha = 0.5f;
    gloss->CacheAlphaHint();
    EXPECT_EQ(gloss->alphaHint, 0);
}

TEST_F(Materials, EqualityAndLoadingOfTheBumpFamily) {
    auto bump = Make<Vok::MorvexBumpMaterial>("tbumptex");
    auto gloss = Make<Vok::MorvexBumpGlossMaterial>("tbumpgloss");
    bump->SetTexture(8, textures["n"], 1);
    gloss->SetTexture(8, textures["n"], 1);
    // The down-cast accepts the derived class, one way only.
    EXPECT_TRUE(bump->Equals(*gloss));
    // Equals down-casts the other material to the caller's type. A gloss material passes the cast
    // to bump and is compared on the bump fields, but a bump material fails the cast to gloss.
    EXPECT_FALSE(gloss->Equals(*bump));
    // Once the bump textures differ, the comparison fails.
    gloss->SetTexture(8, textures["s"], 1);
    EXPECT_FALSE(bump->Equals(*gloss));

    auto e1 = Make<Vok::MorvexBumpEnvMaterial>("tbumpenv");
    auto e2 = Make<Vok::MorvexBumpEnvMaterial>("tbumpenv");
    // The environment matrix is not compared, but amount is.
    e1->environmentMatrix[5] = 7;
    EXPECT_TRUE(e1->Equals(*e2));
    e2->amount = 0.25f;
    EXPECT_FALSE(e1->Equals(*e2));

    // Loading: gloss texture, then bump texture, then the base.
    gloss->SetTexture(0, textures["d"], 1);
    gloss->SetTexture(9, textures["g"], 1);
    // IsLoaded gives 0 when all three textures are loaded, and 4 as soon as any of the gloss, bump
    // (s since the change above) or diffuse texture is not.
    EXPECT_EQ(gloss->IsLoaded(), 0);
    textures["g"]->SetLoaded(false);
    EXPECT_EQ(gloss->IsLoaded(), 4);
    textures["s"]->SetLoaded(false);
    EXPECT_EQ(gloss->IsLoaded(), 4);
    textures["g"]->SetLoaded(true);
    EXPECT_EQ(gloss->IsLoaded(), 4);
    textures["s"]->SetLoaded(true);
    textures["d"]->SetLoaded(false);
    EXPECT_EQ(gloss->IsLoaded(), 4);

    // Clones share the textures; the environment clone copies its matrix.
    MaterialPtr clone(e1->Clone());
    // A clone holds the same texture objects, and the environment clone also copies the matrix
    // that Equals ignores.
    auto *envClone = dynamic_cast<Vok::MorvexBumpEnvMaterial *>(clone.get());
    ASSERT_NE(envClone, nullptr);
    EXPECT_FLOAT_EQ(envClone->environmentMatrix[5], 7);
    EXPECT_EQ(envClone->GetTexture(8), e1->GetTexture(8));
    EXPECT_TRUE(envClone->Equals(*e1));
    MaterialPtr glossClone(gloss->Clone());
    ASSERT_TRUE(glossClone);
    EXPECT_EQ(glossClone->GetTexture(9), textures["g"]);
    EXPECT_TRUE(glossClone->Equals(*gloss));
}

// One parallel and one spot light make two passes over the chunk. The first pass carries the
// parallel light and the ambient under blend function (4, 5). The second draws the spot light
// under (4, 1) and then puts (4, 5) back.
TEST_F(Materials, BumpPassesWithAParallelAndASpotLight) {
    auto bump = Make<Vok::MorvexBumpMaterial>("tbumptex");
    bump->SetTexture(0, textures["d"], 1);
    bump->SetTexture(8, textures["n"], 1);
    bump->specular = Vok::Colour{0.5f, 0.5f, 0.5f, 1};
    Vok::LightList lights;
    Vok::DisplayLight ambientLight = Light(0, {0, 0, 0, 1});
    Vok::DisplayLight parallel = Light(3, {1, 0.5f, 0.5f, 1});
    Vok::DisplayLight spot = Light(2, {0, 1, 0, 1});
    // The spot's position, angle and range, and direction reach the second pass as constants 5, 6
    // and 7. The 0.5 and 0.02 in constant 6 agree with the cosine of 60 degrees and with 1 / 50.
    spot.position = {1, 2, 3};
    spot.direction = {0, -1, 0};
    spot.spotAngle = 60;
    spot.range = 50;
    lights.lights = {ambientLight, parallel, spot};
    Take();
    bump->RenderChunk(&display, &viewport, &chunk, &lights, world.data(), 0);
    // Constant 13 is the camera position in object space, here the origin. Register 0 holds the
    // pass's light diffuse colour, and the second pass zeroes register 1, so the ambient goes into
    // the first pass only.
    const std::string c = "MorvexBumpMat_ParallelLight";
    // Ambient sum: global 0.2 + the ambient light's 0.1 + the parallel
    // light's 0.1; the spot light's ambient does not count.
    const Calls expected = {
        "SetTexture(1,n)", "SetTexture(0,d)", "SetAlphaBlendFunction(4,5)", "SetAlphaBlendMode(1)",
        // first pass
        "VertexConstant(7,0,0,-1,0)", "CombinerRegister(" + c + ",0,1,0.5,0.5,1)", "VertexConstant(13,0,0,0,1)",
        "CombinerRegister(" + c + ",2,0.5,0.5,0.5,0.75)", "CombinerRegister(" + c + ",1,0.4,0.4,0.4,1)",
        "SelectCombiner(" + c + ")", "RenderGeometry(3,MorvexBump_ParallelLight)", "DeselectCombiner(" + c + ")",
        // second pass
        "SetAlphaBlendMode(1)", "SetAlphaBlendFunction(4,1)", "VertexConstant(7,0,-1,0,0)",
        "VertexConstant(13,0,0,0,1)", "VertexConstant(5,1,2,3,1)", "VertexConstant(6,0.5,0.02,0,0)",
        "CombinerRegister(" + c + ",0,0,1,0,1)", "CombinerRegister(" + c + ",1,0,0,0,1)",
        "CombinerRegister(" + c + ",2,0.5,0.5,0.5,0.75)", "SelectCombiner(" + c + ")",
        "RenderGeometry(3,MorvexBump_SpotLight)", "DeselectCombiner(" + c + ")", "SetAlphaBlendMode(1)",
        "SetAlphaBlendFunction(4,5)",
        // clear
        "ResetStage(1)", "SetAlphaBlendMode(0)", "SetAlphaBlendFunction(1,0)", "ResetStage(0)"};
    EXPECT_EQ(Take(), expected);

    // Object space: the world matrix moves the object by (10, 0, 0); the
    // camera at the origin is then at (-10, 0, 0) in object space.
    world[12] = 10;
    // Index 12 is the x translation. The spot position (1, 2, 3) also moves into object space, as
    // (-9, 2, 3).
    bump->RenderChunk(&display, &viewport, &chunk, &lights, world.data(), 0);
    const Calls moved = Take();
    EXPECT_TRUE(Has(moved, "VertexConstant(13,-10,0,0,1)"));
    EXPECT_TRUE(Has(moved, "VertexConstant(5,-9,2,3,1)"));
}

TEST_F(Materials, BumpEdgeCases) {
    auto bump = Make<Vok::MorvexBumpMaterial>("tbumptex");
    const std::string c = "MorvexBumpMat_ParallelLight";
    // No parallel light: the first pass still draws, ambient only.
    Vok::LightList none;
    // With no lights, the direction constant and the diffuse and specular registers are zero, and
    // the ambient register holds the global 0.2 alone. The spot pass is left out.
    bump->RenderChunk(&display, &viewport, &chunk, &none, world.data(), 0);
    Calls calls = Take();
    EXPECT_TRUE(Has(calls, "VertexConstant(7,0,0,0,0)"));
    EXPECT_TRUE(Has(calls, "CombinerRegister(" + c + ",0,0,0,0,1)"));
    EXPECT_TRUE(Has(calls, "CombinerRegister(" + c + ",2,0,0,0,1)"));
    EXPECT_TRUE(Has(calls, "CombinerRegister(" + c + ",1,0.2,0.2,0.2,1)"));
    EXPECT_TRUE(Has(calls, "RenderGeometry(3,MorvexBump_ParallelLight)"));
    EXPECT_FALSE(Has(calls, "RenderGeometry(3,MorvexBump_SpotLight)"));

    // Two parallel and two spot lights of equal brightness: the first of
    // each is used; a brighter later one wins.
    Vok::LightList lights;
    // Only one parallel and one spot light are used. At equal brightness the earlier one wins, so
    // p1's direction and s1's position appear and s2's position does not.
    Vok::DisplayLight p1 = Light(3, {0.5f, 0.5f, 0.5f, 1}), p2 = Light(3, {0.5f, 0.5f, 0.5f, 1});
    p1.direction = {1, 0, 0};
    p2.direction = {0, 1, 0};
    Vok::DisplayLight s1 = Light(2, {1, 0, 0, 1}), s2 = Light(2, {0, 0, 1, 1});
    s1.position = {1, 1, 1};
    s2.position = {2, 2, 2};
    lights.lights = {p1, s1, p2, s2};
    bump->RenderChunk(&display, &viewport, &chunk, &lights, world.data(), 0);
    calls = Take();
    EXPECT_TRUE(Has(calls, "VertexConstant(7,1,0,0,0)"));
    EXPECT_TRUE(Has(calls, "VertexConstant(5,1,1,1,1)"));
    EXPECT_FALSE(Has(calls, "VertexConstant(5,2,2,2,1)"));
    // s2's diffuse is raised above s1's, so s2 is picked from now on.
    lights.lights[3].diffuse = Vok::Colour{0, 0.5f, 1, 1};
    bump->RenderChunk(&display, &viewport, &chunk, &lights, world.data(), 0);
    EXPECT_TRUE(Has(Take(), "VertexConstant(5,2,2,2,1)"));
    // Lights past the thirteenth are not looked at.
    Vok::LightList many;
    // Thirteen ambient lights fill the part of the list that is looked at, so the parallel light
    // at index 13 is missed and the direction constant stays zero.
    many.lights.assign(13, Light(0, {0, 0, 0, 1}));
    many.lights.push_back(Light(3, {1, 1, 1, 1}));
    bump->RenderChunk(&display, &viewport, &chunk, &many, world.data(), 0);
    EXPECT_TRUE(Has(Take(), "VertexConstant(7,0,0,0,0)"));

    // Several chunks: every first pass, then every second pass.
    Vok::GeometryChunk other;
    // RenderNumChunks draws every chunk's first pass before any second pass; 3 and 6 are the two
    // chunks' index counts.
    other.indices = {0, 1, 2, 3, 4, 5};
    Vok::GeometryChunk *chunks[] = {&chunk, &other};
    const Vok::Matrix4 matrices[] = {world, world};
    bump->RenderNumChunks(&display, &viewport, chunks, 2, &lights, matrices);
    Calls draws;
    for (const std::string &call : Take())
        if (call.rfind("RenderGeometry", 0) == 0) draws.push_back(call);
    EXPECT_EQ(draws, (Calls{"RenderGeometry(3,MorvexBump_ParallelLight)", "RenderGeometry(6,MorvexBump_ParallelLight)",
                            "RenderGeometry(3,MorvexBump_SpotLight)", "RenderGeometry(6,MorvexBump_SpotLight)"}));
    // The index-range form draws the same passes.
    bump->RenderPrimitives(&display, &viewport, &chunk, &lights, world.data(), 3, chunk.indices.data(), 1, 4, 0);
    calls = Take();
    // The index-range call is recorded as RenderPrimitives, once for each of the two programs.
    EXPECT_TRUE(Has(calls, "RenderPrimitives(3,MorvexBump_ParallelLight,0,1)"));
    EXPECT_TRUE(Has(calls, "RenderPrimitives(3,MorvexBump_SpotLight,0,1)"));
}

// Each row sets the gloss amount and the chunk's RustAge, then counts the draws. The gloss
// register is amount x (1 - 2 x rust): 1 x 0.5 = 0.5 at rust 0.25 and 0.01 x 0.4 = 0.004, both
// drawn. A product of 0.002 (amount 0.005), amount 0, and rust 0.5 or more draw nothing.
TEST_F(Materials, BumpGlossRustAgeTable) {
    struct Row {
        float amount, rust;
        int draws;
        const char *glossRegister; // register 2 of the first pass, or ""
    } rows[] = {
        {1, 0, 2, "1,1,1,1"},        {1, 0.25f, 2, "0.5,0.5,0.5,0.5"}, {1, 0.5f, 0, ""},
        {1, 0.75f, 0, ""},           {0, 0, 0, ""},                    {0.01f, 0.3f, 2, "0.004,0.004,0.004,0.004"},
        {0.005f, 0.3f, 0, ""},
    };
    auto gloss = Make<Vok::MorvexBumpGlossMaterial>("tbumpgloss");
    gloss->ambient = Vok::Colour{0.5f, 0.5f, 0.5f, 1};
    const std::string c = "MorvexBumpGlossMat_ParallelLight";
    // Chunks made by the gloss material carry a RustAge property that starts at 0, and use the
    // PNTA layout; the loop changes that property for each row.
    std::unique_ptr<Vok::GeometryChunk> made(gloss->CreateGeometryChunk(3, 3, Vok::kPrimTriangles, nullptr));
    ASSERT_TRUE(made->HasProperty("RustAge"));
    EXPECT_EQ(made->GetProperty("RustAge"), 0.0f);
    EXPECT_EQ(made->vertexLayout, "PNTA");
    made->indices = {0, 1, 2};
    Vok::LightList lights;
    // A parallel and a spot light, so a row that draws gives two RenderGeometry calls.
    lights.lights = {Light(3, {1, 1, 1, 1}), Light(2, {1, 1, 1, 1})};
    for (const Row &r : rows) {
        gloss->glossAmount = r.amount;
        made->SetProperty("RustAge", r.rust);
        gloss->RenderChunk(&display, &viewport, made.get(), &lights, world.data(), 0);
        const Calls calls = Take();
        EXPECT_EQ(CountPrefix(calls, "RenderGeometry"), size_t(r.draws)) << r.amount << " " << r.rust;
        if (*r.glossRegister) {
            EXPECT_TRUE(Has(calls, "CombinerRegister(" + c + ",2," + r.glossRegister + ")")) << r.rust;
            // The ambient register runs with the ambient colour (1, 1, 1, 1):
            // 1 x (0.2 global + 0.1 of the parallel light) = 0.3.
            EXPECT_TRUE(Has(calls, "CombinerRegister(" + c + ",1,0.3,0.3,0.3,1)"));
            EXPECT_TRUE(Has(calls, "SetAlphaBlendFunction(1,1)"));
        }
        // The gloss texture goes to stage 3, the bump texture to stage 1.
        EXPECT_EQ(calls[0], "SetTexture(3,<shared 0>)");
        // No gloss or bump texture was set, so both stages get the shared placeholder, even in
        // rows that draw nothing.
        EXPECT_EQ(calls[1], "SetTexture(1,<shared 0>)");
        // The ambient colour is raised to white while drawing and is put back to the material's
        // own afterwards.
        EXPECT_EQ(gloss->ambient, (Vok::Colour{0.5f, 0.5f, 0.5f, 1}));
    }
}

// The environment texture in slot 9 is never bound. Stage 1 gets the bump placeholder, and stage
// 1's texture matrix holds the view rotation combined with the environment matrix.
TEST_F(Materials, BumpEnvironmentDrawsWithoutItsTextureAndSetsTheMatrix) {
    auto env = Make<Vok::MorvexBumpEnvMaterial>("tbumpenv");
    env->SetTexture(9, textures["e"], 1);
    Vok::LightList lights;
    lights.lights = {Light(3, {1, 1, 1, 1})};
    // A view that turns 90 degrees about z: rows (0,1,0), (-1,0,0), (0,0,1).
    viewport.view = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    env->RenderChunk(&display, &viewport, &chunk, &lights, world.data(), 0);
    const Calls calls = Take();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], "SetTexture(1,<shared 0>)");
    // Stage 3 goes off right after the display state.
    EXPECT_EQ(calls[4], "DisableTexture(3)");
    // Transposed view rotation, rows (0,-1,0), (1,0,0), (0,0,1), times the
    // environment matrix rows (1,0,0), (0,0,1), (0,-1,0).
    EXPECT_EQ(calls[5], "SetTextureMatrix(1,0,0,-1,0,1,0,0,0,0,-1,0,0,0,0,0,1)");
    EXPECT_TRUE(Has(calls, "RenderGeometry(3,MorvexBumpEnv_ParallelLight)"));
    EXPECT_EQ(calls[calls.size() - 5], "ResetStage(3)");
    EXPECT_EQ(calls[calls.size() - 4], "ResetStage(1)");
    // Its index-range form draws nothing.
    env->RenderPrimitives(&display, &viewport, &chunk, &lights, world.data(), 3, chunk.indices.data(), 1, 4, 0);
    EXPECT_TRUE(Take().empty());
}

TEST_F(Materials, GroundBaseRestoresAlphaTestAndLeavesDepthWritesOn) {
    Vok::MorvexGroundBaseMaterial ground(&manager, nullptr, nullptr);
    ground.AddReference();
    ground.materialFlags = 2; // no blending: only the ground base's own calls
    ground.depthWrite = false;
    ground.alphaTest = true;
    display.SetAlphaTestMode(false);
    Take();
    // Bind applies the material's alpha test and depth write, and Unbind restores the display's
    // earlier values: alpha test off and depth writes on.
    ground.Bind(&display, false);
    ground.Unbind(&display, false);
    EXPECT_EQ(Take(), (Calls{"DisableTexture(0)", "SetAlphaTestMode(1)", "SetDepthWriteMode(0)", "ResetStage(0)",
                             "SetAlphaTestMode(0)", "SetDepthWriteMode(1)"}));
    display.SetAlphaTestMode(true);
    ground.alphaTest = false;
    Take();
    ground.Bind(&display, true); // flag set: nothing
    EXPECT_TRUE(Take().empty());
    ground.Bind(&display, false);
    ground.Unbind(&display, false);
    const Calls calls = Take();
    // The display's alpha test was on before, so Unbind turns it back on even though the
    // material's is off.
    EXPECT_EQ(calls[4], "SetAlphaTestMode(1)");
    // Built directly with null pointer arguments, this material reports no mask cache.
    EXPECT_FALSE(ground.GetMaskCache());
}

// Two instances share one combiner made from the one-texture descriptors. Drawing selects that
// combiner, sets colour-material mode 5 with lighting and the world matrix, draws with no program
// name, then resets stage 0 and sets colour-material mode back to 0.
TEST_F(Materials, OneTexNoAlphaDrawsWithColourMaterialAndItsCombiner) {
    auto plain = Make<Vok::MorvexOneTexNoAlphaMaterial>("tonetexnoalpha");
    auto other = Make<Vok::MorvexOneTexNoAlphaMaterial>("tonetexnoalpha");
    ASSERT_TRUE(plain && other);
    EXPECT_EQ(plain->combiner, other->combiner);
    EXPECT_TRUE(plain->combiner->colour == Vok::OneTexNoAlphaDescriptors().colour);
    plain->SetTexture(0, textures["d"], 1);
    plain->materialFlags = 2;
    Vok::LightList lights;
    lights.lights = {Light(3, {1, 1, 1, 1})};
    Take();
    plain->RenderChunk(&display, &viewport, &chunk, &lights, world.data(), 0);
    EXPECT_EQ(Take(), (Calls{"SetTexture(0,d)", "SelectCombiner(stage0)", "SetAlphaTestMode(0)",
                             "SetDepthWriteMode(1)", "SetColorMaterialMode(5)", "SetLightingState(1,1,)",
                             "SetWorldMatrix(" + Vok::MatrixText(world) + ")", "RenderGeometry(3,)", "ResetStage(0)",
                             "SetAlphaTestMode(0)", "SetDepthWriteMode(1)", "SetColorMaterialMode(0)"}));
    // Hint option 1 makes a PCT chunk with separate normals; without a hint the layout is PNT.
    Vok::StandardChunkHint hint;
    hint.options = 1;
    std::unique_ptr<Vok::GeometryChunk> pct(plain->CreateGeometryChunk(4, 6, Vok::kPrimTriangles, &hint));
    EXPECT_EQ(pct->vertexLayout, "PCT");
    EXPECT_TRUE(pct->separateNormals);
    std::unique_ptr<Vok::GeometryChunk> pnt(plain->CreateGeometryChunk(4, 6, Vok::kPrimTriangles, nullptr));
    EXPECT_EQ(pnt->vertexLayout, "PNT");
    // This type stores an alpha hint of 0 even at alpha 0.5.
    plain->alpha = 0.5f;
    plain->CacheAlphaHint();
    EXPECT_EQ(plain->alphaHint, 0);
}

// Fog is switched off for the material's state, and the display's earlier mode 3 is restored when
// it clears. With the default flags the calls show blending and cull mode 1. Flag value 3 gives
// cull mode 0 and a combiner in place of the blending.
TEST_F(Materials, NoFogReplacesTheBaseDisplayState) {
    auto nofog = Make<Vok::MorvexNoFogMaterial>("nofogtex");
    nofog->SetTexture(0, textures["d"], 1);
    display.SetFogMode(3);
    Take();
    nofog->SetDisplayState(&display);
    nofog->ClearDisplayState(&display);
    EXPECT_EQ(Take(), (Calls{"SetFogMode(0)", "SetCullMode(1)", "SetTexture(0,d)", "SetAlphaBlendFunction(4,5)",
                             "SetAlphaBlendMode(1)", "SetFogMode(3)", "SetCullMode(1)", "SetAlphaBlendMode(0)",
                             "SetAlphaBlendFunction(1,0)"}));
    nofog->materialFlags = 3;
    nofog->combiner = std::make_shared<Vok::TextureCombiner>();
    nofog->combiner->name = "c";
    nofog->SetDisplayState(&display);
    nofog->ClearDisplayState(&display);
    EXPECT_EQ(Take(), (Calls{"SetFogMode(0)", "SetCullMode(0)", "SetTexture(0,d)", "SelectCombiner(c)",
                             "SetFogMode(3)", "SetCullMode(1)", "ResetStage(0)"}));
    // The clone shares the diffuse texture but not the one-texture state.
    nofog->diffuse = Vok::Colour{0.5f, 0.5f, 0.5f, 1};
    // The clone differs from nofog but equals a fresh material with the same texture, so the
    // diffuse colour and combiner set above are not carried over.
    MaterialPtr clone(nofog->Clone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetTexture(0), textures["d"]);
    EXPECT_FALSE(clone->Equals(*nofog));
    auto plain = Make<Vok::MorvexNoFogMaterial>("nofogtex");
    plain->SetTexture(0, textures["d"], 1);
    EXPECT_TRUE(plain->Equals(*clone));
}

// Slot 12 holds the second texture. Without it IsLoaded gives 4 and duplication gives 3, and the
// display state disables stage 1 while still loading an identity texture matrix there. Chunks get
// vertex type 99, which the display state registers first.
TEST_F(Materials, MultiPFXSecondTextureAndVertexType) {
    auto pfx = Make<Vok::MorvexMultiPFXMaterial>("tmpfx");
    pfx->SetTexture(0, textures["d"], 1);
    pfx->materialFlags = 2;
    EXPECT_EQ(pfx->IsLoaded(), 4); // no second texture
    EXPECT_EQ(pfx->DuplicateTexture(12), 3);
    std::unique_ptr<Vok::GeometryChunk> made(pfx->CreateGeometryChunk(4, 6, Vok::kPrimTriangles, nullptr));
    EXPECT_EQ(made->vertexType, 99);
    EXPECT_EQ(made->vertexLayout, "PCT");
    Take();
    pfx->SetDisplayState(&display);
    pfx->ClearDisplayState(&display);
    const std::string identity = Vok::MatrixText(Vok::IdentityMatrix());
    EXPECT_EQ(Take(), (Calls{"RegisterVertexType(99)", "SetTexture(0,d)", "SelectCombiner(stage0)",
                             "SelectCombiner(stage1)", "DisableTexture(1)", "SetTextureMatrix(1," + identity + ")",
                             "ResetStage(0)", "ResetStage(0)", "ResetStage(1)", "ResetTextureMatrix(1)"}));
    // Once slot 12 is set, the material counts as loaded, activates that texture and binds it to
    // stage 1.
    EXPECT_EQ(pfx->SetTexture(12, textures["s"], 1), 0);
    EXPECT_EQ(pfx->IsLoaded(), 0);
    pfx->Activate(2);
    EXPECT_EQ(textures["s"]->GetActivations(), std::vector<int>{2});
    pfx->SetDisplayState(&display);
    EXPECT_TRUE(Has(Take(), "SetTexture(1,s)"));
}

// Gloss-rust: (rust age, reflectivity) -> which pass, the stage constant
// and the specular colour while drawing.
class ObservedGlossRust : public Vok::MorvexGlossRustMaterial {
public:
    using MorvexGlossRustMaterial::MorvexGlossRustMaterial;
    // Records specular and ambient before the base class clears its state, so the test sees the
    // values in force while drawing.
    void ClearDisplayState(Vok::Display *display) override {
        seenSpecular = specular;
        seenAmbient = ambient;
        MorvexGlossRustMaterial::ClearDisplayState(display);
    }
    Vok::Colour seenSpecular, seenAmbient;
};

TEST_F(Materials, GlossRustRustAgeTable) {
    // Created through the plug-in to obtain its four combiners. These are copied into a directly
    // built material that records its colours.
    auto made = Make<Vok::MorvexGlossRustMaterial>("tglossrust");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->combinerCount, 4);
    ObservedGlossRust rust(&manager, nullptr, nullptr, nullptr);
    rust.AddReference();
    for (int i = 0; i < 4; ++i) rust.combiners[i] = made->combiners[i];
    rust.combinerCount = 4;
    rust.materialFlags = 2;
    rust.specular = Vok::Colour{0.8f, 0.8f, 0.8f, 1};
    rust.ambient = Vok::Colour{0.5f, 0.5f, 0.5f, 1};
    std::unique_ptr<Vok::GeometryChunk> piece(rust.CreateGeometryChunk(3, 3, Vok::kPrimTriangles, nullptr));
    piece->indices = {0, 1, 2};
    Vok::LightList lights;
    lights.lights = {Light(3, {1, 1, 1, 1})};
    // Without a reflection texture nothing is drawn.
    rust.RenderChunk(&display, &viewport, piece.get(), &lights, world.data(), 0);
    EXPECT_TRUE(Take().empty());
    rust.SetTexture(1, textures["r"], 0.8f);
    struct Row {
        float age;
        bool reflective;
        const char *constant;
        float specular;
    } rows[] = {
        // reflective: g = 0.8 (1 - 2 r); rust: (0.2 + 0.1) x 0.5 = 0.15, alpha 2 (r - 0.5) at least 0
        {0, true, "0.8,0.8,0.8,0.8", 0.8f},
        {0.25f, true, "0.4,0.4,0.4,0.4", 0.8f},
        {0.5f, false, "0.15,0.15,0.15,0", 0.8f},
        {0.75f, false, "0.15,0.15,0.15,0.5", 0.6f},
        {1, false, "0.15,0.15,0.15,1", 0.4f},
    };
    // In every row the material draws once, sees white ambient while drawing, and gets its own
    // specular and ambient back afterwards. The specular seen while drawing falls from 0.8 to 0.6
    // and 0.4 at rust 0.75 and 1, which matches 0.8 x (1 - alpha / 2) for the constant's alpha of
    // 0.5 and 1.
    for (const Row &r : rows) {
        piece->SetProperty("RustAge", r.age);
        rust.RenderChunk(&display, &viewport, piece.get(), &lights, world.data(), 0);
        const Calls calls = Take();
        EXPECT_EQ(Has(calls, "ChangeTexGen(1)"), r.reflective) << r.age;
        EXPECT_EQ(Has(calls, "SelectCombiner(stage0)"), true);
        EXPECT_TRUE(Has(calls, std::string("SetTextureStageConstant(0,") + r.constant + ")")) << r.age;
        EXPECT_TRUE(Has(calls, std::string("SetTextureStageConstant(1,") + r.constant + ")")) << r.age;
        EXPECT_TRUE(Has(calls, "SetTexture(1,r)"));
        EXPECT_EQ(CountPrefix(calls, "RenderGeometry"), 1u);
        EXPECT_NEAR(rust.seenSpecular.r, r.specular, 1e-6) << r.age;
        EXPECT_EQ(rust.seenAmbient, (Vok::Colour{1, 1, 1, 1}));
        EXPECT_EQ(rust.specular, (Vok::Colour{0.8f, 0.8f, 0.8f, 1}));
        EXPECT_EQ(rust.ambient, (Vok::Colour{0.5f, 0.5f, 0.5f, 1}));
        EXPECT_EQ(calls[calls.size() - 2], "ResetStage(1)");
        EXPECT_EQ(calls[calls.size() - 1], "ResetStage(0)");
    }
    // A cube map with flag bit 1 and a camera: the texture matrix, then
    // coordinate generation put back.
    auto cube = std::make_shared<Vok::Texture>("cube", 1);
    // Both set-ups below end with SetTextureCoordGen(1, 0, 2). Only the plain texture under flags
    // 1 | 2 adds sphere-map coordinates.
    rust.SetTexture(1, cube, 0.8f);
    piece->SetProperty("RustAge", 0);
    rust.RenderChunk(&display, &viewport, piece.get(), &lights, world.data(), 0);
    Calls calls = Take();
    EXPECT_EQ(CountPrefix(calls, "SetTextureMatrix(1,"), 1u);
    EXPECT_TRUE(Has(calls, "SetTextureCoordGen(1,0,2)"));
    EXPECT_FALSE(Has(calls, "SetSphericalTexureCoordinates()"));
    // A plain texture with flag bit 0: sphere-map coordinates.
    rust.materialFlags = 1 | 2;
    rust.SetTexture(1, textures["r"], 0.8f);
    rust.RenderChunk(&display, &viewport, piece.get(), &lights, world.data(), 0);
    calls = Take();
    EXPECT_TRUE(Has(calls, "SetSphericalTexureCoordinates()"));
    EXPECT_TRUE(Has(calls, "SetTextureCoordGen(1,0,2)"));
    // Several chunks: the reflective passes first, then the rust passes.
    std::unique_ptr<Vok::GeometryChunk> old(rust.CreateGeometryChunk(3, 6, Vok::kPrimTriangles, nullptr));
    // old comes first in the array but is rusted at 0.9. So piece, with three indices and age 0,
    // draws first in the reflective pass, and old, with six indices, draws after it.
    old->SetProperty("RustAge", 0.9f);
    Vok::GeometryChunk *chunks[] = {old.get(), piece.get()};
    const Vok::Matrix4 matrices[] = {world, world};
    rust.RenderNumChunks(&display, &viewport, chunks, 2, &lights, matrices);
    Calls draws;
    for (const std::string &call : Take())
        if (call.rfind("RenderGeometry", 0) == 0) draws.push_back(call);
    EXPECT_EQ(draws, (Calls{"RenderGeometry(3,)", "RenderGeometry(6,)"}));
}

} // namespace

namespace {

// Answers every capability query with the constructor flag and reports two texture stages, so
// CreateMaterial can be pushed onto its fallbacks.
class TwoStageDisplay : public Vok::Display {
public:
    explicit TwoStageDisplay(bool bump) : bump_(bump) {}
    bool QueryCapability(int) const override { return bump_; }
    int GetTextureStageCount() const override { return 2; }

private:
    bool bump_;
};

// SplitMaterialName splits at the last .m. marker. The name keeps its trailing dot and the type is
// lower-cased, as TBumpGloss shows. Without the marker the split returns false.
TEST_F(Materials, DecoratedNamesPickTheType) {
    struct Row {
        const char *decorated, *name, *type;
        bool split;
    } splits[] = {
        {"owner*folder*label.m.tbumptex", "owner*folder*label.", "tbumptex", true},
        {"MorvexDummyLoad.m.TBumpGloss", "MorvexDummyLoad.", "tbumpgloss", true},
        {"a.m.b.m.onetex", "a.m.b.", "onetex", true},
        {".m.notex", ".", "notex", true},
        {"label.tbumptex", "", "", false},
        {"labelm.onetex", "", "", false},
    };
    for (const Row &r : splits) {
        std::string name, type;
        EXPECT_EQ(Vok::MaterialManager::SplitMaterialName(r.decorated, name, type), r.split) << r.decorated;
        if (!r.split) continue;
        EXPECT_EQ(name, r.name) << r.decorated;
        EXPECT_EQ(type, r.type) << r.decorated;
    }

    struct Make {
        const char *decorated;
        int result;
        const char *type; // of the material made
    } rows[] = {
        {"x.m.tbumptex", 0, "tbumptex"},     {"x.m.tglossrust", 0, "tglossrust"}, {"x.m.onetex", 0, "onetex"},
        {"x.m.gloss", 0, "gloss"},           {"x.m.reflect", 0, "reflect"},       {"x.m.tgroundonetexvs", 0, "tgroundonetexvs"},
        {"x.m.unknown", 3, nullptr},         {"x.m.", 3, nullptr},               {"no type", 3, nullptr},
    };
    // CreateMaterial sets result 0 on success, and 3 for an unknown type, an empty type or a name
    // without the marker. With a null display every known type is made as asked.
    for (const Make &r : rows) {
        int result = -1;
        MaterialPtr made(manager.CreateMaterial(r.decorated, nullptr, result));
        EXPECT_EQ(result, r.result) << r.decorated;
        if (r.type) {
            ASSERT_TRUE(made) << r.decorated;
            EXPECT_STREQ(made->GetTypeName(), r.type);
        } else {
            EXPECT_FALSE(made) << r.decorated;
        }
    }
    // A plug-in that cannot run on the display gives way to its fallback.
    TwoStageDisplay plain(false), capable(true);
    // When the display answers no, the bump environment type becomes tonetexnoalpha, bump gloss
    // becomes tglossrust and plain bump becomes onetex. The capable display gets tbumptex, and its
    // clone equals it.
    int result = -1;
    MaterialPtr env(manager.CreateMaterial("x.m.tbumpenv", &plain, result));
    ASSERT_TRUE(env);
    EXPECT_STREQ(env->GetTypeName(), "tonetexnoalpha");
    MaterialPtr gloss(manager.CreateMaterial("x.m.tbumpgloss", &plain, result));
    EXPECT_STREQ(gloss->GetTypeName(), "tglossrust");
    MaterialPtr bump(manager.CreateMaterial("x.m.tbumptex", &plain, result));
    EXPECT_STREQ(bump->GetTypeName(), "onetex");
    MaterialPtr runs(manager.CreateMaterial("x.m.tbumptex", &capable, result));
    EXPECT_STREQ(runs->GetTypeName(), "tbumptex");
    MaterialPtr clone(runs->Clone());
    EXPECT_TRUE(clone && clone->Equals(*runs));
}

} // namespace

namespace {

// Tangents and shared indices are asked for only when the hint's option is 1 and its flags include
// both 4 and 16. The layout stays PNTA, and the counts and flags follow the arguments.
TEST_F(Materials, BumpChunksAskForTangentsOnlyWhenTheHintSaysSo) {
    auto bump = Make<Vok::MorvexBumpMaterial>("tbumptex");
    struct Row {
        uint32_t options;
        uint8_t flags;
        bool tangents;
    } rows[] = {{1, 4 | 16, true}, {1, 4, false}, {1, 16, false}, {0, 4 | 16, false}, {1, 0xFF, true}};
    for (const Row &r : rows) {
        Vok::StandardChunkHint hint;
        hint.options = r.options;
        hint.flags = r.flags;
        std::unique_ptr<Vok::GeometryChunk> made(bump->CreateGeometryChunk(4, 6, Vok::kPrimTriangles, &hint));
        EXPECT_EQ(made->vertexLayout, "PNTA");
        EXPECT_EQ(made->generateTangents, r.tangents) << r.options << " " << int(r.flags);
        EXPECT_EQ(made->sharedIndices, r.tangents);
        EXPECT_EQ(made->flags, Vok::Material::MakeGeometryChunkFlags(Vok::kPrimTriangles, &hint));
        EXPECT_EQ(made->GetVertexCount(), 4u);
        EXPECT_EQ(made->GetIndexCount(), 6u);
    }
}

} // namespace
