#pragma once
// Applies a difference as vokdiff writes it (the bsdiff "BSDIFF40" form) in
// memory, so that patchdiff can check each difference it makes without a
// process of its own. The layout, all numbers 8-byte sign-magnitude
// little-endian (bit 63 is the sign):
//   0   "BSDIFF40"
//   8   length of the control block (bzip2)
//   16  length of the difference block (bzip2)
//   24  length of the new file
//   32  control block, difference block, extra block (bzip2 each, the
//       extra block to the end)
// The control block holds triples (x, y, z): add x bytes of the difference
// block to x bytes of the old file into the new one, copy y bytes of the
// extra block, then move the old file's position by z.
// The difference is outside input: every length is checked before it is
// used, and nothing is read or written outside the buffers.
#include <cstddef>
#include <cstdint>
#include <string>

// The length of the new file a difference names in its header; false when
// the bytes are no difference header (fewer than 32 bytes, another magic,
// a negative length).
bool BsDiffNewSize(const unsigned char *head, size_t size, uint64_t &newSize);

// The new file the difference makes of old; false for a difference that is
// damaged, or whose new file would be longer than limit bytes. The output
// grows as the blocks give their bytes: a stated length whose bytes never
// come costs little memory.
bool ApplyBsDiff(const unsigned char *old, size_t oldSize, const unsigned char *diff, size_t diffSize,
                 uint64_t limit, std::string &out);
