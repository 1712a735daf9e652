#pragma once
// Byte-pair codec of the kernel: packs the 16 KB chunks of compressed files
// and of compressed archive members.
//
// Within a piece of input the coder repeatedly replaces the most frequent pair
// of adjacent bytes by a byte value that does not occur in the piece, and
// stores the table of replacements in front of the coded piece. A coded chunk
// is a sequence of coded pieces, each:
//
//   pair table   runs over the codes 0..255, each opened by a count byte:
//                  count >= 128: (count - 127) codes that map to themselves,
//                                nothing follows;
//                  count <  128: count + 1 entries for consecutive codes, each
//                                the left byte, then the right byte when the
//                                left byte is not the code itself
//   length       coded length of the piece, 2 bytes, high byte first
//   data         the coded bytes
//
// Expansion needs nothing beyond that table.
#include <cstddef>
#include <cstdint>

namespace Vok {

// Plain bytes per chunk of a compressed file; the size of the buffer that the
// file layer expands a chunk into.
inline constexpr int kPairChunkSize = 16384;

// Codes `length` bytes of `in` into `out`, which must hold at least `length`
// bytes. Returns the coded length. When coding would not make the block
// shorter, `out` receives a copy of the input and the result is `length`
// (the caller then stores the chunk raw). A negative length, or a null pointer
// with a non-zero length, gives -1 and writes nothing.
int PairCompress(void *out, const void *in, int length);

// Failures of PairExpand (negative results). The bytes expanded before the
// failure are left in the output buffer.
enum PairExpandError : int {
    kPairTruncated = -1, // a count byte, table entry, length or the data are cut short
    kPairBadTable = -2,  // the runs of a pair table cover more than 256 codes
    kPairCycle = -3,     // a code expands through itself
    kPairOverflow = -4,  // the plain bytes would not fit in the output buffer
    kPairBadArgument = -5,
};

// Expands `codedLength` bytes of coded pieces from `in` into `out`, which holds
// `outCapacity` bytes. Returns the plain length, or a PairExpandError.
// Expansion never writes past `outCapacity` bytes nor reads past `codedLength`;
// it writes in copies of a fixed width, so up to 15 bytes after the plain
// length (within `outCapacity`) may change as well.
int PairExpand(void *out, int outCapacity, const void *in, int codedLength);

// The same with the file layer's chunk buffer: `out` holds kPairChunkSize bytes.
inline int PairExpand(void *out, const void *in, int codedLength) {
    return PairExpand(out, kPairChunkSize, in, codedLength);
}

namespace PairCodecInternal {

// Writes the run-coded pair table for left/right (left[c] == c: code c maps to
// itself) into out, which holds outCapacity bytes. Returns the table's length,
// or -1 when it does not fit. Exposed for the tests of the run rules.
int WritePairTable(const uint8_t left[256], const uint8_t right[256], uint8_t *out,
                   int outCapacity);

} // namespace PairCodecInternal

} // namespace Vok
