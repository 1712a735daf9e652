/*
 * Parses GUID text into UId values and keeps one process-wide plug-in system, created on the first
 * Acquire and deleted when the last reference is released. Creation reads a catalogue of groups,
 * plug-ins and remaps from "plugins.ini" and, when AutoPlugin is set, from libraries that export
 * "PluginList". A lookup searches the registered types first. On a miss it follows the catalogue
 * to a PluginLibrary, loads it and calls "VokGetPlugins", and the types that call then registers
 * are tied to that library through the loading_ field. All shared state (g_system, the tables,
 * loading_) is changed under one recursive lock, which nested calls such as Acquire inside a
 * lookup take again.
 */
#include "vokbase/Plugin.h"

#include "vokbase/FileFind.h"
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokbase/Sync.h"
#include "vokbase/Task.h"
#include "vokbase/platform/Module.h"
#include "vokbase/platform/Platform.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace Vok {

// Name and message pairs for the plug-in failure codes; a null pair ends the table.
const ResultPair kPluginResults[5] = {
    {"RES_PLUGINIDNOTFOUND", "Plugin id not found"},
    {"RES_PLUGINGROUPIDNOTFOUND", "Plugin group id not found"},
    {"RES_PLUGINNAMENOTFOUND", "Plugin name not found"},
    {"RES_PLUGINLIBRARYNOTFOUND", "Plugin has no library associated or library was not found"},
    {nullptr, nullptr},
};

// The same kind of table for library load failures, also ending in a null pair.
const ResultPair kLibraryResults[4] = {
    {"RES_LIBRARYNOTFOUND", "Plugin library not found"},
    {"RES_ENTRYPOINTNOTFOUND", "Plugin library has no entry point"},
    {"RES_NOTSUPPORTED", "Dynamic loading not supported"},
    {nullptr, nullptr},
};

namespace {

// Value of one hexadecimal digit of either case, or -1 for any other character, which ReadGroup
// treats as the end of the group's digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads up to digits hexadecimal digits from text[pos..end); stops at the
// first other character. pos moves past what was read and past one '-'.
uint64_t ReadGroup(const char *text, size_t end, size_t &pos, int digits) {
    uint64_t value = 0;
    int read = 0;
    while (pos < end && read < digits) {
        const int d = HexDigit(text[pos]);
        if (d < 0) break;
        value = (value << 4) | uint64_t(d);
        ++pos;
        ++read;
    }
    // A malformed group: skip to its end so that the next group is read
    // from its own place.
    while (pos < end && text[pos] != '-') ++pos;
    if (pos < end && text[pos] == '-') ++pos;
    return value;
}

} // namespace

// Worked example: "01234567-89AB-CDEF-0123-456789ABCDEF" gives words 0x01234567, 0xCDEF89AB,
// 0x67452301 and 0xEFCDAB89. A null text leaves all four words zero.
UId::UId(const char *text) {
    if (!text) return;
    // A GUID is 36 characters, so the length limit of 37 keeps the scan inside a well-formed text
    // without reading past a long one.
    const size_t end = strnlen(text, 37);
    size_t pos = 0;
    const uint32_t data1 = uint32_t(ReadGroup(text, end, pos, 8));
    const uint32_t data2 = uint32_t(ReadGroup(text, end, pos, 4));
    const uint32_t data3 = uint32_t(ReadGroup(text, end, pos, 4));
    // The fourth and fifth groups are kept as 64-bit values because the fifth can hold up to 48
    // bits.
    const uint64_t group4 = ReadGroup(text, end, pos, 4);
    const uint64_t group5 = ReadGroup(text, end, pos, 12);
    uint8_t bytes[8];
    bytes[0] = uint8_t(group4 >> 8);
    bytes[1] = uint8_t(group4);
    for (int i = 0; i < 6; ++i) bytes[2 + i] = uint8_t(group5 >> (8 * (5 - i)));
    words_[0] = data1;
    // data2 fills the low half and data3 the high half, so 0x89AB and 0xCDEF make 0xCDEF89AB.
    words_[1] = (data2 & 0xFFFF) | (data3 << 16);
    // The last eight bytes are packed little-endian, so the first byte of group four lands in the
    // lowest bits of word 2.
    words_[2] = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    words_[3] = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
}

// Equality compares all 16 bytes of the four words at once.
bool UId::operator==(const UId &other) const {
    return std::memcmp(words_, other.words_, sizeof(words_)) == 0;
}

// ---------------------------------------------------------------------------
// The process-wide lock and the one system

namespace {

// The plug-in lock exists from its first use to the process's exit
// destructors; a lookup made after that runs without it.
bool g_lockGone = false;
// A function-local static, so it is built on the first lock request, and its destructor marks the
// lock as gone during exit-time destruction.
struct PluginLockHolder {
    CriticalSection section{"PluginSystem"};
    ~PluginLockHolder() { g_lockGone = true; }
};
CriticalSection *PluginLockObject() {
    if (g_lockGone) return nullptr;
    static PluginLockHolder holder;
    // The flag is checked again after the static because the holder may already have been
    // destroyed by the time this call reaches it.
    return g_lockGone ? nullptr : &holder.section;
}

// Scoped pairing of Lock and Unlock. Copying is deleted so that each scope unlocks exactly once.
struct ScopedPluginLock {
    ScopedPluginLock() { PluginSystem::Lock(); }
    ~ScopedPluginLock() { PluginSystem::Unlock(); }
    ScopedPluginLock(const ScopedPluginLock &) = delete;
    ScopedPluginLock &operator=(const ScopedPluginLock &) = delete;
};

// The live system, set by Acquire and cleared by the final Release. Reads and writes happen under
// the plug-in lock.
PluginSystem *g_system = nullptr;
std::string g_catalogueFolder; // empty: the program's folder

// Strips spaces, tabs, carriage returns and newlines from both ends only; an all-blank text gives
// "".
std::string Trim(const std::string &text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
    return text.substr(b, e - b);
}

// Empty parts are kept, so "a,,b" gives "a", "", "b" and an empty text gives one empty part.
// Callers decide whether empty parts count.
std::vector<std::string> Split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        parts.push_back(Trim(text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos) break;
        start = at + 1;
    }
    return parts;
}

// The values of one catalogue key: every ","-separated item, empty items
// dropped.
void CollectValues(const Options &options, const char *key, std::vector<std::string> &out) {
    // A missing key adds nothing, and a null value is read as an empty text.
    String value;
    if (!options.Get(key, value)) return;
    const char *text = value;
    for (const std::string &item : Split(text ? text : "", ','))
        if (!item.empty()) out.push_back(item);
}

} // namespace

// Once the lock object is gone at process exit, Lock and Unlock do nothing.
void PluginSystem::Lock() {
    if (CriticalSection *cs = PluginLockObject()) cs->Lock();
}

void PluginSystem::Unlock() {
    if (CriticalSection *cs = PluginLockObject()) cs->Unlock();
}

// Only a system created after this call reads the new folder, because the catalogue is read once,
// in Acquire.
void PluginSystem::SetCatalogueFolder(const char *folder) {
    ScopedPluginLock lock;
    g_catalogueFolder = folder ? folder : "";
}

std::string PluginSystem::CatalogueFolder() {
    ScopedPluginLock lock;
    return g_catalogueFolder.empty() ? Platform::ExecutableFolder() : g_catalogueFolder;
}

// Takes neither the lock nor a reference, so the pointer is only good while the caller knows a
// reference is held elsewhere.
PluginSystem *PluginSystem::Instance() { return g_system; }

PluginSystem *PluginSystem::Acquire() {
    ScopedPluginLock lock;
    if (g_system) {
        g_system->refs_.fetch_add(1);
        return g_system;
    }
    // g_system is set before ReadCatalogue, so any Acquire made while the catalogue is read
    // returns this same system rather than building a second one.
    PluginSystem *system = new PluginSystem();
    system->refs_.store(1);
    g_system = system;
    system->ReadCatalogue();
    return system;
}

void PluginSystem::Release(PluginSystem *system) {
    if (!system) return;
    ScopedPluginLock lock;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    if (system->refs_.fetch_sub(1) != 1) return;
    if (g_system == system) g_system = nullptr;
    delete system;
}

// Called at kernel shutdown to drop the reference that each registration holds.
void PluginSystem::ReleaseRegisteredTypes() {
    ScopedPluginLock lock;
    PluginSystem *system = g_system;
    if (!system) return;
    system->refs_.fetch_add(1); // keeps the system while the types go
    std::vector<PluginType *> types;
    // The table is emptied before any reference is dropped, so a type deleted during the loop is
    // no longer listed.
    types.swap(system->typesById_);
    // Every flag is cleared first, so an Unregister or Register that runs while the references
    // drop finds the type unregistered and does nothing to the emptied table.
    for (PluginType *type : types) type->registered_ = false;
    for (PluginType *type : types) type->ReleaseReference();
    // Dropping the extra reference may delete the system if no type or lookup still holds one.
    Release(system);
}

PluginSystem::PluginSystem() = default;

PluginSystem::~PluginSystem() {
    // No registered type lives any more (each holds a reference on the
    // system), so every library may close.
    for (Record *record : records_) delete record;
    records_.clear();
    for (PluginLibrary *library : libraries_) {
        // Zeroing the count lets the library's destructor close its module, since its destructor
        // skips a module with live types.
        library->liveTypes_ = 0;
        delete library;
    }
    libraries_.clear();
}

// ---------------------------------------------------------------------------
// Reading the catalogue

void PluginSystem::ReadSource(Source &source, const Options &options) {
    // Appends to the source's lists without clearing them.
    CollectValues(options, "PluginGroup", source.groups);
    CollectValues(options, "Plugin", source.plugins);
    CollectValues(options, "PluginRemap", source.remaps);
}

// Records from this text are appended after those already present, so their parents may be earlier
// records.
void PluginSystem::AddCatalogueText(const char *text, const std::string &folder) {
    ScopedPluginLock lock;
    std::vector<Source> sources(1);
    sources[0].folder = folder;
    Options options;
    options.ProcessRaw(text);
    ReadSource(sources[0], options);
    BuildCatalogue(sources);
}

void PluginSystem::ScanAutoPlugins(std::vector<Source> &sources) {
    TaskManager *manager = TaskManager::Get();
    OS *os = manager ? manager->GetOS() : nullptr;
    Options *options = os ? os->GetOptions() : nullptr;
    // Without a task manager, OS or options object, or with AutoPlugin unset, no scan is made.
    if (!options || !options->Get("AutoPlugin")) return;

    // The catalogue folder in place of the working folder, then each folder
    // of PluginDir.
    std::vector<std::string> folders{CatalogueFolder()};
    String dirs;
    if (options->Get("PluginDir", dirs)) {
        const char *text = dirs;
        for (const std::string &dir : Split(text ? text : "", ','))
            if (!dir.empty()) folders.push_back(dir);
    }
    for (const std::string &folder : folders) {
        std::vector<std::string> names;
        {
            File::Find find;
            const std::string pattern = folder + "/lib*.so";
            // A folder whose pattern does not fit a File::Path is skipped whole.
            if (pattern.size() >= File::Path::kSize) continue;
            for (bool more = find.Open(pattern.c_str()); more; more = find.Next())
                if (!find.IsFolder()) names.push_back(find.GetName());
        }
        // Sorting by file name makes the order of auto sources, and so of their records, the same
        // on every run.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const std::string path = folder + "/" + name;
            // A file that fails to open is skipped without affecting the others.
            void *module = Platform::OpenModule(path.c_str());
            if (!module) continue;
            using ListFn = const char *const *(*)();
            if (auto list = reinterpret_cast<ListFn>(Platform::ModuleSymbol(module, "PluginList"))) {
                Source source;
                source.folder = folder;
                Options lines;
                if (const char *const *line = list())
                    for (; *line; ++line) lines.ProcessRaw(*line);
                ReadSource(source, lines);
                sources.push_back(std::move(source));
            }
            // The module is opened only to read its list and is closed whether or not it exports
            // "PluginList"; none of its types are registered here.
            Platform::CloseModule(module);
        }
    }
}

// The main catalogue always comes first, from the catalogue folder's "plugins.ini", followed by
// any auto sources.
void PluginSystem::ReadCatalogue() {
    std::vector<Source> sources(1);
    sources[0].folder = CatalogueFolder();
    {
        Options file;
        file.LoadFile(sources[0].folder + "/plugins.ini");
        ReadSource(sources[0], file);
    }
    ScanAutoPlugins(sources);
    BuildCatalogue(sources);
}

void PluginSystem::BuildCatalogue(std::vector<Source> &sources) {
    // Groups of every source first (a parent must come before its
    // children), then the plug-ins, then the remaps.
    for (const Source &source : sources) {
        for (const std::string &value : source.groups) {
            // A group value reads "name:id" or "name:id:parentId"; one with an empty name or any
            // other field count is ignored.
            const std::vector<std::string> f = Split(value, ':');
            if (f.size() < 2 || f.size() > 3 || f[0].empty()) continue;
            Record *parent = nullptr;
            if (f.size() == 3) {
                // The parent is searched among records already built, so a group whose parent is
                // missing or is not a group is dropped along with that reference.
                parent = FindRecord(UId(f[2].c_str()));
                if (!parent || !parent->isGroup) continue;
            }
            Record *record = new Record;
            record->name = PString(f[0].c_str());
            record->id = UId(f[1].c_str());
            record->parent = parent;
            record->isGroup = true;
            records_.push_back(record);
        }
    }
    for (const Source &source : sources) {
        for (const std::string &value : source.plugins) {
            const std::vector<std::string> f = Split(value, ':');
            // A plug-in value reads "library:name:id" or "library:name:id:parentId", and it needs
            // a library and a name.
            if (f.size() < 3 || f.size() > 4 || f[0].empty() || f[1].empty()) continue;
            Record *parent = nullptr;
            if (f.size() == 4) {
                parent = FindRecord(UId(f[3].c_str()));
                if (!parent || !parent->isGroup) continue;
            }
            Record *record = new Record;
            record->name = PString(f[1].c_str());
            record->id = UId(f[2].c_str());
            record->parent = parent;
            // Libraries are shared: an entry with the same name and folder reuses the earlier
            // PluginLibrary object.
            record->library = LibraryFor(f[0].c_str(), source.folder);
            records_.push_back(record);
        }
    }
    for (const Source &source : sources) {
        for (const std::string &value : source.remaps) {
            const std::vector<std::string> f = Split(value, ':');
            // A remap value reads "fromId:toId". Remaps are kept in order, and the first one
            // matching an id wins.
            if (f.size() != 2) continue;
            remaps_.push_back({UId(f[0].c_str()), UId(f[1].c_str())});
        }
    }
}

// Matches the name without regard to case. "*", the program itself, matches in any folder, so
// every source shares one program library.
PluginLibrary *PluginSystem::LibraryFor(const char *name, const std::string &folder) {
    for (PluginLibrary *library : libraries_)
        if (library->name_.CompareIgnoreCase(name) == 0 && (library->folder_ == folder || std::strcmp(name, "*") == 0))
            return library;
    PluginLibrary *library = new PluginLibrary(PString(name), folder);
    libraries_.push_back(library);
    return library;
}

// Returns the first library of that name in any folder.
PluginLibrary *PluginSystem::FindLibrary(const char *name) const {
    for (PluginLibrary *library : libraries_)
        if (library->name_.CompareIgnoreCase(name) == 0) return library;
    return nullptr;
}

bool PluginSystem::HasCatalogueRecord(const UId &id) const { return FindRecord(id) != nullptr; }

// A linear scan that returns the first record with the id, so a later duplicate id is never found.
PluginSystem::Record *PluginSystem::FindRecord(const UId &id) const {
    for (Record *record : records_)
        if (record->id == id) return record;
    return nullptr;
}

// Applies a single remap step and returns a reference to either the stored target or the argument
// itself, so a caller that outlives the argument must copy the result.
const UId &PluginSystem::RemapOf(const UId &id, bool *found) const {
    for (const Remap &remap : remaps_)
        if (remap.from == id) {
            if (found) *found = true;
            return remap.to;
        }
    if (found) *found = false;
    return id;
}

bool PluginSystem::ChainHolds(const Record *group, const UId &family) const {
    // The chain is finite: a group's parent was in the catalogue before it.
    for (; group; group = group->parent)
        if (group->id == family) return true;
    return false;
}

// A type belongs to its own family and to every catalogue ancestor of that family's group, but
// only when that family is a catalogue group.
bool PluginSystem::TypeInFamily(const PluginType *type, const UId &family) const {
    if (type->family_ == family) return true;
    const Record *group = FindRecord(type->family_);
    return group && group->isGroup && ChainHolds(group->parent, family);
}

// ---------------------------------------------------------------------------
// Registration and lookups

void PluginSystem::AddType(PluginType *type) {
    // The registration's reference on the type is taken here and dropped by Unregister or
    // ReleaseRegisteredTypes.
    typesById_.push_back(type);
    type->registered_ = true;
    type->AddReference();
    // loading_ is set only while a library's entry point runs, so only types registered from
    // inside that call are tied to the library and count toward its live types.
    if (loading_) {
        type->library_ = loading_;
        ++loading_->liveTypes_;
    }
}

// The reference is left alone here; Unregister drops it after the lock is released.
void PluginSystem::RemoveType(PluginType *type) {
    auto it = std::find(typesById_.begin(), typesById_.end(), type);
    if (it != typesById_.end()) typesById_.erase(it);
    type->registered_ = false;
}

// Hands out the type with one more reference, or refuses one that cannot create objects and leaves
// type untouched.
int PluginSystem::ReturnType(PluginType *found, PluginType *&type) {
    if (!found->CanCreate()) return RES_PLUGINLIBRARYNOTFOUND;
    found->AddReference();
    type = found;
    return RES_PLUGINOK;
}

int PluginSystem::LookupById(PluginType *&type, const UId &requested) {
    // The requested id is remapped once, so a request for a remapped id is answered by its target.
    const UId id = RemapOf(requested);
    for (PluginType *candidate : typesById_)
        if (candidate->id_ == id) return ReturnType(candidate, type);
    Record *record = FindRecord(id);
    // A library is loaded here only for a plug-in record that has not already tried, whose library
    // has not failed and is not loaded yet.
    if (record && !record->isGroup && !record->loadAttempted && record->library && !record->library->failed_ &&
        !record->library->IsLoaded()) {
        record->loadAttempted = true;
        // After a successful load the search is repeated. loadAttempted keeps the repeat from
        // loading again, so the recursion stops.
        if (record->library->Load(*this) == RES_LIBRARYOK) return LookupById(type, id);
        // The library is closed after a failed load; Unload does nothing if no module was kept.
        record->library->Unload();
    }
    return RES_PLUGINIDNOTFOUND;
}

int PluginSystem::LookupRegisteredByName(PluginType *&type, const UId &family, const PString &name) {
    for (PluginType *candidate : typesById_) {
        // The first registered type of that name in the family is used, in registration order.
        if (!(candidate->name_ == name) || !TypeInFamily(candidate, family)) continue;
        bool remapped = false;
        const UId target = RemapOf(candidate->id_, &remapped);
        // A remapped type yields to its target when the target can be found; otherwise the type
        // found by name is returned.
        if (remapped) {
            PluginType *other = nullptr;
            if (LookupById(other, target) == RES_PLUGINOK) {
                type = other;
                return RES_PLUGINOK;
            }
        }
        return ReturnType(candidate, type);
    }
    return RES_PLUGINNAMENOTFOUND;
}

int PluginSystem::LookupByName(PluginType *&type, const UId &requestedFamily, const PString &name) {
    const UId family = RemapOf(requestedFamily);
    const int registered = LookupRegisteredByName(type, family, name);
    if (registered == RES_PLUGINOK) return registered;

    Record *record = nullptr;
    // The first catalogue plug-in of that name whose parent chain holds the family is the only one
    // tried.
    for (Record *candidate : records_)
        if (!candidate->isGroup && candidate->name == name && ChainHolds(candidate->parent, family)) {
            record = candidate;
            break;
        }
    if (!record || !record->library) return RES_PLUGINNAMENOTFOUND;
    PluginLibrary *library = record->library;
    // A library that is already loaded or has failed cannot help now, because its types would
    // already have been found.
    if (library->IsLoaded() || library->failed_) return RES_PLUGINNAMENOTFOUND;
    if (library->Load(*this) != RES_LIBRARYOK) return RES_PLUGINLIBRARYNOTFOUND;
    const int result = LookupRegisteredByName(type, family, name);
    // Unload keeps the module open if any of its types registered and still live.
    if (result != RES_PLUGINOK) library->Unload();
    return result;
}

int PluginBase::LookupPluginType(PluginType *&type, const UId &family, const PString &name) {
    type = nullptr;
    // The lock is taken before Acquire (which takes it again, as it is recursive), so creating the
    // system and searching form one locked step. The reference held around the lookup keeps the
    // system alive during it.
    ScopedPluginLock lock;
    PluginSystem *system = PluginSystem::Acquire();
    const int result = system->LookupByName(type, family, name);
    PluginSystem::Release(system);
    return result;
}

int PluginBase::LookupPluginType(PluginType *&type, const UId &id) {
    type = nullptr;
    ScopedPluginLock lock;
    PluginSystem *system = PluginSystem::Acquire();
    const int result = system->LookupById(type, id);
    PluginSystem::Release(system);
    return result;
}

// ---------------------------------------------------------------------------
// Libraries

PluginLibrary::PluginLibrary(const PString &name, const std::string &folder) : name_(name), folder_(folder) {}

// A module whose types still live is left open, because their code is still needed.
PluginLibrary::~PluginLibrary() {
    if (module_ && liveTypes_ == 0) Platform::CloseModule(module_);
    module_ = nullptr;
}

// Forgetting the program's module without closing it lets a later Load take it again.
void PluginLibrary::Unload() {
    if (!module_) return;
    const char *name = name_;
    if (name && std::strcmp(name, "*") == 0) {
        module_ = nullptr; // the program's own module is never closed
        return;
    }
    if (liveTypes_ > 0) return; // its types' code must stay
    Platform::CloseModule(module_);
    module_ = nullptr;
}

// Example: "mesh", "mesh.dll" and "mesh.exe" all map to folder + "/libmesh_7s.so".
std::string PluginLibrary::FileFor(const char *name, const std::string &folder) {
    if (!name || !*name || folder.empty()) return std::string();
    // Names holding '/', '\\' or ':' or ".." are refused, so the file always lies in the given
    // folder.
    if (std::strpbrk(name, "/\\:") || std::strstr(name, "..")) return std::string();
    std::string base(name);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos &&
        (::strcasecmp(base.c_str() + dot, ".exe") == 0 || ::strcasecmp(base.c_str() + dot, ".dll") == 0))
        base.erase(dot);
    // A name that was only an extension, such as ".dll", leaves nothing to map.
    if (base.empty()) return std::string();
    return folder + "/lib" + base + "_7s.so";
}

// A failure is sticky: every later call returns the first failure's code without touching the
// disk.
int PluginLibrary::Load(PluginSystem &system) {
    if (failed_) return lastCode_;
    if (module_) return RES_LIBRARYOK;
    const char *name = name_;
    const bool program = name && std::strcmp(name, "*") == 0;
    // Counts every attempt to open the module, whether or not it succeeds.
    ++attempts_;
    if (program) {
        module_ = Platform::OpenModule(nullptr);
    } else {
        const std::string file = FileFor(name, folder_);
        if (!file.empty()) module_ = Platform::OpenModule(file.c_str());
    }
    if (!module_) {
        failed_ = true;
        lastCode_ = RES_LIBRARYNOTFOUND;
        return lastCode_;
    }
    using EntryFn = void (*)();
    auto entry = reinterpret_cast<EntryFn>(Platform::ModuleSymbol(module_, "VokGetPlugins"));
    if (!entry) {
        // The program's own module is never closed, even when it has no entry point.
        if (!program) Platform::CloseModule(module_);
        module_ = nullptr;
        failed_ = true;
        lastCode_ = RES_ENTRYPOINTNOTFOUND;
        return lastCode_;
    }
    // The previous loading library is saved and restored, so a load nested inside an entry point
    // ties its types to the right library.
    PluginLibrary *previous = system.loading_;
    system.loading_ = this;
    entry();
    system.loading_ = previous;
    return RES_LIBRARYOK;
}

// ---------------------------------------------------------------------------
// Plug-in types

PluginSystemBase::PluginSystemBase() : system_(PluginSystem::Acquire()) {}

// A reference already handed over by DetachPluginSystem is not released again here.
PluginSystemBase::~PluginSystemBase() {
    if (system_) PluginSystem::Release(system_);
}

PluginSystem *PluginSystemBase::DetachPluginSystem() {
    PluginSystem *system = system_;
    system_ = nullptr;
    return system;
}

PluginType::PluginType(const UId &id, const PString &name, const UId &family)
    : id_(id), name_(name), family_(family) {}

PluginType::~PluginType() = default;

// Registering needs a system reference, which the base constructor takes; without a system, or
// when already registered, nothing happens.
void PluginType::Register() {
    ScopedPluginLock lock;
    PluginSystem *system = GetPluginSystem();
    if (registered_ || !system) return;
    system->AddType(this);
}

void PluginType::Unregister() {
    {
        ScopedPluginLock lock;
        PluginSystem *system = GetPluginSystem();
        if (!registered_ || !system) return;
        system->RemoveType(this);
    }
    // The registration's reference is dropped after the lock scope closes; dropping the last one
    // deletes the type through DeleteThis.
    ReleaseReference();
}

// The type is deleted before the system reference is released. Releasing the last reference
// deletes the system and its libraries, which can close the module holding this type's code.
void PluginType::DeleteThis() {
    // Detaching first keeps the base destructor from releasing the system while the type is being
    // destroyed.
    PluginSystem *system = DetachPluginSystem();
    {
        ScopedPluginLock lock;
        // This type no longer counts toward keeping its library's module open.
        if (library_ && library_->liveTypes_ > 0) --library_->liveTypes_;
    }
    delete this;
    // Only the local copy of the system pointer is used after the type is deleted, since its
    // members are gone.
    PluginSystem::Release(system);
}

} // namespace Vok
