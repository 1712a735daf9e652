#pragma once
// Vok::Display: the display as material plug-ins ask it what it can do.
//
// The tool never opens a display; this stand-in answers for a null device:
// no optional capability and one texture stage. Tests derive fake displays
// from it to give other answers.
#include <string>
#include <vector>

namespace Vok {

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
    // Adds a line to the record (materials record their draw calls here).
    void Record(const std::string &call) { calls_.push_back(call); }
    const std::vector<std::string> &GetCalls() const { return calls_; }
    void ClearCalls() { calls_.clear(); }
    // Whether the device has the capability of that number (the numbers are
    // the render system's own; material plug-ins ask 1, 14 and 18).
    virtual bool QueryCapability(int capability) const;
    // Texture stages a material can combine in one pass.
    virtual int GetTextureStageCount() const;

private:
    std::vector<std::string> calls_;
    int blendSource_ = 1;
    int blendDestination_ = 0;
    bool alphaTest_ = false;
    bool alphaBlend_ = false;
    bool depthWrite_ = true;
};

} // namespace Vok
