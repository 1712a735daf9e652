/*
 * Finds the plug-in resource type for a file extension or a file name. LookupResourceTypeForFile
 * keeps only the part after the last '/', '\\' or ':', then tries each text after a dot, from the
 * first dot on and lowercased, so longer extensions come first. Each try goes through
 * LookupResourceType, which asks for the bare name and then the "morvex." name.
 */
#include "vokstore/ResourceType.h"

#include "vokstore/Resource.h"

#include <cstring>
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
    // The lookup gave a plug-in of another kind with a reference held, so that reference is
    // released before returning null.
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

ResourceTypeBase *LookupResourceTypeForFile(const char *name, std::string *extension) {
    if (!name) return nullptr;
    const char *file = name;
    // For "data\\ship.LM.txt" file becomes "ship.LM.txt", and the tries are "lm.txt" then "txt".
    for (const char *p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') file = p + 1;
    // The text before the first "." is the base name, never an extension.
    for (const char *dot = std::strchr(file, '.'); dot; dot = std::strchr(dot + 1, '.')) {
        // A dot at the end leaves no extension to look up, so it is skipped.
        if (!dot[1]) continue;
        std::string ext(dot + 1);
        for (char &c : ext)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (ResourceTypeBase *type = LookupResourceType(ext.c_str())) {
            if (extension) *extension = ext;
            return type;
        }
    }
    return nullptr;
}

} // namespace Vok
