#pragma once
// Whether the bytes of an image file are whole: the image decoder fills
// what is missing or damaged with zeros and reports nothing, so a cut or
// bit-flipped file would otherwise become a texture with black rows.
#include <cstddef>
#include <cstdint>

namespace Vok {

enum class ImageKind { kUnknown, kPng, kJpeg, kBmp, kTga };

// The image kind by the file's first bytes (TGA, which has no signature,
// by a plausible header).
ImageKind DetectImageKind(const uint8_t *data, size_t size);

// The size the header of a PNG, JPEG (its frame), BMP or TGA declares, read
// from the bytes alone (nothing is decoded, no limit applied): false when
// the kind is unknown or the header is cut short or names no size.
bool DeclaredImageSize(const uint8_t *data, size_t size, uint32_t &width, uint32_t &height);

// The name of a common image format that is not read here, by its
// signature ("GIF", "WebP", "TIFF", "DDS", "ICO"...), for a message; null
// when the bytes carry none of them.
const char *ForeignImageKind(const uint8_t *data, size_t size);

// True when the image of that kind holds all the data its header promises
// and passes its own checks:
//  - PNG: every chunk lies inside the file, critical chunks (IHDR, PLTE,
//    IDAT, IEND) carry their right CRC, the IDAT data inflates to the end
//    of its zlib stream (which checks its Adler-32), and IEND is present;
//  - JPEG: the segments lie inside the file, every scan names components
//    of the frame and quantisation and Huffman tables defined before it,
//    and the data reaches the end marker (EOI) after the last scan;
//  - BMP: every pixel row lies inside the file;
//  - TGA: the colour map and every pixel (plain, or all run-length
//    packets) lie inside the file.
// Unknown kinds give false.
bool ImageDataIsWhole(const uint8_t *data, size_t size);

} // namespace Vok
