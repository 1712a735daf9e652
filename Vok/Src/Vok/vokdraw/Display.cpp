#include "vokdraw/Display.h"

namespace Vok {

bool Display::QueryCapability(int) const { return false; }

int Display::GetTextureStageCount() const { return 1; }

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

} // namespace Vok
