#pragma once
// Vok::File::Find: lists the files and folders that match a wildcard pattern
// in a disk folder, or across every mount of a substitution so that a folder
// spread over several archives and folders reads as one.
//
// Each name is reported once: names are compared lower-cased (ASCII), and a
// name present in several mounts is reported from the oldest mount that has
// it. Mounts are searched from the oldest to the newest. Within one mount
// the order is that of the disk or of the archive. "." and ".." are never
// reported.
//
// Disk folders are read with readdir and each entry is matched against the
// name pattern with File::Path::MatchWildcard (";"-separated alternatives,
// ASCII case ignored). As Windows does, a name without "." is also tried
// with a "." appended, so "*.*" and "name.*" match names without an
// extension. A symbolic link to a folder is reported without the folder
// flag, so walks built on Find never follow it.
#include "vokbase/File.h"
#include "vokbase/FileSubArchive.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Vok {

class FileSubArchive;

class File::Find {
public:
    // Flag bits of the current record.
    static constexpr uint16_t kFolder = 0x10;
    static constexpr uint16_t kReadOnlyFile = 0x01;

    Find();
    ~Find();
    Find(const Find &) = delete;
    Find &operator=(const Find &) = delete;

    // Searches pattern below the named substitution; the first entry becomes
    // current. True when there is one; false when the folder part of the
    // pattern holds "*" or "?". An unknown substitution throws FileEx
    // "Open() Subst not found"; a null or empty handle searches as
    // Open(pattern).
    bool Open(const char *pattern, const PString &substitution);
    // A pattern with a substitution prefix ("name:folder/*.txt") searches
    // that substitution, any other pattern the disk folder (a prefix that
    // names no substitution makes the whole text a disk path).
    bool Open(const char *pattern);
    // Advances to the next entry; false when the search is exhausted.
    bool Next();
    // The search folder joined with the current name (below the
    // substitution for a substitution search).
    File::Path GetNameAndPath() const;
    // Ends the search; the destructor closes too.
    void Close();
    // With true, a search of one disk folder (no substitution) reports
    // every name, also those that differ from another only in case (a
    // case-sensitive disk can hold both); searches across mounts still
    // report each name once. Holds for the following searches.
    void SetKeepCaseTwins(bool keep) { keepCaseTwins_ = keep; }

    // The current entry in the layout of an archive member record. For a
    // disk entry: name, plainSize and storedSize (the file size, cut to
    // 0xFFFFFFFF), crc 0, reserved1 the status-change time, reserved2 the
    // access time, time the modification time (seconds since 1970, low 32
    // bits), flags kFolder for a folder and kReadOnlyFile for a file the
    // owner cannot write. An archive entry is the member's record with its
    // name cut to the text after the last separator (flags 0x11: a folder).
    //
    // A disk folder's listing gives each entry's type: the name, the
    // folder flag and IsLink need no further look at the entry, and the
    // rest of the record (size, times, read-only flag) is read from the
    // entry when first asked for (GetRecord, GetSize, GetTime), so a walk
    // that only needs names and types costs no stat per entry.
    const ArchiveMemberRecord &GetRecord() const {
        FillRecord();
        return record_;
    }
    const char *GetName() const { return record_.name; }
    bool IsFolder() const { return (record_.flags & kFolder) != 0; }
    // The current entry is a symbolic link on disk (never one inside an
    // archive), as the search's own look at it found.
    bool IsLink() const { return link_; }
    uint32_t GetSize() const {
        FillRecord();
        return record_.plainSize;
    }
    uint32_t GetTime() const {
        FillRecord();
        return record_.time;
    }

private:
    bool Start(const char *pattern, struct SubstNode *node, bool substSearch);
    bool Advance();
    bool StartNextMount();
    bool OpenDiskFolder(const char *folder);
    bool Report(const char *name);
    // Reads the rest of a disk entry's record when it is still to be read.
    void FillRecord() const {
        if (pending_) FillPending();
    }
    void FillPending() const;

    mutable ArchiveMemberRecord record_;
    mutable bool pending_ = false;   // record_ holds the name and type only
    bool keepCaseTwins_ = false;
    bool link_ = false;              // the current disk entry is a link
    bool diskOnly_ = false;
    int handle_ = -1;                // archive search slot, -1 when none
    void *dir_ = nullptr;            // the disk folder being read (DIR *)
    char folder_[File::Path::kSize]; // search folder
    char pattern_[File::Path::kSize]; // name pattern
    std::vector<FileSub *> queue_;   // mounts still to search, taken from the end
    std::set<std::string> reported_; // lower-cased names already reported
    FileSubArchive *archive_ = nullptr; // archive being searched
    File::Path archivePattern_;      // folder and name pattern for the archive
};

} // namespace Vok
