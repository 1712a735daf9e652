#include "kelvaro/plugins/TextureBatch.h"

#include "contentdata/CallbackQueue.h"
#include "contentdata/InterfaceText.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "kelvaro/plugins/AssetArchive.h"
#include "kelvaro/plugins/TextureCompress.h"
#include "kelvaro/plugins/WorkerCallChain.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokbase/Options.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

std::atomic<bool> g_accelerationDisabled{false};

// Jobs started and not yet waited for. Each holds its decoded image from
// its first step to its last, so this bounds the memory of a conversion,
// whatever the size of the tree, while keeping every worker busy.
constexpr size_t kJobsInFlight = size_t(CXCallbackQueue::kMaxWorkers) * 2;

// The longest path text the file layer handles.
constexpr size_t kLongestPath = Vok::File::Path::kMaxLength;
// X.texture.txt is renamed to X.convert-tex.txt and written through
// X.texture.partial: both are this much longer than the description.
constexpr const char kDescriptionExtension[] = ".texture.txt";
constexpr const char kConversionExtension[] = ".convert-tex.txt";
constexpr size_t kConversionGrowth = sizeof(kConversionExtension) - sizeof(kDescriptionExtension);

bool IsExistingFolder(const char *path) {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

struct Param {
    const char *name;
    const char *value;
};

void Report(ResultsLog &log, int32_t kind, const char *text, std::initializer_list<Param> params = {}) {
    ACSChunkRef parameters;
    for (const Param &p : params) parameters.SetString(Vok::PString(p.name), p.value ? p.value : "");
    log.AddMessage(kind, MorvexPropertyRef(), Vok::PString(text), params.size() ? &parameters : nullptr);
}

// Path text with its last extension removed.
std::string WithoutExtension(const char *path) {
    Vok::File::Path p(path);
    p.SetExt(nullptr);
    return p.Text();
}

std::string Lower(std::string text) {
    for (char &c : text) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

bool EndsWithIgnoreCase(const std::string &name, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() > n && Lower(name.substr(name.size() - n)) == suffix;
}

std::string JoinPath(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

// ---------------------------------------------------------------------------
// Names given back when the program is interrupted
//
// While a description carries its conversion name, its two disk paths sit in
// a slot here. SIGINT and SIGTERM rename every armed slot back before the
// program ends, so an interrupted run leaves each description under the name
// the user gave it. (A killed run cannot do this: the next run finds the
// conversion name without a description beside it and restores it.) The
// handler only reads the slots and renames: both are safe in a signal
// handler.

struct RenameSlot {
    std::atomic<int> state{0}; // 0 free, 1 being filled or emptied, 2 armed
    char conversion[Vok::File::Path::kSize * 2]{};
    char plain[Vok::File::Path::kSize * 2]{};
};

// Zero from the program's image: no code runs over the slots at start, so
// their pages are touched only when a conversion arms one.
constexpr size_t kRenameSlots = 256;
constinit RenameSlot g_slots[kRenameSlots];

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM};
struct sigaction g_previous[sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0])];
std::mutex g_handlerLock;
int g_handlerUsers = 0;

// Renames without replacing what exists at the target.
bool RenameNoReplace(const char *from, const char *to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    if (::link(from, to) != 0) return false;
    return ::unlink(from) == 0;
}

void RestoreNamesAndEnd(int signal) {
    const int saved = errno;
    for (RenameSlot &slot : g_slots)
        if (slot.state.load() == 2) RenameNoReplace(slot.conversion, slot.plain);
    for (size_t i = 0; i < sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]); ++i) {
        if (kRestoreSignals[i] != signal) continue;
        const struct sigaction &previous = g_previous[i];
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
            errno = saved;
            return;
        }
    }
    // The signal's own ending: it is delivered again once this returns.
    struct sigaction ending;
    std::memset(&ending, 0, sizeof(ending));
    ending.sa_handler = SIG_DFL;
    sigemptyset(&ending.sa_mask);
    ::sigaction(signal, &ending, nullptr);
    ::raise(signal);
    errno = saved;
}

// Holds the handlers for the duration of a conversion (conversions may run
// on several threads at once; the first installs, the last restores).
class RestoreOnSignal {
public:
    RestoreOnSignal() {
        std::lock_guard<std::mutex> lock(g_handlerLock);
        if (g_handlerUsers++ != 0) return;
        for (size_t i = 0; i < sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]); ++i) {
            struct sigaction action;
            std::memset(&action, 0, sizeof(action));
            action.sa_handler = &RestoreNamesAndEnd;
            sigemptyset(&action.sa_mask);
            for (int other : kRestoreSignals) sigaddset(&action.sa_mask, other);
            ::sigaction(kRestoreSignals[i], nullptr, &g_previous[i]);
            // A signal the program was told to ignore (nohup) stays ignored.
            if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
            ::sigaction(kRestoreSignals[i], &action, nullptr);
        }
    }
    ~RestoreOnSignal() {
        std::lock_guard<std::mutex> lock(g_handlerLock);
        if (--g_handlerUsers != 0) return;
        for (size_t i = 0; i < sizeof(kRestoreSignals) / sizeof(kRestoreSignals[0]); ++i)
            ::sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
    }
    RestoreOnSignal(const RestoreOnSignal &) = delete;
    RestoreOnSignal &operator=(const RestoreOnSignal &) = delete;
};

// Arms a slot for a rename about to be made; -1 when the paths do not fit
// or every slot is in use (the next run still restores the name).
int ArmRenameSlot(const std::string &conversion, const std::string &plain) {
    if (conversion.size() >= sizeof(RenameSlot::conversion) || plain.size() >= sizeof(RenameSlot::plain)) return -1;
    for (size_t i = 0; i < kRenameSlots; ++i) {
        int expected = 0;
        if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
        std::memcpy(g_slots[i].conversion, conversion.c_str(), conversion.size() + 1);
        std::memcpy(g_slots[i].plain, plain.c_str(), plain.size() + 1);
        g_slots[i].state.store(2);
        return int(i);
    }
    return -1;
}

void FreeRenameSlot(int &slot) {
    if (slot < 0) return;
    g_slots[slot].state.store(0);
    slot = -1;
}

// Why the conversion resource cannot be made at all.
std::string MissingTypeCause() {
    Vok::ResourceTypeBase *type = Vok::LookupResourceType("convert-tex.txt");
    if (type) {
        type->ReleaseReference();
        return std::string();
    }
    return "no plug-in handles \"convert-tex.txt\" files (plugins.ini beside the program is missing, damaged or "
           "does not load the plug-ins)";
}

} // namespace

// One texture description's conversion.
class QADTextureConvertFileRPC {
public:
    // diskPath: the description's absolute disk path when it was found on
    // disk (its name is then given back on SIGINT and SIGTERM), else "".
    QADTextureConvertFileRPC(const Vok::PString &archive, const char *sourcePath, std::string diskPath,
                             ResultsLog &log)
        : archive_(archive), sourcePath_(sourcePath), diskPath_(std::move(diskPath)), log_(log) {}
    ~QADTextureConvertFileRPC() {
        // A chain that stopped before its second step (a step that threw, a
        // queue that shut down) has not given the name back yet.
        if (renamePending_) RenameFileAt(RootedPath(archive_, conversionName_.c_str()), plainName_.c_str());
        FreeRenameSlot(slot_);
    }

    void Prepare();
    void Queue();
    void Start() { chain_.Start(); }
    void Wait() { chain_.Wait(); }
    bool Ok() const { return ok_.load(); }
    bool ChainFailed() const { return chain_.Failed(); }

    void OpenAndLock(int32_t);
    void CompressAndWrite(int32_t);
    void Release(int32_t);

private:
    void Fail(const char *text, std::initializer_list<Param> params = {}) {
        ok_.store(false);
        Report(log_, 3, text, params);
    }
    // The text with ": $(CAUSE)" added when a cause is known.
    void FailWithCause(const std::string &text, const std::string &cause, std::initializer_list<Param> params) {
        ok_.store(false);
        ACSChunkRef parameters;
        for (const Param &p : params) parameters.SetString(Vok::PString(p.name), p.value ? p.value : "");
        std::string full = text;
        if (!cause.empty()) {
            full += ": $(CAUSE)";
            parameters.SetString(Vok::PString("cause"), cause.c_str());
        }
        log_.AddMessage(3, MorvexPropertyRef(), Vok::PString(full.c_str()), &parameters);
    }
    const char *ArchiveText() const {
        const char *a = archive_;
        return a ? a : "";
    }

    Vok::PString archive_;
    std::string sourcePath_;
    std::string diskPath_;
    ResultsLog &log_;
    std::atomic<bool> ok_{true};
    bool prepared_ = false;
    MorvexWorkerCallChain chain_;
    MorvexResourceDatabase *database_ = nullptr;
    CompressAsciiResource *resource_ = nullptr;
    Vok::Resource *held_ = nullptr;
    bool resourceLocked_ = false;
    bool locked_ = false;
    bool renamePending_ = false;
    int slot_ = -1;
    std::string conversionName_;
    std::string plainName_;
    std::string outputPath_;
    Vok::Options options_;
};

void QADTextureConvertFileRPC::Prepare() {
    outputPath_ = WithoutExtension(sourcePath_.c_str());
    // A description inside an archive mount: its output lies in the mount
    // too, never in the working folder.
    if (archive_.Length() != 0 && !IsAbsolutePath(outputPath_.c_str()))
        outputPath_ = std::string(ArchiveText()) + ":" + outputPath_;
    Vok::File::Unlink(outputPath_.c_str());
    if (archive_.Length() == 0) {
        Vok::File::Path relative(sourcePath_.c_str());
        const Vok::File::Path root = GetContentRootPath();
        if (!relative.MakeRelativeTo(root.Text())) {
            Fail("Unable to determine relative path for '$(FILE_NAME)'", {{"file_name", sourcePath_.c_str()}});
            return;
        }
        Vok::File::Path first = relative.ExtractFirstPath();
        archive_ = Vok::PString(Lower(first.Text()).c_str());
        sourcePath_ = relative.Text();
    }
    plainName_ = sourcePath_;
    Vok::File::Path conversion(WithoutExtension(sourcePath_.c_str()).c_str());
    conversion.SetExt("convert-tex.txt");
    conversionName_ = conversion.Text();
    // The slot is armed before the rename: a signal in between finds no
    // conversion name to give back, which is harmless.
    if (!diskPath_.empty()) {
        const std::string folder = diskPath_.substr(0, diskPath_.size() - std::strlen(kDescriptionExtension));
        slot_ = ArmRenameSlot(folder + kConversionExtension, diskPath_);
    }
    if (RenameFileAt(RootedPath(archive_, plainName_.c_str()), conversionName_.c_str())) {
        renamePending_ = true;
        sourcePath_ = WithoutExtension(conversionName_.c_str());
        prepared_ = true;
        return;
    }
    FreeRenameSlot(slot_);
    const std::string taken = FileExistsAt(RootedPath(archive_, conversionName_.c_str()))
                                  ? "'" + conversionName_ + "' exists already"
                                  : std::string();
    FailWithCause("Unable to rename file '$(FILE_NAME)' in subst '$(ARCHIVE)'", taken,
                  {{"file_name", plainName_.c_str()}, {"archive", ArchiveText()}});
}

void QADTextureConvertFileRPC::Queue() {
    using Call = CXCallbackCPPVoidPtr<QADTextureConvertFileRPC>;
    chain_.AddStep(new Call(this, &QADTextureConvertFileRPC::OpenAndLock), 11);
    chain_.AddStep(new Call(this, &QADTextureConvertFileRPC::CompressAndWrite), 24);
    chain_.AddStep(new Call(this, &QADTextureConvertFileRPC::Release), 9);
}

void QADTextureConvertFileRPC::OpenAndLock(int32_t) {
    // A description that could not be prepared has had its one error.
    if (!prepared_) return;
    const Vok::File::Path root = GetContentRootPath();
    database_ = AcquireAssetArchive(archive_, Vok::PString(root.Text()));
    if (!database_) {
        Fail("Unable to open subst '$(ARCHIVE)'", {{"archive", ArchiveText()}});
        return;
    }
    // Messages name the description the user wrote, not its conversion
    // name.
    const char *described = plainName_.c_str();
    held_ = database_->Get(Vok::PString(sourcePath_.c_str()), 2);
    if (!held_) {
        FailWithCause("Unable to open source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'", MissingTypeCause(),
                      {{"file_name", described}, {"archive", ArchiveText()}});
        return;
    }
    resource_ = dynamic_cast<CompressAsciiResource *>(held_);
    if (!resource_) {
        FailWithCause("Incorrect resource type for source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'",
                      "\"convert-tex.txt\" files are handled by another plug-in",
                      {{"file_name", described}, {"archive", ArchiveText()}});
        return;
    }
    options_.ProcessRaw("-Automip=none -Compression=auto");
    resource_->SetOptions(&options_);
    if (resource_->Lock() != Vok::RES_RESOURCEOK) {
        FailWithCause("Unable to load source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'",
                      resource_->GetLoadError(), {{"file_name", described}, {"archive", ArchiveText()}});
        return;
    }
    resourceLocked_ = true;
    // The mips are locked without compressing them here: the worker step
    // compresses them (with its own acceleration setting) and writes them.
    if (resource_->AsciiTextureResource::GetMipLock()) {
        locked_ = true;
    } else {
        Fail("Lock failed for source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'",
             {{"file_name", described}, {"archive", ArchiveText()}});
        resource_->Unlock();
        resourceLocked_ = false;
    }
}

void QADTextureConvertFileRPC::CompressAndWrite(int32_t) {
    try {
        if (locked_ && !resource_->WriteOutputFile(outputPath_.c_str(), !g_accelerationDisabled.load())) {
            Fail("Unable to write output file '$(FILE_NAME)'", {{"file_name", outputPath_.c_str()}});
            const std::string &error = resource_->GetLastError();
            if (!error.empty()) Report(log_, 1, error.c_str());
        }
    } catch (const std::exception &e) {
        Fail("Exception '$(ERROR)' thrown while processing '$(FILE_NAME)'",
             {{"error", e.what()}, {"file_name", outputPath_.c_str()}});
    }
    if (renamePending_) {
        renamePending_ = false;
        const bool back = RenameFileAt(RootedPath(archive_, conversionName_.c_str()), plainName_.c_str());
        FreeRenameSlot(slot_);
        if (!back)
            FailWithCause("Unable to rename file '$(FILE_NAME)' in subst '$(ARCHIVE)'",
                          "the description '" + plainName_ + "' keeps that name until the next run restores it",
                          {{"file_name", conversionName_.c_str()}, {"archive", ArchiveText()}});
    }
}

void QADTextureConvertFileRPC::Release(int32_t) {
    if (locked_) {
        resource_->AsciiTextureResource::GetMipUnlock();
        locked_ = false;
    }
    if (resourceLocked_) {
        resource_->Unlock();
        resourceLocked_ = false;
    }
    if (held_) {
        held_->ReleaseReference();
        held_ = nullptr;
        resource_ = nullptr;
        // The conversion resource is never asked for again (its name is
        // gone), but the database would keep it, decoded image and all,
        // until the archive closes: a tree's images would pile up.
        if (Vok::ResourceSystem *system = Vok::ResourceSystem::Get()) system->DumpUnusedResourcesFromCache();
    }
    if (database_) {
        ReleaseAssetArchive(database_);
        database_ = nullptr;
    }
}

// ---------------------------------------------------------------------------
// The walk

namespace {

struct FolderEntry {
    std::string name;
    bool folder = false;
};

// Lists a folder (below the archive mount when archiveName is not empty).
// Every name of a disk folder is listed, case twins too. False when the
// folder cannot be searched; an empty folder lists nothing and succeeds.
bool ListFolder(const Vok::PString &archiveName, const std::string &folder, std::vector<FolderEntry> &entries) {
    Vok::File::Path pattern(folder.c_str());
    pattern.AddPath("*");
    Vok::File::Find find;
    find.SetKeepCaseTwins(true);
    bool opened = false;
    try {
        opened = archiveName.Length() ? find.Open(pattern.Text(), archiveName) : find.Open(pattern.Text());
    } catch (const std::exception &) {
        opened = false;
    }
    if (!opened) {
        // An empty folder opens no entry either: only a missing folder (or a
        // file) is an error.
        return archiveName.Length() == 0 && !folder.empty() && IsExistingFolder(folder.c_str());
    }
    for (bool more = true; more; more = find.Next()) {
        // Names and types only: no look at each entry's size or times.
        const std::string name = find.GetName();
        if (name == "." || name == "..") continue;
        entries.push_back(FolderEntry{name, find.IsFolder()});
    }
    find.Close();
    // Byte order: the same tree converts and reports in the same order.
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
    return true;
}

// The length a path has for the file layer: below a mount it is
// prefixed with "name:".
size_t LayerLength(const Vok::PString &archiveName, const std::string &path) {
    return archiveName.Length() ? size_t(archiveName.Length()) + 1 + path.size() : path.size();
}

// Folders of a walk, each visited once: a disk folder is known by its
// device and inode (a bind mount cannot lead the walk back into itself).
class VisitedFolders {
public:
    bool FirstVisit(const Vok::PString &archiveName, const std::string &folder) {
        if (archiveName.Length() != 0) return true; // mount paths only grow
        struct stat info;
        if (::stat(folder.c_str(), &info) != 0) return true;
        return seen_.insert({uint64_t(info.st_dev), uint64_t(info.st_ino)}).second;
    }

private:
    std::set<std::pair<uint64_t, uint64_t>> seen_;
};

// Whether a conversion can have renamed descriptions in the folder: one
// inside a mount, or on disk below the content root (descriptions anywhere
// else are never renamed, so a conversion name there is not ours).
bool CanHoldConversions(const Vok::PString &archiveName, const std::string &folder) {
    if (archiveName.Length() != 0) return true;
    Vok::File::Path relative((folder + "/x").c_str());
    const Vok::File::Path root = GetContentRootPath();
    return !relative.Truncated() && root.Length() != 0 && relative.MakeRelativeTo(root.Text());
}

// Gives a description left under its conversion name by a run that ended
// before it could rename it back (killed) its name again. True when
// restored; plain receives the restored name.
bool RestoreLeftover(const Vok::PString &archiveName, const std::string &folder, const std::string &name,
                     std::string &plain, ResultsLog &log) {
    plain = name.substr(0, name.size() - std::strlen(kConversionExtension)) + kDescriptionExtension;
    const std::string from = JoinPath(folder, name);
    const std::string to = JoinPath(folder, plain);
    bool renamed = false;
    if (archiveName.Length() == 0) {
        renamed = RenameNoReplace(from.c_str(), to.c_str());
    } else {
        renamed = RenameFileAt(RootedPath(archiveName, from.c_str()), to.c_str());
    }
    if (!renamed) {
        Report(log, 3, "Unable to restore '$(FILE_NAME)' from '$(OLD_NAME)', left by an interrupted conversion",
               {{"file_name", to.c_str()}, {"old_name", name.c_str()}});
        return false;
    }
    Report(log, 2, "Restored '$(FILE_NAME)' from '$(OLD_NAME)', left by an interrupted conversion",
           {{"file_name", to.c_str()}, {"old_name", name.c_str()}});
    return true;
}

} // namespace

int CompressTexturesInFolder(const Vok::PString &archiveName, const char *folder, ResultsLog &log) {
    const std::string top = folder ? folder : "";
    std::vector<FolderEntry> entries;
    if (!ListFolder(archiveName, top, entries)) {
        Report(log, 3, "Unable to search path: '$(FILE_NAME)'", {{"file_name", top.c_str()}});
        return 0;
    }
    RestoreOnSignal restoring;
    bool success = true;
    bool abandoned = false;
    std::deque<std::unique_ptr<QADTextureConvertFileRPC>> jobs;
    auto finishOldest = [&]() {
        std::unique_ptr<QADTextureConvertFileRPC> job = std::move(jobs.front());
        jobs.pop_front();
        job->Wait();
        if (!job->Ok()) success = false;
        if (job->ChainFailed()) {
            Report(log, 3, static_cast<const char *>(GetInterfaceText(Vok::PString("$qad_texture_compress_err"))));
            abandoned = true;
        }
    };

    // Depth first, without recursion: the folders still to walk, the next
    // one last.
    VisitedFolders visited;
    visited.FirstVisit(archiveName, top);
    std::vector<std::string> pending;
    bool listed = true;
    for (std::string current = top;;) {
        std::vector<std::string> descriptions;
        std::vector<std::string> subfolders;
        // The folder as the disk knows it, for the names given back on a
        // signal ("" when it cannot be resolved: then only the next run
        // restores them).
        std::string realFolder;
        if (archiveName.Length() == 0) {
            if (char *resolved = ::realpath(current.c_str(), nullptr)) {
                realFolder = resolved;
                std::free(resolved);
            }
        }
        if (listed) {
            std::set<std::string> present; // lower-cased names of the folder
            for (const FolderEntry &e : entries) present.insert(Lower(e.name));
            for (const FolderEntry &e : entries) {
                if (e.folder) {
                    subfolders.push_back(e.name);
                } else if (HasFileExtension(e.name.c_str(), "texture.txt")) {
                    descriptions.push_back(e.name);
                } else if (EndsWithIgnoreCase(e.name, kConversionExtension) && CanHoldConversions(archiveName, current)) {
                    const std::string base = e.name.substr(0, e.name.size() - std::strlen(kConversionExtension));
                    if (present.count(Lower(base + kDescriptionExtension))) continue; // its description is there
                    std::string plain;
                    if (RestoreLeftover(archiveName, current, e.name, plain, log)) {
                        descriptions.push_back(plain);
                        present.insert(Lower(plain));
                    } else {
                        success = false;
                    }
                }
            }
        } else {
            success = false;
        }

        // Names that differ only in case are one name to the resource
        // system: neither can be converted without the other.
        std::map<std::string, std::vector<std::string>> byLowerName;
        for (const std::string &name : descriptions) byLowerName[Lower(name)].push_back(name);
        std::sort(descriptions.begin(), descriptions.end());
        for (const std::string &name : descriptions) {
            const std::string path = JoinPath(current, name);
            const std::vector<std::string> &twins = byLowerName[Lower(name)];
            if (twins.size() > 1) {
                const std::string &other = twins[0] == name ? twins[1] : twins[0];
                Report(log, 3, "Unable to convert '$(FILE_NAME)': '$(OTHER_NAME)' beside it differs only in case",
                       {{"file_name", path.c_str()}, {"other_name", other.c_str()}});
                success = false;
                continue;
            }
            if (LayerLength(archiveName, path) + kConversionGrowth > kLongestPath) {
                Report(log, 3, "Unable to convert '$(FILE_NAME)': the path is too long",
                       {{"file_name", path.c_str()}});
                success = false;
                continue;
            }
            while (jobs.size() >= kJobsInFlight) finishOldest();
            auto job = std::make_unique<QADTextureConvertFileRPC>(
                archiveName, path.c_str(), realFolder.empty() ? std::string() : JoinPath(realFolder, name), log);
            job->Prepare();
            job->Queue();
            job->Start();
            jobs.push_back(std::move(job));
        }
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(JoinPath(current, *it));

        // The next folder that can be searched.
        bool found = false;
        while (!pending.empty() && !found) {
            current = std::move(pending.back());
            pending.pop_back();
            if (LayerLength(archiveName, current) + 2 > kLongestPath) { // room for "/*"
                Report(log, 3, "Unable to search path: '$(FILE_NAME)': the path is too long",
                       {{"file_name", current.c_str()}});
                success = false;
                continue;
            }
            if (!visited.FirstVisit(archiveName, current)) continue;
            entries.clear();
            listed = ListFolder(archiveName, current, entries);
            if (!listed)
                Report(log, 3, "Unable to search path: '$(FILE_NAME)'", {{"file_name", current.c_str()}});
            found = true;
        }
        if (!found) break;
    }
    while (!jobs.empty()) finishOldest();
    if (abandoned) return 1;
    return success ? 2 : 0;
}

bool DeleteCompressedTextures(const Vok::PString &archiveName, const char *folder) {
    bool ok = true;
    VisitedFolders visited;
    std::vector<std::string> pending{folder ? folder : ""};
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        std::vector<FolderEntry> entries;
        if (!visited.FirstVisit(archiveName, current)) continue;
        if (LayerLength(archiveName, current) + 2 > kLongestPath || !ListFolder(archiveName, current, entries)) {
            ok = false;
            continue;
        }
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const std::string path = JoinPath(current, it->name);
            if (it->folder) {
                pending.push_back(path);
            } else if (HasFileExtension(it->name.c_str(), "texture.txt")) {
                const std::string candidate = WithoutExtension(path.c_str());
                if (LayerLength(archiveName, path) > kLongestPath) {
                    ok = false;
                    continue;
                }
                const RootedPath where(archiveName, candidate.c_str());
                if (FileExistsAt(where) && !DeleteFileAt(where)) ok = false;
            }
        }
    }
    return ok;
}

void SetTextureAccelerationDisabled(bool disabled) { g_accelerationDisabled.store(disabled); }
