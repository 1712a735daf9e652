#pragma once
// QADAssetRecord: what the database knows of one asset: its KUID, what its
// configuration says (name, categories, regions, eras, keywords, build,
// privileges), where its files lie (installed location inside a library, a
// locally modified copy, an editing folder), cached results of checks and
// time stamps.
//
// Cached bits (in-archive, missing and faulty dependencies, obsolete) are
// computed on first use by readers that may run side by side under shared
// database guards: the bit sets are atomic and every cached bit is stored
// together with its valid bit in one atomic step.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/KUID.h"
#include "vokbase/Alloc.h"
#include "vokbase/AllocArena.h"
#include "vokbase/PString.h"
#include "vokbase/RecordText.h"
#include "vokbase/VokString.h"

#include <atomic>
#include <cstdint>
#include <string>

class TStream;
namespace AssetStream {
class BodyReader;
class BodyWriter;
class SharedTexts;
}

class QADAssetRecord {
public:
    // flags
    static constexpr uint8_t kFavourite = 0x01;
    static constexpr uint8_t kLocallyEnabled = 0x02;
    static constexpr uint8_t kKeptAsStored = 0x04;
    static constexpr uint8_t kFromPigmora = 0x08;
    static constexpr uint8_t kInArchive = 0x10;
    static constexpr uint8_t kInArchiveValid = 0x20;
    static constexpr uint8_t kOnDownloadService = 0x40;
    static constexpr uint8_t kKeptInstalled = 0x80; // valid only with an installed path
    // state flags
    static constexpr uint8_t kBuiltIn = 0x01; // valid only with an installed path
    static constexpr uint8_t kMissingDeps = 0x02;
    static constexpr uint8_t kMissingDepsValid = 0x04;
    static constexpr uint8_t kFaulty = 0x08;
    static constexpr uint8_t kWarnings = 0x10;
    static constexpr uint8_t kFaultyDeps = 0x20;
    static constexpr uint8_t kFaultyDepsValid = 0x40;
    static constexpr uint8_t kObsolete = 0x80;
    // links and privileges
    static constexpr uint8_t kDependsOnOthers = 0x01;
    static constexpr uint8_t kOthersDependOnIt = 0x02;
    static constexpr uint8_t kCommitPermitted = 0x04;
    static constexpr uint8_t kEditPermitted = 0x08;
    static constexpr uint8_t kListingPrivilege = 0x10;

    // Records come from the kernel's allocator, or from an arena (a load
    // makes its records in one); delete gives either back.
    static void *operator new(size_t size) { return Vok::Alloc::New(size); }
    static void *operator new(size_t size, Vok::AllocArena &arena) { return arena.New(size); }
    static void operator delete(void *p) { Vok::Alloc::Delete(p); }
    static void operator delete(void *p, Vok::AllocArena &) { Vok::Alloc::Delete(p); }

    QADAssetRecord() = default;
    QADAssetRecord(const QADAssetRecord &other);
    QADAssetRecord &operator=(const QADAssetRecord &other);

    // The texts of a record read from the database file are left in the
    // file's plain bytes (a block that the record holds, so a record
    // outliving the load keeps them), until an edit gives a text a block
    // of its own; a text copied out of the record gets its own copy.
    KUID kuid;
    Vok::RecordText categories;
    Vok::RecordText regions;
    Vok::RecordText eras;
    int32_t size = -1;
    int32_t filesChecksum = 0;
    float build = 0.0f;
    Vok::RecordText editingFolder;
    Vok::RecordText installedPath;
    Vok::PString library;
    Vok::RecordText localFolder;
    KUID mapKuid;
    std::atomic<uint8_t> flags{0x22};
    std::atomic<uint8_t> stateFlags{0};
    std::atomic<int32_t> obsoleteStamp{0};
    std::atomic<uint8_t> links{kCommitPermitted | kEditPermitted | kListingPrivilege};
    bool hasScripts = false;
    uint8_t rating = 255;
    uint64_t installedTime = 0;
    uint64_t modifiedTime = 0;
    Vok::RecordText description;
    Vok::RecordText userKeywords;
    Vok::RecordText name;
    Vok::RecordText nameOverride;

    // The name override when not empty, else the name.
    const Vok::RecordText &DisplayName() const { return nameOverride.Length() > 0 ? nameOverride : name; }
    // Installed path, editing folder or local folder set.
    bool IsLocal() const { return installedPath.Length() || editingFolder.Length() || localFolder.Length(); }
    // Installed path or local folder set.
    bool IsLocallyAvailable() const { return installedPath.Length() || localFolder.Length(); }
    bool IsBuiltIn() const { return (stateFlags.load() & kBuiltIn) != 0; }

    // Fills the record from the asset's configuration (see AssetRecord.cpp
    // for the steps). With takeKUID the KUID comes from "kuid" and a NULL
    // KUID fails. False for an empty container.
    bool FillFromConfig(const ACSChunkRef &config, bool takeKUID);
    // The derived keyword list (not saved): the display name's words, the
    // user keywords, and the words of some categories that those lack. A
    // loaded record builds it on first use; readers under shared guards may
    // ask together (one builds, the others wait for it).
    const Vok::String &KeywordList() const;
    // Builds the keyword list again now (after an edit of the name, the
    // user keywords or the categories; the caller may write the record).
    void BuildKeywordList();
    // Drops the keyword list, to be built on its first use (after an edit
    // that a later step follows with BuildKeywordList, or that few read:
    // the caller may write the record).
    void DropKeywordList();
    // Asks the processor to fetch the texts (before a pass that frees many
    // records).
    void PrefetchTexts() const;
    // What a pass that frees many records gives back in one step per run
    // of records sharing it: the library names and the loaded bytes.
    class ReleaseBatch {
    public:
        ReleaseBatch() = default;
        ReleaseBatch(const ReleaseBatch &) = delete;
        ReleaseBatch &operator=(const ReleaseBatch &) = delete;
        ~ReleaseBatch();
        // Takes the record's library name and its hold on the loaded bytes
        // (the record, about to be deleted, keeps neither).
        void Take(QADAssetRecord &record);

    private:
        Vok::TextBlock::DropBatch blocks_;
        Vok::PStringCache::Node *library_ = nullptr;
        uint32_t libraryCount_ = 0;
    };

    // The record's stream form in the current file version.
    void Save(TStream &stream) const { Save(stream, kCurrentVersion); }
    // The form of an older file version (fields that version lacks are left
    // out), so that files of every version can be produced for tests.
    void Save(TStream &stream, int32_t version) const;
    // The same into a writer's block (the database file's save); the
    // obsolete bit is current when its stamp is changeCounter.
    void Save(AssetStream::BodyWriter &out, int32_t version, int32_t changeCounter) const;
    // Reads the stream form of the given file version; false for a version
    // below 20 or when the stream fails. changeCounter is the database's
    // current change counter (item 14).
    // With shared, library names read lately are taken again without the
    // pool's lookup.
    bool Load(TStream &stream, int32_t version, int32_t changeCounter, AssetStream::SharedTexts *shared = nullptr);
    // The same from a reader's plain bytes (the database file's load).
    bool Load(AssetStream::BodyReader &reader, int32_t version, int32_t changeCounter,
              AssetStream::SharedTexts *shared = nullptr);
    static constexpr int32_t kCurrentVersion = 36;

    // Locations, relative to the content root (see AssetRecord.cpp).
    bool SetEditingFolder(const char *path);
    void ClearEditingFolder();
    bool SetLocalFolder(const char *path);
    void ClearLocalFolder();
    void ClearInstalledLocation();
    // A record with only a local folder becomes installed in the library
    // "local".
    void ConvertLocalOnly();

    // Total size in bytes of the asset's files, -1 when unknown.
    int32_t ComputeSize() const;
    // The same, given ComputeFilesSize's answer for this record (from a
    // walk of its files already made).
    int32_t SizeFromFilesSize(int64_t filesSize) const;
    // True when the folder tree holds a ".gs" or ".gse" file.
    static bool HasScripts(const char *folder);

    // Cached tests; they consult the database tables.
    bool IsObsolete();
    bool IsUpToDate() const;
    bool HasMissingDependencies();
    bool HasFaultyDependencies();
    bool IsInArchive();

    // Takes the locations of other, which has the same KUID: false (nothing
    // changed) when a location conflicts.
    bool MergeLocations(const QADAssetRecord &other);

private:
    // The block the texts read from the file lie in.
    Vok::TextBlock::Ref loadedBytes_;
    Vok::String MakeKeywordList() const;
    static constexpr uint8_t kKeywordsStale = 0;
    static constexpr uint8_t kKeywordsBuilding = 1;
    static constexpr uint8_t kKeywordsBuilt = 2;
    mutable Vok::String keywordList_;
    mutable std::atomic<uint8_t> keywordState_{kKeywordsStale};
};

// The configuration's display name, as the record would take it: the first
// non-empty of "username", "name", "asset-filename", normalised.
Vok::String GetAssetNameFromConfig(const ACSChunkRef &config);
// Blanks, tabs, CR and LF cut at both ends, one pair of quotes around the
// name removed; with a configuration build below 2.9 (ConfigBuildHundredths
// of configBuild below 290) underscores become blanks first; an empty result
// becomes the interface text "$cm_general_untitled".
Vok::String NormaliseAssetName(const char *name, float configBuild = 100.0f);
// The configuration's build as written: "morvex-build" when 1 <= value <
// 100; else 2.0 for configurations with "mesh-table", "class" or
// "scriptclass"; else 1.3.
float ConfigBuildValue(const ACSChunkRef &config);
// The build number the record stores: the configuration's "morvex-build"
// value + 0.005 when 1 <= value < 100; else the default above (2.0 or 1.3).
float BuildFromConfig(const ACSChunkRef &config);

// The two ways the database reads a build in hundredths. Thresholds sit at
// exact hundredths (2.5, 2.9, 3.1), so each comparison uses the one that
// fits what it holds; neither adds 0.005 to a build that already has it.
// Both multiply in single precision, as the builds are stored, and hold
// NaN and out-of-range values at the ends of the int32 range.
//
// int((value + 0.005) x 100), of a configuration's own build value
// (ConfigBuildValue): the display name's underscores below 2.9 and the "TO"
// region list below 2.5.
int32_t ConfigBuildHundredths(float configBuild);
// int(build x 100), of a build taken as it stands: a record's stored build
// (already value + 0.005: the obsolete links into the resolution table up
// to 3.1, the privileges from 2.5) and a configuration's build for the
// thumbnails of builds up to 2.9.
int32_t StoredBuildHundredths(float build);

// The kinds of place an asset's files lie in.
enum class AssetLocationKind { Editing, Local, Installed };
// A stored location is accepted only when it names exactly one asset folder
// of its kind for the KUID: "editing/<folder>"; "local/hash-XX/<folder>"
// with XX the KUID's hash folder; an installed folder inside its library
// ("<folder>" in "base" and "builtin/N", "hash-XX/<folder>" in "local").
// The path is normalised first: both separators, "." and empty parts
// dropped, ".." taking the part before it away; an absolute path, a drive
// or substitution prefix (any ':') or ".." above the start is refused.
// normalised receives the form to keep ('/' between the parts).
bool NormaliseAssetLocation(AssetLocationKind kind, const KUID &kuid, const char *library, const char *path,
                            std::string &normalised);
// The same for a location read from the database file: true when sound,
// with location replaced by the kept form when it is not in that form
// already (a location saved by this program is, and keeps its text). A
// location lying in a loaded block takes the kept form where it lies: only
// for the load, while no other holder reads the block yet.
bool CheckStoredLocation(AssetLocationKind kind, const KUID &kuid, const char *library, Vok::RecordText &location);
// The libraries an installed asset may lie in: "base", "builtin/1".."9",
// "local".
bool IsAssetLibraryName(const char *library);
// The record's location of that kind is set and one NormaliseAssetLocation
// accepts as it stands.
bool HasSoundLocation(const QADAssetRecord &record, AssetLocationKind kind);

