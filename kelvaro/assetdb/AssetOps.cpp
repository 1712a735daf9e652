#include "kelvaro/assetdb/AssetOps.h"

#include "contentdata/InterfaceText.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/AssetCopy.h"
#include "kelvaro/assetdb/AssetText.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseOpen.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/assetdb/SpecRegistry.h"
#include "kelvaro/assetdb/StaticTables.h"
#include "kelvaro/assetdb/UserData.h"
#include "kelvaro/support/PropertyBinding.h"
#include "vokbase/Sync.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using Vok::PString;

namespace {

using assettext::Text;

// content root + relative path.
Vok::File::Path Absolute(const char *relative) {
    Vok::File::Path path = GetContentRootPath();
    path.AddPath(relative);
    return path;
}

bool ExistsOnDisk(const char *path) { return path[0] && Vok::File::Exists(path).Succeeded(); }

bool LocationExists(const AssetLocation &where) {
    if (where.path.Truncated()) return false;
    if (where.archive.Length()) {
        // Through the library archive's own mount, held meanwhile.
        const AssetLibraryPlace place(where.archive);
        return place.Usable() && FileExistsAt(RootedPath(place.Folder(), where.path.Text()));
    }
    return ExistsOnDisk(where.path.Text());
}

// One message of an operation: the key's text, an asset-id property with
// an empty name, the parameter "asset_kuid".
void Report(ResultsLog *log, int32_t level, const char *key, const KUID &kuid) {
    if (!log) return;
    ACSChunkRef parameters;
    parameters.CreateIfEmpty();
    parameters.SetString(PString("asset_kuid"), Text(kuid.ToTagText()));
    log->AddMessage(level, MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(""), kuid)), PString(key),
                    &parameters);
}

// Removes the asset's entry from the per-author container, and the
// author's container when it is left empty.
void ForgetAuthorEntry(const KUID &kuid) {
    QADDatabase &db = GetDatabase();
    if (!db.perAuthor.IsEmpty()) {
        char author[16];
        std::snprintf(author, sizeof author, "%d", kuid.userId);
        ACSChunkRef entries = db.perAuthor.GetContainer(PString(author));
        if (!entries.IsEmpty()) entries.RemoveChild(kuid.ToTagText());
        if (entries.IsEmpty() || entries.ChildCount() == 0) db.perAuthor.RemoveChild(PString(author));
    }
    MarkDatabaseChanged(kDirtyPerAuthor);
}

// Moves a folder in "editing" or a local hash folder into a fresh holding
// folder "temp<suffix>.old" beside it (the folder inside under its own
// name), from which a start-up puts it back while the saved database still
// names it, or deletes it. Gives the holding folder; empty when the folder
// could not be moved (it is then where it was).
std::string MoveAside(const char *folder) {
    Vok::File::Path parent(folder);
    parent.DelName(true);
    RootedPath hold;
    if (!CreateTemporaryFilePath(RootedPath(PString(), parent.Text()), "temp", nullptr, "old", hold) ||
        hold.path.Truncated() || ::mkdir(hold.path.Text(), 0700) != 0)
        return std::string();
    std::string name = folder;
    while (!name.empty() && name.back() == '/') name.pop_back();
    name.erase(0, name.find_last_of('/') + 1);
    const std::string aside = hold.path.Text();
    if (::rename(folder, (aside + "/" + name).c_str()) != 0) {
        ::rmdir(aside.c_str());
        return std::string();
    }
    return aside;
}

} // namespace

// ---------------------------------------------------------------------------
// Record services

bool InstalledLocationOf(const QADAssetRecord &record, AssetLocation &out) {
    out = AssetLocation();
    if (record.installedPath.Length() == 0) return false;
    const char *library = Text(record.library);
    if (library[0] && ArchiveFileExists(library)) {
        out.archive = record.library;
        out.path = Text(record.installedPath);
        return !out.path.Truncated();
    }
    Vok::File::Path path = GetContentRootPath();
    if (library[0]) path.AddPath(library);
    path.AddPath(Text(record.installedPath));
    out.path = path;
    return !path.Truncated();
}

ACSChunkRef LoadFolderConfig(const AssetLocation &where) {
    // A library archive is held open (and read through its mount) for the
    // look and the read.
    const AssetLibraryPlace place(where.archive);
    if (!place.Usable()) return ACSChunkRef();
    for (const char *name : {"config.chump", "config.txt"}) {
        AssetLocation file = where;
        file.path.AddPath(name);
        if (!LocationExists(file)) continue;
        ACSChunkRef config;
        if (config.LoadFromFile(place.Folder(), file.path.Text())) return config;
        return ACSChunkRef();
    }
    return ACSChunkRef();
}

// ---------------------------------------------------------------------------
// References

bool QADAssetRef::GetFolder(const QADAssetRef &ref, PString &archiveName, Vok::File::Path &folder) {
    archiveName = PString();
    folder = "";
    if (!ref.IsValid()) return false;
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return false;
    const QADAssetRecord *record = FindRecord(ref.kuid_);
    if (!record) return false;
    if (ref.forEdit_) {
        if (record->editingFolder.Length() == 0) return false;
        folder = Absolute(Text(record->editingFolder));
    } else if (record->localFolder.Length()) {
        folder = Absolute(Text(record->localFolder));
    } else {
        AssetLocation where;
        if (!InstalledLocationOf(*record, where)) return false;
        archiveName = where.archive;
        folder = where.path;
    }
    if (folder.Truncated()) {
        folder = "";
        archiveName = PString();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Open, create, commit, revert, delete

namespace {

// A fresh folder under content root + "editing": the display name when
// nothing exists at that name yet, else "edit " and a random name. Made on
// disk; empty path when none could be made.
Vok::File::Path MakeEditingFolder(const QADAssetRecord &record) {
    Vok::File::Path editing = Absolute("editing");
    const RootedPath parent(PString(), editing.Text());
    const Vok::String safe = MakeSafeName(Text(record.DisplayName()));
    const char *wanted = Text(safe);
    if (wanted[0]) {
        Vok::File::Path candidate(editing);
        candidate.AddPath(wanted);
        // The preferred name never takes over something that exists.
        if (candidate.Truncated() || Vok::File::Exists(candidate.Text()).Succeeded()) wanted = nullptr;
    } else {
        wanted = nullptr;
    }
    RootedPath made;
    if (!CreateTemporaryFilePath(parent, "edit ", wanted, nullptr, made)) return Vok::File::Path();
    if (made.path.Truncated() || !MakeDirAt(RootedPath(PString(), made.path.Text()))) return Vok::File::Path();
    return made.path;
}

} // namespace

QADAssetRef QADOpenAsset(const KUID &kuid, bool forEdit, ResultsLog *log) {
    QADDatabaseGuard guard(forEdit, 0);
    if (!guard.IsHeld()) return QADAssetRef();
    QADAssetRecord *record = FindRecord(kuid);
    if (!record) return QADAssetRef();
    if (!forEdit) {
        if (record->installedPath.Length() == 0 && record->localFolder.Length() == 0) {
            Report(log, 3, "$qad_not_committed", kuid);
            return QADAssetRef();
        }
        return QADAssetRef(kuid, false);
    }
    if (!(record->links.load() & QADAssetRecord::kEditPermitted)) {
        Report(log, 3, "$qad_edit_perm", kuid);
        return QADAssetRef();
    }
    if (record->editingFolder.Length()) return QADAssetRef(kuid, true);

    AssetLocation source;
    bool hasSource = true;
    if (record->localFolder.Length())
        source.path = Absolute(Text(record->localFolder));
    else if (!InstalledLocationOf(*record, source))
        hasSource = false;

    const Vok::File::Path editing = MakeEditingFolder(*record);
    if (editing.Length() == 0 || !record->SetEditingFolder(editing.Text())) {
        if (editing.Length()) DeleteFileAt(RootedPath(PString(), editing.Text()));
        Report(log, 3, "$qad_open_file_error", kuid);
        return QADAssetRef();
    }
    MarkDatabaseChanged(kDirtyRecords);
    if (hasSource && !CopyAssetFolder(source.archive, source.path.Text(), editing.Text(), log, 0)) {
        // A half-filled editing folder would shadow the asset's own copy.
        DeleteFileAt(RootedPath(PString(), editing.Text()));
        record->ClearEditingFolder();
        CheckLocations(*record);
        Report(log, 3, "$qad_copy_file_error", kuid);
        return QADAssetRef();
    }
    Report(log, 4, "$qad_log_openforedit_success", kuid);
    return QADAssetRef(kuid, true);
}

QADAssetRef QADCreateAsset(const KUID &wanted, bool writeConfig, const char *name) {
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld()) return QADAssetRef();
    QADAssetRecord *record = NewAssetRecord(wanted, name);
    if (!record) return QADAssetRef();
    const KUID kuid = record->kuid;
    QADAssetRef ref = QADOpenAsset(kuid, true, nullptr);
    if (writeConfig && ref.IsValid()) {
        PString archive;
        Vok::File::Path folder;
        if (QADAssetRef::GetFolder(ref, archive, folder)) {
            folder.AddPath("config.txt");
            ACSChunkRef config;
            config.CreateIfEmpty();
            config.SetKUID(PString("kuid"), kuid);
            config.SetString(PString("kind"), "unknown");
            if (folder.Truncated() || !config.SaveToFile(archive, folder.Text()))
                MorvexLogError("QADCreateAsset> unable to write '%s'\n", folder.Text());
        }
    }
    Vok::String text(Text(GetInterfaceText(PString("$qad_log_asset_created"))));
    ResultsLog::ExpandTextParameter(Text(kuid.ToTagText()), text, "ASSET_KUID");
    QADLog::Instance().AddMessage(&kuid, nullptr, Text(text), 0);
    return ref;
}

bool QADCommitAssetEdits(const QADAssetRef &ref, uint32_t flags, ResultsLog *log, bool &editingLeftBehind) {
    editingLeftBehind = false;
    if (!ref.IsForEdit()) return false;
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld()) return false;
    const KUID kuid = ref.GetKUID();
    QADAssetRecord *record = FindRecord(kuid);
    if (!record) return false;
    if (!(record->links.load() & QADAssetRecord::kCommitPermitted)) {
        Report(log, 3, "$qad_commit_perm", kuid);
        return false;
    }
    if (record->editingFolder.Length() == 0) {
        Report(log, 3, "$qad_commit_open_for_edit", kuid);
        return false;
    }
    if (record->installedPath.Length()) flags &= ~kCommitConvertLocal;
    const Vok::File::Path editing = Absolute(Text(record->editingFolder));

    // The checks come before anything is made, so that a refused commit
    // leaves no empty local folder behind to shadow the installed copy.
    AssetLocation editingPlace;
    editingPlace.path = editing;
    const ACSChunkRef config = LoadFolderConfig(editingPlace);
    if (config.IsEmpty()) {
        Report(log, 3, "$qad_commit_missing_config", kuid);
        return false;
    }
    if (config.GetKUID(PString("kuid"), KUID::Null()) != kuid) {
        Report(log, 3, "$qad_commit_wrong_kuid", kuid);
        return false;
    }
    if (!(flags & kCommitSkipNameCheck)) {
        const QADFolderServices services = QADGetFolderServices();
        ResultsLog scratch;
        ResultsLog &checkLog = log ? *log : scratch;
        bool checked = false;
        if (services.checkFolderFiles) {
            checked = services.checkFolderFiles(PString(), editing.Text(), checkLog);
        } else {
            checkLog.AddMessage(3, MorvexPropertyRef(), PString("Checking asset files is not available in this build."));
        }
        if (!checked) {
            Report(log, 3, "$qad_commit_invalid_files", kuid);
            return false;
        }
    }

    // The steps are ordered so that a process killed at any point leaves the
    // state before the commit or the one after it, as the next start-up
    // sees it (with the staging folders it finishes or undoes): the copy is
    // made beside its place; the editing folder is moved aside (into a
    // holding folder, from which a start-up puts it back while the saved
    // database still names it); the database that records the new
    // locations is saved; only then does a new local folder take its
    // name and the editing folder go.
    uint32_t copyFlags = kCopyCompile;
    const bool keepEditing = (flags & kCommitKeepEditing) != 0;
    if (!keepEditing) copyFlags |= kCopySourceGoesAway;
    if (flags & kCommitNoCompression) copyFlags |= kCopyNoCompression;

    Vok::File::Path content; // a new local folder, and its staged copy
    std::string staged;
    if (record->localFolder.Length() == 0) {
        Vok::File::Path hash;
        RootedPath made;
        if (!MakeHashFolder(kuid, hash) ||
            !CreateTemporaryFilePath(RootedPath(PString(), hash.Text()), "content ", nullptr, nullptr, made) ||
            made.path.Truncated()) {
            Report(log, 3, "$qad_commit_database_error", kuid);
            return false;
        }
        content = made.path;
        // "content <suffix>" is staged as "temp<suffix>" beside it.
        std::string name = content.Text();
        name.erase(0, name.find_last_of('/') + 1);
        staged = std::string(hash.Text()) + "/temp" + name.substr(std::strlen("content "));
        struct stat st;
        if (::lstat(staged.c_str(), &st) == 0) {
            Report(log, 3, "$qad_commit_database_error", kuid);
            return false;
        }
        if (!BuildAssetCopy(PString(), editing.Text(), staged.c_str(), content.Text(), log, copyFlags)) {
            Report(log, 3, "$qad_commit_file_error", kuid);
            return false;
        }
    } else if (!HasSoundLocation(*record, AssetLocationKind::Local) ||
               !CopyAssetFolder(PString(), editing.Text(), Absolute(Text(record->localFolder)).Text(), log,
                                copyFlags)) {
        Report(log, 3, "$qad_commit_file_error", kuid);
        return false;
    }

    std::string aside, held; // the holding folder of the editing folder, and it inside
    if (!keepEditing) {
        aside = MoveAside(editing.Text());
        if (!aside.empty()) {
            std::string name = editing.Text();
            name.erase(0, name.find_last_of('/') + 1);
            held = aside + "/" + name;
        }
    }

    const QADAssetRecord before(*record);
    if (!staged.empty()) record->SetLocalFolder(content.Text());
    if (!keepEditing) record->ClearEditingFolder();
    if (flags & kCommitConvertLocal) record->ConvertLocalOnly();
    MarkDatabaseChanged(kDirtyRecords);
    if (!QADSaveDatabaseKeepingOwnership()) {
        // Not recorded: everything goes back as it was.
        *record = before;
        if (!held.empty() && ::rename(held.c_str(), editing.Text()) == 0) ::rmdir(aside.c_str());
        if (!staged.empty()) DeleteFileAt(RootedPath(PString(), staged.c_str()));
        Report(log, 3, "$qad_commit_file_error", kuid);
        return false;
    }
    if (!staged.empty() && ::rename(staged.c_str(), content.Text()) != 0)
        MorvexLogError("QADCommitAssetEdits> unable to move '%s' to '%s'\n", staged.c_str(), content.Text());
    if (!keepEditing) {
        const char *gone = aside.empty() ? editing.Text() : aside.c_str();
        if (!DeleteFileAt(RootedPath(PString(), gone))) editingLeftBehind = true;
    }
    MarkDatabaseChanged(kDirtyRecords);
    if (!CheckLocations(*record)) MorvexLogError("QADCommitAssetEdits> unable to update asset info\n");
    ForgetAuthorEntry(kuid);
    SortAssetList();
    QADSpecCommitNotice(kuid);
    Report(log, 4, "$qad_log_commit_success", kuid);
    return true;
}

bool QADRevertAsset(QADAssetRef ref, ResultsLog *log) {
    if (!ref.IsValid()) return false;
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld()) return false;
    const KUID kuid = ref.GetKUID();
    QADAssetRecord *record = FindRecord(kuid);
    if (!record || record->editingFolder.Length() == 0) return false;
    // Moved aside, forgotten and saved before it is deleted: a process
    // killed on the way leaves the asset open for edit or reverted.
    std::string aside;
    const Vok::File::Path editing = Absolute(Text(record->editingFolder));
    const bool sound = HasSoundLocation(*record, AssetLocationKind::Editing);
    if (sound) aside = MoveAside(editing.Text());
    record->ClearEditingFolder();
    MarkDatabaseChanged(kDirtyRecords);
    if (sound) {
        if (!aside.empty()) QADSaveDatabaseKeepingOwnership();
        DeleteFileAt(RootedPath(PString(), aside.empty() ? editing.Text() : aside.c_str()));
    }
    if (record->localFolder.Length() == 0 && record->installedPath.Length() == 0)
        QADDeleteAsset(kuid, true, nullptr);
    Report(log, 4, "$qad_log_revert_success", kuid);
    return true;
}

bool QADDeleteAsset(const KUID &kuid, bool removeRecord, ResultsLog *log) {
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld()) return false;
    QADAssetRecord *record = FindRecord(kuid);
    if (!record) return false;
    if (record->IsInArchive()) {
        Report(log, 3, "$qad_log_delete_err_archive", kuid);
        return false;
    }
    // A registered specification stands in for the asset: it goes too.
    bool removed = QADDeleteSpec(kuid), failed = false;
    auto deleteFolder = [&](const Vok::File::Path &path, const RootedPath &where) {
        if (DeleteFileAt(where)) {
            removed = true;
            return true;
        }
        if (!Vok::File::Exists(path.Text()).Succeeded() && !FileExistsAt(where)) return true; // already gone
        failed = true;
        Report(log, 3, "$qad_log_delete_err_folder", kuid);
        return false;
    };
    // Only a location that names exactly the asset's own folder is deleted;
    // any other is not the asset's and is forgotten, never deleted.
    // The editing and local folders are moved aside and deleted once the
    // database that no longer names them is saved: a process killed on the
    // way leaves the asset as it was or deleted.
    std::vector<std::string> asides;
    auto removeFolder = [&](const Vok::String &where, AssetLocationKind kind) {
        if (!HasSoundLocation(*record, kind)) return true;
        const Vok::File::Path path = Absolute(Text(where));
        const std::string aside = path.Truncated() ? std::string() : MoveAside(path.Text());
        if (!aside.empty()) {
            asides.push_back(aside);
            removed = true;
            return true;
        }
        return deleteFolder(path, RootedPath(PString(), path.Text()));
    };
    if (record->editingFolder.Length()) {
        if (removeFolder(record->editingFolder, AssetLocationKind::Editing)) record->ClearEditingFolder();
        MarkDatabaseChanged(kDirtyRecords);
    }
    if (record->localFolder.Length()) {
        if (removeFolder(record->localFolder, AssetLocationKind::Local)) record->ClearLocalFolder();
        MarkDatabaseChanged(kDirtyRecords);
    }
    if (record->installedPath.Length() && !record->IsBuiltIn() &&
        !HasSoundLocation(*record, AssetLocationKind::Installed)) {
        record->ClearInstalledLocation();
        MarkDatabaseChanged(kDirtyRecords);
    }
    AssetLocation installed;
    if (record->installedPath.Length() && !record->IsBuiltIn() && InstalledLocationOf(*record, installed)) {
        const RootedPath where = installed.archive.Length() ? RootedPath(installed.archive, installed.path.Text())
                                                            : RootedPath(PString(), installed.path.Text());
        if (deleteFolder(installed.path, where)) record->ClearInstalledLocation();
        MarkDatabaseChanged(kDirtyRecords);
    }
    const bool keep = !removeRecord || failed || (record->flags.load() & QADAssetRecord::kOnDownloadService) ||
                      record->IsBuiltIn();
    bool recordRemoved = false;
    if (keep) {
        if (!CheckLocations(*record)) MorvexLogError("QADDeleteAsset> warning: unable to update asset info\n");
    } else {
        RemoveRecord(kuid);
        recordRemoved = true;
    }
    ForgetAuthorEntry(kuid);
    if (!asides.empty()) {
        QADSaveDatabaseKeepingOwnership();
        for (const std::string &aside : asides) DeleteFileAt(RootedPath(PString(), aside.c_str()));
    }
    // A delete that removed nothing (a built-in asset) or left a folder
    // behind did not do what was asked.
    if (failed || (!removed && !recordRemoved)) return false;
    Report(log, 4, "$qad_log_delete_success", kuid);
    return true;
}

bool QADCheckAssetLocations(const KUID &kuid) {
    QADDatabaseGuard guard(true, 0);
    QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    if (!record) return false;
    const bool checked = CheckLocations(*record);
    MarkDatabaseChanged(kDirtyRecords);
    return checked;
}

bool QADSetAssetTimes(const KUID &kuid, uint64_t time) {
    QADDatabaseGuard guard(true, 0);
    QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    if (!record) return false;
    record->installedTime = time;
    record->modifiedTime = time;
    MarkDatabaseChanged(kDirtyRecords);
    return true;
}

// ---------------------------------------------------------------------------
// What the database knows

bool QADGetAssetInfo(const KUID &kuid, QADAssetState &state, int options) {
    state = QADAssetState();
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return false;
    QADAssetRecord *r = FindRecord(kuid);
    if (!r) return false;
    if (options & kInfoName) state.displayName = r->DisplayName();
    const uint8_t flags = r->flags.load();
    const uint8_t stateFlags = r->stateFlags.load();
    const uint8_t links = r->links.load();
    uint8_t f1 = 0, f2 = 0, f3 = 0;
    if (r->localFolder.Length()) f1 |= 0x04;
    if (r->IsLocal()) f1 |= 0x08;
    if (stateFlags & QADAssetRecord::kBuiltIn) f1 |= 0x10;
    if (flags & 0x80) f1 |= 0x20;
    if (flags & 0x40) f1 |= 0x40;
    if (r->editingFolder.Length()) f2 |= 0x01;
    if (links & 0x01) f2 |= 0x20;
    if (links & 0x02) f2 |= 0x40;
    if (links & QADAssetRecord::kEditPermitted) f2 |= 0x80;
    if (links & QADAssetRecord::kCommitPermitted) f3 |= 0x01;
    if (links & QADAssetRecord::kListingPrivilege) f3 |= 0x02;
    state.size = r->size;
    state.userId = kuid.userId;
    state.flags4 = uint8_t(flags & 0x0F);
    state.rating = r->rating;
    state.build = r->build;
    state.installedTime = r->installedTime;
    state.modifiedTime = r->modifiedTime;
    if ((options & kInfoArchive) && r->IsInArchive()) f1 |= 0x80;
    if (options & kInfoDependencyStates) {
        if (r->IsUpToDate()) f1 |= 0x01;
        if ((stateFlags & QADAssetRecord::kFaulty) && r->IsLocallyAvailable()) f2 |= 0x02;
        if ((stateFlags & QADAssetRecord::kWarnings) && r->IsLocallyAvailable()) f2 |= 0x04;
        if (r->HasMissingDependencies()) f2 |= 0x08;
        if (r->HasFaultyDependencies()) f2 |= 0x10;
    }
    if (options & kInfoCategoryText) state.categoryText = AssetTables::CategoryTypeFromCategories(Text(r->categories));
    if (options & kInfoTexts) {
        state.regions = r->regions;
        state.eras = r->eras;
        state.categories = r->categories;
    }
    state.flags1 = f1;
    state.flags2 = f2;
    state.flags3 = f3;
    state.valid = true;
    return true;
}

ACSChunkRef QADGetAssetConfig(const KUID &kuid, int) {
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return ACSChunkRef();
    // A registered specification stands in for the asset's own files.
    if (const GlimmeraxSpec *spec = QADFindAndPrepareSpec(kuid)) return spec->GetConfig();
    QADAssetRecord *record = FindRecord(kuid);
    if (!record) return ACSChunkRef();
    return GetAssetConfig(*record);
}

PString QADGetAssetName(const KUID &kuid) {
    QADDatabaseGuard guard(false, 0);
    const QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    return record ? PString(Text(record->DisplayName())) : PString();
}

Vok::String QADGetAssetRegions(const KUID &kuid) {
    QADDatabaseGuard guard(false, 0);
    const QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    return record ? record->regions : Vok::String();
}

Vok::String QADGetAssetEras(const KUID &kuid) {
    QADDatabaseGuard guard(false, 0);
    const QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    return record ? record->eras : Vok::String();
}

bool QADIsAssetFaulty(const KUID &kuid) {
    QADDatabaseGuard guard(false, 0);
    const QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    return record && (record->stateFlags.load() & QADAssetRecord::kFaulty) && record->IsLocallyAvailable();
}

bool QADCheckMissingDependencies(const KUID &kuid, bool def) {
    QADDatabaseGuard guard(false, 0);
    QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    if (!record) return def;
    if (!def || record->IsLocal()) return record->HasMissingDependencies();
    return true;
}

bool QADIsFaultyOrHasFaultyDependencies(const KUID &kuid) {
    QADDatabaseGuard guard(false, 0);
    QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    if (!record) return false;
    if ((record->stateFlags.load() & QADAssetRecord::kFaulty) && record->IsLocallyAvailable()) return true;
    return record->HasFaultyDependencies();
}

bool QADIsDependencyFaulty(const KUID &kuid, bool def) { return QADCheckMissingDependencies(kuid, def); }

bool QADIsAssetLocallyModified(const KUID &kuid) {
    QADDatabaseGuard guard(false, 0);
    const QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    if (!record) return false;
    if (record->installedPath.Length() == 0 && record->editingFolder.Length() == 0) return false;
    if (record->filesChecksum == 0) return false;
    return ComputeFilesChecksum(*record) != record->filesChecksum;
}

bool QADGetLinkedKUIDs(const KUID &kuid, KUIDList &out) {
    QADDatabaseGuard guard(false, 0);
    if (guard.IsHeld()) GetDatabase().obsoleteLinks.CollectSources(kuid, out);
    return true;
}

bool QADGetAssetDependencies(const KUID &kuid, KUIDList &out) {
    QADDatabaseGuard guard(false, 0);
    if (guard.IsHeld()) QADDependencyTable::CollectDependencies(kuid, out);
    return true;
}

bool QADGetRelatedKUIDs(const KUID &kuid, KUIDList &out) {
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return true;
    const KUIDRemapTable &links = GetDatabase().obsoleteLinks;
    KUID result = links.Resolve(kuid);
    if (result.IsNull()) result = kuid;
    links.CollectSources(result, out);
    if (!out.Find(result)) out.Add(result);
    if (!out.Find(kuid)) out.Add(kuid);
    return true;
}
