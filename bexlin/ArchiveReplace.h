#pragma once
// The one place where bexlin replaces an archive or puts a new one in
// place, and removes what a killed run left. A run works in a fresh folder
// of its own beside the target (".<stem>-work-XXXXXX") with a marker beside
// it (".<stem>-work-XXXXXX.mark") naming the target; the marker appears
// whole before the folder is made, and the run keeps it open and locked
// while it goes. The finished file is synced and moved over the target by one
// rename(), so a kill at any step leaves the old file or the new one. A
// later run on the same target removes a work folder only when its marker
// names that target and nobody holds the marker's lock (its run ended):
// the name alone proves nothing.
#include "vokbase/platform/FileLock.h"

#include <string>

class ArchiveReplace {
public:
    // How long a second writer waits for the first before it gives up.
    static constexpr uint32_t kWriterWaitMs = 60000;

    ArchiveReplace() = default;
    ~ArchiveReplace();
    ArchiveReplace(const ArchiveReplace &) = delete;
    ArchiveReplace &operator=(const ArchiveReplace &) = delete;

    // Prepares a run on target (through a symbolic link, its target is
    // replaced). lockWriters: hold the target's write lock for the run
    // (another writer makes this wait up to waitMs, then fail). copyOld:
    // the work folder receives a copy of the existing target, under the
    // target's file name, to be changed there. Leftovers of killed runs on
    // the target are removed. False with Error() set.
    bool Begin(const std::string &target, const std::string &stem, bool lockWriters, bool copyOld,
               uint32_t waitMs = kWriterWaitMs);
    // A path in the work folder.
    std::string WorkPath(const std::string &name) const;
    const std::string &WorkFolder() const { return work_; }
    const std::string &FinalPath() const { return final_; }
    // The final path's file name.
    std::string FinalName() const;
    // The stem of a target's work folders: its file name without the
    // extension, lower-cased.
    static std::string Stem(const std::string &target);
    bool Existed() const { return existed_; }

    enum class Commit { kDone, kTargetAppeared, kFailed };
    // Syncs built (a file in the work folder) and renames it over the
    // target, with the old target's permission bits (and owner, where this
    // user may give it). Under the writers' lock, a target that did not
    // exist is created only if it still does not: kTargetAppeared when
    // another writer made it in the meantime (nothing replaced). kFailed
    // with Error() set.
    Commit Put(const std::string &built);
    // Locks the target that appeared while this run made it anew and copies
    // it into the work folder (as Begin with copyOld does); false with
    // Error() set.
    bool TakeAppeared();
    // Removes the work folder and drops the locks.
    void End();
    const std::string &Error() const { return error_; }

    // The file a target path names: through symbolic links, and the folder
    // resolved when the file does not exist yet.
    static std::string RealTarget(const std::string &target);
    // Removes the leftovers of ended runs on the file at finalPath (as
    // RealTarget gives it) in its folder; the number removed. Any run on an
    // archive, reader or writer, may call it: a leftover's marker lock
    // proves its run ended.
    static int RemoveLeftovers(const std::string &finalPath, const std::string &stem);
    // True when the folder is a work folder of a bexlin run (its marker is
    // beside it), whichever target it was made for.
    static bool IsWorkFolder(const std::string &folder);
    // True when the file is the marker of a work folder.
    static bool IsMarker(const std::string &path);

private:
    bool CopyTarget();
    bool MakeWorkFolder();

    std::string final_;
    std::string stem_;
    std::string work_;
    std::string error_;
    bool existed_ = false;
    int marker_ = -1;
    std::string markerPath_;
    uint32_t waitMs_ = kWriterWaitMs;
    Vok::Platform::PathLock lock_;
    bool lockWriters_ = false;
};
