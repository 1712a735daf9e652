#pragma once
// Tag files read from a stream, and the writer of the binary tag file
// format "ACS$".
//
// File layout (every integer little-endian, no alignment, no padding):
//   offset 0   "ACS$" (the uint32 0x24534341)
//   offset 4   uint32 version: 1 is written; 0 and 1 are read
//   offset 8   uint32 reserved: 0 is written; ignored on reading
//   offset 12  int32 body size: the number of body bytes that follow
//   offset 16  the body: the records of the root container's children
// A record is a uint32 record size (the bytes after this field), a uint8
// name length (including the name's NUL; 0 for no name), the name and its
// NUL, a uint8 record code and the payload (see TDBBinaryFile.h for the
// codes). A body may be followed by other data in the same stream: the
// reader stops at the body's end.
#include "contentdata/ACSChunkRef.h"

#include <cstdint>

class TStream;

// The magic word of a binary tag file, "ACS$" read as a uint32.
constexpr uint32_t kACSFileMagic = 0x24534341;
// The version the writer writes.
constexpr uint32_t kACSFileVersion = 1;
// Names of this many bytes or more cannot be stored (the length byte holds
// the name and its NUL).
constexpr uint32_t kACSMaxNameBytes = 255;

// A tag file loaded from a stream and served as a tag tree.
class ACSFile {
public:
    ACSFile() = default;
    ACSFile(const ACSFile &) = delete;
    ACSFile &operator=(const ACSFile &) = delete;

    // Loads the file from the stream's position, dropping whatever was
    // loaded before. True when a tree was loaded; a damaged or foreign file
    // gives false and no message, and Root then gives the null chunk.
    virtual bool Read(TStream &stream) = 0;
    // The loaded tree; the shared null chunk when nothing is loaded.
    virtual ACSChunkRef Root() = 0;

protected:
    // Files are counted objects: they go with their last reference, never
    // through a pointer to this base.
    virtual ~ACSFile() = default;
};

// Writes the container's children as a binary tag file at the stream's
// position; the stream then stands at the end of the file. Each size field
// is first written as the placeholder 0xFFFFFFFF and filled in once its
// records are written; the file is composed in memory that way and handed
// to the stream in one write, so the stream need not seek. An empty handle
// (or a chunk without children) gives the 16-byte file with body size 0.
//
// Children are written by position (ACSChunk::ChildAt), so several children
// of one name are each written with their own value. A child whose name has
// 255 bytes or more cannot be stored: it is left out and reported through
// MorvexLogError. A container that would lie deeper than kMaxTagDepth
// levels of nesting (readers refuse such a file) is left out with its
// children, reported once per file. A tree whose file would pass 2^31 - 1
// bytes (stream positions and the body size are 32-bit) is reported and
// written as the 16-byte empty file.
void WriteACSBinaryFile(const ACSChunkRef &container, TStream &stream);

// Writes one record: the chunk under the name. By chunk type: 0 (and an
// empty handle) gives code 5 without a payload; 1 code 0 with the child
// records; 2 code 4; 3 code 2; 6 code 1; 7 code 13; 4 and 5 code 3; any
// other type code 5. Every type but 0 and 1 has the chunk's value bytes as
// its payload, written as they are. Gives false when nothing was written
// (a name too long, a container too deep).
bool WriteACSRecord(const ACSChunkRef &chunk, const Vok::PString &name, TStream &stream);

// Writes the records of the chunk's children, in child order, as the
// file writer does for a body.
void WriteACSChildRecords(const ACSChunkRef &chunk, TStream &stream);
