#pragma once
// The plug-in system: plug-in types and their identifiers, the catalogue of
// which shared library provides which type, and the lookups by identifier
// and by family and name.
//
// Engine objects such as resource types and materials are plug-in types:
// classes identified by a 128-bit identifier (Vok::UId), named by a pooled
// string and grouped into families. A type registers itself when it is
// constructed (PluginType::Register); callers find it with
// PluginBase::LookupPluginType. When no registered type answers, the
// catalogue says which library provides it: the library is loaded and its
// entry point "VokGetPlugins" is called, whose types then register.
//
// The catalogue is one options file, "plugins.ini" in the program's folder
// (the catalogue folder), plus what self-describing libraries add when the
// engine options hold AutoPlugin (see docs/plugins.md). The plug-in system
// lives while references to it are held: each lookup holds one, and every
// registered type holds one, so a process with registered types reads the
// catalogue once. KernelShutdown drops the registrations.
//
// Every lookup and registration runs under one process-wide recursive lock,
// so a library's entry point may register types while the lookup that
// loaded it waits.
#include "vokbase/PString.h"
#include "vokbase/ReferenceCount.h"
#include "vokbase/ResultClass.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Vok {

class Options;

// A 128-bit identifier made from GUID text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
// (hexadecimal digits of either case): a 32-bit value, two 16-bit values,
// then 8 bytes (2 from the fourth group, 6 from the fifth). Identifiers
// compare as four 32-bit words.
class UId {
public:
    UId() = default;
    // The text is cut at 37 characters; each group is read as hexadecimal
    // (reading stops at the first character that is not a digit, so
    // malformed text gives whatever the digits read so far make).
    explicit UId(const char *text);

    // The four 32-bit words: data1; data2 | data3 << 16; bytes 0-3 and
    // bytes 4-7 of the last eight, little-endian.
    uint32_t Word(int index) const { return words_[index & 3]; }
    // Exclusive or of the four words.
    uint32_t Hash() const { return words_[0] ^ words_[1] ^ words_[2] ^ words_[3]; }

    bool operator==(const UId &other) const;
    bool operator!=(const UId &other) const { return !(*this == other); }

private:
    uint32_t words_[4] = {0, 0, 0, 0};
};

class PluginSystem;
class PluginLibrary;

// Holds one reference on the process's plug-in system for its lifetime,
// creating the system (and reading the catalogue) when there is none.
class PluginSystemBase {
public:
    PluginSystemBase();
    PluginSystemBase(const PluginSystemBase &) = delete;
    PluginSystemBase &operator=(const PluginSystemBase &) = delete;
    virtual ~PluginSystemBase();

    PluginSystem *GetPluginSystem() const { return system_; }

protected:
    // Hands the reference over to the caller (the type's deletion drops it
    // only after the type's code has run, see PluginType::DeleteThis).
    PluginSystem *DetachPluginSystem();

private:
    PluginSystem *system_;
};

// A plug-in type. It lives while it is referenced; its registration is one
// reference, held by the plug-in system until KernelShutdown (or
// Unregister).
class PluginType : public ReferenceCount, public PluginSystemBase {
public:
    // family: the group the type belongs to; its catalogue ancestors count
    // as families of the type too.
    PluginType(const UId &id, const PString &name, const UId &family);
    ~PluginType() override;

    const UId &GetId() const { return id_; }
    const PString &GetName() const { return name_; }
    const UId &GetFamily() const { return family_; }
    // False for a type that cannot make objects: lookups then answer
    // RES_PLUGINLIBRARYNOTFOUND.
    virtual bool CanCreate() const { return true; }

    // Enters the type in the registered tables (by identifier and by name)
    // with one reference; the library being loaded, if any, is kept loaded
    // while the type lives. Registering twice does nothing.
    void Register();
    // Leaves the tables and drops the registration's reference (which may
    // delete the type).
    void Unregister();
    bool IsRegistered() const { return registered_; }

    // The library whose entry point registered the type (null for a type
    // registered by the program outside any load).
    PluginLibrary *GetLibrary() const { return library_; }

    // Deletes the type, then drops its reference on the plug-in system, so
    // that a library the type came from is unloaded only after the type's
    // own code has run.
    void DeleteThis() override;

private:
    friend class PluginSystem;
    UId id_;
    PString name_;
    UId family_;
    PluginLibrary *library_ = nullptr;
    bool registered_ = false;
};

// Result codes of the plug-in tables (0 is success).
enum PluginResult : int {
    RES_PLUGINOK = 0,
    RES_PLUGINIDNOTFOUND = 1,
    RES_PLUGINGROUPIDNOTFOUND = 2,
    RES_PLUGINNAMENOTFOUND = 3,
    RES_PLUGINLIBRARYNOTFOUND = 4,
};
extern const ResultPair kPluginResults[5];

// Result codes of loading a plug-in library (0 is success).
enum LibraryResult : int {
    RES_LIBRARYOK = 0,
    RES_LIBRARYNOTFOUND = 1,
    RES_ENTRYPOINTNOTFOUND = 2,
    RES_NOTSUPPORTED = 3,
};
extern const ResultPair kLibraryResults[4];

// A shared library named by the catalogue. The name "*" stands for the
// program itself, which is never closed.
class PluginLibrary {
public:
    // name: as the catalogue gives it ("mesh", "mesh.dll", "mesh.exe",
    // "*"); folder: the folder of the catalogue file that named it.
    PluginLibrary(const PString &name, const std::string &folder);
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;
    virtual ~PluginLibrary();

    // Closes the module (never the program's own, never one whose
    // registered types still live).
    virtual void Unload();

    // Loads the module once and calls its "VokGetPlugins": a LibraryResult.
    // A library whose load failed is not tried again.
    int Load(PluginSystem &system);

    const PString &GetName() const { return name_; }
    const std::string &GetFolder() const { return folder_; }
    bool IsLoaded() const { return module_ != nullptr; }
    bool LoadFailed() const { return failed_; }
    // Times the module was opened from disk (or the program's module taken).
    int LoadAttempts() const { return attempts_; }
    // Registered types from this library that still live.
    int LiveTypes() const { return liveTypes_; }

    // The file that a catalogue name maps to: the name with "_7s" added
    // before its extension ("mesh", "mesh.dll" -> "mesh_7s.dll", "mesh.exe"
    // -> "mesh_7s.exe"), then "lib" + that base + ".so" in folder. Empty
    // when the name holds a separator, "..", a prefix ("x:") or nothing.
    static std::string FileFor(const char *name, const std::string &folder);

private:
    friend class PluginSystem;
    friend class PluginType;
    PString name_;
    std::string folder_;
    void *module_ = nullptr;
    bool failed_ = false;
    int lastCode_ = RES_LIBRARYOK;
    int attempts_ = 0;
    int liveTypes_ = 0;
};

class PluginBase {
public:
    // The plug-in type of that family and name. On success (0) type holds
    // it with one reference added; otherwise type is left null.
    static int LookupPluginType(PluginType *&type, const UId &family, const PString &name);
    // The plug-in type of that identifier, the same way.
    static int LookupPluginType(PluginType *&type, const UId &id);
};

// The process's plug-in system: the catalogue, the libraries and the
// registered types. Reached through PluginSystemBase and the lookups.
class PluginSystem {
public:
    // The folder whose "plugins.ini" is the catalogue and that AutoPlugin
    // scans: the program's folder unless set (a null or empty folder
    // restores it). Read when a plug-in system is created.
    static void SetCatalogueFolder(const char *folder);
    static std::string CatalogueFolder();

    // The live system, or null (inspection).
    static PluginSystem *Instance();

    // Takes one reference, creating the system and reading the catalogue
    // when there is none; Release drops one (the last deletes the system).
    static PluginSystem *Acquire();
    static void Release(PluginSystem *system);

    // Drops every registration (KernelShutdown).
    static void ReleaseRegisteredTypes();

    // Lookups; the caller holds a reference and the plug-in lock.
    int LookupById(PluginType *&type, const UId &id);
    int LookupByName(PluginType *&type, const UId &family, const PString &name);

    // Catalogue inspection.
    int CatalogueRecordCount() const { return int(records_.size()); }
    bool HasCatalogueRecord(const UId &id) const;
    PluginLibrary *FindLibrary(const char *name) const;
    int RegisteredTypeCount() const { return int(typesById_.size()); }
    // The registered types in registration order (null past the end).
    PluginType *RegisteredType(int index) const {
        return index >= 0 && index < int(typesById_.size()) ? typesById_[size_t(index)] : nullptr;
    }

    // Raw catalogue text: options-file switches ("+PluginGroup=...",
    // "+Plugin=...", "+PluginRemap=..."), as read from the folder's
    // "plugins.ini". Used by the catalogue reader and its fuzz target; loads
    // nothing.
    void AddCatalogueText(const char *text, const std::string &folder);

    // The plug-in lock, recursive; taken by the lookups and registration.
    static void Lock();
    static void Unlock();

    PluginSystem(const PluginSystem &) = delete;
    PluginSystem &operator=(const PluginSystem &) = delete;

private:
    friend class PluginType;
    friend class PluginLibrary;
    struct Record {
        PString name;
        UId id;
        Record *parent = nullptr;
        PluginLibrary *library = nullptr;
        bool isGroup = false;
        bool loadAttempted = false;
    };
    struct Remap {
        UId from;
        UId to;
    };
    struct Source {
        std::string folder;
        std::vector<std::string> groups, plugins, remaps;
    };

    PluginSystem();
    ~PluginSystem();

    void ReadCatalogue();
    // The catalogue keys of one parsed source.
    static void ReadSource(Source &source, const Options &options);
    void ScanAutoPlugins(std::vector<Source> &sources);
    void BuildCatalogue(std::vector<Source> &sources);

    const UId &RemapOf(const UId &id, bool *found = nullptr) const;
    Record *FindRecord(const UId &id) const;
    bool ChainHolds(const Record *group, const UId &family) const;
    bool TypeInFamily(const PluginType *type, const UId &family) const;
    PluginLibrary *LibraryFor(const char *name, const std::string &folder);
    int ReturnType(PluginType *found, PluginType *&type);
    int LookupRegisteredByName(PluginType *&type, const UId &family, const PString &name);

    void AddType(PluginType *type);
    void RemoveType(PluginType *type);

    std::atomic<int32_t> refs_{0};
    std::vector<Remap> remaps_;
    std::vector<PluginType *> typesById_;   // registration order
    std::vector<Record *> records_;         // catalogue order
    std::vector<PluginLibrary *> libraries_;
    PluginLibrary *loading_ = nullptr;      // library whose entry point runs
};

} // namespace Vok
