#pragma once
// The life of the process's asset database (QADOpenDatabase and
// QADCloseDatabase are in QADDatabase.h): loading on the database thread,
// recovery from the cache copies, the rebuild by scanning the asset
// folders, the save and the retiring of the saved file.
//
// Files, relative to the content root: "assets.tdx" (the database),
// "cache/assets.tdx" (the save's temporary file, the first recovery
// source), "cache/assets.bku" (the last saved database, moved aside at the
// first unsaved change; the second recovery source).
#include <cstdint>

// Clears every table and loads, recovers or rebuilds (under a write guard).
void QADReloadDatabase();
// Load, else (when the open parameters allow) recover, else rebuild; 0.
int32_t LoadOrRebuildDatabase();
// Loads "cache/assets.tdx", else "cache/assets.bku", rescans the editing
// folder and saves at once; false when neither loads.
bool RecoverDatabase();
// Scans "base", "builtin/1".."builtin/4", "local" and "editing" into empty
// tables.
void RebuildDatabase();
// The save (QADSaveDatabase).
bool QADThread_WriteDatabaseLocal();
// The same for a caller that goes on under its write guard: ownership is
// not handed to a waiting process.
bool QADSaveDatabaseKeepingOwnership();
// Hands the database over to a process that waits for it when nothing is
// left unsaved (a command whose own steps saved everything).
void QADHandOverWhenAsked();
bool WriteDatabaseLocal(bool mayHandOver);
// Moves "assets.tdx" to "cache/assets.bku" after deleting both cache
// copies; true (nothing touched) when there is no "assets.tdx".
bool DeleteDatabaseFiles();
// (Re)starts the background loader while the database is open.
void StartDatabaseThread();
// Waits for the background loader to end (running the main thread's
// deferred calls meanwhile) and deletes it.
void StopDatabaseThread();
// At least 50 MiB free for the caller on the folder's volume.
bool HasFreeDiskSpace(const char *folder);
// The thread message posted to the main thread when a save failed on a
// volume with too little free space.
constexpr uint32_t kDiskFullMessage = 3532;
