#pragma once
// The scene particle that carries a scale of its own (type identifier 23).
// While its scale flag is clear, skinning scales the vertices of the bone
// bound to it by its x, y and z scale (not its children's).
#include "vokdraw/MeshModel.h"

namespace Vok {

class ScaledParticle : public Particle {
public:
    static constexpr int kTypeId = 23;
    int GetID() const override { return kTypeId; }
    std::unique_ptr<Particle> Copy() const override {
        auto out = std::make_unique<ScaledParticle>();
        CopyInto(*out);
        out->scaleFlag = scaleFlag;
        for (int i = 0; i < 3; ++i) out->scale[i] = scale[i];
        return out;
    }
    bool scaleFlag = false;
    float scale[3] = {1, 1, 1};
};

} // namespace Vok
