#pragma once
// Vok::ResourceSystem: the engine's resource system, made once by a
// program's start-up and deleted at its shut-down.
//
// This build keeps the system's settings only: no resource databases, bins
// or loader thread exist yet, so nothing can be looked up through it.
#include <cstdint>

namespace Vok {

class Options;

class ResourceSystem {
public:
    ResourceSystem();
    ResourceSystem(const ResourceSystem &) = delete;
    ResourceSystem &operator=(const ResourceSystem &) = delete;
    virtual ~ResourceSystem();

    // Reads the settings from the options (a null options object counts as
    // an empty one):
    //   ResourceCaching     on unless given as off/false/-
    //   ResourceMemory      cache budget in MB (default 64)
    //   ResourceInstantBin  on when given (default off)
    void Init(Options *options);

    bool IsInitialised() const { return initialised_; }
    bool CachingEnabled() const { return caching_; }
    int MemoryBudgetMB() const { return memoryMB_; }
    bool InstantBin() const { return instantBin_; }

private:
    bool initialised_ = false;
    bool caching_ = true;
    int memoryMB_ = 64;
    bool instantBin_ = false;
};

} // namespace Vok
