#include "kelvaro/PackageInstall.h"

#include "contentdata/CallbackQueue.h"
#include "contentdata/RootedPath.h"
#include "contentdata/TDBBinaryFile.h"
#include "contentdata/TextKeys.h"
#include "contentdata/Utilities.h"
#include "kelvaro/LZSSCompress.h"
#include "kelvaro/Package.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/Ownership.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileExact.h"
#include "vokbase/FileFind.h"
#include "vokbase/Sync.h"
#include "vokbase/platform/Descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Vok::PString;

constexpr const char *kNotValid = "Content could not be read, as the file is not a valid CDP";
constexpr const char *kDamaged = "Content could not be read, as the CDP file is damaged";
constexpr const char *kNewer = "This content requires a newer Morvex version";
constexpr const char *kCannotWrite = "Unable to write content files to disk";
constexpr const char *kBadData = "Failed to decompress data. Content package may be damaged";
constexpr const char *kBadCompression = "Unknown compression type encountered. Content package may be damaged";
constexpr const char *kBadType = "Unknown data type encountered. Content package may be damaged";

const char *TextOf(const PString &s) {
    const char *text = s;
    return text ? text : "";
}

MorvexPropertyRef AssetIdProperty(const KUID &kuid) {
    return MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(MorvexPropertyAssetID::kAssetIdName), kuid));
}

// A message about one asset: "asset_kuid" and the asset's property, plus an
// optional second parameter.
void LogAsset(ResultsLog &log, int32_t level, const char *key, const KUID &kuid, const char *name = nullptr,
              const char *value = nullptr) {
    ACSChunkRef parameters;
    parameters.SetString("asset_kuid", TextOf(kuid.ToTagText()));
    if (name) parameters.SetString(name, value ? value : "");
    log.AddMessage(level, AssetIdProperty(kuid), PString(key), &parameters);
}

void UnsafeName(PString &error, const char *name) {
    Vok::String text;
    text.Setf("Unsafe file name \"%s\" in content package. Content package may be damaged", name);
    error = PString(static_cast<const char *>(text));
}

// Output into a file that refuses to grow past the size the data declared.
class BoundedFileOut : public Vok::Compress::IOSlaveOutFile {
public:
    BoundedFileOut(Vok::File *file, uint32_t bound) : IOSlaveOutFile(file), bound_(bound) {}
    bool WriteByte(uint8_t value) override { return Room() > 0 && Write(&value, 1) == 1; }
    uint32_t Write(const void *data, uint32_t count) override {
        const uint64_t room = Room();
        const uint32_t want = room < count ? uint32_t(room) : count;
        const uint32_t n = IOSlaveOutFile::Write(data, want);
        if (n < want)
            failed_ = true;
        return n;
    }
    uint64_t Room() override {
        const uint64_t at = Position();
        return at >= bound_ ? 0 : bound_ - at;
    }
    // A write failed (the disk, not the data).
    bool Failed() const { return failed_; }

private:
    uint64_t bound_;
    bool failed_ = false;
};

// The asset's display name as the configuration gives it.
const char *ConfigName(const ACSChunkRef &config, PString &holder) {
    holder = config.GetString("username");
    if (holder.Length() == 0) holder = config.GetString("name");
    return TextOf(holder);
}

// The configuration of an asset folder: "config.chump", else "config.txt".
bool LoadFolderConfig(const char *folder, ACSChunkRef &config) {
    for (const char *name : {"config.chump", "config.txt"}) {
        Vok::File::Path path;
        if (!Vok::File::Path::JoinConfined(folder, name, path)) return false;
        if (Vok::File::Exists(path.Text()).Failed()) continue;
        ACSChunkRef loaded;
        if (loaded.LoadFromFile(PString(), path.Text()) && !loaded.IsNull() &&
            loaded->Type() == ACS_TYPE_CONTAINER) {
            config = loaded;
            return true;
        }
    }
    return false;
}

bool IsDecimalName(const char *text, int32_t &value) {
    if (!text || !*text) return false;
    int64_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) return false;
    }
    value = int32_t(v);
    return true;
}

std::string LowerCase(const char *text) {
    std::string lower = text ? text : "";
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

bool FolderExists(const char *path) {
    return Vok::File::Exists(path).Code() == 0;
}



void WriteFileData(Vok::PString &error, const ACSChunkRef &data, const char *path, const char *compression,
                   bool exact);

// One step of an extraction, in tree order: a file to write, or a failure
// found while the tree was walked. The last failure in this order is the
// one reported.
struct ExtractItem {
    std::string path;
    ACSChunkRef data; // empty for a failure found by the walk
    std::string error;
};

// Starts a listing of every name in a folder; false when it is empty or
// cannot be read.
bool OpenFolderListing(const char *folder, Vok::File::Find &find) {
    Vok::File::Path pattern(folder);
    if (!pattern.AddPath("*")) return false;
    try {
        return find.Open(pattern.Text(), PString());
    } catch (const Vok::FileEx &) {
        return false;
    }
}

// The names already in a folder that the extraction did not make itself,
// lower-cased: a package name equal to one of them (in any case) is damage.
void ListExistingNames(const char *folder, std::set<std::string> &names) {
    Vok::File::Find find;
    for (bool more = OpenFolderListing(folder, find); more; more = find.Next()) names.insert(LowerCase(find.GetName()));
}

// Walks the tree: checks every name, makes the folders (each one new) and
// lists the files to write. A folder made here is empty and every name
// going into it has been checked against the others in any case, so its
// files and sub-folders are made at their exact paths (no case-insensitive
// lookup, which would read the folder once per file). fresh: the
// destination was made by this walk.
void PlanExtraction(const ACSChunkRef &files, const char *destination, std::vector<ExtractItem> &items, int depth,
                    bool fresh) {
    auto failure = [&items](const std::string &text) { items.push_back({std::string(), ACSChunkRef(), text}); };
    // Files and folders are made at exact disk paths: the destination is
    // an absolute one.
    if (!destination || destination[0] != '/' || depth > kMaxTagDepth || (!fresh && !Vok::File::Md(destination))) {
        failure(kCannotWrite);
        return;
    }
    std::set<std::string> seen; // names of this folder, lower-cased
    if (!fresh) ListExistingNames(destination, seen);
    const int32_t count = files.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const PString namePS = files.GetChildName(i);
        const char *name = TextOf(namePS);
        const ACSChunkRef child = files.GetChildAt(i);
        const int32_t type = child.IsEmpty() ? ACS_TYPE_NONE : child->Type();
        if (type != ACS_TYPE_CONTAINER && type != ACS_TYPE_RAW) {
            failure(kBadType);
            continue;
        }
        // The asset's configuration is the entry's own tags: a file of
        // that name at the top of the tree would stand beside it, and the
        // next commit could take it in its place.
        if (depth == 0 && IsConfigFileName(name)) continue;
        Vok::File::Path path;
        const bool plainName = IsValidPackageFileName(name) && IsSafeRelativePath(name);
        const size_t length = std::strlen(destination) + 1 + std::strlen(name);
        if (plainName && length > Vok::File::Path::kMaxLength) {
            // A sound name that only this folder's place makes too long.
            Vok::String text;
            text.Setf("Unable to write \"%s\": its path would be longer than the limit of %zu characters; "
                      "install from a content root with a shorter path",
                      name, size_t(Vok::File::Path::kMaxLength));
            failure(static_cast<const char *>(text));
            continue;
        }
        if (!plainName || !Vok::File::Path::JoinConfined(destination, name, path) || path.Truncated()) {
            PString unsafe;
            UnsafeName(unsafe, name);
            failure(TextOf(unsafe));
            continue;
        }
        // Folders and files are made new: a name met twice (in any case),
        // or one already there, is damage, and nothing is written through
        // what was there.
        if (!seen.insert(LowerCase(name)).second) {
            PString unsafe;
            UnsafeName(unsafe, name);
            failure(TextOf(unsafe));
            continue;
        }
        if (type == ACS_TYPE_CONTAINER) {
            if (!Vok::FileExact::MakeFolder(path.Text())) {
                failure(kCannotWrite);
                continue;
            }
            PlanExtraction(child, path.Text(), items, depth + 1, true);
        } else if (IsPackableExtension(name)) {
            items.push_back({path.Text(), child, std::string()});
        }
    }
}

// Writes the files of a plan. Large plans are shared with the callback
// queue's workers: each thread takes the next file until none is left, and
// the call returns when every file taken has been written.
class ExtractWriters {
public:
    ExtractWriters(std::vector<ExtractItem> &items, const char *compression) : items_(items), compression_(compression) {
        for (size_t i = 0; i < items.size(); ++i)
            if (!items[i].data.IsEmpty()) files_.push_back(i);
    }
    size_t FileCount() const { return files_.size(); }
    // Writes files until none is left to take.
    void Drain() {
        for (size_t n; (n = next_.fetch_add(1)) < files_.size();) {
            ExtractItem &item = items_[files_[n]];
            PString error;
            WriteFileData(error, item.data, item.path.c_str(), compression_, true);
            if (error.Length() > 0) item.error = TextOf(error);
        }
    }
    // A worker's share: counted as active while it may still take files.
    void Help() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++active_;
        }
        Drain();
        std::lock_guard<std::mutex> guard(lock_);
        --active_;
        done_.notify_all();
    }
    void WaitForHelpers() {
        std::unique_lock<std::mutex> guard(lock_);
        done_.wait(guard, [this] { return active_ == 0; });
    }

private:
    std::vector<ExtractItem> &items_;
    const char *compression_;
    std::vector<size_t> files_;
    std::atomic<size_t> next_{0};
    std::mutex lock_;
    std::condition_variable done_;
    int active_ = 0;
};

// A worker's call. It holds the writers by a shared handle: a call that
// starts after the extraction ended finds no file left and touches nothing
// else.
class ExtractHelpCall : public CXCallbackBase {
public:
    explicit ExtractHelpCall(std::shared_ptr<ExtractWriters> writers) : writers_(std::move(writers)) {}
    int32_t Call(int32_t) override {
        writers_->Help();
        return 0;
    }

private:
    std::shared_ptr<ExtractWriters> writers_;
};

constexpr uint64_t kParallelBytes = 1u << 20;

void WriteFilesOfPlan(std::vector<ExtractItem> &items, const char *compression) {
    auto writers = std::make_shared<ExtractWriters>(items, compression);
    uint64_t bytes = 0;
    for (const ExtractItem &item : items)
        if (!item.data.IsEmpty()) bytes += item.data->DataSize();
    // Helpers only where another processor can run them: on one, they
    // would only take turns with this thread.
    cpu_set_t cpus;
    const size_t processors = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? size_t(CPU_COUNT(&cpus)) : 1;
    if (writers->FileCount() > 1 && bytes >= kParallelBytes && processors > 1) {
        const size_t helpers =
            std::min<size_t>({writers->FileCount() - 1, processors - 1, size_t(CXCallbackQueue::kMaxWorkers)});
        for (size_t i = 0; i < helpers; ++i)
            CXCallbackQueue::Singleton().Post(kCallbackNoWait | kCallbackNotOnMain, new ExtractHelpCall(writers), 0);
    }
    writers->Drain();
    writers->WaitForHelpers();
}
} // namespace

// ---------------------------------------------------------------------------
// Package header

namespace {

// Loads the package's tag file as ACSChunkRef::LoadFromFile(archiveName,
// path, "cdp") does. A package on disk is read whole in one call into a
// block of its own (TDBBinaryFile::ReadWhole), and its files' data are
// written out straight from that block.
// Whether the records of the binary tag file at path are sound up to a
// container nested deeper than kMaxTagDepth (the reader refuses such a file
// whole). Reads only the records' heads; false for any other damage.
bool NestsDeeperThanTagFiles(const char *path) {
    // Never waits on the open: a FIFO put at the name meanwhile is refused
    // by the regular-file check below, not waited for.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    uint8_t head[16];
    bool deep = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, head, 16, 0) == 16 &&
        std::memcmp(head, "ACS$", 4) == 0) {
        const uint64_t bodyEnd = 16 + uint64_t(TagBytes::LoadU32(head + 12));
        if (bodyEnd <= uint64_t(st.st_size)) {
            std::vector<uint64_t> ends; // the ends of the enclosing ranges
            uint64_t pos = 16, end = bodyEnd;
            for (;;) {
                if (end - pos <= 5) {
                    if (ends.empty()) break;
                    pos = end;
                    end = ends.back();
                    ends.pop_back();
                    continue;
                }
                uint8_t rec[5 + 256 + 1];
                const uint64_t want = std::min<uint64_t>(sizeof rec, end - pos);
                if (::pread(fd, rec, size_t(want), off_t(pos)) != ssize_t(want)) break;
                const uint32_t size = TagBytes::LoadU32(rec);
                const uint32_t nameLength = rec[4];
                if (5 + uint64_t(nameLength) >= want || uint64_t(size) + 4 > end - pos || size < nameLength + 2) break;
                if (rec[5 + nameLength] == TAG_RECORD_CONTAINER) {
                    if (ends.size() + 1 > size_t(kMaxTagDepth)) {
                        deep = true;
                        break;
                    }
                    ends.push_back(end);
                    end = pos + 4 + size;
                    pos += 6 + nameLength;
                } else {
                    pos += 4 + uint64_t(size);
                }
            }
        }
    }
    ::close(fd);
    return deep;
}

bool LoadPackageFile(const PString &archiveName, const char *path, ACSChunkRef &loaded) {
    if (archiveName.Length() == 0) {
        // The file layer finds the disk file as the loader would (the name
        // matched in any case); its disk path is then read whole.
        Vok::File file;
        if (file.Open(path, Vok::File::kReadPlain).Failed()) return false;
        const Vok::File::Path disk = file.GetPath();
        file.Close();
        const int fd = disk.Length() > 0 ? ::open(disk.Text(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            CountedRef<TDBBinaryFile> whole = TDBBinaryFile::Create();
            const bool ok = whole->ReadWhole(fd);
            ::close(fd);
            ACSChunkRef root = ok ? whole->Root() : ACSChunkRef();
            if (ok && !root.IsNull()) {
                loaded = root;
                return true;
            }
            // Whatever cannot be read so (not a plain file, damage) is
            // read and judged by the loader, as before.
        }
    }
    return loaded.LoadFromFile(archiveName, path, "cdp");
}

} // namespace

void CheckPackageHeader(ACSChunkRef &package, Vok::PString &error, const Vok::PString &archiveName,
                        const char *path) {
    error = PString();
    package.Reset();
    // A package on disk that cannot be opened is not a damaged one: say
    // which file was looked for and why it cannot be read.
    if (path && archiveName.Length() == 0) {
        Vok::File file;
        errno = 0;
        if (file.Open(path, Vok::File::kReadPlain).Failed()) {
            const int cause = errno;
            std::string where = path;
            if (!where.empty() && where[0] != '/') {
                Vok::File::Path cwd;
                Vok::File::GetCwd(cwd);
                cwd.AddPath(path);
                if (!cwd.Truncated()) where = cwd.Text();
            }
            Vok::String text;
            if (cause == ENOENT || cause == ENOTDIR || cause == 0)
                text.Setf("Content could not be read, as the file %s does not exist", where.c_str());
            else
                text.Setf("Content could not be read, as the file %s cannot be opened: %s", where.c_str(),
                          std::strerror(cause));
            error = PString(static_cast<const char *>(text));
            return;
        }
        file.Close();
    }
    ACSChunkRef loaded;
    if (!path || !LoadPackageFile(archiveName, path, loaded) || loaded.IsNull() ||
        loaded->Type() != ACS_TYPE_CONTAINER || strcasecmp(TextOf(loaded.GetString("kind")), "archive") != 0) {
        // A package whose containers nest deeper than a tag file keeps
        // carries a configuration deeper than any command keeps: that is
        // said, rather than calling the file no package at all.
        if (path && archiveName.Length() == 0 && NestsDeeperThanTagFiles(path)) {
            const std::string text = "Content could not be read, as the CDP file nests containers deeper than " +
                                     std::to_string(kMaxTagDepth) +
                                     " levels; an asset's configuration may nest at most " +
                                     std::to_string(kMaxConfigDepth);
            error = PString(text.c_str());
            return;
        }
        error = kNotValid;
        return;
    }
    const ACSChunkRef assets = loaded.GetContainer("assets");
    if (assets.IsEmpty() || loaded.GetContainer("contents-table").ChildCount() != assets.ChildCount()) {
        error = kDamaged;
        return;
    }
    if (loaded.GetInt("package-version", 0) != 1) {
        error = kNewer;
        return;
    }
    // Two entries of one asset would both be reported installed while the
    // second replaced the first: such a package installs nothing.
    std::vector<KUID> kuids;
    const int32_t count = assets.ChildCount();
    kuids.reserve(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        const ACSChunkRef entry = assets.GetChildAt(i);
        if (entry.IsNull() || entry->Type() != ACS_TYPE_CONTAINER) continue;
        const KUID kuid = entry.GetKUID("kuid", KUID::Null());
        if (!kuid.IsNull()) kuids.push_back(kuid);
    }
    std::sort(kuids.begin(), kuids.end());
    const auto twin = std::adjacent_find(kuids.begin(), kuids.end());
    if (twin != kuids.end()) {
        const std::string text = std::string("Content could not be read, as the CDP file holds two entries for the "
                                             "asset ") +
                                 TextOf(twin->ToTagText()) + "; nothing was installed";
        error = PString(text.c_str());
        return;
    }
    package = loaded;
}

void ReportUnreadablePackage(ResultsLog &log, const char *path, const PString &error) {
    ACSChunkRef parameters;
    parameters.SetString("file_path", path ? path : "");
    parameters.SetString("error", TextOf(error));
    log.AddMessage(3, MorvexPropertyRef(), PString("$qad_unreadable_cdp"), &parameters);
}

// ---------------------------------------------------------------------------
// Installing

int InstallCdp(const char *path, ResultsLog &log, int mode, bool &answer, PackagePrompt *prompt, int *failed) {
    ACSChunkRef package;
    PString error;
    CheckPackageHeader(package, error, PString(), path);
    if (error.Length() > 0) {
        ReportUnreadablePackage(log, path, error);
        return 0;
    }
    int installed = 0;
    // One save for the package's installs that make no commit (a commit
    // saves at its own commit point), as for installfrompath.
    QADOperationScope scope("install");
    const int32_t count = PackageAssetCount(package);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t errors = log.GetErrorCount();
        const KUID kuid = InstallAssetFolder(GetPackageAsset(package, i), log, mode, answer, prompt);
        if (!kuid.IsNull()) {
            ++installed;
            continue;
        }
        if (failed && (!prompt || log.GetErrorCount() != errors)) ++*failed;
        if (prompt && prompt->cancel) break;
    }
    return installed;
}

KUID InstallAssetFolder(const ACSChunkRef &entry, ResultsLog &log, int mode, bool &answer, PackagePrompt *prompt,
                        ReplacedFolders *replaced) {
    const KUID kuid = entry.GetKUID("kuid", KUID::Null());
    if (entry.IsNull() || kuid.IsNull()) {
        // An entry without a KUID would become a new asset under a KUID of
        // the user's own: the package is damaged.
        LogAsset(log, 3, "$qad_failed_install", kuid, "error", kDamaged);
        return KUID::Null();
    }
    const ACSChunkRef files = GetAssetFiles(entry);
    if (IsPackageEntryUnchanged(entry)) {
        mode |= kInstallUnchanged;
    } else {
        mode &= ~kInstallUnchanged;
    }
    QADAssetState state;
    const bool known = QADGetAssetInfo(kuid, state, -1);
    PString nameHolder;
    const char *name = ConfigName(entry, nameHolder);
    const bool wasOpenForEdit = known && (state.flags2 & QADAssetState::kOpenForEdit);

    if (known && (state.flags1 & QADAssetState::kLocal)) {
        if (prompt) {
            const char *key = "$qad_prompt_alreadyinstalled";
            const char *logKey = "$qad_prompt_alreadyinstalled_log";
            if (wasOpenForEdit) {
                key = "$qad_prompt_openforedit";
                logKey = "$qad_prompt_openforedit_log";
            } else if (state.flags1 & 0x10) {
                key = "$qad_prompt_builtin";
                logKey = "$qad_prompt_builtin_log";
            } else if (state.flags1 & QADAssetState::kOnDownloadService) {
                key = "$qad_prompt_dpx_item";
                logKey = "$qad_prompt_dpx_item_log";
            }
            const int decision = prompt->Decide(LookupInterfaceText(key), LookupInterfaceText(logKey), kuid, log);
            if (decision != 2 && decision != 3) return KUID::Null();
        }
        mode &= ~kInstallCommit;
    }

    // The user's uncommitted files are never replaced without a question:
    // with nobody to ask, the asset is left as it is.
    if (wasOpenForEdit && !prompt) {
        const std::string text = std::string("The asset ") + TextOf(kuid.ToTagText()) +
                                 " is open for edit; commit or revert it first. It was not installed and its "
                                 "editing folder is unchanged.";
        log.AddMessage(3, AssetIdProperty(kuid), PString(text.c_str()));
        return KUID::Null();
    }

    // A process killed before the install is saved leaves the asset as it
    // was: the next start undoes the edit this install opened or created.
    QADOperationScope scope("install");
    QADAssetRef ref = known ? QADOpenAsset(kuid, true, nullptr) : QADCreateAsset(kuid, 0, name);
    if (ref.IsEmpty()) {
        if (!QADLastOpenFailure().empty())
            log.AddMessage(3, AssetIdProperty(kuid), PString(QADLastOpenFailure().c_str()));
        LogAsset(log, 3, "$qad_write_error", kuid);
        return KUID::Null();
    }
    // An edit this install opened (or an asset it created) is reverted on
    // failure; an edit that was open before keeps its folder as it was.
    auto fail = [&](const char *key, const char *error) {
        if (error) {
            LogAsset(log, 3, key, kuid, "error", error);
        } else {
            LogAsset(log, 3, key, kuid);
        }
        if (!wasOpenForEdit) QADRevertAsset(ref, 0);
        return KUID::Null();
    };

    PString archiveName;
    Vok::File::Path folder;
    if (!QADAssetRef::GetFolder(ref, archiveName, folder) || archiveName.Length() > 0) {
        return fail("$qad_write_error", nullptr);
    }
    WorkMarker marker;
    marker.operation = "install";
    marker.role = "staging";
    marker.kuid = kuid;
    std::string staging;
    Vok::File::Path parent(folder);
    parent.DelSlash();
    parent.DelName(true);
    if (parent.Length() == 0 || !MakeWorkFolder(parent.Text(), marker, staging)) {
        return fail("$qad_overwrite_error", nullptr);
    }
    PString error;
    ExtractPackageTree(error, files, staging.c_str(), TextOf(GetPackageCompression(entry)));
    if (error.Length() == 0) {
        const ACSChunkRef config = ExtractConfigFromEntry(entry);
        Vok::File::Path configPath;
        const char *configName = (mode & kInstallCommit) ? "config.chump" : "config.txt";
        if (staging.size() + 1 + std::strlen(configName) > Vok::File::Path::kMaxLength) {
            // Only the place of the folder makes the path too long.
            Vok::String text;
            text.Setf("Unable to write \"%s\": its path would be longer than the limit of %zu characters; "
                      "install from a content root with a shorter path",
                      configName, size_t(Vok::File::Path::kMaxLength));
            error = PString(static_cast<const char *>(text));
        } else if (!Vok::File::Path::JoinConfined(staging.c_str(), configName, configPath)) {
            error = kCannotWrite;
        } else {
            errno = 0;
            if (!config.SaveToFileSafe(PString(), configPath.Text()))
                error = errno ? PString((std::string(kCannotWrite) + ": " + std::strerror(errno)).c_str())
                              : PString(kCannotWrite);
        }
    }
    if (error.Length() > 0) {
        RemoveWorkFolder(staging);
        return fail("$qad_failed_install", TextOf(error));
    }
    // The replaced folder is kept until the commit is done: an edit that
    // was open before gets its own files back when the commit fails.
    std::string holding;
    if (!SwapFolderIntoPlace(staging.c_str(), folder.Text(), &holding)) {
        RemoveWorkFolder(staging);
        return fail("$qad_overwrite_error", nullptr);
    }
    if (mode & kInstallCommit) {
        const int flags = ((mode & kInstallUnchanged) ? 6 : 0) | ((mode & kInstallNoTextures) ? 8 : 0);
        if (!QADCommitAssetEdits(ref, flags, log, answer)) {
            if (wasOpenForEdit && !holding.empty()) {
                PutHeldBack(holding, folder.Text());
            } else {
                if (!holding.empty()) RemoveHeld(holding);
                QADRevertAsset(ref, 0);
            }
            return KUID::Null();
        }
    } else {
        // Fills the record from the configuration just written (kind,
        // category, dependencies) when its files changed.
        QADCheckAssetLocations(kuid);
    }
    QADSetAssetTimes(kuid, Vok::Time::TimeStamp());
    if (!holding.empty()) {
        if (replaced) {
            replaced->emplace_back(holding, folder.Text());
        } else {
            RemoveHeld(holding);
        }
    }
    LogAsset(log, 4, "$qad_installed", kuid);
    return kuid;
}

int InstallFromPath(const char *path, ResultsLog &log, int mode, bool &answer, PackagePrompt *prompt, int *failed) {
    if (!path || !*path) return 0;
    // Every install below is a step of one operation: the database is
    // saved once, at its end, not once per asset (each save writes the
    // whole file). Each install keeps its marker until then, so a process
    // killed before the save leaves each asset as it was, and one killed
    // after it leaves each installed or as it was (the marker still there
    // undoes it).
    QADOperationScope scope("install");
    Vok::File::Path txt(path);
    Vok::File::Path chump(path);
    if (!txt.AddPath("config.txt") || !chump.AddPath("config.chump")) return 0;
    if (FolderExists(txt.Text()) || FolderExists(chump.Text())) {
        const int32_t errors = log.GetErrorCount();
        if (InstallFolderTree(path, log, mode, answer, prompt).IsNull() && failed &&
            (!prompt || log.GetErrorCount() != errors))
            ++*failed;
        return 1;
    }
    Vok::File::Find find;
    int count = 0;
    for (bool more = OpenFolderListing(path, find); more; more = find.Next()) {
        // Links to folders are reported as files, so they are never walked.
        if (!find.IsFolder()) continue;
        const Vok::File::Path sub = find.GetNameAndPath();
        if (sub.Truncated()) continue;
        count += InstallFromPath(sub.Text(), log, mode, answer, prompt, failed);
        if (prompt && prompt->cancel) break;
    }
    return count;
}

KUID InstallFolderTree(const char *folder, ResultsLog &log, int mode, bool &answer, PackagePrompt *prompt) {
    ACSChunkRef config;
    const uint32_t cutsBefore = TagDepthCuts();
    const bool loaded = LoadFolderConfig(folder, config);
    // Installed, the configuration would lose the tags the reader left out,
    // or could never be packaged whole.
    const std::string tooDeep = loaded ? ConfigDepthRefusal(config, cutsBefore, folder, "it was not installed.")
                                       : std::string();
    if (!tooDeep.empty()) {
        log.AddMessage(3, AssetIdProperty(config.GetKUID("kuid", KUID::Null())), PString(tooDeep.c_str()));
        return KUID::Null();
    }
    if (!loaded) {
        ACSChunkRef parameters;
        parameters.SetString("file_path", folder);
        log.AddMessage(2, MorvexPropertyRef(), PString("$qad_unable_read_config_at"), &parameters);
        return KUID::Null();
    }
    ACSChunkRef files;
    files.CreateIfEmpty();
    if (!PackAssetFolder(files, PString(), folder, "", log, 1)) {
        ACSChunkRef parameters;
        parameters.SetString("file_path", folder);
        log.AddMessage(2, MorvexPropertyRef(), PString("$qad_skipping_asset_at"), &parameters);
        return KUID::Null();
    }
    StripConfigFiles(files);
    ACSChunkRef entry;
    FillPackageEntry(entry, config, folder, "", files);
    return InstallAssetFolder(entry, log, mode, answer, prompt);
}

ACSChunkRef ExtractConfigFromEntry(const ACSChunkRef &entry) {
    ACSChunkRef config;
    config.CopyContainer(entry);
    for (const char *name : {"files", "dsid", "compression", "folder-icon"}) config.RemoveChild(name);
    const PString kind = config.GetString("kind");
    if (!IsLowerCasePString(kind)) {
        std::string lower = TextOf(kind);
        for (char &c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        config.SetString("kind", lower.c_str());
    }
    config.RemoveChild(".cache");
    KUIDList dependencies;
    CollectAssetDependencies(config.GetKUID("kuid", KUID::Null()), config, dependencies);
    MergeKUIDTable(config, dependencies);
    return config;
}

// ---------------------------------------------------------------------------
// Extraction

bool IsSafeRelativePath(const char *path) {
    if (!path) return false;
    bool atStart = true;
    for (const char *p = path; *p; ++p) {
        const bool separator = *p == '/' || *p == '\\';
        if (separator) {
            if (atStart) return false;
            atStart = true;
        } else if (*p != '.') {
            atStart = false;
        }
    }
    return true;
}

void ExtractPackageTree(Vok::PString &error, const ACSChunkRef &files, const char *destination,
                        const char *compression) {
    error = PString();
    std::vector<ExtractItem> items;
    PlanExtraction(files, destination, items, 0, false);
    WriteFilesOfPlan(items, compression);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!it->error.empty()) {
            error = PString(it->error.c_str());
            break;
        }
    }
}

namespace {

using Vok::Platform::WriteAll;

// Decoder output straight into a descriptor, refusing to grow past the
// size the data declared: each block the decoder gives (up to its whole
// output buffer) is one write, with no copy in between.
class BoundedDescriptorOut : public Vok::Compress::IOSlaveOut {
public:
    BoundedDescriptorOut(int fd, uint32_t bound) : fd_(fd), bound_(bound) {}
    bool WriteByte(uint8_t value) override { return Write(&value, 1) == 1; }
    uint32_t Write(const void *data, uint32_t count) override {
        const uint32_t n = uint32_t(std::min<uint64_t>(count, Room()));
        if (!WriteAll(fd_, static_cast<const uint8_t *>(data), n)) {
            failed_ = true;
            return 0;
        }
        position_ += n;
        return n;
    }
    uint64_t Position() override { return position_; }
    // Only where it stands: what is written is not written again.
    bool SeekTo(uint64_t position) override { return position == position_; }
    uint64_t Room() override { return bound_ - position_; }
    // A write failed (the disk, not the data).
    bool Failed() const { return failed_; }

private:
    int fd_;
    uint64_t bound_;
    uint64_t position_ = 0;
    bool failed_ = false;
};

// An extracted file made new at exactly its disk path (a folder the
// extraction made; a link there is never followed): one open, then the
// data written straight from the package (stored) or from the decoder's
// buffer (LZSS), then one close. Errors as WriteFileData's.
void WriteExactFile(Vok::PString &error, const uint8_t *bytes, uint32_t size, bool lzss, uint32_t plain,
                    const char *path) {
    Vok::File::Path disk;
    const int fd = Vok::FileDisk::Exact(path, disk)
                       ? ::open(disk.Text(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)
                       : -1;
    // A file that cannot be made or written says the system's reason (a
    // full disk, a file too large for it).
    auto cannotWrite = [&](int cause) {
        error = cause ? PString((std::string(kCannotWrite) + ": " + std::strerror(cause)).c_str()) : PString(kCannotWrite);
    };
    if (fd < 0) {
        cannotWrite(errno);
        return;
    }
    bool ok = true;
    errno = 0;
    if (!lzss) {
        ok = WriteAll(fd, bytes, size);
        if (!ok) cannotWrite(errno);
    } else {
        BoundedDescriptorOut out(fd, plain);
        Vok::Compress::IOSlaveMemory in(bytes + 4, size - 4);
        Vok::LZSSCompress *coder = new Vok::LZSSCompress();
        ok = coder->DoDecompress(&out, &in, size - 4) && out.Position() == plain;
        const int cause = errno;
        coder->ReleaseReference();
        if (!ok) {
            if (out.Failed())
                cannotWrite(cause);
            else
                error = kBadData;
        }
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        cannotWrite(errno);
    }
    if (!ok) ::unlink(disk.Text());
}

// WriteContentFile; exact: the file is made at exactly this path, in a
// folder the extraction made (Vok::FileExact).
void WriteFileData(Vok::PString &error, const ACSChunkRef &data, const char *path, const char *compression,
                   bool exact) {
    error = PString();
    const bool lzss = compression && std::strcmp(compression, "LZSS") == 0;
    if (!lzss && compression && *compression) {
        error = kBadCompression;
        return;
    }
    const uint8_t *bytes = data.IsEmpty() ? nullptr : static_cast<const uint8_t *>(data->Data());
    const uint32_t size = (data.IsEmpty() || !bytes) ? 0 : data->DataSize();
    if (lzss && size < 5) {
        error = kBadData;
        return;
    }
    // The size word bounds the output: no file the packer takes is larger
    // than the file layer's largest, so a larger word is damage.
    const uint32_t plain = lzss ? (uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                                   uint32_t(bytes[3]) << 24)
                                : 0;
    if (plain > kMaxPackedFileSize) {
        error = kBadData;
        return;
    }
    if (exact && path) {
        WriteExactFile(error, bytes, size, lzss, plain, path);
        return;
    }
    Vok::File file;
    if (!path || file.Open(path, exact ? Vok::FileExact::kCreateNewMode : 0x301).Failed()) {
        error = kCannotWrite;
        return;
    }
    bool ok = true;
    try {
        if (!lzss) {
            ok = size == 0 || file.Write(bytes, size, 1) == size;
            if (!ok) error = kCannotWrite;
        } else {
            BoundedFileOut out(&file, plain);
            Vok::Compress::IOSlaveMemory in(bytes + 4, size - 4);
            Vok::LZSSCompress *coder = new Vok::LZSSCompress();
            ok = coder->DoDecompress(&out, &in, size - 4) && out.Position() == plain;
            coder->ReleaseReference();
            if (!ok) error = out.Failed() ? kCannotWrite : kBadData;
        }
    } catch (const Vok::FileEx &) {
        ok = false;
        error = kCannotWrite;
    }
    if (file.Close() != 0 && ok) {
        ok = false;
        error = kCannotWrite;
    }
    if (!ok) Vok::File::Unlink(path);
}

} // namespace

void WriteContentFile(Vok::PString &error, const ACSChunkRef &data, const char *path, const char *compression) {
    WriteFileData(error, data, path, compression, false);
}

// ---------------------------------------------------------------------------
// Dependencies

void CollectAssetDependencies(const KUID &kuid, const ACSChunkRef &config, KUIDList &out) {
    // The tag names are pooled once: a rebuild collects every asset's
    // dependencies, and pooling a name costs a hash and the pool's lock.
    struct Names {
        PString kuidTable{"kuid-table"}, obsoleteTable{"obsolete-table"}, kind{"kind"}, engine{"engine"},
            interior{"interior"};
        PString single[11] = {PString("alias"),    PString("bridgetrack"), PString("bogey"),
                              PString("preview-mesh-kuid"), PString("map-kuid"), PString("product-category"),
                              PString("bogey-1"),  PString("bogey-1-r"),   PString("interior"),
                              PString("enginespec"), PString("enginesound")};
    };
    static const Names names;
    KUIDList found;
    CollectKUIDs(config, found);
    ReadKUIDListTag(config.GetContainer(names.kuidTable), found);
    KUIDList excluded;
    ReadKUIDListTag(config.GetContainer(names.obsoleteTable), excluded);
    excluded.AddUnique(kuid);
    // A small configuration is walked once for the single names (most are
    // not there, and each was a look-up of its own); only a name it holds
    // is read. A large one has its names indexed: each is looked up.
    constexpr size_t kSingles = std::size(names.single);
    bool present[kSingles];
    const bool walked = config.ChildCount() <= 64;
    for (size_t n = 0; n < kSingles; ++n) present[n] = !walked;
    if (walked)
        for (TagChildWalk walk(config); walk.Next();)
            for (size_t n = 0; n < kSingles; ++n)
                if (!present[n] && walk.Name() == std::string_view(names.single[n], size_t(names.single[n].Length())))
                    present[n] = true;
    for (size_t n = 0; n < kSingles; ++n)
        found.AddUnique(present[n] ? config.GetKUID(names.single[n], KUID::Null()) : KUID::Null());
    if (strcasecmp(config.GetStringText(names.kind).c_str(), "traincar") == 0 && config.GetInt(names.engine, -1) == 1 &&
        config.GetKUID(names.interior, KUID::Null()).IsNull())
        found.AddUnique(KUID(-10, 172, 127));
    out.Clear();
    for (const KUID &k : found)
        if (!excluded.Find(k)) out.Add(k);
}

void MergeKUIDTable(ACSChunkRef &config, const KUIDList &set) {
    const ACSChunkRef table = config.GetContainer("kuid-table");
    const int32_t children = table.ChildCount();
    if (children == 0 || set.IsEmpty()) return;
    KUIDList held;
    ReadKUIDListTag(table, held);
    int32_t highest = -1;
    for (int32_t i = 0; i < children; ++i) {
        int32_t value;
        if (IsDecimalName(TextOf(table.GetChildName(i)), value) && value > highest) highest = value;
    }
    // A copy is changed and stored back, so a table served from a loaded
    // file is never edited in place.
    ACSChunkRef merged;
    merged.CopyContainer(table);
    bool added = false;
    for (const KUID &k : set) {
        if (held.Find(k)) continue;
        if (highest == INT32_MAX) break;
        char name[16];
        std::snprintf(name, sizeof name, "%d", ++highest);
        merged.SetKUID(name, k);
        added = true;
    }
    if (added) config.SetContainer("kuid-table", merged);
}

// ---------------------------------------------------------------------------
// Files checksum

FilesChecksum ChecksumOfData(const uint8_t *data, uint32_t size) {
    FilesChecksum result;
    if (!data || size <= 4) return result;
    result.length = size & ~3u;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < result.length; i += 4) {
        sum += uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
               uint32_t(data[i + 3]) << 24;
        sum = (sum << 1) | (sum >> 30);
    }
    result.sum = sum == 0 ? 1 : sum;
    return result;
}

FilesChecksum ChecksumOfFiles(const ACSChunkRef &files) {
    FilesChecksum total;
    const int32_t count = files.ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        const ACSChunkRef child = files.GetChildAt(i);
        if (child.IsEmpty()) continue;
        FilesChecksum part;
        if (child->Type() == ACS_TYPE_CONTAINER) {
            part = ChecksumOfFiles(child);
        } else if (child->Type() == ACS_TYPE_RAW) {
            part = ChecksumOfData(static_cast<const uint8_t *>(child->Data()), child->DataSize());
        } else {
            continue;
        }
        total.length += part.length;
        if (part.sum != 0) {
            total.sum += part.sum;
            if (total.sum == 0) total.sum = 1;
        }
    }
    return total;
}

Vok::String ChecksumText(const FilesChecksum &checksum) {
    Vok::String text;
    text.Setf("%d:%d", int32_t(checksum.length), int32_t(checksum.sum));
    return text;
}

FilesChecksum ComputeFilesChecksum(const ACSChunkRef &entry) {
    return ChecksumOfFiles(GetAssetFiles(entry));
}

bool IsPackageEntryUnchanged(const ACSChunkRef &entry) {
    const PString dsid = entry.GetString("dsid");
    return dsid.Length() > 0 &&
           std::strcmp(TextOf(dsid), static_cast<const char *>(ChecksumText(ComputeFilesChecksum(entry)))) == 0;
}

void StampPackageEntry(ACSChunkRef &entry) {
    const Vok::String text = ChecksumText(ComputeFilesChecksum(entry));
    entry.SetString("dsid", static_cast<const char *>(text));
}

// ---------------------------------------------------------------------------
// Replacing a folder

bool SwapFolderIntoPlace(const char *staging, const char *target, std::string *keepHolding) {
    if (keepHolding) keepHolding->clear();
    // A fresh folder's marker (the install's new edit) proves the new
    // content too once it takes the place.
    if (!ExpectInPlace(target, staging)) return false;
    if (!FolderExists(target)) {
        if (!Vok::File::Rename(staging, target)) return false;
        DropWorkMarker(staging);
        return true;
    }
    // The replaced folder waits in a holding work folder: a start after a
    // kill puts it back while the database names its place.
    const std::string holding = HoldAside(target, "install", KUID::Null());
    if (holding.empty()) return false;
    if (!Vok::File::Rename(staging, target)) {
        // Nothing of ours stands at target: the held folder goes back only
        // to a free place (else the start-up puts it back).
        if (Vok::File::Rename(HeldInside(holding, target).c_str(), target)) RemoveHeld(holding);
        return false;
    }
    DropWorkMarker(staging);
    if (keepHolding) {
        *keepHolding = holding;
    } else {
        RemoveHeld(holding);
    }
    return true;
}

void PutHeldBack(const std::string &holding, const char *target) {
    if (FolderExists(target)) Vok::File::Prune(target);
    if (Vok::File::Rename(HeldInside(holding, target).c_str(), target)) RemoveHeld(holding);
}
