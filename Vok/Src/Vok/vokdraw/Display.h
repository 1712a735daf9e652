#pragma once
// Vok::Display: the display as material plug-ins ask it what it can do.
//
// The tool never opens a display; this stand-in answers for a null device:
// no optional capability and one texture stage. Tests derive fake displays
// from it to give other answers.
#include "vokdraw/RenderState.h"

#include <string>
#include <vector>

namespace Vok {

class GeometryChunk;

class Display {
public:
    virtual ~Display() = default;

    // State changes are recorded, in order, as text ("SetAlphaBlendMode(1)");
    // nothing is drawn.
    void SetAlphaBlendFunction(int source, int destination);
    void GetAlphaBlendFunction(int &source, int &destination) const;
    void SetAlphaTestMode(bool on);
    void SetAlphaBlendMode(bool on);
    void SetDepthWriteMode(bool on);
    bool GetAlphaTestMode() const { return alphaTest_; }
    bool GetAlphaBlendMode() const { return alphaBlend_; }
    bool GetDepthWriteMode() const { return depthWrite_; }
    void SetFogMode(int mode);
    int GetFogMode() const { return fogMode_; }
    void SetFogDensity(float density);
    float GetFogDensity() const { return fogDensity_; }
    void SetCullMode(int mode);
    void SetColorMaterialMode(int mode);

    // Texture stages: a texture bound to a stage (null switches the stage's
    // texturing off), a stage reset to its defaults, its texture matrix,
    // its constant colour and its coordinate generation.
    void SetTexture(int stage, const Texture *texture);
    void ResetStage(int stage);
    void SetTextureMatrix(int stage, const Matrix4 &matrix);
    void ResetTextureMatrix(int stage);
    void SetTextureStageConstant(int stage, const Colour &colour);
    void SetTextureCoordGen(int stage, int mode, int source);
    // Combiners and programs.
    void SelectCombiner(const TextureCombiner *combiner);
    void DeselectCombiner(const TextureCombiner *combiner);
    void SetCombinerRegister(const TextureCombiner *combiner, int index, const Colour &value);
    void SetVertexConstant(int index, float x, float y, float z, float w);
    void RegisterVertexType(int id);
    // Transforms and drawing.
    void SetWorldMatrix(const Matrix4 &matrix);
    // Draws a chunk, with a vertex program or without (null).
    void RenderGeometry(const GeometryChunk *chunk, const VertexProgram *program);
    // Draws primitives of a chunk from an index range.
    void RenderPrimitives(const GeometryChunk *chunk, const VertexProgram *program, uint32_t firstIndex,
                          uint32_t primitiveCount);

    // Set by the display's owner: the scene's global ambient colour.
    void SetGlobalAmbient(const Colour &colour) { globalAmbient_ = colour; }
    const Colour &GetGlobalAmbient() const { return globalAmbient_; }

    // Adds a line to the record (materials record their draw calls here).
    void Record(const std::string &call) { calls_.push_back(call); }
    const std::vector<std::string> &GetCalls() const { return calls_; }
    void ClearCalls() { calls_.clear(); }
    // Whether the device has the capability of that number (the numbers are
    // the render system's own; material plug-ins ask 1, 14 and 18).
    virtual bool QueryCapability(int capability) const;
    // Texture stages a material can combine in one pass.
    virtual int GetTextureStageCount() const;
    // The frame being drawn: scene objects cull, skin and light once per
    // frame. Whoever drives the display moves it on.
    uint32_t GetFrameCounter() const { return frame_; }
    void SetFrameCounter(uint32_t frame) { frame_ = frame; }

private:
    std::vector<std::string> calls_;
    int blendSource_ = 1;
    int blendDestination_ = 0;
    bool alphaTest_ = false;
    bool alphaBlend_ = false;
    bool depthWrite_ = true;
    int fogMode_ = 1;
    float fogDensity_ = 0.0f;
    Colour globalAmbient_{0, 0, 0, 1};
    uint32_t frame_ = 1;
};

} // namespace Vok
