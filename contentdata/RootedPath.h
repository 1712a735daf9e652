#pragma once
// The content root and the file operations on paths relative to it.
//
// The content root is one process-wide folder, the one that holds the asset
// database and its sub-folders; it is set at start-up.
//
// A RootedPath names a place in one of three ways:
//  - folder names a substitution (a mount such as an asset library's
//    archive): path inside it, through the file layer's "folder:path";
//  - any other non-empty folder: content root + folder + path on disk;
//  - an empty folder: path is absolute and lies below the content root.
// Confinement. folder and path are outside input (they come from stored
// records), so they are joined only through Vok::File::Path::JoinConfined:
// a name with a ".." component, a drive or a substitution prefix, or an
// absolute name is refused, and an absolute path must lie below the content
// root. With no content root set, nothing on disk can be named. Operations
// that delete or rename never take the content root (or a library folder)
// itself. A refused path fails before any file operation; nothing is
// logged except by CreateTemporaryFilePath after 100 tries.
#include "vokbase/File.h"
#include "vokbase/PString.h"

struct RootedPath {
    Vok::PString folder;  // may be empty
    Vok::File::Path path; // relative to the folder, or absolute without one

    RootedPath() = default;
    RootedPath(const Vok::PString &folderName, const char *pathText) : folder(folderName), path(pathText) {}
};

// Copies the path (cut to 259 characters) and removes a trailing separator.
void SetContentRootPath(const char *path);
Vok::File::Path GetContentRootPath();

// An absolute path: a leading separator (the disk's root), or a drive form
// whose second character is ':' followed by '\' or '/'.
bool IsAbsolutePath(const char *path);

// Deletes the folder tree, else the file, at the place; false for an empty
// path, a refused one, or when nothing was deleted.
bool DeleteFileAt(const RootedPath &where);
// Something exists at the place.
bool FileExistsAt(const RootedPath &where);
// Renames from to the name to in the same place: below the same folder, or
// an absolute path below the content root when from has no folder. Fails
// when the target exists.
bool RenameFileAt(const RootedPath &from, const char *to);
// Renames between two places, each resolved on its own.
bool RenameFileBetween(const RootedPath &from, const RootedPath &to);
// Makes the folder with all missing parents.
bool MakeDirAt(const RootedPath &where);
// content root + name with the extension "vka" exists.
bool ArchiveFileExists(const char *name);
// While one lives on this thread, ArchiveFileExists asks the disk once for
// each path and gives that answer again: a scan of a library asks it for
// every asset (the validation looks for the archive of the folder an asset
// lies in), and the scan itself never makes or removes an archive. Scopes
// nest; the answers go with the outermost. The content root stays the same
// while a scope lives (a scan runs on an open database).
class ArchiveLookupScope {
public:
    ArchiveLookupScope();
    ~ArchiveLookupScope();
    ArchiveLookupScope(const ArchiveLookupScope &) = delete;
    ArchiveLookupScope &operator=(const ArchiveLookupScope &) = delete;
};

// A free name in folder:
//  1. raises the temporary-name counter; makes the folder;
//  2. with a wanted name: out = folder path + MakeSafeName(wanted), plus
//     "." and the extension when given. When that is not a folder holding
//     files, what is there is deleted; when nothing exists there then, the
//     result is true;
//  3. otherwise up to 100 names prefix + 8 random characters (0-9, a-z) +
//     the counter in decimal + "." + extension (when given); the first at
//     which nothing exists wins;
//  4. after 100 tries "CreateTemporaryFilePath> unable to form valid temp
//     path in 100 tries, at path '%s' with prefix '%s'" is logged and the
//     result is false.
// out has folder's folder. The random characters come from a process-wide
// generator seeded from the clock, so names are not predictable.
bool CreateTemporaryFilePath(const RootedPath &folder, const char *prefix, const char *wantedName,
                             const char *extension, RootedPath &out);

// The program's folder's parent (<root> of <root>/bin/program) becomes the
// working folder when it holds a "bin" folder; the result of the change, or
// false.
bool ChangeToProgramRoot();
