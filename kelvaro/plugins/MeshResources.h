#pragma once
// The resource classes that the content tool registers: the indexed,
// progressive and LOD mesh resources and the texture compression resource.
// The mesh loaders arrive with the mesh code; until then a mesh load
// fails (the resource becomes failed, state 8).
#include "vokstore/Resource.h"

class MorvexIndexedMeshResource : public Vok::Resource {
public:
    using Resource::Resource;
};

class MorvexProgressiveMeshResource : public Vok::Resource {
public:
    using Resource::Resource;
};

// One class for both LOD forms: ".lm" and the text description ".lm.txt".
class MorvexIndexedMeshLODResource : public Vok::Resource {
public:
    using Resource::Resource;
};

// The texture compression resource lives in TextureCompress.h.
#include "kelvaro/plugins/TextureCompress.h"
