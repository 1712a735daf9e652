#pragma once
// The upgrade of configurations written before build 2.9: old tag names,
// value forms and layouts are rewritten in place into the 2.9 form before
// the configuration is bound to its kind's schema. The tree in memory is
// changed; nothing is saved.
//
// Some steps read the attachment points of the asset's mesh files through
// the mesh reader the program installs. Without a mesh reader the mesh
// tables are written without the parts that need a loaded mesh, and each
// such mesh is reported once (message 205) as not checked.
#include "contentdata/ACSChunkRef.h"

#include <string>
#include <vector>

namespace ZUDLib {

// Reads the attachment-point names of the mesh file at path (the asset
// path joined with the mesh's relative path: a name below the asset's
// resource database) into names; false when the mesh does not load.
// withAnimation: the animation file to add to the mesh first (may be null),
// named the same way.
using MeshAttachmentReader = bool (*)(const char *path, const char *withAnimation, std::vector<std::string> &names);

// The mesh reader of the upgrade; null (the default) when meshes cannot be
// read. Gives the previous reader.
MeshAttachmentReader SetUpgradeMeshReader(MeshAttachmentReader reader);

// Runs the upgrade of a configuration of a build before 2.9 in place; the
// handle may be given a new root holding the upgraded tags.
void UpgradeLegacyConfig(ACSChunkRef &config);

// A name some top-level kind schema lists among its possible tags.
bool IsTopLevelTagName(const char *name);

} // namespace ZUDLib
