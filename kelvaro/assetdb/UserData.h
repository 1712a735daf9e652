#pragma once
// The user-data root, its folder tree, the hash folders of committed assets
// and the allocation of new KUIDs.
#include "contentdata/KUID.h"
#include "vokbase/File.h"

#include <cstdint>
#include <string>

// "hash-XX": the folder inside "local" that holds the local copy of kuid
// (XX two upper-case hexadecimal digits).
std::string HashFolderName(const KUID &kuid);
// out = content root + "local/hash-XX"; makes both folders. False when the
// path does not fit.
bool MakeHashFolder(const KUID &kuid, Vok::File::Path &out);

class MorvexResourceDatabase;
// The user library of a slot: 0 "data", 1 "video", 2 "local", 3 "trash",
// 4 "editing", 5 "cache", 6 "settings", acquired through the archive cache
// by SetUpUserDataFolders (QADDatabase.h) and released by
// ReleaseUserDataFolders; null when the root has no such folder or archive.
MorvexResourceDatabase *GetUserLibrary(int slot);

// Reads the KUID counter and the base user from "settings/kuid.txt".
void LoadBaseKUID();
// Stores a new counter (and base user) and writes it to "settings/kuid.txt"
// by the safe save; false for the NULL KUID or a failed write.
bool SaveKUIDCounter(const KUID &kuid);
// The base user for the database file; -1 when there is none.
int32_t GetBaseUserId();
// Resets the counter and base user to their starting values (tests).
void ResetKUIDCounter();
