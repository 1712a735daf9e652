#pragma once
// The one place where bexlin replaces an archive or puts a new one in
// place, and removes what a killed run left. A run works in a fresh folder
// of its own beside the target (".bexlin-work-XXXXXX", whatever the
// target's name) with a marker beside it (".bexlin-work-XXXXXX.mark")
// naming the target; the marker appears whole before the folder is made,
// and the run keeps it open and locked while it goes. The finished file is synced and moved over the target by one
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
    // The longest archive path bexlin takes (the file layer's path text).
    static constexpr size_t kMaxPathLength = 259;

    ArchiveReplace() = default;
    ~ArchiveReplace();
    ArchiveReplace(const ArchiveReplace &) = delete;
    ArchiveReplace &operator=(const ArchiveReplace &) = delete;

    // How the target is found and written.
    enum class Target {
        // An archive that is changed (patchapply, an add): through a
        // symbolic link its target is replaced, the link stays; an existing
        // archive this user may not write is refused. The writers' lock is
        // held for the run.
        kArchive,
        // A file made anew (a patch archive): a link at its name is
        // replaced, never written through.
        kNewFile,
    };
    // Prepares a run on target. kArchive: another writer makes this wait up
    // to waitMs, then fail. copyOld: the work folder receives a copy of the
    // existing target (CopyPath), to be changed there. Leftovers of killed
    // runs on the target are removed. False with Error() set.
    bool Begin(const std::string &target, Target kind, bool copyOld, uint32_t waitMs = kWriterWaitMs);
    // A path in the work folder, for the system's calls and for messages.
    std::string WorkPath(const std::string &name) const;
    // The same path for the file layer, whose paths hold at most
    // kMaxPathLength bytes: the path itself when it fits, else the same
    // file reached through the folder this run holds open.
    std::string MountPath(const std::string &name) const;
    // Where Begin (copyOld) and TakeAppeared copy the target.
    std::string CopyPath() const { return WorkPath(kCopyName); }
    const std::string &WorkFolder() const { return work_; }
    const std::string &FinalPath() const { return final_; }
    // The final path's file name.
    std::string FinalName() const;
    // The stem of a target's mount names: its file name without the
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

    // The file a target path names, as the file layer finds a name (the
    // exact name, else the one that differs only in case), with its folder
    // resolved. followLink: through a symbolic link at the name, the file
    // it leads to.
    static std::string RealTarget(const std::string &target, bool followLink = true);
    // Removes the leftovers of ended runs on the file at finalPath (as
    // RealTarget gives it) in its folder; the number removed. Any run on an
    // archive, reader or writer, may call it: a leftover's marker lock
    // proves its run ended, the marker's text that it worked on this file,
    // whatever name the run was given.
    static int RemoveLeftovers(const std::string &finalPath);
    // True when the folder is a work folder of a bexlin run (its marker is
    // beside it), whichever target it was made for.
    static bool IsWorkFolder(const std::string &folder);
    // True when the file is the marker of a work folder.
    static bool IsMarker(const std::string &path);
    // Empty when this user may write the existing file at path, else the
    // reason (the system's; a file without any write permission bit is
    // read-only for the superuser too, whom the system would let write it).
    static std::string WriteRefusal(const std::string &path);
    // Empty when the path fits the file layer, else a message naming its
    // length and the limit.
    static std::string LengthRefusal(const std::string &what, const std::string &path);

    // The copy's name in the work folder.
    static constexpr const char *kCopyName = "old.vka";

private:
    bool CopyTarget();
    bool MakeWorkFolder();

    std::string final_;
    std::string work_;
    std::string workName_;
    std::string error_;
    bool existed_ = false;
    int marker_ = -1;
    // The target's folder, open while the run goes (MountPath).
    int folder_ = -1;
    std::string markerPath_;
    uint32_t waitMs_ = kWriterWaitMs;
    Vok::Platform::PathLock lock_;
    bool lockWriters_ = false;
};
