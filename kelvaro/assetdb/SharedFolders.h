#pragma once
// The asset folders that more than one record of the database names.
//
// Folders are compared in one form: the root-relative path with '/'
// separators, ASCII lower case, no empty or "." parts (an installed path in
// the library "local" is the folder "local/<path>"; installed paths of the
// other libraries lie in archives or read-only folders and are not
// counted). Each record's folders are hashed in that form without a text
// of their own, so that a database of many records, almost never holding
// a shared folder, is checked in one pass; only folders whose hashes meet
// are compared in full.
#include "kelvaro/assetdb/AssetRecord.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SharedAssetFolder {
    // The folder in the compared form.
    std::string location;
    // The records that name it, in the asset list's order (a record's
    // editing folder, then its local folder, then its installed path).
    std::vector<std::pair<QADAssetRecord *, AssetLocationKind>> owners;
};

// The compared form of a location (see above).
std::string ComparableFolder(std::string_view location);

// The folders the record names on disk, in the compared form: its editing
// folder, its local folder, and an installed path in the library "local".
std::vector<std::pair<AssetLocationKind, std::string>> ComparableFoldersOf(const QADAssetRecord &r);

// Every folder named by two records or more in the compared form, ordered
// by that form (byte-wise): the candidates. Locations that differ only in
// letter case name one folder only where the file system finds one folder
// for both (SameFolder, Ownership.h), which the callers decide.
std::vector<SharedAssetFolder> FindSharedAssetFolders();
