#pragma once
// Content packages (".cdp"): one tag container holding assets with their
// configurations and files, written as a binary "ACS$" tag file.
//
// Package tree, in the order the children are written:
//   "compression"     string "LZSS"
//   "assets"          container: one entry per asset, named by its KUID's
//                     tag text
//   "contents-table"  KUIDs of the packaged assets, "0", "1", ...
//   "kuid-table"      KUIDs they depend on that the package does not hold
//   "obsolete-table"  KUIDs they declare obsolete
//   "kind"            string "archive"
//   "package-version" integer 1
// The tables, "kind" and "package-version" are rebuilt (removed, then
// appended) whenever an asset is added, so an empty package has them too.
//
// Asset entry: the configuration's tags, then "compression" ("LZSS" or ""),
// maybe "asset-filename", and "files": the folder tree, one container per
// folder and one raw-data tag per file. With "LZSS" a file's data is its
// plain size (uint32, little-endian) followed by the coder's level-9
// stream; with "" the file's bytes as they are. "config.txt" and
// "config.chump" never travel in "files".
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/PString.h"

#include <cstdint>

// ---- Names ----

// Not empty; no leading blank, "." or "~"; no trailing blank; only ASCII
// letters, digits and blank $ & ' ( ) + , - . _ ~.
bool IsValidPackageFileName(const char *name);
// The extension is one of the 30 packed kinds (txt, bmp, tga, chump, ...).
bool IsPackableExtension(const char *path);
// "thumbs.db" and "pspbrwse.jbf" in any case, and names ending in ".imw" or
// ".gmw" (lower case): left out of packages without a word.
bool IsIgnoredFile(const char *name);

// Largest file that packing takes and installing writes: the file layer's
// largest (its positions are 32-bit signed). The same rule on both sides:
// what createcdp writes, installcdp installs; a size word above it is
// damage.
inline constexpr uint64_t kMaxPackedFileSize = 0x7FFFFFFF;

// ---- Building ----

// A new package with "compression" = "LZSS", an empty "assets" and the
// empty tables.
ACSChunkRef NewPackage();

// The package entry of a local asset: its configuration and its files.
// flags: bit 0 compress the files with LZSS (else store them), bit 1 strip
// compiled textures. True when the entry was built; failures are in the log.
bool LoadAssetFolder(ACSChunkRef &entry, const KUID &kuid, ResultsLog &log, int flags);
// Fills an entry from an asset's configuration and its packed files: the
// configuration's tags, "asset-filename" (the folder's name, for an asset
// built before 2.5 that does not name it), "compression" and "files".
void FillPackageEntry(ACSChunkRef &entry, const ACSChunkRef &config, const char *folder, const char *compression,
                      ACSChunkRef &files);

// Packs the folder tree (inside the named archive mount when archiveName is
// not empty) into files. flags bit 0: files of other extensions are skipped
// without a word. Every bad entry is reported and the walk goes on; true
// when every entry was packed.
bool PackAssetFolder(ACSChunkRef &files, const Vok::PString &archiveName, const char *folder,
                     const char *compression, ResultsLog &log, int flags);
// One file's data in the form of the compression ("LZSS" or ""); true when
// it was packed.
bool PackFile(ACSRawDataRef &data, const Vok::PString &archiveName, const char *path, const char *compression,
              ResultsLog &log);
// The walk of PackAssetFolder over a disk folder, with its messages and
// result, but each file it would pack is hard-linked into target (an
// existing, empty disk folder) under the same relative name and each
// sub-folder made new there: the same tree without copying a byte. As in a
// package, the configuration files of the top (any case) are left out. A
// file that cannot be linked (another file system, a limit) fails the walk.
bool LinkAssetFolder(const char *folder, const char *target, ResultsLog &log, int flags);
// The walk of PackAssetFolder with its messages and result, reading nothing.
bool CheckAssetFolderFiles(const Vok::PString &archiveName, const char *folder, ResultsLog &log, int flags);

// "config.txt" or "config.chump" in any case: the names of an asset's
// configuration, which travels as the entry's own tags and never as a file
// of the folder's top level.
bool IsConfigFileName(const char *name);
// Removes "config.txt" and "config.chump" (any case) from a files tree.
void StripConfigFiles(ACSChunkRef &files);
// Removes, at every level, a "*.texture" file that has a "*.texture.txt"
// sibling.
void StripCompiledTextures(ACSChunkRef &files);

// Adds the entry under "assets" and rebuilds the tables; error is empty on
// success, else the reason (no KUID, KUID already present).
void AddAssetToPackage(ACSChunkRef &package, Vok::PString &error, const ACSChunkRef &entry);
// Rebuilds "contents-table", "kuid-table", "obsolete-table", "kind" and
// "package-version" from the entries, in time linear in them.
void RebuildPackageTables(ACSChunkRef &package);

// Adds many entries to a package and builds its tables once, after the
// last: the package holds the same bytes as after AddAssetToPackage of each
// entry in turn (the tables come out of the entries in their order, and
// rebuilding them puts them after "assets" either way), but a package of N
// assets costs N adds and one build, not N builds over all assets so far.
class PackageAssetAdder {
public:
    // The package as NewPackage made it, or holding assets already.
    explicit PackageAssetAdder(ACSChunkRef &package);
    // AddAssetToPackage without the tables: the same refusals in error.
    void Add(Vok::PString &error, const ACSChunkRef &entry);
    // Builds the tables over every entry.
    void Finish();

private:
    ACSChunkRef &package_;
    KUIDList present_; // the KUIDs of the entries (indexed once long)
};
// Writes the package file at path (absolute or relative to the working
// folder), replacing a file there in one step: a reader or a kill sees the
// old file or the new one; no other file is written or removed.
bool SavePackageFile(const ACSChunkRef &package, const char *path);
// Writes the package to path (extension "cdp") by the safe save: the old
// file or the new one, never a part. error is empty on success.
void WritePackage(const ACSChunkRef &package, Vok::PString &error, const char *path);

// ---- Reading ----

int32_t PackageAssetCount(const ACSChunkRef &package);
ACSChunkRef GetPackageAsset(const ACSChunkRef &package, int32_t index);
// Index of the entry whose "kuid" equals kuid, or -1.
int32_t FindAssetInPackage(const ACSChunkRef &package, const KUID &kuid);
Vok::PString GetPackageCompression(const ACSChunkRef &container);
ACSChunkRef GetAssetFiles(const ACSChunkRef &entry);
