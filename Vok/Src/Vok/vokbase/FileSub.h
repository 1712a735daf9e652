#pragma once
// The mount interface of the virtual file system. A substitution is a named
// list of mounts; each mount is a folder mount (FileSubPath) or an archive
// mount (FileSubArchive). The file layer calls the virtual operations below
// while it walks a substitution's mounts, newest mount first.
#include "vokbase/File.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace Vok {

class PString;

// Link base of singly linked intrusive lists.
class ISingleListNode {
public:
    ISingleListNode *next = nullptr;
};

class FileSub : public ISingleListNode {
public:
    FileSub() = default;
    FileSub(const FileSub &) = delete;
    FileSub &operator=(const FileSub &) = delete;
    virtual ~FileSub();

    // Called on every mount before a substitution is removed.
    virtual void Hook();
    virtual bool IsReadOnly() const;                  // base: true
    virtual bool IsValid() const;                     // base: false
    virtual int GetVersion() const;                   // base: 0
    virtual bool IsKind(int kind) const;              // 0 archive, 1 folder; base: false
    // Open a name of this mount for the file layer. openFlags and permission
    // are the open(2) flags and creation mode the file layer asks for.
    virtual bool OpenWrite(File &file, const char *name, int openFlags, int permission);
    virtual bool OpenRead(File &file, const char *name, int openFlags, int permission);
    // Closes a file this mount opened; the base throws FileEx "CloseFile() Logic Error".
    virtual void CloseFile(File &file);
    // result is supplied and released by the caller; the mounts do not fill it.
    virtual bool Exists(PString &result, const char *name);
    // Copies name into fullName (260 characters) and returns Exists(name).
    virtual bool Resolve(const char *name, char *fullName);
    virtual bool Delete(const char *name);
    virtual bool Rename(const char *from, const char *to);
    virtual bool MakeDir(const char *name);           // base: true
    // name: a 260-character buffer, in and out.
    virtual bool GetFullPath(char *name);
    virtual bool GetTime(uint32_t &time, const char *name);
    virtual void SetReadOnly(const char *name, bool flag);
    // Appends this mount to a search queue.
    virtual void AddTo(std::vector<FileSub *> &list);
    virtual void Lock();
    virtual void Unlock();
    virtual bool IsPath(const char *text) const;

    int32_t OpenFileCount() const { return openFiles_.load(); }

protected:
    // Changed only by interlocked increment and decrement: every successful
    // OpenRead and OpenWrite raises it, CloseFile lowers it.
    std::atomic<int32_t> openFiles_{0};
};

} // namespace Vok
