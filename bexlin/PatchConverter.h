#pragma once
// The patch converter: `patchdiff` compares an old archive with a new one and
// writes a patch archive (added files whole, a binary difference per changed
// file, and the list files "addedFiles.txt", "deletedFiles.txt",
// "patchedFiles.txt"); `patchapply` applies a patch archive to an archive and
// replaces it with the result. The differences are made and applied by the
// outside programs vokdiff (<root>/tools/MorvexPatch/bin/vokdiff) and
// vokpatch (<root>/bin/vokpatch), started as processes.
//
// Nothing the user gave is changed unless the whole run succeeded: the
// inputs are mounted read-only, results are built in a fresh folder and put
// in place by one rename(); any error is reported per file, leaves the
// target (or an older patch archive) as it was, and ends with exit code 2.
#include "bexlin/ArchiveReplace.h"
#include "kelvaro/plugins/resdb/MorvexResourceDatabase.h"
#include "vokbase/PString.h"

#include <map>
#include <set>
#include <string>

namespace bexlin {
// The process-wide registry of archive databases, keyed by mount name (at
// most 256 entries; unused ones are evicted when it is full). kelvaro's
// asset database keeps a cache of its own under the same names
// (kelvaro/assetdb/AssetArchiveCache.h); a program that links both
// libraries (the fuzz targets, some benchmarks) gets both.
MorvexResourceDatabase *AcquireAssetArchive(const Vok::PString &mountName, const Vok::PString &folder);
void ReleaseAssetArchive(MorvexResourceDatabase *database);
// Deletes every database of the registry (at the end of the process).
void ShutdownAssetArchives();
} // namespace bexlin

class ConvertBase {
public:
    ConvertBase() = default;
    virtual ~ConvertBase();
    ConvertBase(const ConvertBase &) = delete;
    ConvertBase &operator=(const ConvertBase &) = delete;

    virtual void Usage();
    virtual bool ParseArgs(int argc, char **argv);
    virtual int Run();
    virtual int WalkFolder(const std::string &folder);
    virtual int OnFile(const std::string &path);

protected:
    void ReleaseInput();

    std::string programFolder_;
    std::string inputPath_;
    std::string inputMount_;
    MorvexResourceDatabase *inputDatabase_ = nullptr;
    // The converter mounted the input itself: a one-letter name, which the
    // resource database refuses (as a path prefix it reads as a drive; the
    // converter reaches its mounts only by name, so the name is safe here).
    bool ownInputMount_ = false;
};

class PatchConverter : public ConvertBase {
public:
    enum Mode { kNone = 0, kDiff = 1, kApply = 2 };

    PatchConverter() = default;
    ~PatchConverter() override;

    void Usage() override;
    bool ParseArgs(int argc, char **argv) override;
    // 0 success, 2 when any file failed (nothing replaced).
    int Run() override;
    int WalkFolder(const std::string &folder) override;
    int OnFile(const std::string &path) override;

private:
    int RunDiff();
    int RunApply();
    void DiffFile(const std::string &path);
    void ApplyFile(const std::string &path);
    // Checks a patched result's digest and stores it; reports either way.
    void StoreResult(const std::string &path, const std::string &outFile, const std::string &newDigest);
    bool MakeDifference(const std::string &path, const std::string &srcFile, const std::string &dstFile,
                        const std::string &newDigest, uint64_t newSize, const std::string &difFile);
    // Unmounts the second and the output archive and removes the work and
    // temporary folders (what is left of a run).
    void Cleanup();
    // Writes the output archive's index, syncs it and unmounts it; a
    // failure fails the run.
    void FinishOutput();
    std::string TempFile(const char *name) const;
    // The second pass swaps the two mounts: the walked one is always the
    // input mount.
    const std::string &WalkedMount() const { return inputMount_; }
    const std::string &OtherMount() const { return secondMount_; }

    Mode mode_ = kNone;
    std::string secondPath_;
    std::string secondMount_;
    bool secondMounted_ = false;
    std::string workFolder_;   // fresh folder that holds the output archive
    std::string outputMount_;
    std::string outputPath_;   // the archive being built, in the work folder
    bool outputMounted_ = false;
    std::string finalPath_;    // where the finished archive goes
    // The run's work folder beside the result, its marker and the target's
    // write lock (patchapply).
    ArchiveReplace replace_;
    bool secondPass_ = false;
    bool failed_ = false;
    std::map<std::string, std::string> added_;
    std::map<std::string, std::string> patched_;
    std::map<std::string, std::string> deleted_;
    std::set<std::string> met_;
    // Added files by the key the archive finds them under (case ignored).
    std::map<std::string, std::string> addedKeys_;
    // A failure of the set-up after the arguments were accepted: Run
    // reports it and ends with 2.
    std::string setupError_;
};

// Parses a list file: fields end with "\n"; each entry has fieldsPerEntry
// fields, a safe relative path then lower-case hex digests. False for a
// malformed list (odd field count, empty field, bad path or digest).
bool ParsePatchList(const std::string &text, int fieldsPerEntry, std::map<std::string, std::string> &out);

