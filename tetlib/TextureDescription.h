#pragma once
// The image names of a texture description (".texture.txt"), as the
// validation's checks read them: the texture pass of ConvertTexture and the
// texture check of the mesh loads.
#include <string>

namespace ZUDLib {

struct TextureDescriptionImages {
    std::string primary; // the colour image ("" when not named)
    std::string alpha;   // the alpha image ("" when not named)
};

// Reads the description at path line by line, 512 characters a line: a line
// beginning "Primary=" names the colour image and one beginning "Alpha=" the
// alpha image (the text after the equals sign, line-end characters cut; a
// later line of a name wins). A packed file is read expanded. False when the
// file cannot be opened.
bool ReadTextureDescription(const char *path, TextureDescriptionImages &images);

} // namespace ZUDLib
