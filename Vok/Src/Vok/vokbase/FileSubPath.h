#pragma once
// Folder mount: maps the names of one substitution onto a folder of the disk.
// The substitution list makes one for every mount path that ends in "\" or
// "/". Files opened for compressed writing are written plain and packed into
// "CFIL" when they are closed (see File::Close).
//
// Every name is joined to the folder path after its leading separators are
// dropped and it is normalised; a name that would still climb out of the
// folder ("..", also hidden as "a/../../x") is refused. The joined path is a
// disk path of the file layer (both separators, case-insensitive fallback
// lookup).
#include "vokbase/File.h"
#include "vokbase/FileSub.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Vok {

class FileSubPath : public FileSub {
public:
    // Copies the path (it ends in a separator); the mount is valid when the
    // folder exists. Nothing is created on disk. A path that does not fit
    // the 260-character field makes a mount that is never valid.
    FileSubPath(const char *path, bool writable);
    ~FileSubPath() override;

    bool IsReadOnly() const override;
    bool IsValid() const override;
    int GetVersion() const override;
    bool IsKind(int kind) const override;
    // Makes the file's folder with its parents when missing, then opens it.
    bool OpenWrite(File &file, const char *name, int openFlags, int permission) override;
    // Opens the file; a read-only mount refuses flags that would write.
    bool OpenRead(File &file, const char *name, int openFlags, int permission) override;
    // Closes the descriptor; a file written compressed is packed first.
    void CloseFile(File &file) override;
    bool Exists(PString &result, const char *name) override;
    bool Delete(const char *name) override;
    bool Rename(const char *from, const char *to) override;
    bool MakeDir(const char *name) override;
    bool GetFullPath(char *name) override;
    bool GetTime(uint32_t &time, const char *name) override;
    void SetReadOnly(const char *name, bool flag) override;
    void AddTo(std::vector<FileSub *> &list) override;
    bool IsPath(const char *text) const override;

    // The folder path as given at creation.
    const char *FolderPath() const { return path_; }
    // out = folder path + name under the rules above; false (out "") when
    // the name leaves the folder or the result does not fit.
    bool JoinName(const char *name, File::Path &out) const;

private:
    static constexpr uint8_t kReadOnly = 1; // created without write access
    static constexpr uint8_t kPresent = 2;  // the folder exists or was made
    static constexpr uint8_t kBroken = 4;   // the path did not fit: never valid

    char path_[File::Path::kSize];
    std::atomic<uint8_t> flags_{0};
};

} // namespace Vok
