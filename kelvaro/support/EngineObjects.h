#pragma once
// The engine singletons that the content tool's start-up makes and its
// shut-down deletes. The record is zeroed before start-up, handed to the
// validation engine's data manager and passed to every command.
#include <cstdint>

namespace Vok {
class OS;
class RenderKernel;
class ResourceSystem;
class View;
} // namespace Vok

struct EngineObjects {
    Vok::ResourceSystem *resourceSystem = nullptr; // owned
    Vok::RenderKernel *renderKernel = nullptr;     // owned
    uint32_t reserved1 = 0;                        // stay zero
    uint32_t reserved2 = 0;
    Vok::OS *os = nullptr;                         // owned
    Vok::View *view = nullptr;                     // stays empty in the tool; the
                                                   // data manager deletes one given
};
