// The database core's operations on its tables and the scans of the asset
// folders.
#include "kelvaro/assetdb/DatabaseCore.h"

#include "contentdata/ConfigText.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Stream.h"
#include "contentdata/TagFileIO.h"
#include "kelvaro/assetdb/AssetText.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/DependencyTable.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/support/ResultsLog.h"
#include "vokbase/Exception.h"
#include "vokbase/FileFind.h"
#include "vokbase/Sync.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using assettext::Text;

Vok::String MakeString(const std::string &s) {
    return s.empty() ? Vok::String() : Vok::String(s.c_str(), int(s.size()));
}

std::string RootText() { return GetContentRootPath().Text(); }

// root + "/" + relative.
std::string UnderRoot(const std::string &relative) {
    std::string path = RootText();
    if (!path.empty() && path.back() != '/') path += '/';
    return path + relative;
}

// A relative name that stays below its folder: no "..", not absolute, no
// drive or substitution prefix.
bool IsPlainRelative(const char *name) {
    return name && *name && Vok::File::Path::IsSafeRelativeName(name);
}

bool IsBuiltInLibrary(const char *library) {
    if (std::strcmp(library, "base") == 0) return true;
    return std::strncmp(library, "builtin/", 8) == 0 && library[8] >= '1' && library[8] <= '9' && !library[9];
}

// ---------------------------------------------------------------------------
// Walking an asset's files

// The configuration file names an asset folder may hold, in the order
// they are tried.
constexpr const char *kConfigNames[] = {"config.chump", "config.txt"};

struct TreeInfo {
    uint64_t sum = 0;
    int64_t size = 0;
    bool scripts = false;
    bool anyFile = false;
    // Bit n: the folder itself lists an entry named kConfigNames[n] in
    // some case; bit n + 4: in exactly that case (set by a disk walk only).
    uint8_t configNames = 0;
    // The size listed for the regular file of exactly that name, else -1.
    int64_t configSize[std::size(kConfigNames)] = {-1, -1};
    // Which of kConfigNames the configuration was read from, else -1.
    int loadedConfig = -1;
    // Bit n: an entry of the folder itself named kConfigNames[n] in some
    // case is a regular file (a disk walk only).
    uint8_t configFiles = 0;
    // The folder itself holds a sub-folder (or an entry of unknown kind),
    // or an entry named as a texture, its description or a conversion's
    // description (a disk walk only).
    bool notFlatOrTextures = false;
    // The disk folder walked, where the walk's caller names it.
    std::string folder;
};

uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

uint64_t NameHash(const std::string &name) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

bool IsScriptName(const char *name) {
    const char *dot = std::strrchr(name, '.');
    return dot && (strcasecmp(dot, ".gs") == 0 || strcasecmp(dot, ".gse") == 0);
}

// One file: its name, size and time enter the sum in an order-free way
// (the listing order of a folder is not stable).
void AddFile(TreeInfo &info, const std::string &relative, uint64_t size, int64_t seconds, int64_t nanoseconds) {
    info.anyFile = true;
    info.size += int64_t(size);
    info.sum += Mix(NameHash(relative) ^ Mix(size * 0x9E3779B97F4A7C15ULL + uint64_t(seconds)) ^ uint64_t(nanoseconds));
    if (IsScriptName(relative.c_str())) info.scripts = true;
}

// ---------------------------------------------------------------------------
// Listing folders on disk: getdents64 into buffers kept by the thread, one
// per depth of a walk in progress, so that a folder costs its open, its
// listing and its close, and nothing is allocated for it.

constexpr size_t kListingBytes = 32 * 1024;
constexpr int kDeepest = 64; // folders below an asset's own that are walked
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

char *ListingBuffer(int depth) {
    thread_local std::vector<std::unique_ptr<char[]>> buffers;
    if (size_t(depth) >= buffers.size()) buffers.resize(size_t(depth) + 1);
    std::unique_ptr<char[]> &buffer = buffers[size_t(depth)];
    if (!buffer) buffer.reset(new char[kListingBytes]);
    return buffer.get();
}

// Calls f(name, type) for each entry of the open folder fd but "." and
// "..", with the type the listing gives (DT_UNKNOWN where the file system
// does not say). depth picks the buffer: f may list a folder one deeper.
template <class F> void ForEachEntry(int fd, int depth, F &&f) {
    char *buffer = ListingBuffer(depth);
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer, kListingBytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto *e = reinterpret_cast<const struct dirent64 *>(buffer + at);
            if (e->d_reclen == 0) return;
            at += e->d_reclen;
            const char *name = e->d_name;
            if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
            f(name, e->d_type);
        }
    }
}

// An open folder, closed when it goes.
struct OpenFolder {
    int fd = -1;
    OpenFolder() = default;
    explicit OpenFolder(int opened) : fd(opened) {}
    ~OpenFolder() {
        if (fd >= 0) ::close(fd);
    }
    OpenFolder(const OpenFolder &) = delete;
    OpenFolder &operator=(const OpenFolder &) = delete;
};

// A name the validation's texture check looks at: "*.texture",
// "*.texture.txt", "*.convert-tex.txt" (in any case, a name before the dot).
bool IsTextureKindName(const char *name) {
    const size_t n = std::strlen(name);
    for (const char *ext : {".texture", ".texture.txt", ".convert-tex.txt"}) {
        const size_t e = std::strlen(ext);
        if (n > e && strcasecmp(name + n - e, ext) == 0) return true;
    }
    return false;
}

// The files below the open folder fd (left open); symbolic links are not
// followed. Only regular files are asked for their size and time.
void WalkDisk(int fd, std::string &relative, TreeInfo &info, int depth) {
    const size_t base = relative.size();
    ForEachEntry(fd, depth, [&](const char *name, unsigned char type) {
        int exact = -1, named = -1;
        if (depth == 0)
            for (size_t n = 0; n < std::size(kConfigNames); ++n)
                if (strcasecmp(name, kConfigNames[n]) == 0) {
                    const bool same = std::strcmp(name, kConfigNames[n]) == 0;
                    info.configNames = uint8_t(info.configNames | 1u << n | (same ? 1u << (n + 4) : 0u));
                    named = int(n);
                    if (same) exact = int(n);
                }
        if (depth == 0 && (type == DT_DIR || IsTextureKindName(name))) info.notFlatOrTextures = true;
        relative.resize(base);
        if (base) relative += '/';
        relative += name;
        if (type == DT_UNKNOWN || type == DT_REG) {
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (depth == 0) info.notFlatOrTextures = true; // of a kind not known
                return;
            }
            if (S_ISREG(st.st_mode)) {
                AddFile(info, relative, uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
                if (exact >= 0) info.configSize[exact] = int64_t(st.st_size);
                if (named >= 0) info.configFiles = uint8_t(info.configFiles | 1u << named);
                return;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
            if (depth == 0 && type == DT_DIR) info.notFlatOrTextures = true;
        }
        if (type == DT_DIR && depth < kDeepest) {
            const OpenFolder sub(::openat(fd, name, kFolderFlags));
            if (sub.fd >= 0) WalkDisk(sub.fd, relative, info, depth + 1);
        }
    });
    relative.resize(base);
}

bool WalkDiskFolder(const std::string &path, TreeInfo &info) {
    const OpenFolder folder(::open(path.c_str(), kFolderFlags));
    if (folder.fd < 0) return false;
    std::string relative;
    WalkDisk(folder.fd, relative, info, 0);
    return true;
}

// The files below folder inside a mounted archive.
void WalkArchive(const Vok::PString &mount, const std::string &folder, const std::string &relative, TreeInfo &info,
                 int depth) {
    Vok::File::Find find;
    const std::string pattern = folder + "/*";
    bool more = false;
    try {
        more = find.Open(pattern.c_str(), mount);
    } catch (...) {
        return;
    }
    for (; more; more = find.Next()) {
        const std::string name = find.GetName();
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        if (find.IsFolder()) {
            if (depth < 64) WalkArchive(mount, folder + "/" + name, rel, info, depth + 1);
        } else {
            AddFile(info, rel, find.GetSize(), find.GetTime(), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Libraries: an archive "<root>/<name>.vka" read through the archive cache,
// else the folder "<root>/<name>" read directly.

struct Library {
    Vok::PString name;
    MorvexResourceDatabase *archive = nullptr; // held while the Library lives
    std::string diskFolder;                    // "<root>/<name>" when no archive
    bool usable = false;

    explicit Library(const Vok::PString &libraryName) : name(libraryName) {
        if (name.Length() == 0) {
            diskFolder = RootText();
            usable = !diskFolder.empty();
            return;
        }
        if (!IsPlainRelative(Text(name))) return;
        if (ArchiveFileExists(Text(name))) {
            archive = AcquireAssetArchive(name, Vok::PString(RootText().c_str()));
            usable = archive != nullptr;
        } else {
            diskFolder = UnderRoot(Text(name));
            usable = true;
        }
    }
    ~Library() { ReleaseAssetArchive(archive); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    Vok::PString Mount() const { return archive ? archive->GetMountName() : Vok::PString(); }
    std::string DiskPath(const std::string &relative) const {
        return relative.empty() ? diskFolder : diskFolder + "/" + relative;
    }
};

// Reads a config text file of a folder just listed (open as folderFd),
// named exactly so, as the file layer would (its text read whole, then
// parsed; a text that does not parse leaves out empty). listedSize is its
// size as listed (-1 when unknown): a read that brings exactly that many
// bytes into a larger buffer has met the end, without a call to find it.
// False when it cannot be read here, or is larger than is worth holding
// whole: the file layer then reads it.
bool ReadListedConfigText(int folderFd, const char *name, int64_t listedSize, ACSChunkRef &out) {
    constexpr size_t kLargest = 1 << 20;
    constexpr size_t kKeptBytes = 64 * 1024;
    thread_local std::vector<char> bytes(16 * 1024); // reused from asset to asset
    // A rare large text does not keep its room for the rest of the scan,
    // whatever way this read ends (the file layer reads one too large).
    struct KeepSmall {
        std::vector<char> &bytes;
        ~KeepSmall() {
            if (bytes.size() > kKeptBytes) std::vector<char>(kKeptBytes).swap(bytes);
        }
    } keepSmall{bytes};
    if (listedSize >= 0 && size_t(listedSize) < kLargest && size_t(listedSize) >= bytes.size())
        bytes.resize(size_t(listedSize) + 1);
    // The open never waits (a FIFO without a writer would hold the scan for
    // good); a name the listing did not show as a regular file must be one.
    const int fd = ::openat(folderFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    if (listedSize < 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
    }
    size_t size = 0;
    bool ok = true;
    for (;;) {
        if (size == bytes.size()) {
            if (size >= kLargest) {
                ok = false;
                break;
            }
            bytes.resize(size * 2);
        }
        const ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        size += size_t(got);
        if (listedSize >= 0 && size == size_t(listedSize) && size < bytes.size()) break;
    }
    ::close(fd);
    if (!ok) return false;
    ACSChunkRef tree;
    bool parsed = true;
    {
        auto *block = new Vok::DynamicBuffer;
        block->SetExternal(bytes.data(), uint32_t(size));
        TBuffer stream(block, true);
        try {
            ConfigTextRead(tree, stream, false);
        } catch (const Vok::Exception &) {
            parsed = false;
        }
    }
    if (!parsed) {
        out.Reset();
        return true;
    }
    out.Swap(tree);
    return true;
}

// With listed, the walk of the folder just made (open as folderFd): a name
// it did not list in any case is not tried (each try of a missing name
// looks for it in every case, a dozen calls to the system), and a config
// text it listed by its exact name is read directly.
bool LoadConfigFromDisk(const std::string &folder, ACSChunkRef &out, const TreeInfo *listed = nullptr,
                        int folderFd = -1, int *which = nullptr) {
    for (size_t n = 0; n < std::size(kConfigNames); ++n) {
        if (which) *which = int(n);
        if (listed && !(listed->configNames & (1u << n))) continue;
        const char *name = kConfigNames[n];
        if (listed && folderFd >= 0 && (listed->configNames & (1u << (n + 4))) &&
            TagFileFormOf(name, nullptr) == TagFileForm::ConfigText) {
            ACSChunkRef loaded;
            if (ReadListedConfigText(folderFd, name, listed->configSize[n], loaded)) {
                if (!loaded.IsEmpty() && !loaded.IsNull() && loaded->Type() == ACS_TYPE_CONTAINER) {
                    out = loaded;
                    return true;
                }
                continue;
            }
        }
        ACSChunkRef loaded;
        if (loaded.LoadFromFile(Vok::PString(folder.c_str()), name) && !loaded.IsEmpty() && !loaded.IsNull() &&
            loaded->Type() == ACS_TYPE_CONTAINER) {
            out = loaded;
            return true;
        }
    }
    return false;
}

bool LoadConfigFromMount(const Vok::PString &mount, const char *folder, ACSChunkRef &out) {
    for (const char *name : kConfigNames) {
        Vok::File::Path path;
        if (!Vok::File::Path::JoinConfined(folder, name, path)) return false;
        ACSChunkRef loaded;
        if (loaded.LoadFromFile(mount, path.Text()) && !loaded.IsEmpty() && !loaded.IsNull() &&
            loaded->Type() == ACS_TYPE_CONTAINER) {
            out = loaded;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The one-entry configuration cache

struct ConfigCache {
    std::mutex lock;
    const QADAssetRecord *record = nullptr;
    ACSChunkRef config;
};

ConfigCache &Cache() {
    static ConfigCache *cache = new ConfigCache();
    return *cache;
}

void SetBits(std::atomic<uint8_t> &bits, uint8_t clear, uint8_t set) {
    uint8_t old = bits.load();
    while (!bits.compare_exchange_weak(old, uint8_t((old & ~clear) | set))) {
    }
}

// The record's files walked once: checksum, size and scripts.
bool WalkRecordFiles(const QADAssetRecord &record, TreeInfo &info) {
    if (record.localFolder.Length()) {
        if (!IsPlainRelative(Text(record.localFolder))) return false;
        return WalkDiskFolder(UnderRoot(Text(record.localFolder)), info);
    }
    if (record.installedPath.Length()) {
        if (!IsPlainRelative(Text(record.installedPath))) return false;
        Library library(record.library);
        if (!library.usable) return false;
        if (library.archive) {
            WalkArchive(library.Mount(), Text(record.installedPath), std::string(), info, 0);
            return true;
        }
        return WalkDiskFolder(library.DiskPath(Text(record.installedPath)), info);
    }
    return false;
}

int32_t ChecksumOf(const TreeInfo &info) {
    const uint32_t c = uint32_t(info.sum ^ (info.sum >> 32));
    return c == 0 ? 1 : int32_t(c);
}

// Walks the record's files into info (walked: the walk was made and
// succeeded) and gives ComputeFilesChecksum's answer.
int32_t WalkForChecksum(const QADAssetRecord &record, TreeInfo &info, bool &walked) {
    walked = false;
    if (!record.localFolder.Length() && !record.installedPath.Length()) return 1;
    walked = WalkRecordFiles(record, info);
    return walked ? ChecksumOf(info) : 0;
}

// ComputeFilesSize from the walk of the record's files.
int64_t FilesSizeOf(const QADAssetRecord &record, const TreeInfo &info) {
    // An archive holds files only: an asset folder without any is not in it.
    if (!record.localFolder.Length() && !info.anyFile && record.library.Length() &&
        ArchiveFileExists(Text(record.library)))
        return -1;
    return info.size;
}

// The full refresh and the invalidation of dependents; config, when not
// empty, is the record's configuration already loaded: the refresh reads
// it in place of the file and empties it before the validation, which reads
// the file again, so the two trees of a large configuration are never held
// at once.
void Refresh(QADAssetRecord &record, bool full, ACSChunkRef *config, const TreeInfo *walked);

// The configuration a refresh has at hand while the dependency collector
// runs on its record: LoadRecordConfig gives it instead of reading and
// parsing the same file a second time.
struct ConfigAtHand {
    const QADAssetRecord *record = nullptr;
    const ACSChunkRef *config = nullptr;
};
thread_local ConfigAtHand t_atHand;

class LendConfig {
public:
    LendConfig(const QADAssetRecord &record, const ACSChunkRef &config) : saved_(t_atHand) {
        t_atHand = ConfigAtHand{&record, &config};
    }
    ~LendConfig() { t_atHand = saved_; }
    LendConfig(const LendConfig &) = delete;
    LendConfig &operator=(const LendConfig &) = delete;

private:
    ConfigAtHand saved_;
};

} // namespace

// ---------------------------------------------------------------------------

void AppendLocationKeys(const QADAssetRecord &record, QADPathSet &out) {
    // The folders are "local/<...>" and "editing/<...>": the key drops that prefix.
    const std::string_view local = Text(record.localFolder), editing = Text(record.editingFolder);
    if (local.size() > 6) out.insert("local:" + std::string(local.substr(6)));
    if (editing.size() > 8) out.insert("editing:" + std::string(editing.substr(8)));
    if (record.installedPath.Length())
        out.insert(std::string(Text(record.library)) + ":" + Text(record.installedPath));
}

bool GetRecordFolder(const QADAssetRecord &record, Vok::PString &library, Vok::File::Path &folder) {
    library = Vok::PString();
    if (record.localFolder.Length()) {
        folder = UnderRoot(Text(record.localFolder)).c_str();
        return IsPlainRelative(Text(record.localFolder)) && !folder.Truncated();
    }
    if (record.installedPath.Length()) {
        library = record.library;
        folder = Text(record.installedPath);
        return IsPlainRelative(Text(record.installedPath));
    }
    if (record.editingFolder.Length()) {
        folder = UnderRoot(Text(record.editingFolder)).c_str();
        return IsPlainRelative(Text(record.editingFolder)) && !folder.Truncated();
    }
    return false;
}

bool LoadAssetConfig(const Vok::PString &library, const char *folder, ACSChunkRef &out) {
    if (!folder || !*folder) return false;
    if (library.Length() == 0) return LoadConfigFromDisk(folder, out);
    if (!IsPlainRelative(folder)) return false;
    Library lib(library);
    if (!lib.usable) return false;
    if (lib.archive) return LoadConfigFromMount(lib.Mount(), folder, out);
    return LoadConfigFromDisk(lib.DiskPath(folder), out);
}

bool LoadRecordConfig(const QADAssetRecord &record, ACSChunkRef &out) {
    if (t_atHand.record == &record && t_atHand.config) {
        out = *t_atHand.config;
        return true;
    }
    Vok::PString library;
    Vok::File::Path folder;
    if (!GetRecordFolder(record, library, folder)) return false;
    return LoadAssetConfig(library, folder.Text(), out);
}

int32_t ComputeFilesChecksum(const QADAssetRecord &record) {
    TreeInfo info;
    bool walked = false;
    return WalkForChecksum(record, info, walked);
}

int64_t ComputeFilesSize(const QADAssetRecord &record) {
    if (!record.localFolder.Length() && !record.installedPath.Length()) return -1;
    TreeInfo info;
    if (!WalkRecordFiles(record, info)) return -1;
    return FilesSizeOf(record, info);
}

// ---------------------------------------------------------------------------
// Links

void RemoveKuidLinks(const KUID &kuid, KUIDList &sources) {
    QADDatabase &db = GetDatabase();
    db.resolution.CollectSources(kuid, sources);
    db.resolution.RemoveByTarget(kuid);
    db.obsoleteLinks.CollectSources(kuid, sources);
    db.obsoleteLinks.RemoveByTarget(kuid);
    ++db.changeCounter;
}

void RegisterObsoletes(QADAssetRecord &record, const ACSChunkRef &config) {
    QADDatabase &db = GetDatabase();
    const KUID own = record.kuid;
    KUIDList collected;
    static const Vok::PString kObsoleteTable("obsolete-table");
    const ACSChunkRef table = config.IsEmpty() ? ACSChunkRef() : config.GetContainer(kObsoleteTable);
    if (!table.IsEmpty() && !table.IsNull()) {
        for (int32_t i = 0, n = table.ChildCount(); i < n; ++i) {
            const KUID k = table.GetKUID(table.GetChildName(i), KUID::Null());
            if (k.IsNull() || k == own) continue;
            if (own.userId >= 0 && k.userId != own.userId) continue;
            collected.AddUnique(k);
        }
    }
    // Earlier versions of the asset's own KUID. A negative user number
    // admits only version 127, so it has none.
    if (own.userId >= 0 && own.userId >= KUID::kMinUserId && own.userId <= KUID::kMaxUserId)
        for (int32_t v = 0; v < own.version; ++v) collected.AddUnique(KUID(own.userId, own.contentId, v));
    const bool alsoResolve = (record.flags.load() & QADAssetRecord::kLocallyEnabled) &&
                             StoredBuildHundredths(record.build) <= 310 && record.IsLocallyAvailable();
    for (const KUID &k : collected) {
        db.obsoleteLinks.Add(k, own);
        if (alsoResolve) db.resolution.Add(k, own);
    }
    ++db.changeCounter;
}

// ---------------------------------------------------------------------------
// Refresh

namespace {

void Refresh(QADAssetRecord &record, bool full, ACSChunkRef *config, const TreeInfo *walked) {
    if (full) {
        DropAssetConfigCache(&record);
        KUIDList sources;
        RemoveKuidLinks(record.kuid, sources);

        ACSChunkRef loaded;
        bool haveConfig = false;
        if (config && !config->IsEmpty()) {
            loaded.Swap(*config);
            haveConfig = true;
        } else {
            haveConfig = LoadRecordConfig(record, loaded);
        }
        RegisterObsoletes(record, haveConfig ? loaded : ACSChunkRef());

        record.modifiedTime = record.localFolder.Length() ? Vok::Time::TimeStamp() : 0;
        if (!record.IsBuiltIn() && record.installedTime == 0) record.installedTime = record.modifiedTime;

        if (DependencyCollector collect = GetDependencyCollector()) {
            // A configuration that did not read is read again by the
            // collector, as before. The list goes before the validation
            // below (a table of a million KUIDs is a list of a million).
            KUIDList dependencies;
            std::optional<LendConfig> lent;
            if (haveConfig) lent.emplace(record, loaded);
            if (collect(record, dependencies)) QADDependencyTable::SetDependencies(record, dependencies);
        }
        // The validation below takes the tree when it would read that same
        // file: no earlier configuration name is there (it takes the first
        // it finds, the walk the first that read), the tree came from the
        // walk just made, and nothing else holds it.
        const int readFrom = walked && config ? walked->loadedConfig : -1;
        bool lend = haveConfig && readFrom >= 0 && loaded.GetPointer() && loaded->ReferenceCount() == 1;
        for (int n = 0; lend && n < readFrom; ++n) lend = !(walked->configNames & (1u << n));
        ACSChunkRef kept;
        if (lend) kept.Swap(loaded);
        loaded.Reset();

        TreeInfo info;
        bool walkedOk = walked != nullptr;
        if (walked) info = *walked;
        else walkedOk = WalkRecordFiles(record, info);
        if (walkedOk && info.scripts) {
            // Compiled libraries of older script versions are stale now.
            const std::string libraries = UnderRoot("cache/libraries");
            DeleteFileAt(RootedPath(Vok::PString(), libraries.c_str()));
            Vok::File::Md(libraries.c_str());
        }

        // Only the counts of the findings are kept here.
        ResultsLog log;
        log.SetCountsOnly(true);
        Vok::PString library;
        Vok::File::Path folder;
        bool valid = false;
        if (GetRecordFolder(record, library, folder)) {
            // The walk just listed this very folder: the configuration
            // names it found are not looked for again (each name not there
            // was a search in every case). A name it found as anything but
            // a regular file is left to the file layer to judge.
            int listedConfigs = -1;
            if (walkedOk && walked && !library.Length() && !info.folder.empty() && info.folder == folder.Text()) {
                const uint8_t names = info.configNames & 0x3;
                if ((names & ~info.configFiles) == 0) listedConfigs = names;
            }
            // A flat folder without texture files gives the validation's
            // texture check nothing to do: it is told so instead of
            // listing the folder again.
            std::optional<QADFlatFolderWithoutTextures> flat;
            if (listedConfigs >= 0 && !info.notFlatOrTextures) flat.emplace(folder.Text());
            std::optional<QADLentConfig> lent;
            if (!kept.IsEmpty() && !library.Length()) {
                Vok::File::Path configPath(folder.Text());
                configPath.AddPath(kConfigNames[readFrom]);
                if (!configPath.Truncated()) lent.emplace(configPath.Text(), std::move(kept));
            }
            kept.Reset();
            valid = QADValidateAsset(library, folder.Text(), log, nullptr, listedConfigs);
        }
        SetBits(record.stateFlags, QADAssetRecord::kFaulty | QADAssetRecord::kWarnings,
                uint8_t((valid ? 0 : QADAssetRecord::kFaulty) |
                        (log.GetWarningCount() > 0 ? QADAssetRecord::kWarnings : 0)));
        record.hasScripts = walkedOk && info.scripts;
        record.BuildKeywordList();
        // The same checksum ComputeFilesChecksum gives: an editing folder
        // alone has none (1), so a later comparison sees no change.
        record.filesChecksum = !record.IsLocallyAvailable() ? 1 : walkedOk ? ChecksumOf(info) : 0;
        MarkDatabaseChanged(kDirtyRecords);
        for (const KUID &k : sources)
            if (QADAssetRecord *source = FindRecord(k)) Refresh(*source, false, nullptr, nullptr);
    }
    SetBits(record.stateFlags, QADAssetRecord::kMissingDepsValid | QADAssetRecord::kFaultyDepsValid, 0);
    // Up the chain of dependents, stopping at those already invalid.
    KUIDList dependents;
    QADDependencyTable::CollectDependents(record.kuid, dependents);
    for (const KUID &k : dependents) {
        QADAssetRecord *dependent = FindRecord(k);
        if (!dependent || dependent == &record) continue;
        const uint8_t s = dependent->stateFlags.load();
        if (s & (QADAssetRecord::kMissingDepsValid | QADAssetRecord::kFaultyDepsValid))
            Refresh(*dependent, false, nullptr, nullptr);
    }
}

// Appends a copy of the record to the tables (its KUID is new).
QADAssetRecord *InsertCopy(const QADAssetRecord &record) {
    auto *copy = new QADAssetRecord(record);
    // Built from the copy's own fields on first use, or by the refresh that
    // follows an added record.
    copy->DropKeywordList();
    QADDatabase &db = GetDatabase();
    db.assetList.push_back(copy);
    db.assets.Insert(copy);
    db.sortedList.push_back(copy);
    return copy;
}

// AddRecord with the configuration and the walk of the files already made.
bool AddRecordWith(const QADAssetRecord &record, ACSChunkRef *config, const TreeInfo *walked, bool &added) {
    added = false;
    if (record.kuid.IsNull()) return false;
    if (QADAssetRecord *known = FindRecord(record.kuid)) return known->MergeLocations(record);
    QADAssetRecord *copy = InsertCopy(record);
    added = true;
    Refresh(*copy, true, config, walked);
    return true;
}

} // namespace

bool AddRecord(const QADAssetRecord &record) {
    bool added = false;
    return AddRecordWith(record, nullptr, nullptr, added);
}

void RefreshRecord(QADAssetRecord &record, bool full) { Refresh(record, full, nullptr, nullptr); }

void RemoveRecord(const KUID &kuid) {
    QADDatabase &db = GetDatabase();
    auto position = db.assets.Find(kuid);
    QADAssetRecord *record = position.Get();
    if (!record) return;
    DropAssetConfigCache(record);
    KUIDList sources;
    RemoveKuidLinks(kuid, sources);
    // A record of the part still to be sorted leaves that part one shorter.
    const auto listed = std::find(db.sortedList.begin(), db.sortedList.end(), record);
    if (listed != db.sortedList.end()) {
        if (size_t(listed - db.sortedList.begin()) < db.unsortedRecords.load()) db.unsortedRecords.fetch_sub(1);
        db.sortedList.erase(listed);
    }
    QADDependencyTable::SetDependencies(*record, KUIDList());
    db.assetList.erase(std::remove(db.assetList.begin(), db.assetList.end(), record), db.assetList.end());
    db.assets.EraseAt(position);
    delete record;
    for (const KUID &k : sources)
        if (QADAssetRecord *source = FindRecord(k)) Refresh(*source, false, nullptr, nullptr);
}

bool CheckLocations(QADAssetRecord &record) {
    const std::string root = RootText();
    auto existsOnDisk = [](const std::string &path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    };
    if (record.installedPath.Length()) {
        bool present = false;
        if (IsPlainRelative(Text(record.installedPath))) {
            Library library(record.library);
            if (library.archive) {
                const std::string inside = std::string(Text(library.Mount())) + ":" + Text(record.installedPath);
                present = Vok::File::Exists(inside.c_str()).Succeeded();
            } else if (library.usable) {
                present = existsOnDisk(library.DiskPath(Text(record.installedPath)));
            }
        }
        if (!present) record.ClearInstalledLocation();
    }
    if (record.localFolder.Length() &&
        !(IsPlainRelative(Text(record.localFolder)) && existsOnDisk(UnderRoot(Text(record.localFolder)))))
        record.ClearLocalFolder();
    if (record.editingFolder.Length() &&
        !(IsPlainRelative(Text(record.editingFolder)) && existsOnDisk(UnderRoot(Text(record.editingFolder)))))
        record.ClearEditingFolder();

    // One walk of the files gives the checksum and, when they changed, the
    // size and scripts of the refill.
    TreeInfo info;
    bool walked = false;
    const int32_t checksum = WalkForChecksum(record, info, walked);
    if (checksum != 0 && checksum == record.filesChecksum) return true;
    QADDatabase &db = GetDatabase();
    record.filesChecksum = checksum;
    ++db.changeCounter;
    record.size = -1;
    if (record.editingFolder.Length() && (record.localFolder.Length() || record.installedPath.Length())) return false;
    if (record.IsLocal()) {
        ACSChunkRef config;
        if (!LoadRecordConfig(record, config)) return false;
        record.size = record.SizeFromFilesSize(walked ? FilesSizeOf(record, info) : -1);
        if (!record.FillFromConfig(config, false)) return false;
        Refresh(record, true, &config, walked ? &info : nullptr);
    } else {
        QADDependencyTable::SetDependencies(record, KUIDList());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Scans

namespace {

// AddAssetFromFolder; on disk, with parentFd >= 0, the asset's folder is
// the entry of that name in the open folder parentFd.
AddResult AddAssetFromFolderAt(const char *folder, const Vok::PString &library, int kind, int parentFd,
                               const char *entry) {
    if (!folder || !*folder || !IsPlainRelative(folder)) return AddResult::Kept;
    const char *libraryName = Text(library);
    QADAssetRecord record;
    std::string diskFolder; // the asset's folder on disk, when it has one
    Vok::PString mount;     // else its library's mount
    std::unique_ptr<Library> lib;
    switch (kind) {
    case kScanLibrary:
        if (std::strcmp(libraryName, "local") == 0) {
            // The local library in the local-folder form, as commit makes it.
            const std::string local = std::string("local/") + folder;
            record.localFolder = MakeString(local);
            diskFolder = UnderRoot(local);
        } else {
            lib = std::make_unique<Library>(library);
            if (!lib->usable) return AddResult::Kept;
            record.installedPath = MakeString(folder);
            record.library = library;
            record.flags.fetch_or(QADAssetRecord::kKeptInstalled);
            if (lib->archive)
                mount = lib->Mount();
            else
                diskFolder = lib->DiskPath(folder);
        }
        if (IsBuiltInLibrary(libraryName)) record.stateFlags.fetch_or(QADAssetRecord::kBuiltIn);
        break;
    case kScanLocal:
    case kScanEditing: {
        const std::string base = *libraryName ? std::string(libraryName) + "/" + folder : std::string(folder);
        if (kind == kScanLocal)
            record.localFolder = MakeString(base);
        else
            record.editingFolder = MakeString(base);
        diskFolder = UnderRoot(base);
        break;
    }
    default:
        return AddResult::Kept;
    }

    TreeInfo info;
    bool walked = false;
    ACSChunkRef config;
    bool loaded = false;
    if (mount.Length()) {
        loaded = LoadConfigFromMount(mount, folder, config);
    } else {
        const OpenFolder at(parentFd >= 0 ? ::openat(parentFd, entry, kFolderFlags)
                                          : ::open(diskFolder.c_str(), kFolderFlags));
        walked = at.fd >= 0;
        if (walked) {
            std::string relative;
            WalkDisk(at.fd, relative, info, 0);
            info.folder = diskFolder;
        }
        int which = -1;
        loaded = LoadConfigFromDisk(diskFolder, config, walked ? &info : nullptr, at.fd, &which);
        if (loaded && walked) info.loadedConfig = which;
    }
    if (walked) record.size = info.size > INT32_MAX ? INT32_MAX : int32_t(info.size);
    if (!loaded || !record.FillFromConfig(config, true)) return AddResult::Unreadable;
    // The record keeps only a location that names exactly this asset's
    // folder (a load would drop any other): an asset in a hash folder that
    // is not its KUID's, or in a folder of a name the file cannot hold, is
    // left where it is.
    for (const AssetLocationKind where :
         {AssetLocationKind::Editing, AssetLocationKind::Local, AssetLocationKind::Installed}) {
        const Vok::RecordText &text = where == AssetLocationKind::Editing ? record.editingFolder
                                  : where == AssetLocationKind::Local ? record.localFolder
                                                                      : record.installedPath;
        if (text.Length() && !HasSoundLocation(record, where)) {
            MorvexLogError("QADDatabase::AddAssetFromFolder> %s in '%s%s%s' is not in a folder of its own kind; "
                           "left in place\n",
                           Text(record.kuid.ToLogText()), libraryName, *libraryName ? "/" : "", folder);
            return AddResult::Kept;
        }
    }

    QADDatabaseGuard guard(true, 0);
    if (!guard.IsHeld()) return AddResult::Kept;
    bool added = false;
    if (!AddRecordWith(record, &config, walked ? &info : nullptr, added)) {
        MorvexLogError("QADDatabase::AddAssetFromFolder> %s in '%s%s%s' conflicts with the asset known; left in place\n",
                       Text(record.kuid.ToLogText()), libraryName, *libraryName ? "/" : "", folder);
        return AddResult::Kept;
    }
    if (!added) {
        // Found a second time: the files of the stored record may differ.
        QADAssetRecord *stored = FindRecord(record.kuid);
        const int32_t checksum = ComputeFilesChecksum(*stored);
        if (stored->filesChecksum != checksum) {
            stored->stateFlags.fetch_or(QADAssetRecord::kFaulty);
            Refresh(*stored, false, nullptr, nullptr);
            QADDatabase &db = GetDatabase();
            if (!db.revalidate) {
                db.revalidate = true;
                MarkDatabaseChanged(kDirtyRevalidation);
            }
        }
    }
    return AddResult::Added;
}

} // namespace

AddResult AddAssetFromFolder(const char *folder, const Vok::PString &library, int kind) {
    return AddAssetFromFolderAt(folder, library, kind, -1, nullptr);
}

namespace {

// Moves a disk folder that holds no asset into "<root>/trash" under a free
// name, or deletes it when it holds no file.
void TrashFolder(const std::string &path, const char *name) {
    TreeInfo info;
    if (!WalkDiskFolder(path, info)) return;
    if (!info.anyFile) {
        if (!DeleteFileAt(RootedPath(Vok::PString(), path.c_str())))
            MorvexLogError("QADDatabase::ScanFolder> unable to delete the empty folder '%s'\n", path.c_str());
        return;
    }
    const std::string trash = UnderRoot("trash");
    Vok::File::Md(trash.c_str());
    for (int i = 0; i < 1000; ++i) {
        std::string target = trash + "/" + name;
        if (i) target += " (" + std::to_string(i) + ")";
        struct stat st;
        if (::lstat(target.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), target.c_str()) == 0) {
            MorvexLogError("QADDatabase::ScanFolder> '%s' holds no readable asset; moved to '%s'\n", path.c_str(),
                           target.c_str());
            return;
        }
        break;
    }
    MorvexLogError("QADDatabase::ScanFolder> '%s' holds no readable asset and cannot be moved to the trash\n",
                   path.c_str());
}

bool Cancelled(const std::atomic<bool> *cancel) { return cancel && cancel->load(std::memory_order_relaxed); }

// The sub-folders of the open disk folder fd; links to folders are not
// taken.
void ListDiskFolders(int fd, std::vector<std::string> &out) {
    ForEachEntry(fd, 0, [&](const char *name, unsigned char type) {
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) out.emplace_back(name);
    });
}

void ListArchiveFolders(const Vok::PString &mount, const std::string &folder, std::vector<std::string> &out) {
    Vok::File::Find find;
    const std::string pattern = folder.empty() ? std::string("*") : folder + "/*";
    bool more = false;
    try {
        more = find.Open(pattern.c_str(), mount);
    } catch (...) {
        return;
    }
    for (; more; more = find.Next())
        if (find.IsFolder()) out.emplace_back(find.GetName());
}

// ScanFolder; heldFd, when not -1, is the folder under the root that the
// local and editing forms list, opened by the caller.
void ScanFolderIn(QADPathSet &set, const Vok::PString &library, const char *folder, int kind,
                  const std::atomic<bool> *cancel, int heldFd) {
    if (!folder) return;
    const char *libraryName = Text(library);
    std::vector<std::string> names;
    std::string listed; // the folder on disk that was listed, when on disk
    OpenFolder opened;  // and the folder itself, when opened here
    int listedFd = -1;
    if (kind == kScanEditing || kind == kScanLocal || std::strcmp(libraryName, "local") == 0 || !*libraryName) {
        std::string relative = *libraryName ? std::string(libraryName) : std::string();
        if (*folder) relative += (relative.empty() ? "" : "/") + std::string(folder);
        if (!relative.empty() && !IsPlainRelative(relative.c_str())) return;
        listed = UnderRoot(relative);
        if (heldFd < 0) opened.fd = ::open(listed.c_str(), kFolderFlags);
        listedFd = heldFd >= 0 ? heldFd : opened.fd;
    } else {
        Library lib(library);
        if (!lib.usable) return;
        if (*folder && !IsPlainRelative(folder)) return;
        if (lib.archive) {
            ListArchiveFolders(lib.Mount(), folder, names);
        } else {
            listed = lib.DiskPath(folder);
            opened.fd = ::open(listed.c_str(), kFolderFlags);
            listedFd = opened.fd;
        }
    }
    if (listedFd >= 0) ListDiskFolders(listedFd, names);
    std::sort(names.begin(), names.end());

    // The key of a sub-folder is what AppendLocationKeys gives for the
    // record it would make.
    std::string keyBase;
    if (kind == kScanEditing)
        keyBase = "editing:";
    else if (kind == kScanLocal && std::strncmp(folder, "local", 5) == 0 && (folder[5] == '/' || !folder[5]))
        keyBase = std::string("local:") + (folder[5] ? folder + 6 : "") + (folder[5] ? "/" : "");
    else
        keyBase = std::string(libraryName) + ":" + (*folder ? std::string(folder) + "/" : std::string());
    std::vector<std::string> todo;
    todo.reserve(names.size());
    std::string key = keyBase;
    for (const std::string &name : names) {
        key.resize(keyBase.size());
        key += name;
        if (!set.count(key)) todo.push_back(name);
    }

    std::string inLibrary = *folder ? std::string(folder) + "/" : std::string();
    const size_t inLibraryBase = inLibrary.size();
    for (const std::string &name : todo) {
        if (Cancelled(cancel)) return;
        inLibrary.resize(inLibraryBase);
        inLibrary += name;
        const AddResult result = AddAssetFromFolderAt(inLibrary.c_str(), library, kind, listedFd, name.c_str());
        if (result == AddResult::Unreadable && !listed.empty()) TrashFolder(listed + "/" + name, name.c_str());
    }
}

} // namespace

void ScanFolder(QADPathSet &set, const Vok::PString &library, const char *folder, int kind,
                const std::atomic<bool> *cancel) {
    // Whether the root holds a library's archive is asked of the disk once
    // for the whole scan, not once for each asset's validation.
    const ArchiveLookupScope lookups;
    ScanFolderIn(set, library, folder, kind, cancel, -1);
}

void ScanHashFolders(const Vok::PString &library, QADPathSet &set, const std::atomic<bool> *cancel) {
    if (library.Length() == 0 || !IsPlainRelative(Text(library))) return;
    const ArchiveLookupScope lookups;
    // The library's folder is opened once; each hash folder is opened
    // from it (a link in its place is not followed) and listed as held.
    const OpenFolder base(::open(UnderRoot(Text(library)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.fd < 0) return;
    const bool local = std::strcmp(Text(library), "local") == 0;
    for (int i = 0; i < 256; ++i) {
        if (Cancelled(cancel)) return;
        char name[16];
        std::snprintf(name, sizeof name, "hash-%02X", i);
        const OpenFolder hash(::openat(base.fd, name, kFolderFlags));
        if (hash.fd < 0) continue;
        ScanFolderIn(set, library, name, kScanLibrary, cancel, local ? hash.fd : -1);
    }
}

void ScanArchiveLibrary(QADPathSet &set, const Vok::PString &library, const std::atomic<bool> *cancel) {
    Library lib(library); // held for the whole scan
    if (!lib.usable) return;
    ScanFolder(set, library, "", kScanLibrary, cancel);
}

void IndexLocations(QADPathSet &set) {
    QADDatabaseGuard guard(false, 0);
    QADDatabase &db = GetDatabase();
    for (size_t i = db.assetList.size(); i-- > 0;) AppendLocationKeys(*db.assetList[i], set);
}

// ---------------------------------------------------------------------------

QADAssetRecord *NewAssetRecord(const KUID &kuid, const char *name) {
    MarkDatabaseChanged(kDirtyRecords);
    const KUID k = kuid.IsNull() ? AllocateKUID() : kuid;
    if (k.IsNull() || FindRecord(k)) return nullptr;
    QADAssetRecord record;
    record.kuid = k;
    record.categories = Vok::String("?");
    record.name = Vok::String(name && *name ? name : "New Asset");
    return InsertCopy(record);
}

ACSChunkRef GetAssetConfig(QADAssetRecord &record) {
    ConfigCache &c = Cache();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        if (c.record == &record && !c.config.IsEmpty()) return c.config;
    }
    ACSChunkRef config;
    if (!LoadRecordConfig(record, config)) return ACSChunkRef();
    std::lock_guard<std::mutex> hold(c.lock);
    c.record = &record;
    c.config = config;
    return config;
}

void DropAssetConfigCache(const QADAssetRecord *record) {
    ConfigCache &c = Cache();
    std::lock_guard<std::mutex> hold(c.lock);
    if (!record || c.record == record) {
        c.record = nullptr;
        c.config.Reset();
    }
}

void ResetTables() {
    DropAssetConfigCache(nullptr);
    ClearTables();
    GetDatabase().settingsLoaded = true;
}

Vok::PString GetSetting(const char *group, const char *key) {
    if (!group || !key) return Vok::PString();
    ACSChunkRef container = GetDatabase().settings.GetContainer(Vok::PString(group));
    if (container.IsEmpty() || !container.HasChild(Vok::PString(key))) return Vok::PString();
    return container.GetString(Vok::PString(key));
}

void SetSetting(const char *group, const char *key, const char *value) {
    if (!group || !key) return;
    QADDatabase &db = GetDatabase();
    db.settings.CreateIfEmpty();
    ACSChunkRef container = db.settings.GetContainer(Vok::PString(group));
    if (container.IsEmpty()) {
        db.settings.SetContainer(Vok::PString(group), ACSChunkRef());
        container = db.settings.GetContainer(Vok::PString(group));
    }
    const char *text = value ? value : "";
    if (container.HasChild(Vok::PString(key)) && std::strcmp(Text(container.GetString(Vok::PString(key))), text) == 0)
        return;
    container.SetString(Vok::PString(key), text);
    MarkDatabaseChanged(kDirtyPerAuthor);
    QADAddPendingChanges(kDirtyPerAuthor);
}
