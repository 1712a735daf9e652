#include "kelvaro/Package.h"

#include "contentdata/ACSFile.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Stream.h"
#include "contentdata/TagFileIO.h"
#include "kelvaro/LZSSCompress.h"
#include "kelvaro/PackageInstall.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokbase/platform/FileReplace.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Vok::PString;

const char *TextOf(const PString &s) {
    const char *text = s;
    return text ? text : "";
}

MorvexPropertyRef AssetIdProperty(const KUID &kuid) {
    return MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(MorvexPropertyAssetID::kAssetIdName), kuid));
}

// The asset whose folder this thread is packing: the messages about its
// files name it (NULL when a bare folder is packed).
thread_local KUID t_packedAsset = KUID::Null();

class PackingAsset {
public:
    explicit PackingAsset(const KUID &kuid) : previous_(t_packedAsset) { t_packedAsset = kuid; }
    ~PackingAsset() { t_packedAsset = previous_; }
    PackingAsset(const PackingAsset &) = delete;
    PackingAsset &operator=(const PackingAsset &) = delete;

private:
    KUID previous_;
};

// A file message's property: the asset being packed, when there is one.
MorvexPropertyRef PackedAssetProperty() {
    return t_packedAsset.IsNull() ? MorvexPropertyRef() : AssetIdProperty(t_packedAsset);
}

// "$qad_package_file_too_large" for a file: its path and the largest size
// that is packed.
void LogTooLarge(ResultsLog &log, const char *path) {
    ACSChunkRef parameters;
    parameters.SetString("file_path", path);
    parameters.SetString("limit", std::to_string(kMaxPackedFileSize).c_str());
    log.AddMessage(3, PackedAssetProperty(), PString("$qad_package_file_too_large"), &parameters);
}

// Adds a message with one text parameter.
void LogWith(ResultsLog &log, int32_t level, const char *key, const char *name, const char *value,
             const MorvexPropertyRef &property = PackedAssetProperty()) {
    ACSChunkRef parameters;
    parameters.SetString(name, value);
    log.AddMessage(level, property, PString(key), &parameters);
}

void LogAsset(ResultsLog &log, const char *key, const KUID &kuid) {
    LogWith(log, 3, key, "asset_kuid", TextOf(kuid.ToTagText()), AssetIdProperty(kuid));
}

bool NameEquals(const char *a, const char *b) {
    return strcasecmp(a, b) == 0;
}

// Where a walk puts what it accepts: the files tree (packing), a disk
// folder that receives hard links (linking), or nowhere (checking).
struct WalkOutput {
    ACSChunkRef *files = nullptr;
    const char *linkFolder = nullptr;
    // The asset's configuration files of this folder are left out (the
    // top of a linked tree, whose configuration is written apart).
    bool skipConfig = false;
};

// Whether this process may read the file. A file of this user's own whose
// mode lets its owner read it is readable without asking the system again;
// the system is asked about any other.
bool Readable(const char *path, const struct stat &info) {
    static const uid_t self = ::getuid();
    if (info.st_uid == self)
        return (info.st_mode & S_IRUSR) != 0 || ::access(path, R_OK) == 0;
    return ::access(path, R_OK) == 0;
}

// A new hard link at folder/name to the regular file path; the file must be
// readable and small enough to pack. The checks look at the new link, which
// is the file itself: a file swapped for a symbolic link meanwhile is not
// carried over (a hard link to a link names the link, never its target).
bool LinkInto(const char *folder, const char *name, const char *path, ResultsLog &log) {
    struct stat info;
    Vok::File::Path target;
    if (!Vok::File::Path::JoinConfined(folder, name, target) || ::link(path, target.Text()) != 0) {
        LogWith(log, 3, "$qad_package_file_read_err", "file_path", path);
        return false;
    }
    if (::lstat(target.Text(), &info) != 0 || !S_ISREG(info.st_mode) || !Readable(target.Text(), info)) {
        ::unlink(target.Text());
        LogWith(log, 3, "$qad_package_file_read_err", "file_path", path);
        return false;
    }
    if (uint64_t(info.st_size) > kMaxPackedFileSize) {
        ::unlink(target.Text());
        LogTooLarge(log, path);
        return false;
    }
    return true;
}

// The walk shared by packing, linking and checking.
bool WalkFolder(const WalkOutput &output, const PString &archiveName, const char *folder, const char *compression,
                ResultsLog &log, int flags) {
    ACSChunkRef *files = output.files;
    Vok::File::Path pattern(folder);
    pattern.AddPath("*");
    Vok::File::Find find;
    bool started = false;
    if (!pattern.Truncated()) {
        try {
            started = find.Open(pattern.Text(), archiveName);
        } catch (const Vok::FileEx &) {
            started = false;
        }
    }
    if (!started) {
        // An empty folder lists nothing and is fine; one that cannot be
        // listed is not.
        if (pattern.Truncated() || Vok::File::Exists(archiveName, folder).Failed()) {
            LogWith(log, 3, "$qad_package_folder_read_err", "folder_path", folder);
            return false;
        }
        return true;
    }
    bool ok = true;
    do {
        const char *name = find.GetName();
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // A name the binary tag file cannot carry (255 bytes or more) would
        // be dropped from the package without a word.
        if (!IsValidPackageFileName(name) || std::strlen(name) >= 255) {
            LogWith(log, 3, "$qad_package_file_bad_name", "file_name", name);
            ok = false;
            continue;
        }
        const Vok::File::Path path = find.GetNameAndPath();
        if (path.Truncated()) {
            LogWith(log, 3, "$qad_package_file_read_err", "file_path", path.Text());
            ok = false;
            continue;
        }
        if (find.IsFolder()) {
            ACSChunkRef sub;
            sub.CreateIfEmpty();
            WalkOutput inner;
            inner.files = files ? &sub : nullptr;
            Vok::File::Path linked;
            if (output.linkFolder) {
                if (!Vok::File::Path::JoinConfined(output.linkFolder, name, linked) || ::mkdir(linked.Text(), 0777) != 0) {
                    LogWith(log, 3, "$qad_package_folder_read_err", "folder_path", path.Text());
                    ok = false;
                    continue;
                }
                inner.linkFolder = linked.Text();
            }
            if (!WalkFolder(inner, archiveName, path.Text(), compression, log, flags)) ok = false;
            if (files) files->SetContainer(name, sub);
            continue;
        }
        if (IsIgnoredFile(name) || (output.skipConfig && IsConfigFileName(name))) continue;
        // A symbolic link could carry any file of the disk into a package
        // (and links to folders are never walked): it is not read. The
        // search's own look at the entry tells.
        if (archiveName.Length() == 0 && find.IsLink()) {
            LogWith(log, 3, "$qad_package_file_link", "file_path", path.Text());
            ok = false;
            continue;
        }
        if (!IsPackableExtension(name)) {
            if (!(flags & 1)) {
                LogWith(log, 2, "$qad_package_file_bad_ext", "file_name", path.Text());
                ok = false;
            }
            continue;
        }
        if (output.linkFolder) {
            if (!LinkInto(output.linkFolder, name, path.Text(), log)) ok = false;
            continue;
        }
        if (!files) continue;
        ACSRawDataRef data;
        if (PackFile(data, archiveName, path.Text(), compression, log)) {
            files->SetRawData(name, data);
        } else {
            ok = false;
        }
    } while (find.Next());
    return ok;
}

// Reads the whole file; false when it cannot be opened or read.
enum class ReadResult { Ok, CannotOpen, TooLarge };

ReadResult ReadWholeFile(const PString &archiveName, const char *path, std::vector<uint8_t> &bytes) {
    uint32_t mode = 32;
    const Vok::File::Path p(path);
    // A name is given only for a library archive (by its mount).
    if (!p.IsExt("gse") && archiveName.Length() > 0) mode = 16;
    Vok::File file;
    if (file.Open(archiveName, path, mode).Failed()) {
        // The file layer opens no file above its largest: say so rather
        // than that it cannot be read.
        struct stat info;
        if (archiveName.Length() == 0 && ::stat(path, &info) == 0 && S_ISREG(info.st_mode) &&
            uint64_t(info.st_size) > kMaxPackedFileSize)
            return ReadResult::TooLarge;
        return ReadResult::CannotOpen;
    }
    try {
        const int32_t size = file.Size();
        if (size < 0) return ReadResult::CannotOpen;
        if (uint64_t(size) > kMaxPackedFileSize) return ReadResult::TooLarge;
        // (A packed file's or a library member's length is its header's:
        // the room grows as its bytes come.)
        if (!file.ReadAll(bytes, uint32_t(size))) return ReadResult::CannotOpen;
    } catch (const Vok::FileEx &) {
        return ReadResult::CannotOpen;
    } catch (const std::bad_alloc &) {
        return ReadResult::TooLarge;
    }
    file.Close();
    return ReadResult::Ok;
}

} // namespace

// ---------------------------------------------------------------------------
// Names

bool IsValidPackageFileName(const char *name) {
    if (!name || !*name) return false;
    if (name[0] == ' ' || name[0] == '.' || name[0] == '~') return false;
    const size_t length = std::strlen(name);
    if (name[length - 1] == ' ') return false;
    for (const char *p = name; *p; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (!std::strchr(" $&'()+,-._~", c)) return false;
    }
    return true;
}

bool IsPackableExtension(const char *path) {
    static const char *const kExtensions[] = {
        "txt", "bmp", "tga", "chump", "pm",   "im",  "kin", "wav", "jpg", "jpeg", "gnd", "ref", "tso", "obs", "trk",
        "texture", "bmk", "dat", "gs", "gse", "html", "htm", "evt", "lm", "mp3", "lst", "pfx", "tfx", "avi", "wmv",
    };
    if (!path) return false;
    const Vok::File::Path p(path);
    if (p.Truncated()) return false;
    for (const char *ext : kExtensions)
        if (p.IsExt(ext)) return true;
    return false;
}

bool IsIgnoredFile(const char *name) {
    if (!name) return false;
    if (NameEquals(name, "thumbs.db") || NameEquals(name, "pspbrwse.jbf")) return true;
    const size_t length = std::strlen(name);
    if (length < 4) return false;
    const char *tail = name + length - 4;
    return std::strcmp(tail, ".imw") == 0 || std::strcmp(tail, ".gmw") == 0;
}

// ---------------------------------------------------------------------------
// Building

ACSChunkRef NewPackage() {
    ACSChunkRef package;
    package.SetString("compression", "LZSS");
    package.SetContainer("assets", ACSChunkRef());
    RebuildPackageTables(package);
    return package;
}

bool LoadAssetFolder(ACSChunkRef &entry, const KUID &kuid, ResultsLog &log, int flags) {
    entry.Reset();
    const char *compression = (flags & 1) ? "LZSS" : "";
    QADAssetRef ref = QADOpenAsset(kuid, false, nullptr);
    if (ref.IsEmpty()) {
        LogAsset(log, "$qad_unable_to_open", kuid);
        return false;
    }
    QADAssetState state;
    if (QADGetAssetInfo(kuid, state, 0) && (state.flags2 & QADAssetState::kOpenForEdit)) {
        LogAsset(log, "$qad_already_open_for_edit", kuid);
        return false;
    }
    ACSChunkRef config = QADGetAssetConfig(kuid);
    if (config.IsNull()) {
        LogAsset(log, "$qad_unable_read_config", kuid);
        return false;
    }
    PString archiveName;
    Vok::File::Path folder;
    // A configuration the package could not carry whole is not packaged
    // reduced: the package's own two levels count.
    {
        PString library;
        QADAssetRef::GetFolder(ref, library, folder);
        const std::string tooDeep = ConfigDepthRefusal(config, TagDepthCuts(), folder.Text(),
                                                       "the asset " + std::string(TextOf(kuid.ToTagText())) +
                                                           " was not packaged.");
        if (!tooDeep.empty()) {
            log.AddMessage(3, AssetIdProperty(kuid), PString(tooDeep.c_str()));
            return false;
        }
    }
    ACSChunkRef files;
    files.CreateIfEmpty();
    const PackingAsset packing(kuid);
    if (!QADAssetRef::GetFolder(ref, archiveName, folder)) {
        LogAsset(log, "$qad_unable_read_files", kuid);
        return false;
    }
    // A library archive is read through its own mount, held meanwhile.
    const AssetLibraryPlace place(archiveName);
    if (!place.Usable() || !PackAssetFolder(files, place.Folder(), folder.Text(), compression, log, flags)) {
        LogAsset(log, "$qad_unable_read_files", kuid);
        return false;
    }
    StripConfigFiles(files);
    if (flags & 2) StripCompiledTextures(files);

    FillPackageEntry(entry, config, folder.Text(), compression, files);
    return true;
}

void FillPackageEntry(ACSChunkRef &entry, const ACSChunkRef &config, const char *folder, const char *compression,
                      ACSChunkRef &files) {
    entry.CopyContainer(config);
    if (config.GetFloat("morvex-build", 0.0f) < 2.5f && !config.HasChild("asset-filename")) {
        Vok::File::Path name(folder);
        name.DelSlash();
        name.DelPath();
        entry.SetString("asset-filename", name.Text());
    }
    entry.SetString("compression", compression);
    entry.SetContainer("files", files);
}

bool PackAssetFolder(ACSChunkRef &files, const Vok::PString &archiveName, const char *folder,
                     const char *compression, ResultsLog &log, int flags) {
    files.CreateIfEmpty();
    WalkOutput output;
    output.files = &files;
    return WalkFolder(output, archiveName, folder ? folder : "", compression ? compression : "", log, flags);
}

bool LinkAssetFolder(const char *folder, const char *target, ResultsLog &log, int flags) {
    if (!folder || !target || !target[0]) return false;
    WalkOutput output;
    output.linkFolder = target;
    output.skipConfig = true;
    return WalkFolder(output, PString(), folder, "", log, flags);
}

bool CheckAssetFolderFiles(const Vok::PString &archiveName, const char *folder, ResultsLog &log, int flags) {
    return WalkFolder(WalkOutput(), archiveName, folder ? folder : "", "", log, flags);
}

bool PackFile(ACSRawDataRef &data, const Vok::PString &archiveName, const char *path, const char *compression,
              ResultsLog &log) {
    data = ACSRawDataRef();
    const bool lzss = compression && std::strcmp(compression, "LZSS") == 0;
    if (!lzss && compression && *compression) {
        ACSChunkRef parameters;
        parameters.SetString("file_path", path);
        parameters.SetString("comp_type", compression);
        log.AddMessage(3, PackedAssetProperty(), PString("$qad_package_unknown_compression"), &parameters);
        return false;
    }
    std::vector<uint8_t> bytes;
    switch (ReadWholeFile(archiveName, path, bytes)) {
    case ReadResult::Ok:
        break;
    case ReadResult::CannotOpen:
        LogWith(log, 3, "$qad_package_file_read_err", "file_path", path);
        return false;
    case ReadResult::TooLarge:
        LogTooLarge(log, path);
        return false;
    }
    const uint32_t size = uint32_t(bytes.size());
    if (!lzss) {
        data = ACSRawDataCore::Copy(bytes.data(), size);
        return true;
    }
    // The coder writes at most the stored form: a header byte and the input.
    uint8_t *out = nullptr;
    ACSRawDataRef block;
    try {
        block = ACSRawDataCore::Allocate(size + 5, &out);
    } catch (const std::bad_alloc &) {
        out = nullptr;
    }
    if (!out) {
        LogTooLarge(log, path);
        return false;
    }
    Vok::LZSSCompress *coder = new Vok::LZSSCompress();
    const uint32_t written = coder->CompressBlock(out + 4, size + 1, bytes.data(), size, 9);
    coder->ReleaseReference();
    if (written == 0) {
        LogTooLarge(log, path);
        return false;
    }
    out[0] = uint8_t(size);
    out[1] = uint8_t(size >> 8);
    out[2] = uint8_t(size >> 16);
    out[3] = uint8_t(size >> 24);
    // Shrunk only when compression made it smaller than the file.
    data = (written + 4 == size + 5) ? block : ACSRawDataCore::Copy(out, written + 4);
    return true;
}

bool IsConfigFileName(const char *name) {
    // Names compare without regard to case, as the file system did where
    // the asset was made.
    return name && (NameEquals(name, "config.txt") || NameEquals(name, "config.chump"));
}

void StripConfigFiles(ACSChunkRef &files) {
    for (int32_t i = files.ChildCount() - 1; i >= 0; --i)
        if (IsConfigFileName(TextOf(files.GetChildName(i)))) files.RemoveChunk(files.GetChildAt(i));
}

void StripCompiledTextures(ACSChunkRef &files) {
    for (int32_t i = files.ChildCount() - 1; i >= 0; --i) {
        ACSChunkRef child = files.GetChildAt(i);
        if (child.IsEmpty()) continue;
        if (child->Type() == ACS_TYPE_CONTAINER) {
            StripCompiledTextures(child);
            continue;
        }
        const PString name = files.GetChildName(i);
        const char *text = TextOf(name);
        const size_t length = std::strlen(text);
        if (length < 8 || strcasecmp(text + length - 8, ".texture") != 0) continue;
        const std::string sibling = std::string(text) + ".txt";
        if (files.FindChildIndex(PString(sibling.c_str())) >= 0) files.RemoveChunk(child);
    }
}

namespace {

// The refusal of an entry, or the KUID it is added under.
KUID EntryKUIDOrRefusal(const ACSChunkRef &entry, const KUIDList *present, const ACSChunkRef &package,
                        Vok::PString &error) {
    error = PString();
    const KUID kuid = entry.GetKUID("kuid", KUID::Null());
    if (kuid.IsNull()) {
        error = "Unable to add content as it doesnt not contain a valid KUID";
        return KUID::Null();
    }
    if (present ? bool(present->Find(kuid)) : FindAssetInPackage(package, kuid) >= 0) {
        Vok::String text;
        text.Setf("Unable to add content as an item with KUID %s is already present", TextOf(kuid.ToTagText()));
        error = PString(static_cast<const char *>(text));
        return KUID::Null();
    }
    return kuid;
}

void PutEntry(ACSChunkRef &package, const KUID &kuid, const ACSChunkRef &entry) {
    ACSChunkRef assets = package.GetContainer("assets");
    if (assets.IsEmpty()) assets.CreateIfEmpty();
    ACSChunkRef held = entry;
    assets.SetContainer(kuid.ToTagText(), held);
    if (package.FindChildIndex("assets") < 0) package.SetContainer("assets", assets);
}

struct KUIDHash {
    size_t operator()(const KUID &k) const {
        uint64_t x = (uint64_t(uint32_t(k.userId)) << 32 | uint32_t(k.contentId)) ^
                     (uint64_t(uint32_t(k.version)) * 0x9E3779B97F4A7C15ull);
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        return size_t(x ^ (x >> 32));
    }
};

// The obsolete table as the entries in their order leave it: a KUID joins
// once (until it leaves), and an asset's own KUID leaves the table when
// that asset is added; named again later, it joins again at the end. Each
// step costs constant time where a list rebuilt without the KUID cost the
// list's length.
class ObsoleteTable {
public:
    void AddUnique(const KUID &kuid) {
        if (kuid.IsNull() || at_.count(kuid)) return;
        at_.emplace(kuid, order_.size());
        order_.push_back({kuid, true});
    }
    void Remove(const KUID &kuid) {
        const auto found = at_.find(kuid);
        if (found == at_.end()) return;
        order_[found->second].live = false;
        at_.erase(found);
    }
    KUIDList List() const {
        KUIDList list;
        for (const Slot &slot : order_)
            if (slot.live) list.Add(slot.kuid);
        return list;
    }

private:
    struct Slot {
        KUID kuid;
        bool live;
    };
    std::vector<Slot> order_;
    std::unordered_map<KUID, size_t, KUIDHash> at_;
};

} // namespace

void AddAssetToPackage(ACSChunkRef &package, Vok::PString &error, const ACSChunkRef &entry) {
    const KUID kuid = EntryKUIDOrRefusal(entry, nullptr, package, error);
    if (kuid.IsNull()) return;
    PutEntry(package, kuid, entry);
    RebuildPackageTables(package);
}

PackageAssetAdder::PackageAssetAdder(ACSChunkRef &package) : package_(package) {
    const int32_t count = PackageAssetCount(package_);
    for (int32_t i = 0; i < count; ++i) present_.Add(GetPackageAsset(package_, i).GetKUID("kuid", KUID::Null()));
}

void PackageAssetAdder::Add(Vok::PString &error, const ACSChunkRef &entry) {
    const KUID kuid = EntryKUIDOrRefusal(entry, &present_, package_, error);
    if (kuid.IsNull()) return;
    PutEntry(package_, kuid, entry);
    present_.Add(kuid);
}

void PackageAssetAdder::Finish() { RebuildPackageTables(package_); }

void RebuildPackageTables(ACSChunkRef &package) {
    KUIDList contents;
    KUIDList dependencies;
    ObsoleteTable obsolete;
    const ACSChunkRef assets = package.GetContainer("assets");
    const int32_t count = assets.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const ACSChunkRef entry = assets.GetContainerAt(i);
        const KUID kuid = entry.GetKUID("kuid", KUID::Null());
        contents.AddUnique(kuid);
        KUIDList own;
        CollectAssetDependencies(kuid, entry, own);
        for (const KUID &k : own) dependencies.AddUnique(k);
        KUIDList named;
        ReadKUIDListTag(entry.GetContainer("obsolete-table"), named);
        for (const KUID &k : named) obsolete.AddUnique(k);
        obsolete.AddUnique(entry.GetKUID("obsoletes-kuid", KUID::Null()));
        obsolete.Remove(kuid);
    }
    KUIDList outside;
    for (const KUID &k : dependencies)
        if (!contents.Find(k)) outside.Add(k);
    package.SetContainer("contents-table", WriteKUIDListTag(contents));
    package.SetContainer("kuid-table", WriteKUIDListTag(outside));
    package.SetContainer("obsolete-table", WriteKUIDListTag(obsolete.List()));
    package.SetString("kind", "archive");
    package.SetInt("package-version", 1);
}

bool SavePackageFile(const ACSChunkRef &package, const char *path) {
    // Written into a file without a name in the package's folder, named only
    // when whole, and moved over an older package in one step: a kill leaves
    // the old package or the new one, and the one copy it can leave beside
    // the package is claimed, so the next start removes it.
    Vok::Platform::FileReplacement replacement;
    if (!replacement.Begin(path)) return false;
    bool ok;
    {
        TFile stream;
        ok = stream.Open(replacement.Handle().c_str(), 289).Code() == 0;
        if (ok) {
            try {
                WriteACSBinaryFile(package, stream);
            } catch (const Vok::Exception &) {
                ok = false;
            }
            ok = stream.GetError() == 0 && ok;
            ok = stream.Close() == 0 && ok;
        }
    }
    return ok && replacement.Commit();
}

void WritePackage(const ACSChunkRef &package, Vok::PString &error, const char *path) {
    error = PString();
    const Vok::File::Path target(path ? path : "");
    if (target.Truncated() || !target.IsExt("cdp")) {
        error = "Unable to write archive file. Needs to be .cdp file extension";
        return;
    }
    if (!SavePackageFile(package, target.Text())) {
        Vok::String text;
        text.Setf("Unable to write archive file %s.", target.Text());
        error = PString(static_cast<const char *>(text));
    }
}

// ---------------------------------------------------------------------------
// Reading

int32_t PackageAssetCount(const ACSChunkRef &package) {
    return package.GetContainer("assets").ChildCount();
}

ACSChunkRef GetPackageAsset(const ACSChunkRef &package, int32_t index) {
    return package.GetContainer("assets").GetContainerAt(index);
}

int32_t FindAssetInPackage(const ACSChunkRef &package, const KUID &kuid) {
    const ACSChunkRef assets = package.GetContainer("assets");
    const int32_t count = assets.ChildCount();
    for (int32_t i = 0; i < count; ++i)
        if (assets.GetContainerAt(i).GetKUID("kuid", KUID::Null()) == kuid) return i;
    return -1;
}

Vok::PString GetPackageCompression(const ACSChunkRef &container) {
    return container.GetString("compression");
}

ACSChunkRef GetAssetFiles(const ACSChunkRef &entry) {
    return entry.GetContainer("files");
}
