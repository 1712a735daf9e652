#pragma once
// The one place that decides whether kelvaro may remove or replace a
// folder: an asset folder only when its record alone names it (and, where
// asked, its configuration names that asset), a work folder (staging,
// holding, a fresh editing folder) only when kelvaro's own marker beside it
// says kelvaro made it for an operation that is no longer running. A name
// that merely looks like one of kelvaro's is never enough.
//
// A work folder "<parent>/<name>" is claimed by the marker file
// "<parent>/<name>.kelvaro-work", written whole (linked into place, never
// cut short at its name) before the folder is made, given the folder's
// device and inode once it is made, and removed after the folder is gone or
// has taken its place. The start-up of the only process on the root
// finishes or undoes what each marker of a dead operation describes
// (FinishDeadOperations), acting only on what the marker proves by
// identity: a marker of another root (a copy, a backup put back) or one
// whose folder is not the folder it made changes nothing but itself, and a
// folder that a saved record names is never removed for a marker (but for
// the edit an unfinished install or commit opened, proven by identity).
#include "contentdata/KUID.h"
#include "kelvaro/assetdb/AssetRecord.h"

#include <cstdint>
#include <string>

// A folder's device and inode (both 0: none).
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool Known() const { return inode != 0; }
    bool operator==(const FolderId &o) const { return device == o.device && inode == o.inode; }
    bool operator!=(const FolderId &o) const { return !(*this == o); }
};

// The identity of the real folder (not a link) at path; none when there is
// none.
FolderId FolderIdOf(const std::string &path);

struct WorkMarker {
    // The operation that made the folder: "edit", "commit", "revert",
    // "delete", "install", "copy".
    std::string operation;
    // What the folder is:
    //   "staging"     a copy being built; never in use, removed at start-up;
    //   "holding"     holds the folder that stood at place (under its own
    //                 name): put back while the database names place for
    //                 the asset, removed once it does not;
    //   "new-content" the commit's new local content for place: moved in
    //                 when the saved record carries stamp, else removed;
    //   "new-edit"    the editing folder itself (it is at place): kept when
    //                 the saved record names it, else removed (an install's
    //                 is always undone).
    std::string role;
    KUID kuid;
    std::string place;  // root-relative location
    uint64_t stamp = 0; // "new-content": the record's modified time once saved
    uint64_t inode = 0; // "new-content": the finished copy's folder
    // The identities that prove what the marker may act on: the content
    // root it was written in, the work folder it made (none until it is
    // made: a marker is written before its folder), and for "holding" the
    // folder moved inside, for "new-content" the local folder it replaces,
    // for "new-edit" the filled copy that takes the new folder's place.
    // Written by the functions below; a caller sets only former.
    FolderId root;
    FolderId folder;
    FolderId former;
    // The process that wrote the marker: random for each process (a
    // process id repeats, in a container even from run to run), so a start
    // never takes a dead run's marker for one of its own.
    std::string token;
};

// This process's token (the same for every marker it writes).
const std::string &ProcessMarkerToken();
// The text of a marker as it is written (pid as given; the token only when
// the marker has one).
std::string WorkMarkerText(const WorkMarker &marker, long pid);

// Reads the text of a marker file; false when it is not a whole marker of
// ours (a place that is absolute or holds ".." is refused). Whatever it
// accepts, WorkMarkerText writes back to a text it reads the same.
bool ParseWorkMarker(const std::string &text, WorkMarker &marker, long &pid);

// Makes a fresh work folder "temp<suffix>" in parent (absolute), its marker
// first; the absolute folder path in folder. False when none could be made
// (nothing left behind).
bool MakeWorkFolder(const std::string &parent, const WorkMarker &marker, std::string &folder);
// Makes exactly folder (absolute) as a work folder; false when something
// is at that name already or the marker cannot be written.
bool MakeWorkFolderAt(const std::string &folder, const WorkMarker &marker);
// Rewrites the marker of folder in one step (a kill leaves the old or the
// new marker).
bool UpdateWorkMarker(const std::string &folder, const WorkMarker &marker);
// Before another folder (incoming) takes folder's place: a marker of this
// process beside folder records incoming's identity too, so that whichever
// of the two stands there is the marker's own. True when there is no such
// marker or it was rewritten.
bool ExpectInPlace(const std::string &folder, const std::string &incoming);
// Removes the marker of folder (the folder has taken its place or is gone).
void DropWorkMarker(const std::string &folder);
// Removes a work folder (never following a link) and then its marker; true
// when both are gone.
bool RemoveWorkFolder(const std::string &folder);
// Moves folder (absolute, a real folder) into a fresh holding work folder
// beside it; gives the holding folder, empty when it could not be moved
// (it is then where it was).
std::string HoldAside(const std::string &folder, const char *operation, const KUID &kuid);
// The held folder inside a holding folder made by HoldAside.
std::string HeldInside(const std::string &holding, const std::string &folder);
// Removes a holding folder made by HoldAside and its marker.
bool RemoveHeld(const std::string &holding);

// The root-relative form of an absolute path below the content root
// (empty when it is not below it).
std::string RootRelative(const std::string &absolute);

// Whether two root-relative locations name the same folder, as the file
// layer finds them: the same parts (separators, "." and doubled separators
// aside), or parts that differ only in letter case where both lead to the
// same folder on disk (the exact name first, case ignored only where the
// exact name does not exist). On Linux "Foo" and "foo" that are two real
// folders are two folders.
bool SameFolder(const std::string &a, const std::string &b);

// Whether the asset's folder of that kind may be removed or replaced: the
// record's location names exactly one folder of the asset's own kind, no
// other record names the same folder (SameFolder), it is
// a real folder (not a link), and, with configMustName, a configuration in
// it names the record's KUID (a folder without one passes). why receives
// the reason of a refusal.
bool MayRemoveAssetFolder(const QADAssetRecord &record, AssetLocationKind kind, bool configMustName,
                          std::string *why = nullptr);

// At start-up, by the only process on the root, under the write guard:
// every marker of a dead operation is finished or undone as its role says
// (databaseKnown false: the database is being rebuilt and names nothing
// yet; moved-aside folders go back, nothing new is kept). Locations that
// two records name are dropped from the records whose KUID the folder's
// configuration does not name.
void FinishDeadOperations(bool databaseKnown);
