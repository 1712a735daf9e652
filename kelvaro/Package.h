#pragma once
// Content packages (".cdp"): a tag container holding assets with their
// files, written as a binary tag file.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/PString.h"

// An empty package container with "compression" = "LZSS".
ACSChunkRef NewPackage();

// Builds the package entry of a local asset: its configuration and files.
// flags: bit 0 compress the files with LZSS, bit 1 strip compiled textures.
// True when the entry was built.
bool LoadAssetFolder(ACSChunkRef &entry, const KUID &kuid, ResultsLog &log, int flags);

// Adds an asset entry to the package; error is empty on success.
void AddAssetToPackage(ACSChunkRef &package, Vok::PString &error, const ACSChunkRef &entry);

// Writes the package to path; error is empty on success.
void WritePackage(const ACSChunkRef &package, Vok::PString &error, const char *path);
