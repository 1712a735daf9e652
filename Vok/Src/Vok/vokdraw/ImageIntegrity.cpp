// Checks that an image file's bytes are whole before it is decoded (the
// decoder itself reads zeros past the end and skips the PNG checksums).
#include "vokdraw/ImageIntegrity.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace Vok {

namespace {

// Big-endian 32-bit read; Le16 and Le32 below read little-endian. Callers make sure the bytes
// exist.
uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t *p) { return Le16(p) | Le16(p + 2) << 16; }

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// pos starts after the 8-byte signature, which DetectImageKind has already matched. Each chunk is
// a 4-byte length, a 4-byte type, the body and a 4-byte CRC, hence the 12 added to every step, and
// the loop stops at IEND.
bool PngIsWhole(const uint8_t *data, size_t size) {
    size_t pos = 8;
    std::vector<uint8_t> idat;
    bool appleCompressed = false, sawEnd = false;
    while (!sawEnd) {
        // size - pos never wraps, because pos only ever moves past bytes that were checked to
        // exist.
        if (size - pos < 12) return false; // the file ends inside a chunk header
        const uint32_t length = Be32(data + pos);
        // Lengths above 2^31-1 are refused, and comparing against size - pos - 12 avoids
        // overflowing pos + 12 + length.
        if (length > 0x7FFFFFFFu || size - pos - 12 < length) return false;
        const uint8_t *type = data + pos + 4;
        const uint8_t *body = type + 4;
        // Bit 5 of the first type byte clear means critical. Only critical chunks other than CgBI
        // have their CRC checked, so a damaged ancillary chunk still passes.
        const bool critical = (type[0] & 0x20) == 0;
        if (critical && std::memcmp(type, "CgBI", 4) != 0) {
            // The CRC covers the type and the body, which is length + 4 bytes starting at type.
            const uint32_t crc = uint32_t(crc32(crc32(0L, nullptr, 0), type, uInt(length + 4)));
            if (crc != Be32(body + length)) return false;
        }
        if (std::memcmp(type, "CgBI", 4) == 0) appleCompressed = true;
        // IDAT bodies are joined in file order, because one compressed stream runs across all of
        // them.
        if (std::memcmp(type, "IDAT", 4) == 0) idat.insert(idat.end(), body, body + length);
        if (std::memcmp(type, "IEND", 4) == 0) sawEnd = true;
        pos += size_t(length) + 12;
    }
    // An image with IEND but no IDAT is not whole.
    if (idat.empty()) return false;
    // The whole stream must inflate: zlib checks its Adler-32 at the end
    // (Apple's variant is raw deflate without one).
    z_stream z;
    std::memset(&z, 0, sizeof(z));
    // -15 inflates raw deflate for CgBI files; 15 expects the zlib header and its trailing
    // checksum.
    if (inflateInit2(&z, appleCompressed ? -15 : 15) != Z_OK) return false;
    z.next_in = idat.data();
    z.avail_in = uInt(idat.size());
    // The 64 KB of output is thrown away on every pass: only whether the stream reaches its end
    // matters.
    uint8_t scratch[1 << 16];
    int result = Z_OK;
    while (result == Z_OK) {
        z.next_out = scratch;
        z.avail_out = sizeof(scratch);
        result = inflate(&z, Z_NO_FLUSH);
        if (result == Z_BUF_ERROR && z.avail_in == 0) break; // the data ends early
    }
    inflateEnd(&z);
    // Truncated input and corrupt data both end without Z_STREAM_END and give false. Bytes after
    // the end of the stream are not examined.
    return result == Z_STREAM_END;
}

// Skips a JPEG scan's entropy-coded bytes: pos ends at the next marker.
bool SkipEntropyData(const uint8_t *data, size_t size, size_t &pos) {
    // pos + 1 < size keeps the pair readable; running out of bytes before any marker returns
    // false.
    while (pos + 1 < size) {
        if (data[pos] != 0xFF) {
            ++pos;
            continue;
        }
        const uint8_t next = data[pos + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            pos += 2; // a stuffed byte or a restart marker
        } else if (next == 0xFF) {
            ++pos; // fill
        } else {
            // Any other marker ends the scan, with pos left on its 0xFF so the caller reads it
            // next.
            return true;
        }
    }
    return false;
}

// The tables a JPEG has defined so far, and its frame. The decoder keeps its
// tables in memory it never clears, so a scan that names a table no segment
// defined would be decoded with whatever that memory held.
struct JpegTables {
    // Each array is indexed by table or component slot 0..3; quantOf gives the quantisation table
    // of the component in the same slot of ids.
    bool dc[4] = {}, ac[4] = {}, quant[4] = {};
    bool framed = false, progressive = false;
    uint8_t components = 0;
    uint8_t ids[4] = {}, quantOf[4] = {};
};

bool ReadQuantTables(const uint8_t *p, uint32_t length, JpegTables &t) {
    while (length > 0) {
        // A high nibble of 0 means 64 one-byte values and 1 means 128 bytes, so 0x13 declares
        // 16-bit table 3 and needs 129 bytes; one segment may hold several tables.
        const uint8_t precision = p[0] >> 4, id = p[0] & 15;
        if (precision > 1 || id > 3) return false;
        const uint32_t need = 1 + (precision ? 128u : 64u);
        if (length < need) return false;
        t.quant[id] = true;
        p += need;
        length -= need;
    }
    return true;
}

bool ReadHuffmanTables(const uint8_t *p, uint32_t length, JpegTables &t) {
    while (length > 0) {
        // Each table is a class/id byte, 16 length counts and then the symbols, so counts summing
        // to 12 take 29 bytes.
        if (length < 17) return false;
        const uint8_t kind = p[0] >> 4, id = p[0] & 15;
        if (kind > 1 || id > 3) return false;
        uint32_t count = 0;
        for (int i = 1; i <= 16; ++i) count += p[i];
        // length - 17 cannot wrap because length is at least 17 by now.
        if (count > 256 || length - 17 < count) return false;
        (kind ? t.ac : t.dc)[id] = true;
        p += 17 + count;
        length -= 17 + count;
    }
    return true;
}

bool ReadFrame(uint8_t marker, const uint8_t *p, uint32_t length, JpegTables &t) {
    // A second frame is refused. The body is precision, height (2), width (2), component count,
    // then 3 bytes per component: id, sampling and quantisation table.
    if (t.framed || length < 6) return false;
    const uint8_t count = p[5];
    if (count == 0 || count > 4 || length < 6u + 3u * count) return false;
    t.framed = true;
    // These four frame markers are the progressive ones; the rest are sequential.
    t.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    t.components = count;
    for (uint8_t i = 0; i < count; ++i) {
        t.ids[i] = p[6 + 3 * i];
        t.quantOf[i] = p[8 + 3 * i];
        if (t.quantOf[i] > 3) return false;
    }
    return true;
}

// A scan may only name components of the frame and tables defined before it.
bool ScanTablesDefined(const uint8_t *p, uint32_t length, const JpegTables &t) {
    if (!t.framed || length < 1) return false;
    const uint32_t count = p[0];
    // The body is the count, 2 bytes per component, then spectral start, spectral end and
    // approximation bytes, so 3 components need 10 bytes.
    if (count == 0 || length < 1 + 2 * count + 3) return false;
    // start is the spectral start and refinement the high nibble of the approximation byte.
    const uint8_t start = p[1 + 2 * count], refinement = p[3 + 2 * count] >> 4;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t id = p[1 + 2 * i], dc = p[2 + 2 * i] >> 4, ac = p[2 + 2 * i] & 15;
        uint8_t c = 0;
        while (c < t.components && t.ids[c] != id) ++c;
        // The component must be one declared by the frame, and its quantisation table must already
        // be defined.
        if (c == t.components || !t.quant[t.quantOf[c]] || dc > 3 || ac > 3) return false;
        // Sequential scans code both; a progressive scan codes either its
        // first DC pass or AC coefficients.
        const bool needDc = !t.progressive || (start == 0 && refinement == 0);
        // In a progressive file, start 0 with refinement 0 needs only DC tables, start 0 with
        // refinement 1 needs neither, and start 1 or more needs only AC.
        const bool needAc = !t.progressive || start > 0;
        if ((needDc && !t.dc[dc]) || (needAc && !t.ac[ac])) return false;
    }
    return true;
}

bool JpegIsWhole(const uint8_t *data, size_t size) {
    // pos 2 skips the start-of-image marker. Reaching end of image returns whether any scan was
    // seen, so a file with tables but no scan is not whole.
    size_t pos = 2;
    bool scanned = false;
    JpegTables tables;
    for (;;) {
        while (pos < size && data[pos] != 0xFF) ++pos; // tolerated garbage between segments
        while (pos < size && data[pos] == 0xFF) ++pos;
        if (pos >= size) return false;
        const uint8_t marker = data[pos++];
        if (marker == 0xD9) return scanned;
        // TEM and restart markers carry no length field.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (size - pos < 2) return false;
        const uint32_t length = uint32_t(data[pos]) << 8 | data[pos + 1];
        // The length counts its own 2 bytes, so values under 2 are malformed and the body is
        // length - 2.
        if (length < 2 || size - pos < length) return false;
        const uint8_t *body = data + pos + 2;
        const uint32_t bodyLength = length - 2;
        bool ok = true;
        if (marker == 0xDB) {
            ok = ReadQuantTables(body, bodyLength, tables);
        } else if (marker == 0xC4) {
            ok = ReadHuffmanTables(body, bodyLength, tables);
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC8 && marker != 0xCC) {
            ok = ReadFrame(marker, body, bodyLength, tables);
        } else if (marker == 0xDA) {
            ok = ScanTablesDefined(body, bodyLength, tables);
        }
        if (!ok) return false;
        pos += length;
        // After the scan header, the entropy-coded bytes are skipped up to the next marker;
        // running out first means the file is cut short.
        if (marker == 0xDA) {
            scanned = true;
            if (!SkipEntropyData(data, size, pos)) return false;
        }
    }
}

bool BmpIsWhole(const uint8_t *data, size_t size) {
    // The 14-byte file header is followed by the DIB header size at offset 14; size 12 is the core
    // header with 16-bit fields, and any other size must be at least the 40-byte info header.
    if (size < 26) return false;
    const uint32_t offset = Le32(data + 10);
    const uint32_t header = Le32(data + 14);
    uint64_t width = 0, height = 0, bits = 0, compression = 0, colours = 0;
    if (header == 12) {
        width = Le16(data + 18);
        height = Le16(data + 20);
        bits = Le16(data + 24);
    } else {
        if (header < 40 || size < 54) return false;
        const int32_t w = int32_t(Le32(data + 18)), h = int32_t(Le32(data + 22));
        // A negative width counts as 0 and is refused below; a negative height marks top-down rows
        // and only its magnitude is used.
        width = w < 0 ? 0 : uint64_t(w);
        height = h < 0 ? uint64_t(-int64_t(h)) : uint64_t(h);
        bits = Le16(data + 28);
        compression = Le32(data + 30);
        colours = Le32(data + 46);
    }
    // Run-length and embedded forms are not decoded at all.
    if (compression != 0 && compression != 3 && compression != 6) return true;
    // Bit depths above 32 and empty images are refused.
    if (width == 0 || height == 0 || bits == 0 || bits > 32) return false;
    uint64_t start = offset;
    // An offset that points inside the headers is replaced with a start worked out from the header
    // size and palette.
    if (start < 14 + uint64_t(header)) {
        // No usable offset: the pixels follow the header and the palette.
        const uint64_t entries = bits <= 8 ? (colours ? colours : (1ull << bits)) : 0;
        start = 14 + uint64_t(header) + entries * (header == 12 ? 3 : 4);
    }
    // Rows are padded to 4 bytes: width 3 at 24 bits is 72 bits, so row = 12 and last = 9, and
    // height 2 needs start + 21 bytes.
    const uint64_t row = (width * bits + 31) / 32 * 4;
    const uint64_t last = (width * bits + 7) / 8; // the last row's padding may be missing
    return start + row * (height - 1) + last <= size;
}

bool TgaIsWhole(const uint8_t *data, size_t size) {
    // The 18-byte header is followed by the image ID field and, for colour map type 1, the map
    // entries.
    if (size < 18) return false;
    const uint32_t idLength = data[0];
    const uint32_t mapType = data[1];
    const uint32_t imageType = data[2];
    const uint32_t mapLength = Le16(data + 5);
    const uint32_t mapBits = data[7];
    const uint64_t width = Le16(data + 12), height = Le16(data + 14);
    const uint32_t bits = data[16];
    const uint64_t pixelBytes = (bits + 7) / 8;
    uint64_t pos = 18 + idLength + (mapType == 1 ? uint64_t(mapLength) * ((mapBits + 7) / 8) : 0);
    if (pos > size) return false;
    const uint64_t pixels = width * height;
    // Types below 8 are uncompressed; 4×4 pixels at 24 bits need 48 bytes after pos.
    if (imageType < 8) return pos + pixels * pixelBytes <= size;
    // Run-length packets: a header byte, then one pixel (a run) or count
    // pixels (raw).
    uint64_t done = 0;
    while (done < pixels) {
        if (pos >= size) return false;
        const uint8_t packet = data[pos++];
        // The low 7 bits hold count - 1, so 0x83 is a run of 4 pixels stored as one pixel value
        // and 0x03 is 4 raw pixels.
        const uint64_t count = (packet & 0x7F) + 1u;
        const uint64_t bytes = (packet & 0x80) ? pixelBytes : count * pixelBytes;
        if (size - pos < bytes) return false;
        pos += bytes;
        // A packet that crosses the image's end still counts, so done may go past pixels.
        done += count;
    }
    return true;
}

} // namespace

ImageKind DetectImageKind(const uint8_t *data, size_t size) {
    // The tests run in order: PNG signature, then the JPEG start marker followed by another
    // marker, then "BM", then the TGA header checks, because TGA has no signature.
    if (!data) return ImageKind::kUnknown;
    if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) return ImageKind::kPng;
    if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return ImageKind::kJpeg;
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') return ImageKind::kBmp;
    // TGA: a colour map type of 0 or 1, a known image type, a non-empty
    // size and a known pixel depth.
    if (size >= 18) {
        const uint8_t mapType = data[1], type = data[2], bits = data[16];
        // Types 1 and 9 are colour-mapped and need map type 1 with 8- or 16-bit indices; the
        // true-colour and grey types take map type 0 or 1.
        const bool mapped = type == 1 || type == 9;
        const bool known = mapped ? mapType == 1 && (bits == 8 || bits == 16)
                                  : (type == 2 || type == 3 || type == 10 || type == 11) && mapType <= 1 &&
                                        (bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32);
        if (known && Le16(data + 12) > 0 && Le16(data + 14) > 0) return ImageKind::kTga;
    }
    return ImageKind::kUnknown;
}

bool DeclaredImageSize(const uint8_t *data, size_t size, uint32_t &width, uint32_t &height) {
    // Only the declared header is read here; no wholeness check is made, and a zero width or
    // height gives false.
    width = height = 0;
    switch (DetectImageKind(data, size)) {
    case ImageKind::kPng:
        // The signature, then IHDR: length, type, width, height.
        if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
        width = Be32(data + 16);
        height = Be32(data + 20);
        break;
    case ImageKind::kJpeg: {
        size_t pos = 2;
        for (;;) {
            while (pos < size && data[pos] != 0xFF) ++pos;
            while (pos < size && data[pos] == 0xFF) ++pos;
            if (pos >= size) return false;
            const uint8_t marker = data[pos++];
            // Reaching a scan or the end of the image before any frame means no size is declared.
            if (marker == 0xD9 || marker == 0xDA) return false; // no frame before the data
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
            if (size - pos < 2) return false;
            const uint32_t length = uint32_t(data[pos]) << 8 | data[pos + 1];
            if (length < 2) return false;
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                // Precision, height, width (big-endian 16 bits).
                if (length < 7 || size - pos < 7) return false;
                // pos is at the length field: 2 length bytes and 1 precision byte come first, so
                // height is at pos + 3 and width at pos + 5.
                height = uint32_t(data[pos + 3]) << 8 | data[pos + 4];
                width = uint32_t(data[pos + 5]) << 8 | data[pos + 6];
                break;
            }
            if (size - pos < length) return false;
            pos += length;
        }
        break;
    }
    case ImageKind::kBmp:
        if (size < 26) return false;
        if (Le32(data + 14) == 12) {
            width = Le16(data + 18);
            height = Le16(data + 20);
        } else {
            const int32_t w = int32_t(Le32(data + 18)), h = int32_t(Le32(data + 22));
            // Here both a negative width and a negative height give their magnitude.
            width = w < 0 ? uint32_t(-int64_t(w)) : uint32_t(w);
            height = h < 0 ? uint32_t(-int64_t(h)) : uint32_t(h);
        }
        break;
    case ImageKind::kTga:
        width = Le16(data + 12);
        height = Le16(data + 14);
        break;
    case ImageKind::kUnknown:
        return false;
    }
    return width > 0 && height > 0;
}

const char *ForeignImageKind(const uint8_t *data, size_t size) {
    if (!data) return nullptr;
    auto starts = [&](const char *signature, size_t length) {
        // memcmp with an explicit length lets signatures hold zero bytes.
        return size >= length && std::memcmp(data, signature, length) == 0;
    };
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "GIF";
    if (size >= 12 && starts("RIFF", 4) && std::memcmp(data + 8, "WEBP", 4) == 0) return "WebP";
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return "TIFF";
    if (starts("DDS ", 4)) return "DDS";
    if (starts("\0\0\1\0", 4)) return "ICO";
    if (starts("8BPS", 4)) return "PSD";
    // An ftyp box at offset 4 is named as either format, because the brand after it is not read.
    if (size >= 12 && std::memcmp(data + 4, "ftyp", 4) == 0) return "HEIF or AVIF";
    if (starts("\xFF\x0A", 2) || (size >= 12 && std::memcmp(data, "\0\0\0\x0CJXL ", 8) == 0)) return "JPEG XL";
    return nullptr;
}

bool ImageDataIsWhole(const uint8_t *data, size_t size) {
    // Each known kind goes to its own check; unknown data is never whole.
    switch (DetectImageKind(data, size)) {
    case ImageKind::kPng:
        return PngIsWhole(data, size);
    case ImageKind::kJpeg:
        return JpegIsWhole(data, size);
    case ImageKind::kBmp:
        return BmpIsWhole(data, size);
    case ImageKind::kTga:
        return TgaIsWhole(data, size);
    case ImageKind::kUnknown:
        break;
    }
    return false;
}

} // namespace Vok
