#include "vokstore/ResourceType.h"

#include "vokstore/Resource.h"

#include <string>

namespace Vok {

const UId &ResourceTypeFamily() {
    static const UId family(kResourceTypeFamily);
    return family;
}

ResourceTypeBase::ResourceTypeBase(const PString &name, const UId &id, const UId &family)
    : PluginType(id, name, family) {
    Register();
}

Resource *ResourceTypeBase::CreateOnTheFly(const PString &, ResourceDatabase *) { return nullptr; }

namespace {
ResourceTypeBase *LookupExact(const char *name) {
    PluginType *type = nullptr;
    if (PluginBase::LookupPluginType(type, ResourceTypeFamily(), PString(name)) != RES_PLUGINOK) return nullptr;
    if (auto *resourceType = dynamic_cast<ResourceTypeBase *>(type)) return resourceType;
    type->ReleaseReference();
    return nullptr;
}
} // namespace

ResourceTypeBase *LookupResourceType(const char *extension) {
    if (!extension || !*extension) return nullptr;
    if (ResourceTypeBase *type = LookupExact(extension)) return type;
    const std::string prefixed = std::string("morvex.") + extension;
    return LookupExact(prefixed.c_str());
}

} // namespace Vok
