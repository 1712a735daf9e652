#pragma once
// Loading and saving tag trees by file extension.
//
// A tag tree lives on disk as config text (ConfigText.h) or as a binary tag
// file "ACS$" (ACSFile.h). Callers never name the form: the extension does.
//
//   extension (any case)        form
//   "txt"                       config text
//   "chump", "cdp", "cdp2"      binary tag file
//   anything else, or none      not loadable or savable
//
// The extension is FindExtension(fileName, extension) (Utilities.h): a
// non-empty extension argument wins (a leading '.' skipped), otherwise the
// text after the last '.' of the file name.
//
// Places. Every operation takes a folder and a file name (ACSChunkRef.h):
//  - a folder that names a substitution of the file layer (a mount) opens
//    the file inside it;
//  - any other non-empty folder is a disk folder, absolute or relative to
//    the working folder;
//  - an empty folder makes fileName the complete path, as the file layer
//    reads names (a disk path, or "mount:name").
// With a folder, the file name is joined to it only when it is a safe
// relative name (Vok::File::Path::IsSafeRelativeName: no "..", no drive or
// mount prefix, not absolute); another name is refused (false) before any
// file operation, since file names reach here from stored records.
//
// ACSChunkRef::LoadFromFile: opens the file for reading (mode 16 inside a
// folder, so a compressed file is expanded; mode 32, plain, by complete
// path). False, with the handle unchanged, when the extension is not one of
// the four or the file does not open. Config text: the handle receives what
// the reader makes of the text (an unreadable text still gives true).
// Binary: the handle receives the loaded root container; a damaged file, or
// one whose root is not a container, empties the handle and still gives
// true, so callers test the handle.
//
// ACSChunkRef::SaveToFile: false without touching the disk for another
// extension; otherwise creates or truncates the file (mode 257) and writes
// the tree in the form of the extension (an empty handle gives an empty
// config text file or the 16-byte binary file with body size 0). False
// when the file does not open, when a write falls short or when the file
// cannot be closed cleanly (data not flushed): a failed save is never
// reported as success. The file is written in place, so a failure can
// leave it incomplete; SaveToFileSafe cannot.
//
// ACSChunkRef::SaveToFileSafe: on disk, the tree is written into a file
// without a name in the target's folder, flushed, and moved over the target
// in one step (Vok::Platform::FileReplacement), so a reader sees the old file
// or the new one, never a part, and a kill at any step leaves one of them.
// No file at any other name is written through or removed (a file named
// like the old fixed temporary name, config.tmp for config.chump, is the
// user's and stays). A kill in the one window between naming the finished
// file and the rename can leave it as "<target>.<16 hex>.partial"; its claim
// lets the program's next start remove it. On any failure the target is
// left as it was and the result is false. Inside an archive mount, which
// has no atomic replace, the tree is written to a member of the save's own
// ("config.<16 hex>.tmp", created exclusively), the target is deleted and
// that member renamed to its name. A target whose own name already ends in
// ".tmp" is refused.
//
// ACSChunkRef::LoadFromFileSafe: the counterpart that takes over the
// temporary file of an interrupted save:
//  1. an extension that is not one of the four gives false at once;
//  2. when the target exists and loads (LoadFromFile gives true), a
//     left-over temporary file is deleted and the result is true;
//  3. otherwise, when the temporary file exists and loads, it is renamed
//     over the target and the result is true (whatever the rename gives);
//     when it exists and does not load, it is deleted;
//  4. the result is false.
// A target that exists but cannot be opened is not deleted; only a
// temporary file that loads takes its place. A target name ending in ".tmp"
// is loaded as with LoadFromFile.
//
// ACSChunkRef::PrintToConsole: the tree as config text (with its byte-order
// mark and CR LF line ends), built in memory, then written to the standard
// output followed by "\n" and a flush. An empty handle prints the empty line.
//
// Nothing here throws or logs (the readers and writers log what they log
// about the trees themselves).
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"

// The forms chosen by extension.
enum class TagFileForm {
    None,       // not loadable or savable
    ConfigText, // "txt"
    Binary,     // "chump", "cdp", "cdp2"
};

// The form for a file name and an optional extension argument (see above).
TagFileForm TagFileFormOf(const char *fileName, const char *extension);

// The KUID of a config file: the NULL KUID when nothing exists at path;
// otherwise the file (named by its complete path, opened as inside a folder,
// mode 16) is loaded by its extension into a new tree and the result is
// GetKUID("kuid", the NULL KUID) of that tree.
KUID LoadKUIDFromFile(const char *path);
