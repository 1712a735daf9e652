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
#include "kelvaro/assetdb/Ownership.h"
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
#include <cerrno>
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

void ReportConfigDepth(ResultsLog *log, const KUID &kuid, const std::string &text) {
    if (!log || text.empty()) return;
    log->AddMessage(3, MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(""), kuid)), PString(text.c_str()));
}

int NestingBelow(ACSChunk *container, int depth) {
    int deepest = depth;
    if (depth > kMaxTagDepth) return deepest;
    for (TagChildWalk walk(container); walk.Next();) {
        if (walk.Type() != ACS_TYPE_CONTAINER) continue;
        const ACSChunkRef child = walk.Container();
        deepest = std::max(deepest, NestingBelow(child.GetPointer(), depth + 1));
    }
    return deepest;
}

// The operation that the asset services run for, while one is set (an
// install opens and creates assets as its own steps).
thread_local const char *t_operation = nullptr;
thread_local std::vector<std::string> *t_operationFolders = nullptr;

// A modified time that differs from the record's: the commit's mark of
// having been saved.
uint64_t FreshStamp(uint64_t previous) {
    uint64_t stamp = Vok::Time::TimeStamp();
    if (stamp == previous) ++stamp;
    return stamp;
}

std::string ParentFolder(const std::string &path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// A refusal of the one removal rule, said in the log.
void ReportNotOwn(ResultsLog *log, const KUID &kuid, const std::string &why) {
    MorvexLogError("QADDatabase> %s: %s; nothing was removed\n", Text(kuid.ToLogText()), why.c_str());
    if (!log) return;
    const std::string text = "The asset " + std::string(Text(kuid.ToTagText())) + " was left as it is: " + why + ".";
    log->AddMessage(3, MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(""), kuid)), PString(text.c_str()));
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
// disk with kelvaro's marker beside it (until the database that names it is
// saved); empty path when none could be made.
// cause receives the system's reason when no folder could be made (0 when
// none was given).
Vok::File::Path MakeEditingFolder(const QADAssetRecord &record, int &cause) {
    cause = 0;
    Vok::File::Path editing = Absolute("editing");
    const RootedPath parent(PString(), editing.Text());
    MakeDirAt(parent);
    const Vok::String safe = MakeSafeName(Text(record.DisplayName()));
    WorkMarker marker;
    marker.operation = t_operation ? t_operation : "edit";
    marker.role = "new-edit";
    marker.kuid = record.kuid;
    auto make = [&](const char *path) {
        marker.place = RootRelative(path);
        errno = 0;
        if (!marker.place.empty() && MakeWorkFolderAt(path, marker)) return true;
        // A name taken meanwhile is no cause; a full disk is.
        if (errno != 0 && errno != EEXIST) cause = errno;
        return false;
    };
    if (Text(safe)[0]) {
        Vok::File::Path candidate(editing);
        candidate.AddPath(Text(safe));
        // The preferred name never takes over something that exists.
        if (!candidate.Truncated() && make(candidate.Text())) return candidate;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        RootedPath made;
        if (!CreateTemporaryFilePath(parent, "edit ", nullptr, nullptr, made)) break;
        if (made.path.Truncated()) {
            // The root's own place leaves no room for the folder's name.
            cause = ENAMETOOLONG;
            break;
        }
        if (make(made.path.Text())) return made.path;
    }
    return Vok::File::Path();
}

thread_local std::string t_lastOpenFailure;

} // namespace

const std::string &QADLastOpenFailure() { return t_lastOpenFailure; }

QADAssetRef QADOpenAsset(const KUID &kuid, bool forEdit, ResultsLog *log) {
    t_lastOpenFailure.clear();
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

    // An edit the user asks for never gets a reduced copy: the source's
    // configuration must fit the rule every command keeps. (An install
    // replaces the copy it opens, so it needs no such check.)
    if (hasSource && !(t_operation && std::strcmp(t_operation, "install") == 0)) {
        const uint32_t cutsBefore = TagDepthCuts();
        const ACSChunkRef config = LoadFolderConfig(source);
        const std::string tooDeep = ConfigDepthRefusal(
            config, cutsBefore, source.path.Text(),
            "the asset " + std::string(Text(kuid.ToTagText())) + " was not opened for edit.");
        if (!tooDeep.empty()) {
            ReportConfigDepth(log, kuid, tooDeep);
            return QADAssetRef();
        }
    }
    int cause = 0;
    const Vok::File::Path editing = MakeEditingFolder(*record, cause);
    if (editing.Length() == 0 || !record->SetEditingFolder(editing.Text())) {
        if (editing.Length()) RemoveWorkFolder(editing.Text());
        // The system's reason (a full disk, a folder that may not be
        // written) is the user's to know; a path too long names the limit.
        const std::string why =
            cause == ENAMETOOLONG ? "its path would be longer than the limit of " +
                                        std::to_string(Vok::File::Path::kMaxLength) +
                                        " characters; use a content root with a shorter path"
            : cause != 0          ? std::string(std::strerror(cause))
                                  : std::string();
        t_lastOpenFailure = why.empty() ? std::string()
                                        : "Unable to make an editing folder for the asset " +
                                              std::string(Text(kuid.ToTagText())) + ": " + why + ".";
        if (!why.empty() && log) {
            ACSChunkRef parameters;
            parameters.CreateIfEmpty();
            parameters.SetString(PString("asset_kuid"), Text(kuid.ToTagText()));
            parameters.SetString(PString("error"), why.c_str());
            log->AddMessage(3, MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(""), kuid)),
                            PString("$qad_open_file_error_cause"), &parameters);
        } else {
            Report(log, 3, "$qad_open_file_error", kuid);
        }
        return QADAssetRef();
    }
    MarkDatabaseChanged(kDirtyRecords);
    ResultsLog copyLog; // the copy's causes, for a caller without a log
    if (hasSource && !CopyAssetFolder(source.archive, source.path.Text(), editing.Text(), log ? log : &copyLog, 0)) {
        if (!log) {
            ResultsLog::Guard held(copyLog);
            const ResultsLog::Messages &messages = copyLog.GetMessages();
            for (auto m = messages.Begin(); !m.IsEnd(); ++m)
                if ((*m).level == 3) {
                    t_lastOpenFailure = Text((*m).text);
                    break;
                }
        }
        // A half-filled editing folder would shadow the asset's own copy.
        RemoveWorkFolder(editing.Text());
        record->ClearEditingFolder();
        CheckLocations(*record);
        Report(log, 3, "$qad_copy_file_error", kuid);
        return QADAssetRef();
    }
    // The folder is the asset's once the database that names it is saved;
    // an operation that opened it as one of its steps settles it at its end.
    if (t_operationFolders) {
        t_operationFolders->push_back(editing.Text());
    } else if (QADSaveDatabaseKeepingOwnership()) {
        DropWorkMarker(editing.Text());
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

struct QADCommitBatch::Pending {
    explicit Pending(const QADAssetRecord &record) : before(record) {}
    QADAssetRecord before; // the record as it was, put back when not saved
    KUID kuid;
    std::string staged, local, editing, aside;
    bool fresh = false, keepEditing = false;
    uint64_t stamp = 0; // the modified time the saved record carries
};

namespace {

thread_local QADCommitBatch *t_commitBatch = nullptr;

// A prepared commit that was not recorded: the record, the editing folder
// and the local folder as they were; the new content goes.
void PutCommitBack(QADCommitBatch::Pending &p) {
    if (QADAssetRecord *record = FindRecord(p.kuid)) *record = p.before;
    MarkDatabaseChanged(kDirtyRecords);
    if (!p.aside.empty() && ::rename(HeldInside(p.aside, p.editing.c_str()).c_str(), p.editing.c_str()) == 0)
        RemoveHeld(p.aside);
    RemoveWorkFolder(p.staged);
}

// A recorded commit: the new content takes the local folder's place, the
// former content and the editing folder go, the record is filled again.
bool PlaceCommit(QADCommitBatch::Pending &p, bool &editingLeftBehind) {
    const std::string &staged = p.staged;
    const std::string &local = p.local;
    const KUID kuid = p.kuid;
    bool placed = false;
    if (p.fresh) {
        placed = ::rename(staged.c_str(), local.c_str()) == 0;
    } else if (ExchangeFolders(staged.c_str(), local.c_str())) {
        // The work folder now holds the former content.
        placed = true;
        DeleteFileAt(RootedPath(PString(), staged.c_str()));
    } else if (errno == EINVAL || errno == ENOSYS) {
        // No exchange on this file system: the former content moves into a
        // staging work folder (removed at the next start when a kill comes
        // first), then the new content into the free place.
        WorkMarker old;
        old.operation = "commit";
        old.role = "staging";
        old.kuid = kuid;
        std::string former;
        if (MakeWorkFolder(ParentFolder(local), old, former) &&
            ::rename(local.c_str(), (former + "/former").c_str()) == 0) {
            placed = ::rename(staged.c_str(), local.c_str()) == 0;
        }
        if (!former.empty()) RemoveWorkFolder(former);
    }
    if (!placed)
        MorvexLogError("QADCommitAssetEdits> unable to move '%s' to '%s'; the next start finishes it\n",
                       staged.c_str(), local.c_str());
    if (!p.keepEditing) {
        const bool gone = p.aside.empty() ? !Vok::File::Exists(p.editing.c_str()).Succeeded() : RemoveHeld(p.aside);
        if (!gone) editingLeftBehind = true;
    }
    MarkDatabaseChanged(kDirtyRecords);
    QADAssetRecord *record = FindRecord(kuid);
    if (record && !CheckLocations(*record)) MorvexLogError("QADCommitAssetEdits> unable to update asset info\n");
    ForgetAuthorEntry(kuid);
    SortAssetList();
    return placed;
}

} // namespace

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
    const uint32_t cutsBefore = TagDepthCuts();
    const ACSChunkRef config = LoadFolderConfig(editingPlace);
    if (config.IsEmpty()) {
        Report(log, 3, "$qad_commit_missing_config", kuid);
        return false;
    }
    // A configuration that lost tags when it was read is not stored in
    // its reduced form, nor one that no package could carry whole.
    const std::string tooDeep = ConfigDepthRefusal(config, cutsBefore, editing.Text(),
                                                   "the asset " + std::string(Text(kuid.ToTagText())) +
                                                       " was not committed.");
    if (!tooDeep.empty()) {
        ReportConfigDepth(log, kuid, tooDeep);
        return false;
    }
    if (config.GetKUID(PString("kuid"), KUID::Null()) != kuid) {
        Report(log, 3, "$qad_commit_wrong_kuid", kuid);
        return false;
    }
    if (!(flags & kCommitSkipNameCheck)) {
        const QADFolderServices services = QADGetFolderServices();
        ResultsLog checkLog;
        bool checked = false;
        if (services.checkFolderFiles) {
            checked = services.checkFolderFiles(PString(), editing.Text(), checkLog);
        } else {
            checkLog.AddMessage(3, MorvexPropertyRef(), PString("Checking asset files is not available in this build."));
        }
        // Each finding names the asset it is about.
        if (log) {
            ResultsLog::Guard held(checkLog);
            const ResultsLog::Messages &messages = checkLog.GetMessages();
            for (auto m = messages.Begin(); !m.IsEnd(); ++m) {
                MorvexPropertyRef property = (*m).property;
                if (property.IsEmpty())
                    property = MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(""), kuid));
                log->AddMessage((*m).level, property, PString((*m).text));
            }
        }
        if (!checked) {
            Report(log, 3, "$qad_commit_invalid_files", kuid);
            return false;
        }
    }

    // The steps are ordered so that a process killed at any point leaves the
    // state before the commit or the one after it: the new content is built
    // in a work folder beside the local folder (its marker names the place
    // and the modified time the saved record will carry); the editing
    // folder is moved aside; the database that records the new state is
    // saved; only then does the new content take the local folder's place
    // and the former content and the editing folder go. The next start
    // finishes or undoes a killed commit from the markers and the saved
    // record (FinishDeadOperations).
    uint32_t copyFlags = kCopyCompile;
    const bool keepEditing = (flags & kCommitKeepEditing) != 0;
    if (!keepEditing) copyFlags |= kCopySourceGoesAway;
    if (flags & kCommitNoCompression) copyFlags |= kCopyNoCompression;

    const bool fresh = record->localFolder.Length() == 0;
    std::string local; // the local folder, absolute
    if (fresh) {
        Vok::File::Path hash;
        RootedPath made;
        if (!MakeHashFolder(kuid, hash) ||
            !CreateTemporaryFilePath(RootedPath(PString(), hash.Text()), "content ", nullptr, nullptr, made) ||
            made.path.Truncated()) {
            Report(log, 3, "$qad_commit_database_error", kuid);
            return false;
        }
        local = made.path.Text();
    } else {
        std::string why;
        if (!MayRemoveAssetFolder(*record, AssetLocationKind::Local, false, &why)) {
            ReportNotOwn(log, kuid, why);
            Report(log, 3, "$qad_commit_file_error", kuid);
            return false;
        }
        local = Absolute(Text(record->localFolder)).Text();
        if (!TargetConfigWritable(local.c_str())) {
            Report(log, 3, "$qad_commit_file_error", kuid);
            return false;
        }
    }
    WorkMarker marker;
    marker.operation = "commit";
    marker.role = "new-content";
    marker.kuid = kuid;
    marker.place = RootRelative(local);
    marker.stamp = FreshStamp(record->modifiedTime);
    std::string staged;
    if (marker.place.empty() || !MakeWorkFolder(ParentFolder(local), marker, staged)) {
        Report(log, 3, "$qad_commit_database_error", kuid);
        return false;
    }
    auto failCopy = [&] {
        RemoveWorkFolder(staged);
        Report(log, 3, "$qad_commit_file_error", kuid);
        return false;
    };
    if (!BuildAssetCopy(PString(), editing.Text(), staged.c_str(), local.c_str(), log, copyFlags)) return failCopy();
    if (TagDepthCuts() != cutsBefore) {
        ReportConfigDepth(log, kuid,
                          ConfigDepthRefusal(config, cutsBefore, editing.Text(),
                                             "the asset " + std::string(Text(kuid.ToTagText())) +
                                                 " was not committed."));
        return failCopy();
    }
    // The finished copy is known by its folder: only it may take the place.
    struct stat st;
    if (::lstat(staged.c_str(), &st) != 0) return failCopy();
    marker.inode = uint64_t(st.st_ino);
    // And the former content by its own: once swapped into the work
    // folder, only it goes with it.
    if (!fresh) marker.former = FolderIdOf(local);
    if (!UpdateWorkMarker(staged, marker)) return failCopy();

    std::string aside; // the holding folder of the editing folder
    if (!keepEditing && Vok::File::Exists(editing.Text()).Succeeded()) {
        std::string why;
        if (!MayRemoveAssetFolder(*record, AssetLocationKind::Editing, true, &why)) {
            ReportNotOwn(log, kuid, why);
            return failCopy();
        }
        aside = HoldAside(editing.Text(), "commit", kuid);
        if (aside.empty()) return failCopy();
    }

    auto pending = std::make_shared<QADCommitBatch::Pending>(*record);
    pending->kuid = kuid;
    pending->staged = staged;
    pending->local = local;
    pending->editing = editing.Text();
    pending->aside = aside;
    pending->fresh = fresh;
    pending->keepEditing = keepEditing;
    pending->stamp = marker.stamp;
    if (fresh) record->SetLocalFolder(local.c_str());
    if (!keepEditing) record->ClearEditingFolder();
    if (flags & kCommitConvertLocal) record->ConvertLocalOnly();
    record->modifiedTime = marker.stamp;
    MarkDatabaseChanged(kDirtyRecords);
    if (t_commitBatch) {
        // A step of a batch: its one save records every commit of it.
        t_commitBatch->pending_.push_back(pending);
        return true;
    }
    if (!QADSaveDatabaseKeepingOwnership()) {
        // Not recorded: everything goes back as it was.
        PutCommitBack(*pending);
        Report(log, 3, "$qad_commit_file_error", kuid);
        return false;
    }
    const bool placed = PlaceCommit(*pending, editingLeftBehind);
    if (placed && QADSaveDatabaseKeepingOwnership()) DropWorkMarker(staged);
    QADSpecCommitNotice(kuid);
    Report(log, 4, "$qad_log_commit_success", kuid);
    return true;
}

QADCommitBatch::QADCommitBatch() : previous_(t_commitBatch) { t_commitBatch = this; }

QADCommitBatch::~QADCommitBatch() {
    t_commitBatch = previous_;
    if (!saved_) Abandon();
}

void QADCommitBatch::Abandon() {
    QADDatabaseGuard guard(true, 0);
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) PutCommitBack(**it);
    pending_.clear();
}

std::vector<std::pair<KUID, uint64_t>> QADCommitBatch::Prepared() const {
    std::vector<std::pair<KUID, uint64_t>> prepared;
    for (const auto &p : pending_) prepared.emplace_back(p->kuid, p->stamp);
    return prepared;
}

bool QADCommitBatch::Save() {
    if (t_commitBatch == this) t_commitBatch = previous_;
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld() || !QADSaveDatabaseKeepingOwnership()) {
        Abandon();
        saved_ = true;
        return false;
    }
    saved_ = true;
    // Recorded: each new content takes its place; the markers stay until
    // the records, filled from the new content, are saved too.
    std::vector<std::string> placed;
    for (const auto &p : pending_) {
        bool left = false;
        if (PlaceCommit(*p, left)) placed.push_back(p->staged);
    }
    if (QADSaveDatabaseKeepingOwnership())
        for (const std::string &staged : placed) DropWorkMarker(staged);
    for (const auto &p : pending_) QADSpecCommitNotice(p->kuid);
    return true;
}

namespace {

// Closes the asset's edit: the editing folder is moved aside, forgotten,
// the database saved, then the folder deleted. With forgetNew, a record
// that is left with no folder at all (created and never committed) goes
// too.
bool CloseEdit(const KUID &kuid, ResultsLog *log, bool forgetNew) {
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld()) return false;
    QADAssetRecord *record = FindRecord(kuid);
    if (!record || record->editingFolder.Length() == 0) return false;
    // Moved aside, forgotten and saved before it is deleted: a process
    // killed on the way leaves the asset open for edit or reverted.
    // A location that names no folder of the asset's own is forgotten and
    // nothing is removed; a folder that another asset's record or
    // configuration claims stops the revert.
    const bool sound = HasSoundLocation(*record, AssetLocationKind::Editing);
    std::string why;
    if (sound && !MayRemoveAssetFolder(*record, AssetLocationKind::Editing, true, &why)) {
        ReportNotOwn(log, kuid, why);
        return false;
    }
    const Vok::File::Path editing = Absolute(Text(record->editingFolder));
    std::string aside;
    if (sound && Vok::File::Exists(editing.Text()).Succeeded()) {
        aside = HoldAside(editing.Text(), "revert", kuid);
        if (aside.empty()) {
            ReportNotOwn(log, kuid, std::string("its editing folder ") + editing.Text() + " cannot be moved");
            return false;
        }
    }
    record->ClearEditingFolder();
    MarkDatabaseChanged(kDirtyRecords);
    if (forgetNew && record->localFolder.Length() == 0 && record->installedPath.Length() == 0) {
        RemoveRecord(kuid);
        ForgetAuthorEntry(kuid);
    }
    if (!aside.empty()) {
        if (!QADSaveDatabaseKeepingOwnership()) {
            MorvexLogError("QADRevertAsset> the database was not saved; '%s' is kept until it is\n", aside.c_str());
        } else {
            RemoveHeld(aside);
        }
    }
    return true;
}

} // namespace

bool QADRevertAsset(QADAssetRef ref, ResultsLog *log) {
    if (!ref.IsValid()) return false;
    const KUID kuid = ref.GetKUID();
    if (!CloseEdit(kuid, log, true)) return false;
    Report(log, 4, "$qad_log_revert_success", kuid);
    return true;
}

bool QADUndoOpenForEdit(const KUID &kuid) { return CloseEdit(kuid, nullptr, false); }

bool QADDeleteAsset(const KUID &kuid, bool removeRecord, ResultsLog *log) {
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld()) return false;
    QADAssetRecord *record = FindRecord(kuid);
    if (!record) return false;
    if (record->IsInArchive()) {
        Report(log, 3, "$qad_log_delete_err_archive", kuid);
        return false;
    }
    // Every folder is proven the asset's own before any is touched: a
    // record that names another asset's folder deletes nothing.
    struct Place {
        AssetLocationKind kind;
        std::string path;
    };
    std::vector<Place> places;
    bool dropInstalled = false;
    AssetLocation installed;
    const bool hasInstalled = record->installedPath.Length() && !record->IsBuiltIn();
    const bool located = hasInstalled && InstalledLocationOf(*record, installed);
    if (located && installed.archive.Length()) {
        // Inside a library archive: not a folder of the disk.
        places.push_back({AssetLocationKind::Installed, std::string()});
    } else if (hasInstalled) {
        if (located && HasSoundLocation(*record, AssetLocationKind::Installed))
            places.push_back({AssetLocationKind::Installed, installed.path.Text()});
        else
            dropInstalled = true; // names no folder of its own: forgotten, never deleted
    }
    // A location that names no folder of the asset's own is forgotten,
    // never deleted.
    bool dropEditing = false, dropLocal = false;
    if (record->editingFolder.Length()) {
        if (HasSoundLocation(*record, AssetLocationKind::Editing))
            places.push_back({AssetLocationKind::Editing, Absolute(Text(record->editingFolder)).Text()});
        else
            dropEditing = true;
    }
    if (record->localFolder.Length()) {
        if (HasSoundLocation(*record, AssetLocationKind::Local))
            places.push_back({AssetLocationKind::Local, Absolute(Text(record->localFolder)).Text()});
        else
            dropLocal = true;
    }
    for (const Place &place : places) {
        std::string why;
        if (!MayRemoveAssetFolder(*record, place.kind, true, &why)) {
            ReportNotOwn(log, kuid, why);
            Report(log, 3, "$qad_log_delete_err_folder", kuid);
            return false;
        }
    }
    // A registered specification stands in for the asset: it goes too.
    bool removed = QADDeleteSpec(kuid), failed = false;
    // The folders are moved aside and deleted once the database that no
    // longer names them is saved: a process killed on the way leaves the
    // asset as it was or deleted.
    std::vector<std::string> asides;
    for (const Place &place : places) {
        if (!place.path.empty() && Vok::File::Exists(place.path.c_str()).Succeeded()) {
            const std::string aside = HoldAside(place.path, "delete", kuid);
            if (aside.empty()) {
                failed = true;
                Report(log, 3, "$qad_log_delete_err_folder", kuid);
                continue;
            }
            asides.push_back(aside);
        } else if (place.path.empty()) {
            if (!DeleteFileAt(RootedPath(installed.archive, installed.path.Text()))) {
                failed = true;
                Report(log, 3, "$qad_log_delete_err_folder", kuid);
                continue;
            }
        }
        removed = true;
        if (place.kind == AssetLocationKind::Editing)
            record->ClearEditingFolder();
        else if (place.kind == AssetLocationKind::Local)
            record->ClearLocalFolder();
        else
            record->ClearInstalledLocation();
        MarkDatabaseChanged(kDirtyRecords);
    }
    if (dropInstalled) record->ClearInstalledLocation();
    if (dropEditing) record->ClearEditingFolder();
    if (dropLocal) record->ClearLocalFolder();
    if (dropInstalled || dropEditing || dropLocal) MarkDatabaseChanged(kDirtyRecords);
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
        if (QADSaveDatabaseKeepingOwnership()) {
            for (const std::string &aside : asides) RemoveHeld(aside);
        } else {
            MorvexLogError("QADDeleteAsset> the database was not saved; the moved-aside folders are kept until it is\n");
        }
    }
    // A delete that removed nothing (a built-in asset) or left a folder
    // behind did not do what was asked.
    if (failed || (!removed && !recordRemoved)) return false;
    Report(log, 4, "$qad_log_delete_success", kuid);
    return true;
}

int TagNestingDepth(const ACSChunkRef &root) {
    return root.IsEmpty() || root->Type() != ACS_TYPE_CONTAINER ? 0 : NestingBelow(root.GetPointer(), 0);
}

std::string ConfigDepthRefusal(const ACSChunkRef &config, uint32_t cutsBefore, const char *folder,
                               const std::string &outcome) {
    // A reader keeps the first container too deep as an empty one.
    const int depth = TagNestingDepth(config);
    const bool cut = TagDepthCuts() != cutsBefore || depth > kMaxTagDepth;
    if (!cut && depth <= kMaxConfigDepth) return std::string();
    const std::string levels = cut ? "more than " + std::to_string(kMaxTagDepth) : std::to_string(depth);
    return "The configuration in " + std::string(folder ? folder : "") + " nests containers " + levels +
           " levels deep, deeper than the " + std::to_string(kMaxConfigDepth) +
           " levels a configuration may nest (a content package holds it two levels below the " +
           std::to_string(kMaxTagDepth) + " levels a tag file keeps), so " + outcome;
}

QADOperationScope::QADOperationScope(const char *operation)
    : previous_(t_operation), previousFolders_(t_operationFolders) {
    t_operation = operation;
    t_operationFolders = &folders_;
}

QADOperationScope::~QADOperationScope() {
    t_operation = previous_;
    t_operationFolders = previousFolders_;
    if (previousFolders_) {
        // A step of an enclosing operation: that one settles the folders.
        previousFolders_->insert(previousFolders_->end(), folders_.begin(), folders_.end());
        return;
    }
    // An editing folder that is gone (committed) leaves a marker with
    // nothing to settle; one that stays is the asset's once it is saved.
    std::vector<std::string> standing;
    for (const std::string &folder : folders_) {
        if (Vok::File::Exists(folder.c_str()).Succeeded())
            standing.push_back(folder);
        else
            DropWorkMarker(folder);
    }
    if (standing.empty()) return;
    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld() || !QADSaveDatabaseKeepingOwnership()) return; // the next start settles them
    for (const std::string &folder : standing) DropWorkMarker(folder);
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
    return record ? record->regions.Str() : Vok::String();
}

Vok::String QADGetAssetEras(const KUID &kuid) {
    QADDatabaseGuard guard(false, 0);
    const QADAssetRecord *record = guard.IsHeld() ? FindRecord(kuid) : nullptr;
    return record ? record->eras.Str() : Vok::String();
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
