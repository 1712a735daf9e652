#pragma once
// Disk files and folders made at exactly the path given: no case-insensitive
// lookup and no link followed. For a folder the caller has just made and
// whose names it has checked itself (an extraction of many files), where
// the lookup would stat every component and read the folder once per file.
#include "vokbase/File.h"

#include <cstdint>

namespace Vok {
namespace FileDisk {
// The disk path of a kernel path without the case-insensitive lookup: the
// drive prefix dropped and "/" only. False when the text is null, empty or
// does not fit.
bool Exact(const char *text, File::Path &out);
} // namespace FileDisk

namespace FileExact {

// Open mode bit for Vok::File::Open: the disk path is taken as it is, and a
// link at the path is never followed. Meant with kCreateNew (the mode below).
inline constexpr uint32_t kExactName = 0x8000;
// Read and write, a new file only, exact name.
inline constexpr uint32_t kCreateNewMode = kExactName | 0x0301;

// Makes one new folder at exactly this disk path (its parent exists);
// false when anything exists there.
bool MakeFolder(const char *path);

} // namespace FileExact
} // namespace Vok
