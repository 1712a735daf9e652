/*
 * Runs long database jobs on a worker thread or inline, and implements the database repair as one
 * such job. A QADTask receives progress, title and status hooks and can be asked to cancel. A
 * QADTaskThread runs its Run under runLock_ against that owner. The repair checks the owner's
 * cancel flag between records and between steps. Its steps run in this order: clear caches, drop
 * folders that lost their configuration, scan for new folders, reread changed records, then
 * recheck obsolete links and dependency states. One process-wide flag lets only one repair run at
 * a time.
 */
#include "kelvaro/assetdb/QADTask.h"

#include "contentdata/InterfaceText.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/QADLog.h"
#include "kelvaro/support/PropertyBinding.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <string>

using Vok::PString;

namespace {

// Set by the one repair that wins the compare-exchange in Run and cleared at its end; a rival that
// loses returns without touching it.
std::atomic<bool> g_repairRunning{false};

// Gives the interface text for key, or the key itself when the lookup yields no text.
std::string Interface(const char *key) {
    const PString text = GetInterfaceText(PString(key));
    return text.GetNode() ? static_cast<const char *>(text) : key;
}

} // namespace

// ---------------------------------------------------------------------------

QADTask::~QADTask() {
    // The cancel flag is set before Join, so the repair's loops stop at their next check instead
    // of finishing the whole job.
    if (thread_) {
        cancelRequested.store(true);
        thread_->Join();
        delete thread_;
    }
}

void QADTask::Attach(QADTaskThread *thread) { thread_ = thread; }

QADTaskThread::~QADTaskThread() { Join(); }

void QADTaskThread::RunInline(QADTask *owner) {
    // Holding runLock_ keeps an inline run from overlapping a threaded run of the same object.
    std::lock_guard<std::mutex> hold(runLock_);
    owner_ = owner;
    stop_.store(false);
    Run();
}

bool QADTaskThread::Start(QADTask *owner) {
    // A thread that was started and not yet joined is still joinable, so a second Start is refused
    // until Join.
    if (thread_.joinable()) return false;
    owner_ = owner;
    // Set before the thread exists, so a caller sees the job as running as soon as Start returns.
    if (owner) owner->running.store(true);
    thread_ = std::thread([this] {
        std::lock_guard<std::mutex> hold(runLock_);
        if (!stop_.load()) Run();
        // Running is cleared and Finished is called on the worker thread itself.
        if (owner_) {
            owner_->running.store(false);
            owner_->Finished();
        }
    });
    return true;
}

void QADTaskThread::Join() {
    if (thread_.joinable()) thread_.join();
}

bool QADTaskThread::HasDiskSpace(const char *folder) {
    struct statvfs info;
    if (!folder || ::statvfs(folder, &info) != 0) return false;
    // Counts the blocks free to unprivileged users times the fragment size; the 64-bit casts stop
    // the product overflowing. 100 MiB is 104857600 bytes.
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize) >= 104857600ull;
}

// ---------------------------------------------------------------------------
// The repair

namespace {

size_t RecordCount() {
    QADDatabaseGuard guard(true, 0);
    const size_t n = GetDatabase().assetList.size();
    // An empty list counts as 1, so the progress divisions in Run never divide by zero.
    return n ? n : 1;
}

// A job without an owner is never cancelled.
bool Cancelled(QADTask *owner) { return owner && owner->cancelRequested.load(); }

// The record's configuration exists at the place.
bool HasConfig(const AssetLocation &where, bool chumpOnly) {
    // An asset of a library archive is looked for inside the archive, held
    // open for the look: a mount that only a rebuild of this process opened
    // would make every such asset seem gone.
    const AssetLibraryPlace place(where.archive);
    if (!place.Usable()) return false;
    for (const char *name : {"config.chump", "config.txt"}) {
        // Skips "config.txt" when only the compiled form counts: its byte 7 is 't', while in
        // "config.chump" it is 'c'.
        if (chumpOnly && name[7] != 'c') continue;
        AssetLocation file = where;
        file.path.AddPath(name);
        // A path cut short by AddPath could name another file, so it is not tested.
        if (file.path.Truncated()) continue;
        const bool exists = where.archive.Length() ? FileExistsAt(RootedPath(place.Folder(), file.path.Text()))
                                                   : Vok::File::Exists(file.path.Text()).Succeeded();
        if (exists) return true;
    }
    return false;
}

Vok::File::Path Absolute(const char *relative) {
    Vok::File::Path path = GetContentRootPath();
    // A null location yields the content root itself.
    path.AddPath(relative ? relative : "");
    return path;
}

} // namespace

void QADTaskRepairDatabase::Run() {
    QADTask *owner = owner_;
    QADTask fallback;
    // The local fallback gives the hooks and the cancel checks an object to use; its hooks do
    // nothing and it is never cancelled.
    if (!owner) owner = &fallback;
    owner->SetTitle(Interface("$qadtask_repair_title").c_str());
    bool expected = false;
    if (!g_repairRunning.compare_exchange_strong(expected, true)) {
        owner->SetStatus(Interface("$qadtask_repair_err_duplicate").c_str());
        return;
    }
    QADLog &dbLog = QADLog::Instance();
    QADLogEntry *entry = dbLog.BeginTask(Interface("$qad_log_repair_start").c_str(), *owner);
    // Patcher mode touches only built-in records, skips the local and editing scans, and skips
    // both dependency steps.
    const bool patcher = mode_ == 2;

    // Erase: the caches that the later steps rebuild.
    if (!Cancelled(owner)) {
        owner->SetStatus(Interface("$qadtask_repair_erasing").c_str());
        QADDatabaseGuard guard(true, 0);
        QADDatabase &db = GetDatabase();
        const uint8_t caches = QADAssetRecord::kMissingDepsValid | QADAssetRecord::kFaultyDepsValid;
        // Clearing the two valid bits makes each record's dependency answers be worked out again,
        // as the last step does.
        for (QADAssetRecord *record : db.assetList) record->stateFlags.fetch_and(uint8_t(~caches));
        // The settings are cleared, except the language the user chose
        // (setlanguage): a repair rebuilds what the folders hold and must
        // not lose a choice no folder can give back.
        const Vok::PString language = GetSetting("internet", "language");
        db.settings.Reset();
        if (language.GetNode()) SetSetting("internet", "language", static_cast<const char *>(language));
        db.changeCounter.fetch_add(1);
        MarkDatabaseChanged(kDirtyRecords | kDirtyDependencyStates);
        // Progress bands run as follows: erase to 0.1, deletes 0.1 to 0.35, adds to 0.5, changes
        // 0.5 to 0.85, obsolete 0.85 to 0.95, dependencies 0.95 to 1.
        owner->SetProgress(0.1f);
    }

    // Deletes: copies whose folders lost their configuration.
    if (!Cancelled(owner)) {
        owner->SetStatus(Interface("$qadtask_repair_deletes").c_str());
        // n only scales the progress. The loop ends when GetRecordAt gives null. For example, with
        // i = 50 and n = 200, progress is 0.1 + 0.25 × 0.25 = 0.1625.
        const size_t n = RecordCount();
        for (size_t i = 0; !Cancelled(owner); ++i) {
            owner->SetProgress(0.1f + 0.25f * float(i) / float(n));
            QADDatabaseGuard guard(true, 0);
            QADAssetRecord *record = GetRecordAt(i);
            if (!record) break;
            if (patcher && !record->IsBuiltIn()) continue;
            bool changed = false;
            AssetLocation installed;
            if (record->installedPath.Length() &&
                (!InstalledLocationOf(*record, installed) || !HasConfig(installed, false))) {
                record->ClearInstalledLocation();
                changed = true;
            }
            if (record->localFolder.Length()) {
                AssetLocation local;
                local.path = Absolute(record->localFolder);
                // Either form of the configuration: a local copy kept as
                // "config.txt" is as sound as a compiled one.
                if (!HasConfig(local, false)) {
                    record->ClearLocalFolder();
                    changed = true;
                }
            }
            if (record->editingFolder.Length()) {
                AssetLocation editing;
                editing.path = Absolute(record->editingFolder);
                if (!HasConfig(editing, false)) {
                    record->ClearEditingFolder();
                    changed = true;
                }
            }
            if (changed) MarkDatabaseChanged(kDirtyRecords);
        }
        owner->SetProgress(0.35f);
    }

    // Adds: asset folders not yet known.
    if (!Cancelled(owner)) {
        owner->SetStatus(Interface("$qadtask_repair_adds").c_str());
        QADPathSet set;
        {
            QADDatabaseGuard guard(true, 0);
            // The known locations are gathered under the guard; the scans below take the set and a
            // pointer to the cancel flag.
            IndexLocations(set);
        }
        const std::atomic<bool> *cancel = &owner->cancelRequested;
        for (const char *library : {"base", "builtin/1", "builtin/2", "builtin/3", "builtin/4"}) {
            if (Cancelled(owner)) break;
            ScanArchiveLibrary(set, PString(library), cancel);
        }
        if (!patcher && !Cancelled(owner)) ScanHashFolders(PString("local"), set, cancel);
        if (!patcher && !Cancelled(owner)) ScanFolder(set, PString(), "editing", kScanEditing, cancel);
        {
            QADDatabaseGuard guard(true, 0);
            // Newly added records are sorted into the list under the guard.
            SortAssetList();
        }
        owner->SetProgress(0.5f);
    }

    // Changes: records whose files changed are read again.
    if (!Cancelled(owner)) {
        owner->SetStatus(Interface("$qadtask_repair_changes").c_str());
        const size_t n = RecordCount();
        for (size_t j = 0; !Cancelled(owner); ++j) {
            owner->SetProgress(0.5f + 0.35f * float(j) / float(n));
            QADDatabaseGuard guard(true, 0);
            QADAssetRecord *record = GetRecordAt(j);
            if (!record) break;
            // Patcher mode skips records that aren't built-in and built-in records with a local
            // copy.
            if (patcher && (!record->IsBuiltIn() || record->localFolder.Length())) continue;
            const int32_t checksum = ComputeFilesChecksum(*record);
            // A zero checksum never counts as a match. Such a record is always treated as changed,
            // and its stored checksum is left alone.
            if (checksum != 0 && checksum == record->filesChecksum) continue;
            if (checksum != 0) {
                record->filesChecksum = checksum;
                MarkDatabaseChanged(kDirtyRecords);
            }
            record->stateFlags.fetch_and(uint8_t(~QADAssetRecord::kFaulty));
            GetDatabase().changeCounter.fetch_add(1);
            record->size = -1;
            // Only local records reread their configuration; the others just have the faulty flag
            // and size reset.
            if (!record->IsLocal()) continue;
            ACSChunkRef config;
            if (!LoadRecordConfig(*record, config) || !record->FillFromConfig(config, false))
                record->stateFlags.fetch_or(QADAssetRecord::kFaulty);
            else
                RefreshRecord(*record, true);
            ACSChunkRef parameters;
            parameters.CreateIfEmpty();
            const PString kuidText = record->kuid.ToTagText();
            parameters.SetString(PString("asset_kuid"), static_cast<const char *>(kuidText));
            // The message names the asset by its KUID and is added for every local record read
            // again, whether or not the read succeeded.
            owner->AddMessage(3,
                              MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(
                                  PString(MorvexPropertyAssetID::kAssetIdName), record->kuid)),
                              PString("$qadtask_repair_damaged"), &parameters);
        }
    }

    // Obsolete links (extended mode).
    if (mode_ == 1 && !Cancelled(owner)) {
        owner->SetStatus(Interface("$qadtask_repair_obsolete").c_str());
        const size_t n = RecordCount();
        for (size_t k = 0; !Cancelled(owner); ++k) {
            owner->SetProgress(0.85f + 0.1f * float(k) / float(n));
            QADDatabaseGuard guard(true, 0);
            QADAssetRecord *record = GetRecordAt(k);
            if (!record) break;
            record->IsObsolete();
        }
    }

    // Dependency states.
    if (mode_ != 2 && !Cancelled(owner)) {
        owner->SetStatus(Interface("$qadtask_repair_depend").c_str());
        const size_t n = RecordCount();
        for (size_t k = 0; !Cancelled(owner); ++k) {
            owner->SetProgress(0.95f + 0.05f * float(k) / float(n));
            QADDatabaseGuard guard(true, 0);
            QADAssetRecord *record = GetRecordAt(k);
            if (!record) break;
            // These run after the erase cleared both dependency cache bits.
            record->HasMissingDependencies();
            record->HasFaultyDependencies();
        }
    }

    // Skipped in patcher mode, and in extended mode after a cancel; normal mode still clears a
    // pending revalidation when cancelled.
    if (mode_ != 2 && !(mode_ == 1 && Cancelled(owner))) {
        QADDatabaseGuard guard(true, 0);
        QADDatabase &db = GetDatabase();
        if (db.revalidate) {
            db.revalidate = false;
            MarkDatabaseChanged(kDirtyRevalidation);
            QADAddPendingChanges(0x10);
        }
    }

    if (entry) {
        std::string text = Interface("$qad_log_repair_end");
        Vok::String expanded(text.c_str());
        char number[16];
        // The counts replace WARN_COUNT and ERROR_COUNT in the end text; 16 bytes hold any 32-bit
        // int with its sign.
        std::snprintf(number, sizeof number, "%d", owner->GetWarningCount());
        ResultsLog::ExpandTextParameter(number, expanded, "WARN_COUNT");
        std::snprintf(number, sizeof number, "%d", owner->GetErrorCount());
        ResultsLog::ExpandTextParameter(number, expanded, "ERROR_COUNT");
        const char *t = expanded;
        dbLog.UpdateEntry(entry, QADLog::kKeep, t ? t : "", nullptr);
    }
    // Released so the next repair may start.
    g_repairRunning.store(false);
}
