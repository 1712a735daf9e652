#pragma once
// Resource types: the plug-in types that make resources for a file
// extension. A resource type is registered under its extension name (such as
// "morvex.im") in the resource-type family; a resource database looks the
// type up by the extension of a file and asks it for a new resource.
#include "vokbase/Plugin.h"

#include <string>

namespace Vok {

class Resource;
class ResourceDatabase;

// The family of every resource type.
inline constexpr const char *kResourceTypeFamily = "4C414E80-BBDA-11d4-9AD7-0001025364B8";
const UId &ResourceTypeFamily();

class ResourceTypeBase : public PluginType {
public:
    // Registers the type (PluginType::Register).
    ResourceTypeBase(const PString &name, const UId &id, const UId &family);

    // A new resource for (name, database); null when none can be made.
    virtual Resource *Create(const PString &name, ResourceDatabase *database) = 0;
    // The size of one resource object.
    virtual uint32_t ObjectSize() const = 0;
    // A resource made from its name alone, without a file; the base makes
    // none.
    virtual Resource *CreateOnTheFly(const PString &name, ResourceDatabase *database);
};

// The resource type of class T (T constructed from (name, database)).
template <class T>
class ResourceType : public ResourceTypeBase {
public:
    using ResourceTypeBase::ResourceTypeBase;
    Resource *Create(const PString &name, ResourceDatabase *database) override { return new T(name, database); }
    uint32_t ObjectSize() const override { return uint32_t(sizeof(T)); }
};

// The resource type registered for an extension ("im", "lm.txt"): the type
// of that name in the resource-type family, else the one named "morvex." +
// the extension. One reference added; null when there is none.
ResourceTypeBase *LookupResourceType(const char *extension);

// The resource type for a file name: the type of the longest of its file
// part's extensions that has one ("ship.lm.txt": "lm.txt" before "txt").
// extension receives the extension that matched. One reference added; null
// when no extension has a type.
ResourceTypeBase *LookupResourceTypeForFile(const char *name, std::string *extension = nullptr);

} // namespace Vok
