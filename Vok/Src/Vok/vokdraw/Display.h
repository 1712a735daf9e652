#pragma once
// Vok::Display: the display as material plug-ins ask it what it can do.
//
// The tool never opens a display; this stand-in answers for a null device:
// no optional capability and one texture stage. Tests derive fake displays
// from it to give other answers.
namespace Vok {

class Display {
public:
    virtual ~Display() = default;
    // Whether the device has the capability of that number (the numbers are
    // the render system's own; material plug-ins ask 1, 14 and 18).
    virtual bool QueryCapability(int capability) const;
    // Texture stages a material can combine in one pass.
    virtual int GetTextureStageCount() const;
};

} // namespace Vok
