#include "kelvaro/plugins/TextureBatch.h"

#include "contentdata/CallbackQueue.h"
#include "contentdata/InterfaceText.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "kelvaro/plugins/AssetArchive.h"
#include "kelvaro/plugins/TextureCompress.h"
#include "kelvaro/plugins/WorkerCallChain.h"
#include "vokbase/platform/FileReplace.h"
#include "vokbase/platform/Platform.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokbase/Options.h"
#include "vokbase/ShownText.h"
#include "vokstore/ResourceSystem.h"
#include "vokstore/ResourceType.h"
#include "vokdraw/Bitmap.h"
#include "vokdraw/TextureResource.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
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
// X.texture.txt is renamed to X.convert-tex.txt while it is converted:
// this much longer than the description.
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

// The system's text for an error number.
std::string Cause(int error) {
    if (error == 0) return "the system gave no reason";
    return std::strerror(error);
}

// A path or name as the user wrote it, cut in the middle when very long.
std::string Shown(const std::string &text) { return Vok::ShownText(text); }

// Decoded bytes that the jobs in flight may hold at once; a job larger than
// this runs alone. Each job decodes its images (4 bytes a pixel) and the
// compressor works on copies of them, so the memory of a run stays near its
// largest image plus this.
constexpr uint64_t kDecodeBudget = 128ull << 20;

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


void RestoreNamesAndEnd(int signal) {
    const int saved = errno;
    for (RenameSlot &slot : g_slots)
        if (slot.state.load() == 2) Vok::Platform::RenameNoReplace(slot.conversion, slot.plain);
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

// The disk paths of the images a description on disk names, read by the
// description reader the conversion itself uses (empty when it cannot be
// read).
std::vector<std::string> DescribedImages(const std::string &diskFolder, const std::string &name) {
    std::string text, why;
    if (!Vok::ReadTextureDescription(JoinPath(diskFolder, name).c_str(), text, why)) return {};
    return Vok::DescribedImagePaths(text, JoinPath(diskFolder, ""));
}

// Why a description's images are missing when the reader only knows they
// are: a symbolic link whose target is gone ("" when none is).
std::string DanglingImageLinks(const std::string &diskFolder, const std::string &name) {
    std::string note;
    for (const std::string &image : DescribedImages(diskFolder, name)) {
        struct stat link, target;
        if (::lstat(image.c_str(), &link) != 0 || !S_ISLNK(link.st_mode) || ::stat(image.c_str(), &target) == 0)
            continue;
        char pointed[4096];
        const ssize_t length = ::readlink(image.c_str(), pointed, sizeof(pointed) - 1);
        const std::string to = length > 0 ? std::string(pointed, size_t(length)) : std::string();
        note += std::string(note.empty() ? "" : "; ") + Shown(Vok::File::Path(image.c_str()).GetFileName()) +
                " is a symbolic link to '" + Shown(to) + "', which does not exist";
    }
    return note;
}

// The folder lock of a conversion on disk: an exclusive lock on the folder
// itself, held from before the folder is listed until its last job is done.
// A second conversion of the same folder (another process, or another
// thread) is refused it, so it neither restores a description this run has
// renamed nor converts one twice. The kernel drops the lock when its holder
// dies: a killed run never blocks the next one.
class FolderLock {
public:
    // errorNumber: EWOULDBLOCK when another conversion holds the folder.
    static std::shared_ptr<FolderLock> Take(const std::string &diskFolder, int &errorNumber) {
        errorNumber = 0;
        const int fd = ::open(diskFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            errorNumber = errno;
            return nullptr;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            errorNumber = errno;
            ::close(fd);
            return nullptr;
        }
        return std::shared_ptr<FolderLock>(new FolderLock(fd));
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_;
};

// What the walk knows of a description found on disk: its folder as the
// disk knows it (resolved, proven below the content root), its exact name
// and the exact names of the outputs beside it, so the job's own file
// operations never search the folder again.
struct DiskPlace {
    std::string folder;                   // real path of the folder
    std::string name;                     // X.texture.txt, as listed
    std::vector<std::string> oldOutputs;  // X.texture in any case, as listed
    std::shared_ptr<FolderLock> lock;     // held while the job lives
};

} // namespace

// One texture description's conversion.
class QADTextureConvertFileRPC {
public:
    // disk: set when the description was found on disk (its file operations
    // then use its exact names, and its name is given back on SIGINT and
    // SIGTERM); null inside a mount.
    QADTextureConvertFileRPC(const Vok::PString &archive, const char *sourcePath, std::unique_ptr<DiskPlace> disk,
                             ResultsLog &log, uint64_t decodeCost)
        : archive_(archive), sourcePath_(sourcePath), disk_(std::move(disk)), log_(log),
          decodeCost_(decodeCost) {}
    ~QADTextureConvertFileRPC() {
        // A chain that stopped before its second step (a step that threw, a
        // queue that shut down) has not given the name back yet.
        if (renamePending_) RenameBack();
        FreeRenameSlot(slot_);
    }

    void Prepare();
    void Queue();
    void Start() { chain_.Start(); }
    void Wait() { chain_.Wait(); }
    bool Ok() const { return ok_.load(); }
    bool ChainFailed() const { return chain_.Failed(); }
    uint64_t DecodeCost() const { return decodeCost_; }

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
    // Exact disk paths of a description found on disk.
    std::string DiskPath(const std::string &name) const { return JoinPath(disk_->folder, name); }
    std::string DiskBase() const {
        return disk_->name.substr(0, disk_->name.size() - std::strlen(kDescriptionExtension));
    }
    // Gives the description its plain name back; errno is kept on failure.
    bool RenameBack() {
        if (disk_)
            return Vok::Platform::RenameNoReplace(DiskPath(DiskBase() + kConversionExtension).c_str(), DiskPath(disk_->name).c_str());
        return RenameFileAt(RootedPath(archive_, conversionName_.c_str()), plainName_.c_str());
    }
    // Removes the outputs an earlier run left beside the description (only
    // after the description was proven to lie below the content root).
    bool RemoveOldOutputs(std::string &cause);
    // Writes X.texture on disk: the file is made without a name in the
    // folder and put in the old output's place only when complete, in one
    // step, so nothing half written is ever seen and a kill leaves the old
    // output or the new one (see FileReplacement).
    bool WriteDiskOutput(std::string &cause);

    Vok::PString archive_;
    std::string sourcePath_;
    std::unique_ptr<DiskPlace> disk_;
    ResultsLog &log_;
    uint64_t decodeCost_ = 0;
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
    if (archive_.Length() == 0) {
        // The old output is removed only once the description is known to
        // lie in a folder below the content root.
        Vok::File::Path relative(sourcePath_.c_str());
        const Vok::File::Path root = GetContentRootPath();
        if (!relative.MakeRelativeTo(root.Text())) {
            FailWithCause("Unable to determine relative path for '$(FILE_NAME)'",
                          "it is not below the content root '" + Shown(root.Text()) + "'",
                          {{"file_name", Shown(sourcePath_).c_str()}});
            return;
        }
        Vok::File::Path first = relative.ExtractFirstPath();
        if (relative.Length() == 0) {
            FailWithCause("Unable to convert '$(FILE_NAME)'",
                          "a description directly in the content root belongs to no asset folder; move it into a "
                          "folder below the root",
                          {{"file_name", Shown(sourcePath_).c_str()}});
            return;
        }
        // The folder's name as the disk has it: "K" and "k" are two folders
        // here.
        archive_ = Vok::PString(first.Text());
        sourcePath_ = relative.Text();
    }
    plainName_ = sourcePath_;
    Vok::File::Path conversion(WithoutExtension(sourcePath_.c_str()).c_str());
    conversion.SetExt("convert-tex.txt");
    conversionName_ = conversion.Text();
    // The slot is armed before the rename: a signal in between finds no
    // conversion name to give back, which is harmless.
    if (disk_) slot_ = ArmRenameSlot(DiskPath(DiskBase() + kConversionExtension), DiskPath(disk_->name));
    bool renamed = false;
    int error = 0;
    if (disk_) {
        renamed = Vok::Platform::RenameNoReplace(DiskPath(disk_->name).c_str(), DiskPath(DiskBase() + kConversionExtension).c_str());
    } else {
        renamed = RenameFileAt(RootedPath(archive_, plainName_.c_str()), conversionName_.c_str());
    }
    if (!renamed) error = errno;
    if (renamed) {
        renamePending_ = true;
        // Looked up by its whole name: the database finds that file at once
        // (the longest registered extension, "convert-tex.txt", gives its
        // type). Without ".txt" it would first ask for a file of the bare
        // name, and that miss makes the file layer search the folder for
        // it in any case, once a description.
        sourcePath_ = conversionName_;
        prepared_ = true;
        return;
    }
    FreeRenameSlot(slot_);
    std::string cause;
    if (disk_ ? error == EEXIST : FileExistsAt(RootedPath(archive_, conversionName_.c_str())))
        cause = "'" + Shown(Vok::File::Path(conversionName_.c_str()).GetFileName()) + "' exists already";
    else if (disk_)
        cause = Cause(error);
    FailWithCause("Unable to rename file '$(FILE_NAME)' in subst '$(ARCHIVE)'", cause,
                  {{"file_name", Shown(plainName_).c_str()}, {"archive", ArchiveText()}});
}

bool QADTextureConvertFileRPC::RemoveOldOutputs(std::string &cause) {
    for (const std::string &name : disk_->oldOutputs) {
        if (::unlink(DiskPath(name).c_str()) != 0 && errno != ENOENT) {
            cause = "the old '" + Shown(name) + "' cannot be removed: " + Cause(errno);
            return false;
        }
    }
    disk_->oldOutputs.clear();
    return true;
}

bool QADTextureConvertFileRPC::WriteDiskOutput(std::string &cause) {
    // X.texture.txt less its last extension, in the description's case.
    const std::string leaf = disk_->name.substr(0, disk_->name.size() - std::strlen(".txt"));
    const std::string target = DiskPath(leaf);
    Vok::Platform::FileReplacement replacement;
    if (!replacement.Begin(target)) {
        cause = Cause(errno);
        return false;
    }
    bool ok = false;
    {
        Vok::File file;
        errno = 0;
        if (file.Open(replacement.Handle().c_str(), Vok::File::kCreateTruncate | 1).Succeeded()) {
            ok = resource_->WriteOutputTo(file, !g_accelerationDisabled.load());
            const int error = errno;
            ok = file.Close() == 0 && ok;
            if (!ok && resource_->GetLastError().empty()) cause = Cause(error ? error : errno);
        } else {
            cause = Cause(errno);
        }
    }
    // The new output takes the old one's place in one step (the old stays
    // until then); an old output under another case goes after it.
    if (ok && !replacement.Commit()) {
        cause = Cause(errno);
        ok = false;
    }
    if (!ok) return false;
    std::vector<std::string> others;
    for (const std::string &name : disk_->oldOutputs)
        if (name != leaf) others.push_back(name);
    disk_->oldOutputs = std::move(others);
    return RemoveOldOutputs(cause);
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
        std::string cause;
        if (disk_) {
            Vok::File::Path folder;
            const bool named = Vok::File::Path::JoinConfined(root.Text(), ArchiveText(), folder);
            cause = named ? "neither the folder '" + Shown(folder.Text()) + "' nor its archive '" +
                                Shown(std::string(folder.Text()) + ".vka") + "' can be mounted, or all " +
                                std::to_string(kAssetArchiveCacheSize) + " open archives are in use"
                          : "it is no plain folder name below the content root";
        }
        FailWithCause("Unable to open subst '$(ARCHIVE)'", cause, {{"archive", ArchiveText()}});
        return;
    }
    // Messages name the description the user wrote, not its conversion
    // name.
    const std::string shown = Shown(plainName_);
    const char *described = shown.c_str();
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
        std::string cause = resource_->GetLoadError();
        const std::string links = disk_ ? DanglingImageLinks(disk_->folder, DiskBase() + kConversionExtension) : "";
        if (!links.empty()) cause += (cause.empty() ? "" : ": ") + links;
        FailWithCause("Unable to load source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'", cause,
                      {{"file_name", described}, {"archive", ArchiveText()}});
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
        if (locked_) {
            std::string cause;
            bool written = false;
            if (disk_) {
                written = WriteDiskOutput(cause);
            } else {
                written = resource_->WriteOutputFile(outputPath_.c_str(), !g_accelerationDisabled.load());
            }
            if (!written) {
                FailWithCause("Unable to write output file '$(FILE_NAME)'", cause,
                              {{"file_name", Shown(outputPath_).c_str()}});
                const std::string &error = resource_->GetLastError();
                if (!error.empty()) Report(log_, 1, error.c_str());
            }
        }
    } catch (const std::exception &e) {
        Fail("Exception '$(ERROR)' thrown while processing '$(FILE_NAME)'",
             {{"error", e.what()}, {"file_name", Shown(outputPath_).c_str()}});
    }
    if (renamePending_) {
        renamePending_ = false;
        const bool back = RenameBack();
        const int error = errno;
        FreeRenameSlot(slot_);
        if (!back)
            FailWithCause("Unable to rename file '$(FILE_NAME)' in subst '$(ARCHIVE)'",
                          (disk_ ? Cause(error) + "; " : std::string()) + "the description '" + Shown(plainName_) +
                              "' keeps that name until the next run restores it",
                          {{"file_name", Shown(conversionName_).c_str()}, {"archive", ArchiveText()}});
    }
}

void QADTextureConvertFileRPC::Release(int32_t) {
    // A failed conversion keeps the output an earlier run made: an output
    // goes only when a new one takes its place.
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
    bool link = false; // a symbolic link on disk (folder is then false)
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
        entries.push_back(FolderEntry{name, find.IsFolder(), find.IsLink()});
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

// The folder's real path, or "" with errno set.
std::string RealPath(const std::string &path) {
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string real = resolved;
    std::free(resolved);
    return real;
}

bool IsAtOrBelow(const std::string &path, const std::string &folder) {
    if (folder == "/") return !path.empty() && path[0] == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// What a symbolic link found in a disk folder leads to.
enum class LinkTarget { kNotFolder, kInside, kOutside, kUnknown };

// Whether the link name in the disk folder (its real path) leads to a
// folder, and whether that folder resolves to the content root or below.
// shown receives its target as the disk resolves it, cause why it cannot
// be told.
LinkTarget FollowFolderLink(const std::string &realFolder, const std::string &name, const std::string &realRoot,
                            std::string &shown, std::string &cause) {
    const std::string link = JoinPath(realFolder, name);
    struct stat info;
    if (::stat(link.c_str(), &info) != 0) {
        // A link whose target is gone, or that leads round in a circle.
        if (errno == ENOENT) return LinkTarget::kNotFolder;
        cause = Cause(errno);
        return LinkTarget::kUnknown;
    }
    if (!S_ISDIR(info.st_mode)) return LinkTarget::kNotFolder;
    shown = RealPath(link);
    if (shown.empty()) {
        cause = Cause(errno);
        return LinkTarget::kUnknown;
    }
    return IsAtOrBelow(shown, realRoot) ? LinkTarget::kInside : LinkTarget::kOutside;
}

// Whether a folder given for a conversion on disk lies below the content
// root as written: no "." or ".." component, and the root's own text in
// front. Its real path is checked folder by folder as the walk goes. cause
// says why not.
bool IsWrittenBelowRoot(const std::string &folder, const std::string &root, std::string &cause) {
    size_t start = 0;
    for (size_t i = 0; i <= folder.size(); ++i) {
        if (i < folder.size() && folder[i] != '/' && folder[i] != '\\') continue;
        const std::string component = folder.substr(start, i - start);
        if (component == "." || component == "..") {
            cause = "the path holds a '" + component + "' component; give the folder's path without it";
            return false;
        }
        start = i + 1;
    }
    Vok::File::Path inside((folder + "/x").c_str());
    if (root.empty() || inside.Truncated() || !inside.MakeRelativeTo(root.c_str())) {
        cause = "it is not below the content root '" + Shown(root) + "'";
        return false;
    }
    return true;
}

// The decoded bytes a description's images will take (4 a pixel, from the
// image headers), read before anything is decoded: the images its text
// names, as the conversion's own reader finds them (folder: the
// description's folder, with its separator). An image above the decoding
// limits, or that cannot be read at all, counts 0 (its job fails without
// decoding it); one whose size cannot be told counts the whole budget.
uint64_t DecodeBytes(const std::string &text, const std::string &folder) {
    uint64_t total = 0;
    for (const std::string &image : Vok::DescribedImagePaths(text, folder)) {
        // (The file layer finds a name given in another case.)
        uint32_t width = 0, height = 0;
        if (Vok::Bitmap::ReadSize(image.c_str(), width, height)) {
            const uint64_t bytes = uint64_t(width) * height * 4;
            if (width <= Vok::Bitmap::kMaxSide && height <= Vok::Bitmap::kMaxSide && bytes <= Vok::Bitmap::kMaxBytes)
                total += bytes;
        } else if (Vok::File::Exists(image.c_str()).Succeeded()) {
            total += kDecodeBudget;
        }
    }
    return total;
}

// Gives a description left under its conversion name by a run that ended
// before it could rename it back (killed) its name again. True when
// restored; plain receives the restored name. Only called while the folder
// is this run's own (its lock is held), so no live conversion is in flight
// there.
bool RestoreLeftover(const Vok::PString &archiveName, const std::string &folder, const std::string &diskFolder,
                     const std::string &name, std::string &plain, ResultsLog &log) {
    plain = name.substr(0, name.size() - std::strlen(kConversionExtension)) + kDescriptionExtension;
    const std::string to = JoinPath(folder, plain);
    bool renamed = false;
    int error = 0;
    if (archiveName.Length() == 0) {
        renamed = Vok::Platform::RenameNoReplace(JoinPath(diskFolder, name).c_str(), JoinPath(diskFolder, plain).c_str());
        error = errno;
    } else {
        renamed = RenameFileAt(RootedPath(archiveName, JoinPath(folder, name).c_str()), to.c_str());
    }
    if (!renamed) {
        const std::string text = std::string("Unable to restore '$(FILE_NAME)' from '$(OLD_NAME)', left by an "
                                             "interrupted conversion") +
                                 (error ? ": " + Cause(error) : std::string());
        Report(log, 3, text.c_str(), {{"file_name", Shown(to).c_str()}, {"old_name", Shown(name).c_str()}});
        return false;
    }
    Report(log, 2, "Restored '$(FILE_NAME)' from '$(OLD_NAME)', left by an interrupted conversion",
           {{"file_name", Shown(to).c_str()}, {"old_name", Shown(name).c_str()}});
    return true;
}

// Whether the walk enters the link name of the folder (a link to a folder
// that resolves inside the content root). A link to a folder outside the
// root, or one that cannot be followed, is named in a warning with the
// reason: it is never passed over in silence.
bool FollowsFolderLink(const std::string &realFolder, const std::string &folder, const std::string &name,
                       const std::string &realRoot, ResultsLog &log) {
    std::string target, cause;
    switch (FollowFolderLink(realFolder, name, realRoot, target, cause)) {
    case LinkTarget::kInside: return true;
    case LinkTarget::kNotFolder: return false;
    case LinkTarget::kOutside:
        cause = "it is a symbolic link to the folder '" + Shown(target) + "', outside the content root '" +
                Shown(realRoot) + "'";
        break;
    case LinkTarget::kUnknown: cause = "it is a symbolic link that cannot be followed: " + cause; break;
    }
    Report(log, 2, "Skipped the descriptions below '$(FILE_NAME)': $(CAUSE)",
           {{"file_name", Shown(JoinPath(folder, name)).c_str()}, {"cause", cause.c_str()}});
    return false;
}

// The first name of path below the content root (as written, root text in
// front) that holds a ':', or "".
std::string NameWithColon(const std::string &path, const std::string &root) {
    if (root.empty() || path.compare(0, root.size(), root) != 0) return std::string();
    size_t start = root.size();
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        if (name.find(':') != std::string::npos) return name;
        start = end + 1;
    }
    return std::string();
}

void ReportSearchFailure(ResultsLog &log, const std::string &folder, int error) {
    if (error == 0 || error == ENOENT || error == ENOTDIR) {
        Report(log, 3, "Unable to search path: '$(FILE_NAME)'", {{"file_name", Shown(folder).c_str()}});
    } else {
        Report(log, 3, "Unable to search path: '$(FILE_NAME)': $(CAUSE)",
               {{"file_name", Shown(folder).c_str()}, {"cause", Cause(error).c_str()}});
    }
}

} // namespace

int CompressTexturesInFolder(const Vok::PString &archiveName, const char *folder, ResultsLog &log) {
    const std::string top = folder ? folder : "";
    const bool onDisk = archiveName.Length() == 0;
    // On disk, the content root as the disk knows it: every folder the walk
    // converts must resolve below it before any file in it is changed.
    std::string realRoot;
    const std::string rootText = onDisk ? std::string(GetContentRootPath().Text()) : std::string();
    if (onDisk) {
        struct stat info;
        if (top.empty() || ::stat(top.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            ReportSearchFailure(log, top, top.empty() ? 0 : errno);
            return 0;
        }
        const std::string root = GetContentRootPath().Text();
        std::string cause;
        if (IsWrittenBelowRoot(top, root, cause)) {
            realRoot = RealPath(root);
            if (realRoot.empty()) cause = "the content root '" + Shown(root) + "' cannot be resolved: " + Cause(errno);
        }
        if (!cause.empty()) {
            Report(log, 3, "Unable to convert the descriptions below '$(FILE_NAME)': $(CAUSE)",
                   {{"file_name", Shown(top).c_str()}, {"cause", cause.c_str()}});
            return 0;
        }
    }
    RestoreOnSignal restoring;
    bool success = true;
    bool abandoned = false;
    std::deque<std::unique_ptr<QADTextureConvertFileRPC>> jobs;
    uint64_t decodeInFlight = 0;
    auto finishOldest = [&]() {
        std::unique_ptr<QADTextureConvertFileRPC> job = std::move(jobs.front());
        jobs.pop_front();
        job->Wait();
        decodeInFlight -= job->DecodeCost();
        if (!job->Ok()) success = false;
        if (job->ChainFailed()) {
            Report(log, 3, static_cast<const char *>(GetInterfaceText(Vok::PString("$qad_texture_compress_err"))));
            abandoned = true;
        }
    };

    // Depth first, without recursion: the folders still to walk, the next
    // one last.
    VisitedFolders visited;
    std::vector<std::string> pending{top};
    bool first = true;
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        const bool isTop = first;
        first = false;
        if (LayerLength(archiveName, current) + 2 > kLongestPath) { // room for "/*"
            Report(log, 3, "Unable to search path: '$(FILE_NAME)': the path is too long (with \"/*\" it passes the 259 "
                           "characters the file layer handles)",
                   {{"file_name", Shown(current).c_str()}});
            success = false;
            continue;
        }
        if (!visited.FirstVisit(archiveName, current)) continue;

        // The folder as the disk knows it, proven below the content root,
        // and this run's own while its descriptions are converted.
        std::string realFolder;
        std::shared_ptr<FolderLock> lock;
        if (onDisk) {
            realFolder = RealPath(current);
            if (realFolder.empty()) {
                ReportSearchFailure(log, current, errno);
                success = false;
                continue;
            }
            if (!IsAtOrBelow(realFolder, realRoot)) {
                Report(log, 3, "Unable to convert the descriptions below '$(FILE_NAME)': $(CAUSE)",
                       {{"file_name", Shown(current).c_str()},
                        {"cause", ("it leads to '" + Shown(realFolder) + "', outside the content root '" +
                                   Shown(realRoot) + "'")
                                      .c_str()}});
                success = false;
                continue;
            }
            int error = 0;
            lock = FolderLock::Take(realFolder, error);
            if (!lock) {
                if (error == EWOULDBLOCK) {
                    Report(log, 3, "Unable to convert the descriptions below '$(FILE_NAME)': $(CAUSE)",
                           {{"file_name", Shown(current).c_str()},
                            {"cause", "another conversion is running there; they are left to it"}});
                } else {
                    ReportSearchFailure(log, current, error);
                }
                success = false;
                continue;
            }
        }
        std::vector<FolderEntry> entries;
        errno = 0;
        if (!ListFolder(archiveName, current, entries)) {
            ReportSearchFailure(log, current, errno);
            success = false;
            if (isTop) break;
            continue;
        }

        std::vector<std::string> descriptions;
        std::vector<std::string> subfolders;
        // Every name of the folder by its lower-cased form: one look-up a
        // name, so a folder of n descriptions costs n, not n times n.
        std::unordered_map<std::string, std::vector<std::string>> byLower;
        byLower.reserve(entries.size());
        for (const FolderEntry &e : entries)
            if (!e.folder) byLower[Lower(e.name)].push_back(e.name);
        for (const FolderEntry &e : entries) {
            if (e.folder) {
                subfolders.push_back(e.name);
            } else if (e.link && onDisk && FollowsFolderLink(realFolder, current, e.name, realRoot, log)) {
                // A linked folder inside the root is converted like any
                // other (each folder once, by its identity).
                subfolders.push_back(e.name);
            } else if (HasFileExtension(e.name.c_str(), "texture.txt")) {
                descriptions.push_back(e.name);
            } else if (EndsWithIgnoreCase(e.name, kConversionExtension)) {
                const std::string base = e.name.substr(0, e.name.size() - std::strlen(kConversionExtension));
                if (byLower.count(Lower(base + kDescriptionExtension))) continue; // its description is there
                std::string plain;
                if (RestoreLeftover(archiveName, current, realFolder, e.name, plain, log)) {
                    descriptions.push_back(plain);
                    byLower[Lower(plain)].push_back(plain);
                } else {
                    success = false;
                }
            }
        }

        std::sort(descriptions.begin(), descriptions.end());
        for (const std::string &name : descriptions) {
            const std::string path = JoinPath(current, name);
            // Names that differ only in case are one name to the resource
            // system: neither can be converted without the other.
            const std::vector<std::string> &twins = byLower[Lower(name)];
            if (twins.size() > 1) {
                const std::string &other = twins[0] == name ? twins[1] : twins[0];
                Report(log, 3, "Unable to convert '$(FILE_NAME)': '$(OTHER_NAME)' beside it differs only in case",
                       {{"file_name", Shown(path).c_str()}, {"other_name", Shown(other).c_str()}});
                success = false;
                continue;
            }
            if (LayerLength(archiveName, path) + kConversionGrowth > kLongestPath) {
                Report(log, 3, "Unable to convert '$(FILE_NAME)': the path is too long (as X.convert-tex.txt it "
                               "passes the 259 characters the file layer handles)",
                       {{"file_name", Shown(path).c_str()}});
                success = false;
                continue;
            }
            std::unique_ptr<DiskPlace> place;
            uint64_t cost = 0;
            if (onDisk) {
                // The conversion reaches the description as "archive:rest";
                // a ':' in a name there reads as a drive or mount prefix.
                const std::string colon = NameWithColon(path, rootText);
                if (!colon.empty()) {
                    Report(log, 3, "Unable to convert '$(FILE_NAME)': $(CAUSE)",
                           {{"file_name", Shown(path).c_str()},
                            {"cause", ("the name '" + Shown(colon) +
                                       "' below the content root holds a ':', which paths take for a drive or mount "
                                       "prefix; rename it")
                                          .c_str()}});
                    success = false;
                    continue;
                }
                place = std::make_unique<DiskPlace>();
                place->folder = realFolder;
                place->name = name;
                const std::string base = name.substr(0, name.size() - std::strlen(kDescriptionExtension));
                auto outputs = byLower.find(Lower(base + ".texture"));
                if (outputs != byLower.end()) place->oldOutputs = outputs->second;
                place->lock = lock;
                // Read once here for the budget, by the reader the
                // conversion uses: a description that is no regular file,
                // or too large, is refused before anything is renamed.
                std::string text, why;
                if (!Vok::ReadTextureDescription(path.c_str(), text, why)) {
                    Report(log, 3, "Unable to convert '$(FILE_NAME)': $(CAUSE)",
                           {{"file_name", Shown(path).c_str()},
                            {"cause", ("the description cannot be read: " + why).c_str()}});
                    success = false;
                    continue;
                }
                cost = DecodeBytes(text, JoinPath(current, ""));
            }
            while (!jobs.empty() && (jobs.size() >= kJobsInFlight || decodeInFlight + cost > kDecodeBudget))
                finishOldest();
            auto job = std::make_unique<QADTextureConvertFileRPC>(archiveName, path.c_str(), std::move(place), log, cost);
            decodeInFlight += cost;
            job->Prepare();
            job->Queue();
            job->Start();
            jobs.push_back(std::move(job));
        }
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) pending.push_back(JoinPath(current, *it));
    }
    while (!jobs.empty()) finishOldest();
    if (abandoned) return 1;
    return success ? 2 : 0;
}

bool DeleteCompressedTextures(const Vok::PString &archiveName, const char *folder) {
    bool ok = true;
    VisitedFolders visited;
    // On disk only what lies below the content root, as written and as the
    // disk resolves it, is ever deleted.
    std::string realRoot;
    if (archiveName.Length() == 0) {
        std::string cause;
        if (!folder || !IsWrittenBelowRoot(folder, GetContentRootPath().Text(), cause)) return false;
        realRoot = RealPath(GetContentRootPath().Text());
        if (realRoot.empty()) return false;
    }
    std::vector<std::string> pending{folder ? folder : ""};
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        std::vector<FolderEntry> entries;
        if (!visited.FirstVisit(archiveName, current)) continue;
        if (!realRoot.empty() && !IsAtOrBelow(RealPath(current), realRoot)) {
            ok = false;
            continue;
        }
        if (LayerLength(archiveName, current) + 2 > kLongestPath || !ListFolder(archiveName, current, entries)) {
            ok = false;
            continue;
        }
        const std::string realCurrent = realRoot.empty() ? std::string() : RealPath(current);
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const std::string path = JoinPath(current, it->name);
            std::string target, cause;
            if (it->folder || (it->link && !realCurrent.empty() &&
                               FollowFolderLink(realCurrent, it->name, realRoot, target, cause) == LinkTarget::kInside)) {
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
