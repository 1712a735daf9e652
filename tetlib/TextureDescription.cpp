/*
 * Reads the colour and alpha image names from a texture description file into a
 * TextureDescriptionImages.
 */
#include "tetlib/TextureDescription.h"

#include "vokbase/Exception.h"
#include "vokbase/File.h"

#include <cstring>

namespace ZUDLib {

bool ReadTextureDescription(const char *path, TextureDescriptionImages &images) {
    // Cleared first, so a name the file lacks, or a file that fails to open, leaves "" rather than
    // the caller's old text.
    images = TextureDescriptionImages();
    Vok::File file;
    if (!path || !file.Open(path, Vok::File::kReadDetect).Succeeded()) return false;
    char line[513];
    try {
        while (file.ReadLine(line, sizeof line) > 0) {
            size_t n = std::strlen(line);
            while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
            if (std::strncmp(line, "Primary=", 8) == 0) images.primary = line + 8;
            if (std::strncmp(line, "Alpha=", 6) == 0) images.alpha = line + 6;
        }
    } catch (const Vok::Exception &) {
        // A read that fails part way keeps what was read before it.
    }
    // True even when a read threw part way.
    return true;
}

} // namespace ZUDLib
