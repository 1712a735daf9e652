#pragma once
// Reading content packages, extracting files trees to disk, installing
// assets from packages and from folders, the dependency collector and the
// files checksum ("dsid").
//
// Extraction treats every package as outside input. A name is joined to
// its folder only when it is a valid package file name and a safe relative
// path, and only through Vok::File::Path::JoinConfined; files are created
// new (never through a link, never over an existing file) and folders are
// made new, so a name met twice is damage. LZSS data is decoded straight
// into its file, bounded by its size word.
//
// Installs are staged: the files and the configuration are written into a
// fresh folder beside the asset's folder, which then takes the folder's
// place by two renames (the old folder is kept aside until the new one is
// in place and put back when that fails).
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/PString.h"
#include "vokbase/VokString.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Install mode bits.
inline constexpr int kInstallCommit = 2;    // edit, then commit ("config.chump")
inline constexpr int kInstallUnchanged = 4; // files as the download service made them
inline constexpr int kInstallNoTextures = 8; // passed on to the commit

// Asks whether an installed asset may be overwritten. The command line
// passes none.
class PackagePrompt {
public:
    virtual ~PackagePrompt() = default;
    // 2 and 3 mean "overwrite", anything else "skip".
    virtual int Decide(const char *prompt, const char *logText, const KUID &kuid, ResultsLog &log) = 0;
    bool cancel = false;
};

// ---- Package header ----

// Loads the package at path (below the named archive mount when not empty)
// and checks "kind", the table counts and "package-version"; error is empty
// on success, else the reason, and package is then empty.
void CheckPackageHeader(ACSChunkRef &package, Vok::PString &error, const Vok::PString &archiveName,
                        const char *path);
// Logs the error "$qad_unreadable_cdp" for the package at path that
// CheckPackageHeader refused with error.
void ReportUnreadablePackage(ResultsLog &log, const char *path, const Vok::PString &error);

// ---- Installing ----

// Installs every asset of the package at path; the number installed. With
// failed, the number of assets whose install failed (an asset the prompt
// object chose to skip is not one) is added there. The commands succeed
// when something was installed and nothing failed: findings about an
// asset that was still installed (a texture that could not be converted
// at the commit) are reported without failing them, as `commit` does.
int InstallCdp(const char *path, ResultsLog &log, int mode, bool &answer, PackagePrompt *prompt,
               int *failed = nullptr);
// Folders kept aside by installs that replaced an installed asset's folder:
// {kept folder, folder it replaced}. dpxparse collects them to put them
// back when it aborts.
using ReplacedFolders = std::vector<std::pair<std::string, std::string>>;
// Installs one package entry; the installed KUID, or the NULL KUID. With
// replaced, a folder that the install replaced is kept aside and listed
// there instead of being deleted.
KUID InstallAssetFolder(const ACSChunkRef &entry, ResultsLog &log, int mode, bool &answer, PackagePrompt *prompt,
                        ReplacedFolders *replaced = nullptr);
// Installs every asset folder found below path (folders holding a
// "config.txt" or "config.chump"); the number of asset folders found.
// Symbolic links to folders are not followed. failed as for InstallCdp.
int InstallFromPath(const char *path, ResultsLog &log, int mode, bool &answer, PackagePrompt *prompt,
                    int *failed = nullptr);
// Installs the asset folder itself; the installed KUID, or the NULL KUID.
KUID InstallFolderTree(const char *folder, ResultsLog &log, int mode, bool &answer, PackagePrompt *prompt);

// The configuration an entry installs: the entry without "files", "dsid",
// "compression", "folder-icon" and ".cache", "kind" in lower case, its
// dependencies merged into "kuid-table".
ACSChunkRef ExtractConfigFromEntry(const ACSChunkRef &entry);

// ---- Extraction ----

// Writes the files tree below destination (made when missing). Every entry
// that can be written is written; error receives the last failure's text,
// empty when all went well.
void ExtractPackageTree(Vok::PString &error, const ACSChunkRef &files, const char *destination,
                        const char *compression);
// Writes one file's data, decoded by the compression, into a new file at
// path (an existing file is not replaced); error as above. A file that
// could not be completed is removed.
void WriteContentFile(Vok::PString &error, const ACSChunkRef &data, const char *path, const char *compression);
// The entry name test used by extraction: no leading separator, no two
// separators in a row, no segment of dots only followed by a separator.
bool IsSafeRelativePath(const char *path);

// ---- Dependencies ----

// The KUIDs the configuration depends on, without its obsolete ones and
// its own KUID.
void CollectAssetDependencies(const KUID &kuid, const ACSChunkRef &config, KUIDList &out);
// Adds the KUIDs of set that "kuid-table" lacks under the next free
// numbers; a missing or empty table is left alone.
void MergeKUIDTable(ACSChunkRef &config, const KUIDList &set);

// ---- Files checksum ----

struct FilesChecksum {
    uint32_t length = 0;
    uint32_t sum = 0;
};
// One data buffer: (0, 0) for 4 bytes or less.
FilesChecksum ChecksumOfData(const uint8_t *data, uint32_t size);
// All raw-data tags of the tree, in child order and recursively.
FilesChecksum ChecksumOfFiles(const ACSChunkRef &files);
// "%d:%d", length first.
Vok::String ChecksumText(const FilesChecksum &checksum);
// The checksum of the entry's "files".
FilesChecksum ComputeFilesChecksum(const ACSChunkRef &entry);
// The entry's "dsid" equals the checksum text.
bool IsPackageEntryUnchanged(const ACSChunkRef &entry);
// Sets "dsid" to the checksum text.
void StampPackageEntry(ACSChunkRef &entry);

// ---- Safe replacement of a folder ----

// Puts staging (a work folder, Ownership.h) in target's place: target
// (when it exists) is moved into a holding work folder beside it, staging
// to target. When keepHolding is null the holding folder is deleted
// afterwards; otherwise its path is returned there ("" when target did not
// exist). When the second rename fails the holding folder is put back.
// False on failure, staging then still exists.
bool SwapFolderIntoPlace(const char *staging, const char *target, std::string *keepHolding);
// Puts the folder kept by SwapFolderIntoPlace back at target (whatever
// stands there goes) and removes the holding folder.
void PutHeldBack(const std::string &holding, const char *target);
