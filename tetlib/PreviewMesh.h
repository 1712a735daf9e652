#pragma once
// How the validation engine loads an asset's mesh files for its checks.
// The meshes themselves (the mesh animation data of the plug-ins) live in a
// library above this one, so the program installs a loader at start-up;
// without one, meshes are not loaded and each mesh check says so (message
// 205) instead of passing.
#include "vokbase/PString.h"

#include <memory>
#include <string>
#include <vector>

namespace Vok {
class Particle;
}

namespace ZUDLib {

class Tag;

// A loaded mesh as the checks see it.
class PreviewMesh {
public:
    virtual ~PreviewMesh() = default;
    // The mesh definition's name.
    virtual Vok::PString GetMeshName() const = 0;
    // The attachment point names (each cut after its last "/").
    virtual std::vector<std::string> GetAttachmentNames() const = 0;
    // Whether the mesh carries an animation set (animations can be added).
    virtual bool HasAnimationSet() const = 0;
    // Loads one animation onto the mesh; reports its own findings.
    virtual bool AddAnimation(const char *name) = 0;
    // The LOD description, for LOD meshes only: the level count, whether
    // there are level data, and the LOD distance value.
    virtual bool IsLOD() const { return false; }
    virtual uint32_t GetLevelCount() const { return 0; }
    virtual bool HasLevelData() const { return false; }
    virtual float GetLODDistance() const { return 0.0f; }
    // The particle that shows the mesh in a scene, or null.
    virtual Vok::Particle *GetSceneParticle() { return nullptr; }
};

class PreviewMeshLoader {
public:
    virtual ~PreviewMeshLoader() = default;
    // Loads the mesh (indexed, or progressive counted as loaded) named
    // path below the data manager's resource database, reporting about
    // owner (may be null); null when it did not load.
    virtual std::unique_ptr<PreviewMesh> LoadMesh(const char *path, Tag *owner) = 0;
    // The same for LOD meshes (".lm", ".lm.txt").
    virtual std::unique_ptr<PreviewMesh> LoadLODMesh(const char *path, Tag *owner) = 0;
};

// Installs the loader (not owned; null removes it); gives the previous one.
PreviewMeshLoader *SetPreviewMeshLoader(PreviewMeshLoader *loader);
PreviewMeshLoader *GetPreviewMeshLoader();

} // namespace ZUDLib
