#pragma once
// The model library's animation objects as the content tool uses them: a
// skeleton modifier on a particle, an animator that takes animation files
// (".kin") by name, and the animation modifier made from one file. No
// format of animation files is known here: the animator only checks that a
// named file can be read and is not empty, and nothing is animated.
#include "vokbase/PString.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vok {

class Display;
class Particle;
class RenderKernel;
class ResourceDatabase;

// Moves a particle's skeleton; holds what it was made with.
class SkeletonModifier {
public:
    SkeletonModifier(Particle *particle, RenderKernel *kernel, float value)
        : particle_(particle), kernel_(kernel), value_(value) {}
    virtual ~SkeletonModifier() = default;
    Particle *GetParticle() const { return particle_; }
    RenderKernel *GetKernel() const { return kernel_; }
    float GetValue() const { return value_; }

private:
    Particle *particle_;
    RenderKernel *kernel_;
    float value_;
};

class Animator {
public:
    // Result codes of Add.
    static constexpr int kAdded = 0;
    static constexpr int kMissing = 2;    // no such file
    static constexpr int kUnreadable = 3; // empty, or it cannot be read
    Animator(Display *display, ResourceDatabase *database, SkeletonModifier *modifier)
        : display_(display), database_(database), modifier_(modifier) {}
    virtual ~Animator() = default;
    // Takes the animation file of that name (through the database's file
    // names when there is a database). type and flags are kept only.
    virtual int Add(const char *name, int type, int flags);
    const std::vector<std::string> &GetAnimations() const { return animations_; }
    SkeletonModifier *GetModifier() const { return modifier_; }
    Display *GetDisplay() const { return display_; }

private:
    Display *display_;
    ResourceDatabase *database_;
    SkeletonModifier *modifier_;
    std::vector<std::string> animations_;
};

// One animation made from its file.
class AnimationModifier {
public:
    // The modifier of the named animation, or null when its file cannot be
    // read or is empty.
    static std::unique_ptr<AnimationModifier> CreateInstance(ResourceDatabase *database, const char *name, int type);
    virtual ~AnimationModifier() = default;
    const std::string &GetName() const { return name_; }
    int GetType() const { return type_; }
    // The bytes of the file (nothing in them is interpreted).
    uint32_t GetSize() const { return size_; }

private:
    AnimationModifier(std::string name, int type, uint32_t size) : name_(std::move(name)), type_(type), size_(size) {}
    std::string name_;
    int type_;
    uint32_t size_;
};

// What reading an animation file found: kAdded and its length, kMissing or
// kUnreadable.
int ReadAnimationFile(ResourceDatabase *database, const char *name, uint32_t &size);

} // namespace Vok
