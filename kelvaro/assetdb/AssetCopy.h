#pragma once
// Moving an asset's content through the packing and checking machinery:
// CopyAssetFolder copies an asset folder into another by packing it and
// unpacking the tree into a staging folder beside the target (compiling it
// on the way when asked), then swaps the staging folder into the target's
// place; QADValidateAsset runs the validation engine on one asset folder.
//
// Packing, extraction and texture conversion live above the database (the
// front end and the plug-ins); they hand the database their operations
// through QADSetFolderServices. Where one is missing, the step fails and
// says "... is not available in this build.".
#include "contentdata/ACSChunkRef.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/PString.h"

#include <cstdint>
#include <string>

struct QADFolderServices {
    // Packs the folder tree (in the archive when named) into files; bad
    // entries are reported into the log; true when every entry was packed.
    bool (*packFolder)(ACSChunkRef &files, const Vok::PString &archive, const char *folder, ResultsLog &log) = nullptr;
    // The same walk, reading nothing: every name and extension acceptable.
    bool (*checkFolderFiles)(const Vok::PString &archive, const char *folder, ResultsLog &log) = nullptr;
    // Writes the files tree below the folder (a disk folder); false when
    // any folder or file was not written.
    bool (*extractTree)(const ACSChunkRef &files, const char *folder, ResultsLog &log) = nullptr;
    // 2 when every ".texture.txt" of the tree was converted, 1 when one
    // failed.
    int (*compressTextures)(const Vok::PString &archive, const char *folder, ResultsLog &log) = nullptr;
    // Deletes every ".texture" that has a ".texture.txt" beside it.
    bool (*deleteCompressedTextures)(const Vok::PString &archive, const char *folder) = nullptr;
    // The packing walk over a disk folder, hard-linking each file it would
    // pack into target (an empty disk folder) instead; false when any entry
    // is bad or any file cannot be linked.
    bool (*linkFolder)(const char *folder, const char *target, ResultsLog &log) = nullptr;
};
// Copies the services (null: none).
void QADSetFolderServices(const QADFolderServices *services);
QADFolderServices QADGetFolderServices();

// Copy flags. kCopySourceGoesAway: the caller deletes the source folder
// after a successful copy (a commit that keeps no editing folder), so the
// target may share the source's files: they are hard-linked into the
// staging folder where the file system allows, instead of copied.
constexpr uint32_t kCopySourceGoesAway = 1;
constexpr uint32_t kCopyCompile = 2;
constexpr uint32_t kCopyNoCompression = 4;

// Copies the source folder (in sourceArchive when named, else an absolute
// path) into targetFolder (an absolute path below the content root). The
// target keeps its former content on every failure. The log receives the
// texture conversion's and the packing's messages.
bool CopyAssetFolder(const Vok::PString &sourceArchive, const char *sourceFolder, const char *targetFolder,
                     ResultsLog *log, uint32_t flags);
// The first half of CopyAssetFolder: the copy made in stagingFolder (a disk
// folder that does not exist yet), ready to be moved into place at
// finalFolder, which its findings name. False (nothing left at
// stagingFolder) on failure.
bool BuildAssetCopy(const Vok::PString &sourceArchive, const char *sourceFolder, const char *stagingFolder,
                    const char *finalFolder, ResultsLog *log, uint32_t flags);
// A configuration in the target that cannot be opened for writing (locked,
// read-only) blocks a copy into it.
bool TargetConfigWritable(const char *target);
// Swaps two folders in one step (renameat2 with RENAME_EXCHANGE); false with
// errno set when that fails (EINVAL or ENOSYS where the file system or the
// kernel cannot).
bool ExchangeFolders(const char *a, const char *b);
// At start-up, by the only process on the root, under the write guard:
// what the operations that died left is finished or undone
// (FinishDeadOperations): only folders that kelvaro's own markers claim.
void RemoveStagingLeftovers(bool databaseKnown);
// Deletes "x.gse" beside every "x.gs" of the tree; true when every deletion
// succeeded and every folder could be listed.
bool RemoveStaleEncryptedScripts(const char *folder);

// Validates the configuration of the asset in folder of the library (a
// library name such as "base" or "builtin/1", or empty for an absolute
// folder); true when the log's error count did not grow. The library's
// archive is opened and held for the check (AssetLibraryPlace); one that
// cannot be opened is the error "$qad_library_unreadable". An asset folder
// with neither "config.chump" nor "config.txt" gives false and reports
// nothing. checked, when given, tells whether a configuration was found and
// handed to the validation engine.
// listedConfigs, when not -1, is what the caller found listing the folder a
// moment ago: bit 0 "config.chump", bit 1 "config.txt", each set when the
// folder holds a regular file of that name in some case (a name the file
// layer finds); the names are then not looked for again.
bool QADValidateAsset(const Vok::PString &library, const char *folder, ResultsLog &log, bool *checked = nullptr,
                      int listedConfigs = -1);

// The validation engine lives above the database and hands it its run
// here while it exists: the run validates the asset in folder (inside the
// library archive mounted as archiveMount, held open meanwhile; or, when
// that is empty, on disk) whose configuration file is configFileName, adding its findings
// to log; it turns a crash of the engine into "$qad_validating_crash".
// Null removes it; QADValidateAsset then fails and says so.
using QADValidationRunner = void (*)(const Vok::PString &archiveMount, const char *folder,
                                     const char *configFileName, ResultsLog &log);
void QADSetValidationRunner(QADValidationRunner runner);

// A configuration tree read a moment ago from the file at configPath,
// lent to the validation that runs next on this thread while the lender
// lives: the validation takes it instead of reading and parsing the same
// file again (a rebuild reads each asset's configuration once). The tree
// is the lender's to give: nothing else holds it, and the validation may
// change it.
class QADLentConfig {
public:
    QADLentConfig(std::string configPath, ACSChunkRef tree);
    ~QADLentConfig();
    QADLentConfig(const QADLentConfig &) = delete;
    QADLentConfig &operator=(const QADLentConfig &) = delete;
};
// The tree lent for exactly that path, once (false when none is).
bool QADTakeLentConfig(const char *configPath, ACSChunkRef &out);
// The tree lent for exactly that path, left lent (null when none is).
const ACSChunkRef *QADPeekLentConfig(const char *configPath);

// What a walk of the asset folder found a moment ago, told to the
// validation that runs next on this thread while the teller lives: the
// folder holds no sub-folder and no entry whose name ends in ".texture",
// ".texture.txt" or ".convert-tex.txt" (in any case), so the validation's
// texture check would find nothing to check and need not list it again.
class QADFlatFolderWithoutTextures {
public:
    explicit QADFlatFolderWithoutTextures(std::string folder);
    ~QADFlatFolderWithoutTextures();
    QADFlatFolderWithoutTextures(const QADFlatFolderWithoutTextures &) = delete;
    QADFlatFolderWithoutTextures &operator=(const QADFlatFolderWithoutTextures &) = delete;
};
// Whether folder is, by exactly that path, the one told so.
bool QADIsFlatFolderWithoutTextures(const char *folder);
