#pragma once
// The asset database as the content tool's front end uses it: attaching to
// the database of an install root, opening and closing it, looking assets
// up, changing them, searching and the long jobs.
//
// The database of a root is shared with the other processes that open it
// (see DatabaseGuard.h); it is loaded from "assets.tdx" and saved back
// safely, recovered from its cache copies or rebuilt by scanning the asset
// folders. The operations on the records are declared in the headers
// included at the end.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <memory>
#include <vector>

// ---------------------------------------------------------------------------
// Attaching, client identity and the user-data folders

// Attaches to the ownership record of the database file databasePath (which
// must end in "assets.tdx", ignoring case) for this process; patcher marks
// the repair run of the patcher. False when the name is wrong or its folder
// does not exist.
bool IPCAttach(const char *databasePath, bool patcher);
bool IPCIsAttached();
bool IPCIsPatcher();

// Stores the client program's name and records the calling thread as the
// process's main thread (for the deferred-callback queue and the database).
void QADSetClientName(const char *name);
const char *QADGetClientName();
// Records the calling thread as the main thread.
void QADSetMainThread();

// Stores root as the user-data root (SetUserDataRoot), creates the folder
// tree under it: "cache", "trash", below "cache": "bookmarks", "libraries",
// "syslibs", "sessions", "water", then "local", "editing", "settings"
// (folders that cannot be made are skipped), acquires the user libraries
// "data", "video", "local", "trash", "editing", "cache" and "settings" of
// the root (mounted under those names while they are held), and maps the
// "scripts" and "libraries" folders of the root.
void SetUpUserDataFolders(const char *root);
// Releases the user libraries (closing every unused archive) and removes
// the "scripts" mount.
void ReleaseUserDataFolders();

// ---------------------------------------------------------------------------
// Open and close

struct QADOpenParams {
    // The user-data root: it holds "assets.tdx" and the user-data folders.
    char rootPath[260] = {0};
    // Receives the database's change bits (the database log reports 256).
    void (*notify)(int32_t) = nullptr;
    // When the database file cannot be loaded: recover it from the cache
    // copies, else rebuild it by scanning the asset folders. When false the
    // database stays empty.
    bool rebuildWhenUnreadable = true;
    bool startDownloadClient = true;
};

// Opens the database under the root: attaches to "assets.tdx" there (false
// when that fails), sets the content root (GetContentRootPath) and starts
// the database thread, which takes ownership (waiting for another process
// to hand it over) and loads the file, else recovers it, else rebuilds it
// (DatabaseOpen.h). Returns before the load is over: every guard waits for
// it. True when already open; false for an empty or over-long root.
bool QADOpenDatabase(const QADOpenParams &params);
// Writes the database to "cache/assets.tdx", then moves it over
// "assets.tdx"; hands ownership to a waiting process. False (the previous
// file kept, the database still dirty) when it cannot be written.
bool QADSaveDatabase();
// Stops the database thread, saves when dirty, empties the tables and
// leaves the shared ownership; nothing when not open.
void QADCloseDatabase();
bool QADIsDatabaseOpen();
// Stores the user-data root and reads the KUID counter of its
// "settings/kuid.txt".
void SetUserDataRoot(const char *root);
// The root; empty when none was set.
Vok::File::Path GetUserDataRoot();

// Settings: the value as a pooled string, null when the database cannot be
// locked or has no such setting. Storing fails here (no database file).
Vok::PString QADTryGetSetting(const char *group, const char *key);
bool QADTrySetSetting(const char *group, const char *key, const char *value, int guardFlags);

// ---------------------------------------------------------------------------
// The next unused KUID of the user's base (kept in "settings/kuid.txt");
// the NULL KUID when none can be had or the counter cannot be written.
KUID AllocateKUID();

// Asset operations, compile and validation, search, tasks, descriptions
// and keyword files.
#include "kelvaro/assetdb/AssetCopy.h"
#include "kelvaro/assetdb/AssetDescriptions.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/AssetSearch.h"
#include "kelvaro/assetdb/QADTask.h"
