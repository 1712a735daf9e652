#include "vokstore/ResourceSystem.h"

#include "vokbase/Options.h"

namespace Vok {

ResourceSystem::ResourceSystem() = default;
ResourceSystem::~ResourceSystem() = default;

void ResourceSystem::Init(Options *options) {
    if (options) {
        bool value = caching_;
        if (options->GetBool("ResourceCaching", true, value)) caching_ = value;
        int mb = memoryMB_;
        if (options->Get("ResourceMemory", mb, memoryMB_) && mb > 0) memoryMB_ = mb;
        instantBin_ = options->Get("ResourceInstantBin");
    }
    initialised_ = true;
}

} // namespace Vok
