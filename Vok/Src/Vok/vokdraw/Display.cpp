/*
 * Every state change and draw call is written as one text line into the display's call record
 * through Record, in the order the calls arrive, and nothing is drawn. The alpha, depth-write and
 * fog setters also keep their values in fields that the matching getters read back, while cull,
 * colour-material, texture, combiner and transform calls leave only the recorded line. The two
 * virtual queries report no capability and a single texture stage, and derived displays override
 * them to give other answers.
 */
#include "vokdraw/Display.h"

#include "vokdraw/Material.h"

#include <cstdio>

namespace Vok {

// Every capability number gets false here, so a material plug-in asking for 1, 14 or 18 sees none
// of them.
bool Display::QueryCapability(int) const { return false; }

// A material asking how many stages it can combine in one pass gets 1 from this base display.
int Display::GetTextureStageCount() const { return 1; }

// GetAlphaBlendFunction reads back these two fields, which are 1 and 0 before any call; for
// example, (5,6) records "SetAlphaBlendFunction(5,6)".
void Display::SetAlphaBlendFunction(int source, int destination) {
    blendSource_ = source;
    blendDestination_ = destination;
    Record("SetAlphaBlendFunction(" + std::to_string(source) + "," + std::to_string(destination) + ")");
}

void Display::GetAlphaBlendFunction(int &source, int &destination) const {
    source = blendSource_;
    destination = blendDestination_;
}

void Display::SetAlphaTestMode(bool on) {
    alphaTest_ = on;
    Record(std::string("SetAlphaTestMode(") + (on ? "1)" : "0)"));
}

void Display::SetAlphaBlendMode(bool on) {
    alphaBlend_ = on;
    Record(std::string("SetAlphaBlendMode(") + (on ? "1)" : "0)"));
}

void Display::SetDepthWriteMode(bool on) {
    depthWrite_ = on;
    Record(std::string("SetDepthWriteMode(") + (on ? "1)" : "0)"));
}

void Display::SetFogMode(int mode) {
    fogMode_ = mode;
    Record("SetFogMode(" + std::to_string(mode) + ")");
}

void Display::SetFogDensity(float density) {
    fogDensity_ = density;
    char text[48];
    // %g keeps the text short, so a density of 0.5 records "SetFogDensity(0.5)", and 48 bytes
    // holds the call name plus any %g output.
    std::snprintf(text, sizeof text, "SetFogDensity(%g)", double(density));
    Record(text);
}

// Cull and colour-material modes are only recorded: no field keeps them and no getter returns
// them.
void Display::SetCullMode(int mode) { Record("SetCullMode(" + std::to_string(mode) + ")"); }

void Display::SetColorMaterialMode(int mode) { Record("SetColorMaterialMode(" + std::to_string(mode) + ")"); }

void Display::SetTexture(int stage, const Texture *texture) {
    // A null texture records DisableTexture with the stage number in place of SetTexture, so the
    // record shows that stage switched off.
    if (texture) Record("SetTexture(" + std::to_string(stage) + "," + texture->GetName() + ")");
    else Record("DisableTexture(" + std::to_string(stage) + ")");
}

void Display::ResetStage(int stage) { Record("ResetStage(" + std::to_string(stage) + ")"); }

void Display::SetTextureMatrix(int stage, const Matrix4 &matrix) {
    Record("SetTextureMatrix(" + std::to_string(stage) + "," + MatrixText(matrix) + ")");
}

void Display::ResetTextureMatrix(int stage) { Record("ResetTextureMatrix(" + std::to_string(stage) + ")"); }

void Display::SetTextureStageConstant(int stage, const Colour &colour) {
    Record("SetTextureStageConstant(" + std::to_string(stage) + "," + ColourText(colour) + ")");
}

void Display::SetTextureCoordGen(int stage, int mode, int source) {
    Record("SetTextureCoordGen(" + std::to_string(stage) + "," + std::to_string(mode) + "," + std::to_string(source) +
           ")");
}

void Display::SelectCombiner(const TextureCombiner *combiner) {
    // A null combiner records an empty name, as in "SelectCombiner()".
    Record("SelectCombiner(" + (combiner ? combiner->name : std::string()) + ")");
}

void Display::DeselectCombiner(const TextureCombiner *combiner) {
    Record("DeselectCombiner(" + (combiner ? combiner->name : std::string()) + ")");
}

void Display::SetCombinerRegister(const TextureCombiner *combiner, int index, const Colour &value) {
    Record("CombinerRegister(" + (combiner ? combiner->name : std::string()) + "," + std::to_string(index) + "," +
           ColourText(value) + ")");
}

void Display::SetVertexConstant(int index, float x, float y, float z, float w) {
    // The four floats are packed into a Colour only so that they print in the same format as
    // colour values.
    Record("VertexConstant(" + std::to_string(index) + "," + ColourText(Colour{x, y, z, w}) + ")");
}

void Display::RegisterVertexType(int id) { Record("RegisterVertexType(" + std::to_string(id) + ")"); }

void Display::SetWorldMatrix(const Matrix4 &matrix) { Record("SetWorldMatrix(" + MatrixText(matrix) + ")"); }

void Display::RenderGeometry(const GeometryChunk *chunk, const VertexProgram *program) {
    // The chunk is recorded by its index count together with the program name; a null chunk gives
    // 0 and a null program an empty name, so a 36-index chunk without a program records
    // "RenderGeometry(36,)".
    Record("RenderGeometry(" + std::to_string(chunk ? chunk->GetIndexCount() : 0) + "," +
           (program ? program->name : std::string()) + ")");
}

void Display::RenderPrimitives(const GeometryChunk *chunk, const VertexProgram *program, uint32_t firstIndex,
                               uint32_t primitiveCount) {
    // Same text as RenderGeometry, followed by the first index and the primitive count of the
    // range.
    Record("RenderPrimitives(" + std::to_string(chunk ? chunk->GetIndexCount() : 0) + "," +
           (program ? program->name : std::string()) + "," + std::to_string(firstIndex) + "," +
           std::to_string(primitiveCount) + ")");
}

} // namespace Vok
