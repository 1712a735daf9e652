/*
 * Keeps a named table of resources keyed by name node, together with search paths and fallback
 * databases. Get is the entry point: under the table lock it resolves a name through FindOne.
 * FindOne tries the table (following redirections and restoring from the bin), then files under
 * the search paths, then creation from the extension alone, and finally the fallbacks. Get records
 * a failure entry for a miss, adds a redirection when the resource belongs to another database,
 * and queues created resources for the loader. FindOne, Enter and CollectUnused take no lock
 * themselves, so their callers hold it. The destructor unwinds redirections, the loader queue, the
 * table and the fallback links.
 */
#include "vokstore/ResourceDatabase.h"

#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokstore/Resource.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Vok {

namespace {

// The extension of a name's file part, lower-cased (ASCII), "" when none.
std::string ExtensionOf(const char *name) {
    const char *file = name;
    for (const char *p = name; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') file = p + 1;
    // Only the part after the last separator is searched. Example: "data/Ship.LM.TXT" gives "txt",
    // and "dir.v2/file" gives "".
    const char *dot = std::strrchr(file, '.');
    if (!dot) return std::string();
    std::string ext(dot + 1);
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext;
}

// Example: "lm.txt" is a text extension, but "txt" and ".txt" are not, because at least one
// character must come before ".txt".
bool IsTextExtension(const std::string &ext) { return ext.size() > 4 && ext.compare(ext.size() - 4, 4, ".txt") == 0; }

} // namespace

// ---------------------------------------------------------------------------
// Search handles

bool ResourceDatabase::SearchHandle::Open(const char *, const ResourceDatabase *) { return false; }
// The base handle lists nothing, and every step fails.
void ResourceDatabase::SearchHandle::Close() {}
bool ResourceDatabase::SearchHandle::Next() { return false; }
const File::Find *ResourceDatabase::SearchHandle::GetEntry() const { return nullptr; }

bool ResourceDatabase::RDBSearchHandle::Open(const char *pattern, const ResourceDatabase *database) {
    if (!pattern || !database) return false;
    try {
        // Entries are listed relative to the database's name.
        return File::Find::Open(pattern, database->GetName());
    } catch (const Exception &) {
        return false; // no substitution of that name: nothing to list
    }
}
void ResourceDatabase::RDBSearchHandle::Close() { File::Find::Close(); }
bool ResourceDatabase::RDBSearchHandle::Next() { return File::Find::Next(); }
// The handle is itself the File::Find that holds the current entry.
const File::Find *ResourceDatabase::RDBSearchHandle::GetEntry() const { return this; }

// The caller owns the returned handle.
ResourceDatabase::SearchHandle *ResourceDatabase::GetSearchHandle() { return new RDBSearchHandle(); }

// ---------------------------------------------------------------------------
// Construction and destruction

ResourceDatabase::ResourceDatabase(const PString &name) : name_(name), lock_("ResourceDatabase") {
    if (ResourceSystem *system = ResourceSystem::Get()) system->AddDatabase(this);
}

ResourceDatabase::~ResourceDatabase() {
    ResourceSystem *system = ResourceSystem::Get();
    if (system) {
        // The depth stays raised for the whole teardown and falls at the very end.
        system->destructionDepth_.fetch_add(1);
        // Redirections elsewhere that point into this database go first.
        std::vector<ResourceDatabase *> others;
        {
            std::lock_guard<std::mutex> lock(system->databaseLock_);
            // The database list is copied under the system lock, and the other tables are locked
            // one at a time outside it.
            others = system->databases_;
        }
        for (ResourceDatabase *other : others)
            if (other != this) other->DropRedirectionsTo(this);
    }
    ResourceLoader *loader = system ? system->GetLoader() : nullptr;
    if (loader) {
        loader->HoldAccess();
        // The loader is held until the table is gone, and this database's queued resources are
        // removed from its queue first.
        loader->Unqueue(this);
    }

    LockTable();
    std::vector<Resource *> all;
    // The pointers are gathered first because RemoveEntry erases from table_ while the loop runs.
    for (auto &entry : table_)
        for (Resource *resource : entry.second) all.push_back(resource);
    for (Resource *resource : all) {
        if (system) system->TakeCompleted(resource);
        if (resource->GetReferenceCount() == 0) {
            // A binned resource is taken out of the bin before its last owner goes, so the bin
            // does not keep a destroyed resource.
            if (resource->GetState() == Resource::kBinned && system && system->GetBin())
                system->GetBin()->Remove(resource);
            RemoveEntry(resource);
            resource->ReleaseOwner();
        } else {
            // Still in use: it dies at its last release.
            RemoveEntry(resource);
        }
    }
    table_.clear();
    UnlockTable();

    if (name_.Length() > 0) {
        try {
            File::Subst(name_, nullptr);
        } catch (const Exception &) {
            // No substitution of that name.
        }
    }
    if (loader) loader->ReleaseAccess();

    if (system) {
        system->RemoveDatabase(this);
        std::vector<ResourceDatabase *> others;
        {
            std::lock_guard<std::mutex> lock(system->databaseLock_);
            others = system->databases_;
        }
        // Every remaining database drops this one as a fallback, so none of them asks a destroyed
        // database.
        for (ResourceDatabase *other : others) other->RemoveFallback(this);
        system->destructionDepth_.fetch_sub(1);
    }
}

void ResourceDatabase::AddSearchPath(const PString &path) {
    LockTable();
    searchPaths_.push_back(path);
    UnlockTable();
}

void ResourceDatabase::AddFallback(ResourceDatabase *database) {
    // Null and this database itself are ignored, while duplicates are kept.
    if (!database || database == this) return;
    LockTable();
    fallbacks_.push_back(database);
    UnlockTable();
}

void ResourceDatabase::RemoveFallback(ResourceDatabase *database) {
    LockTable();
    for (auto it = fallbacks_.begin(); it != fallbacks_.end();)
        it = *it == database ? fallbacks_.erase(it) : it + 1;
    UnlockTable();
}

// ---------------------------------------------------------------------------
// The table

void ResourceDatabase::Enter(Resource *resource) const {
    // The caller holds the table lock. Several resources may share one name node.
    table_[resource->name_.GetNode()].push_back(resource);
    if (ResourceSystem *system = ResourceSystem::Get()) {
        system->created_.fetch_add(1);
        system->totalSize_.fetch_add(resource->CachedSize());
        // counted_ makes Destroy undo exactly what was added here.
        resource->counted_ = true;
    }
    // Every entered resource starts as created, even one constructed as known. Get sets a failure
    // entry to failed afterwards.
    resource->SetState(Resource::kCreated);
}

void ResourceDatabase::RemoveEntry(Resource *resource) const {
    LockTable();
    auto it = table_.find(resource->name_.GetNode());
    if (it != table_.end()) {
        auto &list = it->second;
        for (auto r = list.begin(); r != list.end(); ++r)
            if (*r == resource) {
                list.erase(r);
                break;
            }
        // An empty name list is erased, so find on a name means at least one entry remains.
        if (list.empty()) table_.erase(it);
    }
    // database_ is cleared only when it points here, not when the resource belongs to another
    // database.
    if (resource->database_.load() == this) resource->database_.store(nullptr);
    UnlockTable();
}

int ResourceDatabase::EntryCount() const {
    LockTable();
    int count = 0;
    // The count includes failure entries and redirections.
    for (const auto &entry : table_) count += int(entry.second.size());
    UnlockTable();
    return count;
}

Resource *ResourceDatabase::Peek(const PString &name) const {
    LockTable();
    Resource *found = nullptr;
    auto it = table_.find(name.GetNode());
    // Peek returns the first entry with no reference added and no redirection followed.
    if (it != table_.end() && !it->second.empty()) found = it->second.front();
    UnlockTable();
    return found;
}

void ResourceDatabase::CollectUnused(std::vector<Resource *> &out, bool readyOnly) const {
    for (const auto &entry : table_)
        for (Resource *resource : entry.second) {
            // Referenced or locked resources are never collected, nor are redirections. With
            // readyOnly only ready resources qualify.
            if (resource->GetReferenceCount() != 0 || resource->GetActiveLocks() != 0) continue;
            if (resource->GetFlags() & Resource::kFlagRedirection) continue;
            const int32_t state = resource->GetState();
            if (state == Resource::kReady ||
                (!readyOnly && (state == Resource::kBinned || state == Resource::kFailed)))
                out.push_back(resource);
        }
}

void ResourceDatabase::DropRedirectionsTo(ResourceDatabase *other) {
    LockTable();
    // Matches are collected before removal, because RemoveEntry edits table_.
    std::vector<Resource *> drop;
    for (const auto &entry : table_)
        for (Resource *resource : entry.second) {
            if (!(resource->GetFlags() & Resource::kFlagRedirection)) continue;
            Resource *target = resource->GetRedirection();
            if (target && target->GetDatabase() == other) drop.push_back(resource);
        }
    for (Resource *resource : drop) {
        RemoveEntry(resource);
        resource->ReleaseOwner();
    }
    UnlockTable();
}

// ---------------------------------------------------------------------------
// Lookups

PString ResourceDatabase::GetFileName(const PString &name) {
    // Example: database "base" and name "ship.lm" give "base:ship.lm". An unnamed database returns
    // the name unchanged.
    if (name_.Length() == 0) return name;
    PString file(name_);
    file.Addf(":%s", static_cast<const char *>(name) ? static_cast<const char *>(name) : "");
    return file;
}

Resource *ResourceDatabase::CreateFromFile(const PString &requested, const PString &file, bool text) const {
    ResourceTypeBase *type = nullptr;
    PString owner = file;
    if (text) {
        // Example: file "ship.lm" with a ".txt" form found looks up the type "lm.txt".
        type = LookupResourceType((ExtensionOf(file) + ".txt").c_str());
    } else {
        // A file named with its full extension: the longest registered one
        // decides, so "ship.lm.txt" is a text LOD mesh ("lm.txt"), not a
        // "txt" file. A text type reads the file as text; its loader is
        // given the name without ".txt", as when "ship.lm" was asked for.
        std::string ext;
        type = LookupResourceTypeForFile(file, &ext);
        if (type && IsTextExtension(ext)) {
            const std::string whole = static_cast<const char *>(file);
            owner = PString(whole.substr(0, whole.size() - 4).c_str());
            text = true;
        }
    }
    if (!type) return nullptr;
    // The resource is registered under the requested name, while its owner name is the file path
    // that was found.
    Resource *resource = type->Create(requested, const_cast<ResourceDatabase *>(this));
    if (!resource) {
        // The lookup handed out a type reference, which is given back when no resource is made.
        // Otherwise SetType takes it over.
        type->ReleaseReference();
        return nullptr;
    }
    resource->SetType(type);
    if (text) resource->flags_.fetch_or(Resource::kFlagTextForm);
    resource->SetOwnerName(owner);
    Enter(resource);
    // This reference belongs to the caller, who is FindOne's caller.
    resource->AddReferenceInternal();
    return resource;
}

Resource *ResourceDatabase::FindOne(const PString &name) const {
    lookups_.fetch_add(1);
    ResourceSystem *system = ResourceSystem::Get();
    auto it = table_.find(name.GetNode());
    if (it != table_.end()) {
        for (Resource *entry : it->second) {
            Resource *resource = entry;
            // At most 16 hops are followed. A chain that ends in null or is still redirected after
            // 16 hops skips the entry.
            for (int hops = 0; resource && (resource->GetFlags() & Resource::kFlagRedirection) && hops < 16; ++hops)
                resource = resource->GetRedirection();
            if (!resource || (resource->GetFlags() & Resource::kFlagRedirection)) continue;
            const int32_t state = resource->GetState();
            // A failed resource is returned without a reference, and Get answers null for it.
            if (state == Resource::kFailed) return resource;
            if (state == Resource::kDeleting) continue;
            if (state == Resource::kBinned) {
                // A binned entry is used only if the bin gives it back. Otherwise the next entry
                // is tried.
                if (!system || !system->GetBin() || !system->GetBin()->Restore(resource)) continue;
            }
            resource->AddReferenceInternal();
            return resource;
        }
    }

    // Not known: look for its file. Names from content that are not plain
    // relative paths never reach the disk.
    const char *text = name;
    if (text && File::Path::IsSafeRelativeName(text)) {
        std::vector<std::string> paths;
        for (const PString &path : searchPaths_) {
            const char *p = path;
            if (p && *p) paths.push_back(p);
        }
        // The empty path comes last, so the database root is searched after every listed search
        // path.
        paths.push_back(std::string());
        auto *self = const_cast<ResourceDatabase *>(this);
        for (const std::string &path : paths) {
            std::string candidate = path;
            if (!candidate.empty() && candidate.back() != '/' && candidate.back() != '\\') candidate += '/';
            candidate += text;
            // A path that would be cut names another file: not found.
            const PString plain(candidate.c_str());
            const PString plainFile = self->GetFileName(plain);
            // Four characters stay free so that the ".txt" form of the name still fits.
            if (plainFile.Length() + 4 >= int(File::Path::kSize)) continue;
            if (File::Exists(plainFile).Succeeded()) return CreateFromFile(name, plain, false);
            const std::string textName = candidate + ".txt";
            // Only the ".txt" file exists, so the resource is made in text form under the plain
            // path.
            if (File::Exists(self->GetFileName(PString(textName.c_str()))).Succeeded())
                return CreateFromFile(name, plain, true);
        }

        // Made from the name alone by the type of its extension.
        const std::string ext = ExtensionOf(text);
        ResourceTypeBase *type = LookupResourceType(ext.c_str());
        if (!type && !ext.empty()) type = LookupResourceType((ext + ".txt").c_str());
        if (type) {
            Resource *resource = type->CreateOnTheFly(name, self);
            if (resource) {
                resource->SetType(type);
                resource->SetOwnerName(name);
                Enter(resource);
                resource->AddReferenceInternal();
                return resource;
            }
            // No resource was made, so the lookup's type reference is given back.
            type->ReleaseReference();
        }
    }

    // Databases that fall back on each other are asked once per request.
    thread_local std::vector<const ResourceDatabase *> asking;
    if (std::find(asking.begin(), asking.end(), this) != asking.end()) return nullptr;
    asking.push_back(this);
    // Leave pops this database on every return, including the early ones in the loop.
    struct Leave {
        ~Leave() { asking.pop_back(); }
    } leave;
    for (ResourceDatabase *fallback : fallbacks_) {
        if (std::find(asking.begin(), asking.end(), fallback) != asking.end()) continue;
        // A fallback's FindOne expects its own table lock held, so it is taken around the call.
        fallback->LockTable();
        Resource *resource = fallback->FindOne(name);
        fallback->UnlockTable();
        if (resource) return resource;
    }
    return nullptr;
}

Resource *ResourceDatabase::FindFirstAlternative(const char *list) const {
    const std::string rest(list);
    size_t start = 0;
    // The condition also reaches the piece after the last ';'. Then start passes the size and the
    // loop ends.
    while (start <= rest.size()) {
        size_t end = rest.find(';', start);
        if (end == std::string::npos) end = rest.size();
        const std::string alternative = rest.substr(start, end - start);
        start = end + 1;
        // Empty pieces are skipped, so "a.tex;;b.tex" tries a.tex and then b.tex.
        if (alternative.empty()) continue;
        Resource *resource = FindOne(PString(alternative.c_str()));
        // A failed alternative carries no reference, so the search simply moves on.
        if (resource && resource->GetState() != Resource::kFailed) return resource;
    }
    return nullptr;
}

Resource *ResourceDatabase::Get(const PString &name, int flags) const {
    const char *text = name;
    if (!text || !*text) return nullptr;
    ResourceSystem *system = ResourceSystem::Get();
    LockTable();
    requests_.fetch_add(1);
    Resource *found = nullptr;
    if (std::strchr(text, ';')) {
        // The failure of the whole list answers at once.
        auto it = table_.find(name.GetNode());
        // Any entry under the whole list's name, such as a failure entry from an earlier Get,
        // answers null without searching.
        const bool failedBefore = it != table_.end() && !it->second.empty();
        if (!failedBefore) {
            found = FindFirstAlternative(text);
        } else {
            UnlockTable();
            return nullptr;
        }
    } else {
        found = FindOne(name);
    }

    if (!found) {
        misses_.fetch_add(1);
        // A failure entry is added only when the name has no entry yet. Later FindOne calls return
        // it as failed, so repeated misses answer at once.
        if (!(flags & kGetNoFailureEntry) && table_.find(name.GetNode()) == table_.end()) {
            Resource *failed = new Resource(name, const_cast<ResourceDatabase *>(this));
            Enter(failed);
            failed->SetState(Resource::kFailed);
        }
        UnlockTable();
        return nullptr;
    }
    if (found->GetState() == Resource::kFailed) {
        UnlockTable();
        return nullptr; // a failed resource carries no reference
    }

    ResourceDatabase *owner = found->GetDatabase();
    bool redirected = false;
    // Same-named databases are treated as one, so no redirection is made between them.
    if (owner && owner != this && !(owner->name_ == name_)) {
        auto it = table_.find(found->GetName().GetNode());
        if (it != table_.end())
            for (Resource *entry : it->second)
                if (entry->GetRedirection() == found) redirected = true;
    }
    if (owner && owner != this && !(owner->name_ == name_) && !redirected) {
        // The redirection is owned by this table and registered as a dependent of the target, so
        // the target's destruction releases it.
        auto *redirection = new RedirResource(found->GetName(), const_cast<ResourceDatabase *>(this), found);
        Enter(redirection);
        found->AddDependent(redirection);
    }
    found->requesting_.store(const_cast<ResourceDatabase *>(this));
    // Only a resource still in the created state is queued. kGetNoQueue leaves loading to a later
    // Lock.
    if (!(flags & kGetNoQueue) && found->GetState() == Resource::kCreated && system && system->GetLoader())
        system->GetLoader()->Queue(found);
    found->Touch();
    UnlockTable();
    return found;
}

bool ResourceDatabase::Exists(const PString &name) const {
    const char *text = name;
    if (!text || !*text) return false;
    LockTable();
    Resource *found = nullptr;
    if (std::strchr(text, ';')) {
        // Exists adds no failure entry on a miss. FindOne may still enter a resource it finds on
        // disk or creates from the extension.
        found = FindFirstAlternative(text);
    } else {
        found = FindOne(name);
    }
    const bool exists = found && found->GetState() != Resource::kFailed;
    UnlockTable();
    // The reference FindOne added is given back once existence has been checked.
    if (exists) found->ReleaseReference();
    return exists;
}

} // namespace Vok
