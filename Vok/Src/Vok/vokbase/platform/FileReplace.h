#pragma once
// Whole-file replacement that a kill at any step leaves as the old file or
// the new one, and that never removes a file it cannot prove it made.
//
// The new file is written without a name in the target's folder. When the
// target is free it is linked there at once. Otherwise it is linked under a
// fresh name of its own ("<target>.<16 hex>.partial") and renamed over the
// target in one step. Only that last window can leave a file behind, so a
// claim is written before the link: a small file that names the new file's
// place below the claim's own folder, its device and inode, and the claim
// folder's own device and inode (so that a copy of the folder, or a claim
// brought from elsewhere, proves nothing). The claim is locked (flock) from before its text
// is written until it is removed after the rename; the kernel drops the lock
// when its holder ends, however it ends. A claim whose lock is free is
// therefore one of a replacement that is no longer running, and
// SettleReplaceClaims removes the file it names, only while that path is
// still the very file (device and inode), then the claim. No process id is
// part of the proof, so a later process with the same id changes nothing.
//
// A program settles the claims of its claim folder itself (kelvaro at its
// start). The claims that lie beside their files (every claim where no
// claim folder is set, as in bexlin; an output outside the claim folder)
// are settled by the next replacement into their folder: the first time a
// process replaces a file in a folder, it settles that folder's claims
// before it writes (once per folder and process, never once per file).
// Replacements running at once in that folder hold their claims' locks and
// lose nothing; a user's files there are never read, only whole claims of
// this very folder act.
//
// Where the file system has no unnamed files, the new file is created
// exclusively under its fresh name instead, after a claim that names it
// (with inode 0 until it is made, then its inode; a claim with inode 0
// proves nothing, and a kill before its inode is written can leave that
// empty file behind).
#include <string>

namespace Vok::Platform {

// A folder's device and inode.
struct FolderIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
};

// The folder that holds the claims (absolute; made on first use, never
// followed through a link). A program sets it once where its start-up
// settles them. Empty (the default), or a folder that cannot take a claim
// (read-only, full), or a target that does not lie below it: the claim lies
// beside the file it names, as "<target>.<16 hex>.partial.claim".
void SetReplaceClaimFolder(const std::string &folder);
std::string ReplaceClaimFolder();

class FileReplacement {
public:
    FileReplacement() = default;
    // An unfinished replacement is abandoned: nothing of it stays.
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    // Opens the new file for target (a disk path; mode before the umask).
    // False with errno set; nothing is left then. A target that is there
    // but is no regular file (a device such as /dev/null, a FIFO, a folder,
    // a link to one of those) is refused (EINVAL, EISDIR): only a regular
    // file, a link to one (the link is replaced) or nothing is replaced.
    bool Begin(const std::string &target, unsigned mode = 0666);
    // The new file, open for writing.
    int Descriptor() const { return fd_; }
    // "/proc/self/fd/<n>" of the new file, for layers that open by path.
    std::string Handle() const;
    // Flushes the new file and puts it at the target in one step. False
    // with errno set: the target is then as it was and the new file gone.
    bool Commit();
    // Drops the new file (and its claim); the target is not touched.
    void Abandon();

    // For a file that can be made again from its source (an extracted
    // copy): nothing is flushed to the disk (neither the new file, its
    // claim, nor the folder), as a flush per file would cost more than the
    // copy. A kill still leaves the old file or the new one; a power loss
    // may leave the new one empty. Before Begin.
    void SkipFlush() { flush_ = false; }

    // For tests: a replacement that takes the path of a file system without
    // unnamed files.
    void ForceNamedFile() { forceNamed_ = true; }

private:
    // Picks a fresh name for the new file and claims it; false with errno.
    bool ClaimFreshName(unsigned long long device, unsigned long long inode);
    bool WriteClaim(unsigned long long device, unsigned long long inode);
    void DropClaim();

    std::string target_;
    std::string folder_;
    std::string named_;      // the new file's own name, once it has one
    std::string claim_;      // the claim's path, while there is one
    std::string claimNames_; // the new file's place below the claim's folder
    FolderIdentity claimHome_;
    int fd_ = -1;
    int claimFd_ = -1;
    bool forceNamed_ = false;
    bool flush_ = true;
};

// Settles the claims in folder: every whole claim whose lock is free goes,
// and when it is a claim of this very folder (its recorded identity) it
// first has the file it names removed, only while the place below the
// folder (no link followed) is a regular file with the claimed device and
// inode, no other name, and a fresh name of ours. A claim of another folder
// or without an identity removes nothing else; a file that is not a whole
// claim (empty, cut short, a user's) stays. Claims in use are left alone.
// Returns the number of files removed.
int SettleReplaceClaims(const std::string &folder);

// For tests: how many folders this process has read to settle the claims
// beside the files it replaces (each once), and a start afresh (a folder
// made again may have the identity of one that was removed).
unsigned long ReplaceFoldersSettled();
void ForgetSettledFolders();

// Sixteen random hex digits: a name part nobody else picks by chance.
std::string FreshToken();

// The text of a claim and its reader (for the settling and the tests): the
// path is a place below the claim's folder (parts joined by '/', none
// empty, "." or ".."), home that folder's identity.
std::string ReplaceClaimText(const std::string &path, unsigned long long device, unsigned long long inode,
                             const FolderIdentity &home);
bool ParseReplaceClaim(const std::string &text, std::string &path, unsigned long long &device,
                       unsigned long long &inode, FolderIdentity &home);

} // namespace Vok::Platform
