#pragma once
// The validation engine's store: the schema folder "ZUDData" and what is
// read from it (kind schemas, message table, line templates, new-form
// kinds, personal details), the asset under check and the render context in
// which the asset's meshes are loaded for checking. One instance per
// process, made by the program's start-up right after the error handler.
//
// The start-up registration loads the fourteen start-up materials through
// the render kernel's material manager (the program's material plug-ins
// and the engine's own types) and registers the program's two alpha-blend
// caches. Mesh files are loaded for checks through the preview mesh loader
// the program installs (PreviewMesh.h); without one LoadPreviewMesh warns
// that the mesh cannot be checked in this build and sets the mesh-report
// flag, so such an asset never passes as checked.
#include "contentdata/ACSChunkRef.h"
#include "kelvaro/support/EngineObjects.h"
#include "vokbase/File.h"
#include "vokbase/PString.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vok {
class Material;
class ParallelLight;
class SceneGraph;
class SceneRoot;
class View;
} // namespace Vok

namespace ZUDLib {

class Container;
class NameCounts;
class PreviewMesh;
class Tag;

// One line of a schema-folder file: its first word and the rest.
struct TemplateLine {
    Vok::PString first;
    Vok::PString rest;
};

struct PersonalDetails {
    Vok::PString author;
    Vok::PString license;
    Vok::PString organisation;
    Vok::PString email;
    Vok::PString website;
    bool inputBoxOn = false;
};

class DataManager {
public:
    // Makes the data manager, stores the schema folder (ending in a
    // separator) and loads it; false when there is one already, or when the
    // folder does not exist or a file in it cannot be read (the manager is
    // then destroyed again). Registers the validation run with the asset
    // database.
    static bool Create(const char *schemaFolder);
    // The data manager; throws the engine exception "DataManager::Instance>
    // datamanger not initialised" when there is none.
    static DataManager *Instance();
    // The data manager or null.
    static DataManager *Find();
    // Saves changed personal details, purges the caches, deletes it; nothing
    // when none exists.
    static void Destroy();

    virtual ~DataManager();

    // Stores the engine objects and sets up the scene previews are shown in:
    // a scene root in the render kernel's scene graph and, when the record
    // names a view (the data manager then owns it), the root linked into
    // the view, a parallel light attached to the root and the display's
    // fog. A later call keeps the root (moved to the new kernel's graph)
    // and the light. True.
    virtual bool InitRenderContext(const EngineObjects &engine);
    virtual void OnContainerShown(Container *container);
    virtual void AddToListB(const Vok::PString &name, void *object);
    virtual void AddToListA(const Vok::PString &name, Container *object);
    virtual void OnListsChanged();
    virtual void OnUniqueObjectsChanged();
    virtual void OnObjectsChanged();
    virtual void AddUniqueObject(void *object);
    virtual void AddObject(void *object);
    // True when list A under listName holds a container named value
    // (ASCII case ignored).
    virtual bool IsReferenced(const char *value, const Vok::PString &listName) const;

    // The bump-mapping vertex types of the product's materials, registered
    // with the render engine once at start-up and removed at shut-down.
    static void RegisterMorvexBumpVertexType();
    static void UnregisterMorvexBumpVertexTypes();
    static bool BumpVertexTypesRegistered();
    // The start-up material of that index (0 "MorvexDummyLoad.m.tbumptex"
    // .. 13 "MorvexDummyLoad.m.reflect") while registered, or null.
    static const Vok::Material *GetStartupMaterial(size_t index);

    // Opening a library's archive ("<content root>/<name>.vka") through the
    // asset database's archive cache. The program installs it: the cache
    // keeps the plug-ins' resource databases, which this library stays
    // below. open gives a handle that holds the archive open (null when
    // there is no archive of that name) and the mount name its files are
    // reached through ("mount:path"); release gives the handle back.
    struct ArchiveAccess {
        void *(*open)(const Vok::PString &name, Vok::PString &mount) = nullptr;
        void (*release)(void *handle) = nullptr;
    };
    // Installs the access (an empty one removes it); gives the previous one.
    static ArchiveAccess SetArchiveAccess(const ArchiveAccess &access);

    // The asset under check: folder and archive name (see the source). The
    // archive of the name is opened and held until the next call.
    void SetAssetPath(const char *assetFolder, const char *archiveName);
    // The mount through which the asset's files are read, or empty when
    // they lie on disk.
    const Vok::PString &GetArchiveMount() const { return archiveMount_; }
    // Something exists at the name (a safe relative name) below the asset's
    // folder: inside its archive when one is open, else on disk.
    bool AssetFileExists(const char *name) const;
    // The archive name, or the content root when none is set.
    Vok::PString GetArchiveName() const;
    const Vok::PString &GetArchiveNameRaw() const { return archiveName_; }
    // The asset's folder below its archive or the content root ("" when none).
    const char *GetAssetPath() const { return assetPath_.c_str(); }
    // A name below the resource database as findings show it: without the
    // asset path and its separator when it begins with them (ASCII case
    // ignored), else whole.
    std::string BelowAssetPath(const std::string &name) const;
    // content root / archive name / asset path, on disk.
    Vok::File::Path GetAssetFolder() const;
    void PurgeCaches();
    // Reads "inheritance.txt", "kind.txt" and "container.txt" into the
    // schema container once.
    void EnsureSchemaLoaded();

    // A mesh-file tag of a container: see the header comment.
    void LoadPreviewMesh(Tag *tag, Container *container);
    void OnContainerRemoved(Container *container);
    void OnTagRemoved(Tag *tag);
    // The mesh loaded for a container's checks, or null; the most recent
    // one loaded.
    PreviewMesh *GetPreviewMesh(const Container *container) const;
    PreviewMesh *GetRecentPreview() const { return recentPreview_; }
    // The scene root (null before InitRenderContext): LOD previews are
    // attached to it while they exist. Its light (null without a view).
    const Vok::SceneRoot *GetSceneRoot() const { return sceneRoot_.get(); }
    const Vok::ParallelLight *GetLight() const { return light_.get(); }

    void SavePersonalDetails();

    // --- Accessors ---
    const Vok::PString &GetSchemaFolder() const { return schemaFolder_; }
    const EngineObjects &GetRenderContext() const { return context_; }
    float GetBuildNumber() const { return buildNumber_; }
    void SetBuildNumber(float build) { buildNumber_ = build; }
    bool GetMeshReportFlag() const { return meshReport_; }
    void SetMeshReportFlag(bool flag) { meshReport_ = flag; }
    bool IsArchivedAsset() const { return archivedAsset_; }
    void SetArchivedAsset(bool flag) { archivedAsset_ = flag; }
    bool GetAliasFlag() const { return aliasFlag_; } // the third flag byte
    void SetAliasFlag(bool flag) { aliasFlag_ = flag; }
    const Vok::PString &GetConfigFileName() const { return configFileName_; }
    void SetConfigFileName(const char *name) { configFileName_ = name; }
    int32_t GetLocale() const { return locale_; }
    // Entry n of the message table (read from "stringtable.txt" at the
    // first call); the empty string when it has none.
    const Vok::PString &GetMessage(int entry) const;
    size_t GetMessageCount() const;
    const ACSChunkRef &GetSchemaContainer() const { return schema_; }
    // The schema container's child of that name (exact), or an empty handle.
    ACSChunkRef GetSchemaEntry(const Vok::PString &name) const;
    // The schema folder's files by name, their lines read on first use.
    const std::map<std::string, std::vector<TemplateLine>> &GetTemplates() const;
    // The lines of one schema-folder file, or null.
    const std::vector<TemplateLine> *GetTemplate(const char *fileName) const;
    // True when a line of that file has the first word value (ASCII case
    // ignored); false when the file is not there.
    bool TemplateHasWord(const char *fileName, const char *value) const;
    const std::vector<Vok::PString> &GetNewFormKinds() const;
    PersonalDetails &GetPersonalDetails() { return personal_; }
    void MarkPersonalDetailsChanged() { personalChanged_ = true; }

    // Language code to locale number (codes without regard to case).
    static int32_t LocaleOfLanguage(const char *code);

private:
    DataManager();
    bool Load();
    void LoadStringTable();
    void EnsureMessagesRead() const;
    void LoadPersonalDetails();
    bool LoadTemplates();
    void EnsureTemplatesRead() const;
    void ReadTemplates();
    void ShutDown();
    // The container's preview becomes mesh; the one it replaces leaves the
    // scene and is deleted.
    PreviewMesh *SetPreview(const Container *container, std::unique_ptr<PreviewMesh> mesh);
    // Takes a preview out of the scene root (before it is deleted).
    void DetachPreview(PreviewMesh *preview);

    bool meshReport_ = false;
    bool archivedAsset_ = false;
    Vok::PString schemaFolder_;
    // Not pooled: each asset has a path of its own, met once.
    std::string assetPath_;
    Vok::PString configFileName_;
    ACSChunkRef schema_;
    std::unordered_map<const void *, ACSChunkRef> schemaIndex_;
    EngineObjects context_;
    bool schemasLoaded_ = false;
    PersonalDetails personal_;
    bool personalChanged_ = false;
    // List A keeps each container with its serial number; a container that
    // is gone leaves the live index at once and is skipped by the lookups,
    // so removing one never scans the lists. The index holds the live
    // listed containers by address (a slot of 16 bytes each, not a hash
    // map's node: a table of a million entries lists a million), and an
    // entry counts only while its address is there with its serial number
    // (another container may come to the same address).
    std::map<std::string, std::vector<std::pair<Container *, uint64_t>>> listA_;
    std::unique_ptr<NameCounts> listedLive_;
    std::map<std::string, std::vector<void *>> listB_;
    std::vector<void *> uniqueObjects_;
    std::vector<void *> objects_;
    // The schema folder's files (listed at the load) and their lines, read
    // once, at the first call that asks for them.
    std::vector<std::string> templateNames_;
    mutable std::once_flag templatesRead_;
    std::map<std::string, std::vector<TemplateLine>> templates_;
    // Lower-cased first words of each template, made on first use.
    mutable std::unordered_map<std::string, std::unordered_set<std::string>> templateWords_;
    std::vector<Vok::PString> newFormKinds_;
    Vok::PString archiveName_;
    // The archive held open for the asset (a handle of the installed
    // access) and the mount its files are read through.
    void *openArchive_ = nullptr;
    Vok::PString archiveMount_;
    void ReleaseArchive();
    float buildNumber_ = 3.1f;
    bool aliasFlag_ = false;
    int32_t locale_ = 3081;
    mutable std::once_flag messagesRead_;
    std::vector<Vok::PString> messages_;
    // Preview objects by container (owned), and the most recent one.
    std::map<const Container *, std::unique_ptr<PreviewMesh>> previews_;
    PreviewMesh *recentPreview_ = nullptr;
    // The scene: the root, the scene graph it is linked into, the view
    // (owned, from the render context record) and the light.
    std::unique_ptr<Vok::SceneRoot> sceneRoot_;
    Vok::SceneGraph *sceneGraph_ = nullptr;
    std::unique_ptr<Vok::View> view_;
    std::unique_ptr<Vok::ParallelLight> light_;
};

} // namespace ZUDLib
