#pragma once
// Vok::ResourceDatabase: a named collection of resources. Its name is also
// the name of a substitution of the file system: the files of a database
// named D are "D:" + file name, so folders and archives mounted under D back
// it. A database finds a resource by name, creates it on first request
// through the resource type registered for the file's extension, remembers
// failures, falls back to other databases and enumerates its files.
//
// Names come from content: a name that is not a plain relative path (empty,
// absolute, with "..", a prefix or a ":"), or that does not fit a path, is
// never looked up on disk; it is "not found".
#include "vokbase/FileFind.h"
#include "vokbase/IListNode.h"
#include "vokbase/PString.h"
#include "vokbase/Sync.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace Vok {

class Resource;

class ResourceDatabase : public IListNode {
public:
    // Flags of Get.
    static constexpr int kGetNoQueue = 1 << 1;       // do not queue for background loading
    static constexpr int kGetNoFailureEntry = 1 << 2; // do not record a failure

    // Enumeration of the database's files.
    class SearchHandle {
    public:
        virtual ~SearchHandle() = default;
        virtual bool Open(const char *pattern, const ResourceDatabase *database);
        virtual void Close();
        virtual bool Next();
        virtual const File::Find *GetEntry() const;
    };
    // Searches below the substitution named like the database.
    class RDBSearchHandle : public SearchHandle, public File::Find {
    public:
        bool Open(const char *pattern, const ResourceDatabase *database) override;
        void Close() override;
        bool Next() override;
        const File::Find *GetEntry() const override;
    };

    // Stores the name and joins the resource system's list of databases.
    explicit ResourceDatabase(const PString &name);
    ResourceDatabase(const ResourceDatabase &) = delete;
    ResourceDatabase &operator=(const ResourceDatabase &) = delete;
    // Destroys the unreferenced resources, detaches the referenced ones
    // (they die at their last release), removes the substitution of the
    // database's name and leaves the system's list and every fallback list.
    virtual ~ResourceDatabase();

    // The resource of that name with one reference (ReleaseReference gives
    // it back), or null. A name may list alternatives separated by ";".
    virtual Resource *Get(const PString &name, int flags = 0) const;
    // True when the name finds a resource that has not failed.
    virtual bool Exists(const PString &name) const;
    // "name:" + file name, or the file name for an unnamed database.
    virtual PString GetFileName(const PString &name);
    virtual SearchHandle *GetSearchHandle();

    const PString &GetName() const { return name_; }

    // Search paths (folder prefixes tried before the plain name) and
    // fallback databases (asked when a name is not found here).
    void AddSearchPath(const PString &path);
    void AddFallback(ResourceDatabase *database);
    void RemoveFallback(ResourceDatabase *database);

    // Counters.
    uint32_t Requests() const { return requests_.load(); }
    uint32_t Lookups() const { return lookups_.load(); }
    uint32_t Misses() const { return misses_.load(); }
    // Entries in the table (failed entries and redirections included).
    int EntryCount() const;
    // The entry of that name, without a reference (inspection).
    Resource *Peek(const PString &name) const;

    // The database lock, guarding the table.
    void LockTable() const { lock_.Lock(); }
    void UnlockTable() const { lock_.Unlock(); }

private:
    friend class Resource;
    friend class ResourceSystem;
    friend class ResourceBinCache;

    // One alternative, under the lock; a found resource that has not
    // failed comes with one reference.
    Resource *FindOne(const PString &name) const;
    // The first item of a ";"-separated list that FindOne finds and that has
    // not failed (empty items skipped), with one reference; null when none.
    // Under the lock.
    Resource *FindFirstAlternative(const char *list) const;
    Resource *CreateFromFile(const PString &requested, const PString &file, bool text) const;
    void Enter(Resource *resource) const;
    void RemoveEntry(Resource *resource) const;
    // Resources whose state and counts make them unused (memory trim, dump).
    void CollectUnused(std::vector<Resource *> &out, bool readyOnly) const;
    // Drops the redirections whose target belongs to other (its destruction).
    void DropRedirectionsTo(ResourceDatabase *other);

    PString name_;
    mutable std::unordered_map<PStringCache::Node *, std::vector<Resource *>> table_;
    std::vector<ResourceDatabase *> fallbacks_;
    std::vector<PString> searchPaths_;
    mutable std::atomic<uint32_t> requests_{0};
    mutable std::atomic<uint32_t> lookups_{0};
    mutable std::atomic<uint32_t> misses_{0};
    uint8_t flags_ = 1;
    mutable CriticalSection lock_;
};

} // namespace Vok
