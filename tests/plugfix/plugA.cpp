// Plug-in fixture: a library whose entry point registers two types of the
// fixture family. It links no kernel: the types' base resolves from the
// program that loads it.
#include "vokbase/Plugin.h"

extern "C" __attribute__((weak)) void PluginFixtureEvent(const char *what);

namespace {
class FixtureType : public Vok::PluginType {
public:
    using PluginType::PluginType;
};
} // namespace

extern "C" void VokGetPlugins() {
    if (PluginFixtureEvent) PluginFixtureEvent("plugA:VokGetPlugins");
    const Vok::UId family("F1F1F1F1-0000-0000-0000-000000000001");
    (new FixtureType(Vok::UId("A0000000-0000-0000-0000-000000000001"), Vok::PString("alpha"), family))->Register();
    (new FixtureType(Vok::UId("A0000000-0000-0000-0000-000000000002"), Vok::PString("beta"), family))->Register();
}
