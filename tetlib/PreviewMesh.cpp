/*
 * Holds one process-wide mesh loader pointer; setting it swaps in the new one and returns the old
 * one, which is never deleted.
 */
#include "tetlib/PreviewMesh.h"

namespace ZUDLib {

namespace {
// Starts null, so GetPreviewMeshLoader returns null until a loader is installed.
PreviewMeshLoader *g_loader = nullptr;
}

PreviewMeshLoader *SetPreviewMeshLoader(PreviewMeshLoader *loader) {
    PreviewMeshLoader *old = g_loader;
    g_loader = loader;
    return old;
}

PreviewMeshLoader *GetPreviewMeshLoader() {
    return g_loader;
}

} // namespace ZUDLib
