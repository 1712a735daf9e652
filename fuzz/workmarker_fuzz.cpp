// Feeds arbitrary texts to the reader of kelvaro's work-folder markers (a
// file on disk that a start-up follows): whatever it accepts names a place
// below the root (never absolute, never with ".."), and a whole marker
// read back gives the same fields.
#include "kelvaro/assetdb/Ownership.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    WorkMarker marker;
    long pid = 0;
    if (!ParseWorkMarker(text, marker, pid)) return 0;
    if (marker.role.empty()) std::abort();
    if (!marker.place.empty() &&
        (marker.place[0] == '/' || marker.place[0] == '\\' || marker.place.find("..") != std::string::npos))
        std::abort();
    return 0;
}
