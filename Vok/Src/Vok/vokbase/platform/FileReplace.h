#pragma once
// Whole-file replacement that a kill at any step leaves as the old file or
// the new one, and that never removes a file it cannot prove it made.
//
// The new file is written without a name in the target's folder. When the
// target is free it is linked there at once. Otherwise it is linked under a
// fresh name of its own ("<target>.<16 hex>.partial") and renamed over the
// target in one step. Only that last window can leave a file behind, so a
// claim is written before the link: a small file that names the new file's
// path, device and inode. The claim is locked (flock) from before its text
// is written until it is removed after the rename; the kernel drops the lock
// when its holder ends, however it ends. A claim whose lock is free is
// therefore one of a replacement that is no longer running, and
// SettleReplaceClaims removes the file it names, only while that path is
// still the very file (device and inode), then the claim. No process id is
// part of the proof, so a later process with the same id changes nothing.
//
// Where the file system has no unnamed files, the new file is created
// exclusively under its fresh name instead, after a claim that names it
// (with inode 0 until it is made, then its inode).
#include <string>

namespace Vok::Platform {

// The folder that holds the claims (absolute; made on first use, never
// followed through a link). A program sets it once where its start-up
// settles them. Empty (the default), or a folder that cannot take a claim
// (read-only, full): the claim lies beside the file it names, as
// "<target>.<16 hex>.partial.claim".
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
    // False with errno set; nothing is left then.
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
    int fd_ = -1;
    int claimFd_ = -1;
    bool forceNamed_ = false;
};

// Settles the claims in folder: every claim whose lock is free has the file
// it names removed (only while that path is a regular file with the claimed
// device and inode and no other name) and then goes itself. A claim cut
// short while it was written named nothing yet and simply goes. Claims in
// use are left alone. Returns the number of files removed.
int SettleReplaceClaims(const std::string &folder);

// Sixteen random hex digits: a name part nobody else picks by chance.
std::string FreshToken();

// The text of a claim and its reader (for the settling and the tests).
std::string ReplaceClaimText(const std::string &path, unsigned long long device, unsigned long long inode);
bool ParseReplaceClaim(const std::string &text, std::string &path, unsigned long long &device,
                       unsigned long long &inode);

} // namespace Vok::Platform
