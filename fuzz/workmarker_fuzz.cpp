// Feeds arbitrary texts to the reader of kelvaro's work-folder markers (a
// file on disk that a start-up follows): whatever it accepts names a place
// below the root (never absolute, never with ".."), and the marker written
// back by the writer reads back with the same fields.
#include "kelvaro/assetdb/Ownership.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool Same(const WorkMarker &a, long pidA, const WorkMarker &b, long pidB) {
    return a.operation == b.operation && a.role == b.role && a.kuid.userId == b.kuid.userId &&
           a.kuid.contentId == b.kuid.contentId && a.kuid.version == b.kuid.version && a.place == b.place &&
           a.stamp == b.stamp && a.inode == b.inode && a.token == b.token && a.root == b.root &&
           a.folder == b.folder && a.former == b.former && pidA == pidB;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    WorkMarker marker;
    long pid = 0;
    if (!ParseWorkMarker(text, marker, pid)) return 0;
    if (marker.role.empty()) std::abort();
    if (!marker.place.empty() &&
        (marker.place[0] == '/' || marker.place[0] == '\\' || marker.place.find("..") != std::string::npos))
        std::abort();
    // Round trip: what the reader accepted, written and read again.
    WorkMarker again;
    long pidAgain = 0;
    const std::string written = WorkMarkerText(marker, pid);
    if (!ParseWorkMarker(written, again, pidAgain) || !Same(marker, pid, again, pidAgain)) std::abort();
    // And the writer's text is a fixed point.
    if (WorkMarkerText(again, pidAgain) != written) std::abort();
    return 0;
}
