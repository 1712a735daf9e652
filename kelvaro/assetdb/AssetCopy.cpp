#include "kelvaro/assetdb/AssetCopy.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/support/PropertyBinding.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/Ownership.h"
#include "vokbase/File.h"

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <system_error>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>

using Vok::PString;

namespace {

std::mutex g_servicesLock;
QADFolderServices g_services;

void Unavailable(ResultsLog &log, const char *what) {
    std::string text = what;
    text += " is not available in this build.";
    log.AddMessage(3, MorvexPropertyRef(), PString(text.c_str()));
}

// One error of a text key with the parameter "file_path".
void AddPathMessage(ResultsLog &log, const char *key, const char *path) {
    ACSChunkRef parameters;
    parameters.CreateIfEmpty();
    parameters.SetString("file_path", path);
    log.AddMessage(3, MorvexPropertyRef(), PString(key), &parameters);
}

// "<root>/<library>.vka", as a message names it.
std::string LibraryArchivePath(const PString &library) {
    std::string path = GetContentRootPath().Text();
    path += '/';
    path += static_cast<const char *>(library);
    return path + ".vka";
}

bool IsFolder(const char *path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool TreeHasTextureDescriptions(const char *folder) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 12 && strcasecmp(name.c_str() + name.size() - 12, ".texture.txt") == 0) return true;
    }
    return false;
}

Vok::String LastComponent(const char *folder) {
    std::string s = folder;
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    const size_t cut = s.find_last_of("/\\");
    if (cut != std::string::npos) s.erase(0, cut + 1);
    return Vok::String(s.c_str());
}

// Puts staging (a work folder) in target's place. The target is replaced
// in one step when the file system can swap folders; only where it cannot
// (EINVAL, ENOSYS) the target is first moved aside into a holding work
// folder, then staging to target. staging and its marker are gone on
// success.
bool SwapIntoPlace(const char *staging, const char *target) {
    // A fresh folder's marker (an edit's) proves the copy too once it takes
    // the place.
    if (!ExpectInPlace(target, staging)) {
        RemoveWorkFolder(staging);
        return false;
    }
    if (!IsFolder(target)) {
        if (::rename(staging, target) == 0) {
            DropWorkMarker(staging);
            return true;
        }
        RemoveWorkFolder(staging);
        return false;
    }
    if (ExchangeFolders(staging, target)) {
        // staging now holds the former content.
        if (!RemoveWorkFolder(staging)) MorvexLogError("CopyAssetFolder> unable to remove '%s'\n", staging);
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        MorvexLogError("CopyAssetFolder> unable to swap '%s' into '%s': %s\n", staging, target, std::strerror(errno));
        RemoveWorkFolder(staging);
        return false;
    }
    const std::string holding = HoldAside(target, "copy", KUID::Null());
    if (holding.empty()) {
        RemoveWorkFolder(staging);
        return false;
    }
    if (::rename(staging, target) != 0) {
        RemoveWorkFolder(staging);
        if (::rename(HeldInside(holding, target).c_str(), target) != 0)
            MorvexLogError("CopyAssetFolder> unable to put '%s' back from '%s'\n", target, holding.c_str());
        else
            RemoveHeld(holding);
        return false;
    }
    DropWorkMarker(staging);
    RemoveHeld(holding);
    return true;
}

} // namespace

bool TargetConfigWritable(const char *target) {
    for (const char *name : {"config.txt", "config.chump"}) {
        Vok::File::Path path(target);
        path.AddPath(name);
        if (path.Truncated()) return false;
        if (::access(path.Text(), F_OK) != 0) continue;
        const int fd = ::open(path.Text(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }
    return true;
}

namespace {

// Hands the texture conversion's findings to the caller's log as the
// asset's own: each names the asset (when it names nothing else) and the
// folder the files end up in, not the staging folder that is gone by the
// time anyone reads the message. The two folders are siblings, so the
// staging folder's name as a path component becomes the target's, in a
// full path and in one relative to a substitution alike.
void ReportTextureFindings(ResultsLog &findings, const char *staging, const char *target, const KUID &kuid,
                           ResultsLog &log) {
    const std::string from = static_cast<const char *>(LastComponent(staging ? staging : ""));
    const std::string to = static_cast<const char *>(LastComponent(target ? target : ""));
    auto bound = [](char c) { return c == '/' || c == '\\' || c == '\''; };
    ResultsLog::Guard guard(findings);
    const ResultsLog::Messages &messages = findings.GetMessages();
    for (auto m = messages.Begin(); !m.IsEnd(); ++m) {
        const ResultsLogMessage &message = *m;
        const char *raw = message.text;
        std::string text = raw ? raw : "";
        for (size_t at = 0; !from.empty() && (at = text.find(from, at)) != std::string::npos;) {
            const size_t end = at + from.size();
            if ((at == 0 || bound(text[at - 1])) && (end == text.size() || bound(text[end]))) {
                text.replace(at, from.size(), to);
                at += to.size();
            } else {
                at = end;
            }
        }
        MorvexPropertyRef property = message.property;
        if (property.IsEmpty() && !kuid.IsNull())
            property = MorvexPropertyRef::Adopt(
                new MorvexPropertyAssetID(PString(MorvexPropertyAssetID::kAssetIdName), kuid));
        log.AddMessage(message.level, property, PString(text.c_str()));
    }
}

} // namespace

bool ExchangeFolders(const char *a, const char *b) {
#ifdef SYS_renameat2
    constexpr unsigned kRenameExchange = 2; // RENAME_EXCHANGE
    return ::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, kRenameExchange) == 0;
#else
    (void)a;
    (void)b;
    errno = ENOSYS;
    return false;
#endif
}

void QADSetFolderServices(const QADFolderServices *services) {
    std::lock_guard<std::mutex> guard(g_servicesLock);
    g_services = services ? *services : QADFolderServices();
}

QADFolderServices QADGetFolderServices() {
    std::lock_guard<std::mutex> guard(g_servicesLock);
    return g_services;
}

bool CopyAssetFolder(const PString &sourceArchive, const char *sourceFolder, const char *targetFolder, ResultsLog *log,
                     uint32_t flags) {
    if (!sourceFolder || !targetFolder || !targetFolder[0]) return false;
    if (!TargetConfigWritable(targetFolder)) return false;

    Vok::File::Path parent(targetFolder);
    parent.DelName(true);
    if (parent.Truncated() || parent.Length() == 0) return false;
    WorkMarker marker;
    marker.operation = "copy";
    marker.role = "staging";
    std::string staging;
    if (!MakeWorkFolder(parent.Text(), marker, staging)) {
        if (log && errno != 0) {
            const std::string text = std::string("Unable to make a folder in ") + parent.Text() + ": " +
                                     std::strerror(errno) + ".";
            log->AddMessage(3, MorvexPropertyRef(), PString(text.c_str()));
        }
        return false;
    }
    if (!BuildAssetCopy(sourceArchive, sourceFolder, staging.c_str(), targetFolder, log, flags)) {
        RemoveWorkFolder(staging);
        return false;
    }
    return SwapIntoPlace(staging.c_str(), targetFolder);
}

// The errors of from, each carrying the asset's KUID when it names none.
static void CopyErrors(ResultsLog &from, ResultsLog &to, const KUID &kuid) {
    ResultsLog::Guard guard(from);
    const ResultsLog::Messages &messages = from.GetMessages();
    for (auto m = messages.Begin(); !m.IsEnd(); ++m) {
        if ((*m).level != 3) continue;
        MorvexPropertyRef property = (*m).property;
        if (property.IsEmpty() && !kuid.IsNull())
            property = MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(""), kuid));
        to.AddMessage(3, property, PString((*m).text));
    }
}

// "<what> <path>: <the system's reason>." for the asset of config.
static void AddCause(ResultsLog &log, const ACSChunkRef &config, const char *what, const char *path, int cause) {
    std::string text = std::string(what) + " " + path;
    if (cause) text += std::string(": ") + std::strerror(cause);
    text += ".";
    const KUID kuid = config.GetKUID(PString("kuid"), KUID::Null());
    log.AddMessage(3, kuid.IsNull() ? MorvexPropertyRef()
                                    : MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(""), kuid)),
                   PString(text.c_str()));
}

bool BuildAssetCopy(const PString &sourceArchive, const char *sourceFolder, const char *stagingFolder,
                    const char *finalFolder, ResultsLog *log, uint32_t flags) {
    ResultsLog scratch;
    ResultsLog &callerLog = log ? *log : scratch;
    if (!sourceFolder || !stagingFolder || !stagingFolder[0]) return false;
    const std::string stagingPath = stagingFolder;
    const RootedPath stagingPlace(PString(), stagingPath.c_str());

    const QADFolderServices services = QADGetFolderServices();
    ResultsLog packLog; // the packing's own findings are not the caller's
    AssetLocation source;
    source.archive = sourceArchive;
    source.path = sourceFolder;
    ACSChunkRef config = LoadFolderConfig(source);
    if (config.IsEmpty()) return false;

    // A source that goes away after the copy lends its files: the same walk
    // links them into the staging folder. Where that fails (another file
    // system), the staging folder starts again and the files are copied.
    bool linked = false;
    if ((flags & kCopySourceGoesAway) && sourceArchive.Length() == 0 && services.linkFolder) {
        ResultsLog linkLog;
        linked = MakeDirAt(stagingPlace) && services.linkFolder(sourceFolder, stagingPath.c_str(), linkLog);
        if (!linked) DeleteFileAt(stagingPlace);
    }
    if (linked) {
        // The configuration is written below in the form asked for; a copy
        // of the other form left in the tree would shadow it.
        for (const char *name : {"config.txt", "config.chump"}) {
            Vok::File::Path path(stagingPath.c_str());
            path.AddPath(name);
            if (!path.Truncated()) ::unlink(path.Text());
        }
    } else {
        ACSChunkRef files;
        files.CreateIfEmpty();
        if (!services.packFolder) {
            Unavailable(callerLog, "Packing asset folders");
            return false;
        }
        if (!services.packFolder(files, sourceArchive, sourceFolder, packLog)) {
            // The packing's refusals are the copy's causes (a link, a file
            // that cannot be read).
            CopyErrors(packLog, callerLog, config.GetKUID(PString("kuid"), KUID::Null()));
            return false;
        }
        files.RemoveChild(PString("config.txt"));
        files.RemoveChild(PString("config.chump"));

        if (!services.extractTree) {
            Unavailable(callerLog, "Extracting package trees");
            return false;
        }
        if (!MakeDirAt(stagingPlace)) {
            AddCause(callerLog, config, "Unable to make the folder", stagingPath.c_str(), errno);
            return false;
        }
        if (!services.extractTree(files, stagingPath.c_str(), packLog)) {
            CopyErrors(packLog, callerLog, config.GetKUID(PString("kuid"), KUID::Null()));
            DeleteFileAt(stagingPlace);
            return false;
        }
    }

    if (config.GetFloat(PString("morvex-build"), 0.0f) < 2.5f && !config.HasChild(PString("asset-filename")))
        config.SetString(PString("asset-filename"), static_cast<const char *>(LastComponent(sourceFolder)));
    Vok::File::Path configPath(stagingPath.c_str());
    configPath.AddPath((flags & kCopyCompile) ? "config.chump" : "config.txt");
    errno = 0;
    const char *configName = (flags & kCopyCompile) ? "config.chump" : "config.txt";
    if (configPath.Truncated()) {
        // Only the place of the folder makes the path too long: the limit
        // is the cause, as the install's own check says.
        const std::string text = std::string("Unable to write \"") + configName + "\" in " + stagingPath +
                                 ": its path would be longer than the limit of " +
                                 std::to_string(Vok::File::Path::kMaxLength) +
                                 " characters; use a content root with a shorter path.";
        const KUID kuid = config.GetKUID(PString("kuid"), KUID::Null());
        callerLog.AddMessage(3, kuid.IsNull() ? MorvexPropertyRef()
                                              : MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(""), kuid)),
                             PString(text.c_str()));
        DeleteFileAt(stagingPlace);
        return false;
    }
    if (!config.SaveToFile(PString(), configPath.Text())) {
        AddCause(callerLog, config, "Unable to write", configPath.Text(), errno);
        DeleteFileAt(stagingPlace);
        return false;
    }

    if (!(flags & kCopyCompile) || (flags & kCopyNoCompression)) {
        if (services.deleteCompressedTextures) services.deleteCompressedTextures(PString(), stagingPath.c_str());
    } else {
        int result = 0;
        if (services.compressTextures) {
            ResultsLog findings;
            result = services.compressTextures(PString(), stagingPath.c_str(), findings);
            ReportTextureFindings(findings, stagingPath.c_str(), finalFolder ? finalFolder : stagingPath.c_str(),
                                  config.GetKUID(PString("kuid"), KUID::Null()), callerLog);
        } else if (TreeHasTextureDescriptions(stagingPath.c_str())) {
            Unavailable(callerLog, "Texture conversion");
            result = 1;
        }
        if (result == 1) {
            DeleteFileAt(stagingPlace);
            return false;
        }
        RemoveStaleEncryptedScripts(stagingPath.c_str());
    }
    return true;
}

void RemoveStagingLeftovers(bool databaseKnown) { FinishDeadOperations(databaseKnown); }

bool RemoveStaleEncryptedScripts(const char *folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return false;
    bool ok = true;
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::path &path = it->path();
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ok = RemoveStaleEncryptedScripts(path.c_str()) && ok;
            continue;
        }
        const std::string ext = path.extension().string();
        if (strcasecmp(ext.c_str(), ".gs") != 0) continue;
        std::filesystem::path scrambled = path;
        scrambled.replace_extension(ext + "e");
        std::error_code exists;
        if (std::filesystem::exists(std::filesystem::symlink_status(scrambled, exists)))
            ok = (::unlink(scrambled.c_str()) == 0) && ok;
    }
    if (ec) ok = false;
    return ok;
}

// ---------------------------------------------------------------------------
// Validation

namespace {
std::atomic<QADValidationRunner> g_validationRunner{nullptr};
} // namespace

void QADSetValidationRunner(QADValidationRunner runner) { g_validationRunner.store(runner); }

namespace {
struct LentConfig {
    bool held = false;
    std::string path;
    ACSChunkRef tree;
};
thread_local LentConfig t_lent;
} // namespace

QADLentConfig::QADLentConfig(std::string configPath, ACSChunkRef tree) {
    t_lent.held = true;
    t_lent.path = std::move(configPath);
    t_lent.tree = std::move(tree);
}

QADLentConfig::~QADLentConfig() {
    t_lent.held = false;
    t_lent.path.clear();
    t_lent.tree.Reset();
}

const ACSChunkRef *QADPeekLentConfig(const char *configPath) {
    if (!t_lent.held || !configPath || t_lent.path != configPath || t_lent.tree.IsEmpty()) return nullptr;
    return &t_lent.tree;
}

bool QADTakeLentConfig(const char *configPath, ACSChunkRef &out) {
    if (!t_lent.held || !configPath || t_lent.path != configPath) return false;
    t_lent.held = false;
    out = std::move(t_lent.tree);
    t_lent.tree.Reset();
    return !out.IsEmpty();
}

namespace {
thread_local std::string t_flatFolder;
thread_local bool t_flatFolderHeld = false;
} // namespace

QADFlatFolderWithoutTextures::QADFlatFolderWithoutTextures(std::string folder) {
    t_flatFolder = std::move(folder);
    t_flatFolderHeld = true;
}

QADFlatFolderWithoutTextures::~QADFlatFolderWithoutTextures() {
    t_flatFolderHeld = false;
    t_flatFolder.clear();
}

bool QADIsFlatFolderWithoutTextures(const char *folder) {
    return t_flatFolderHeld && folder && t_flatFolder == folder;
}

bool QADValidateAsset(const PString &library, const char *folder, ResultsLog &log, bool *checked, int listedConfigs) {
    if (checked) *checked = false;
    QADValidationRunner runner = g_validationRunner.load();
    if (!runner) {
        Unavailable(log, "Asset validation");
        return false;
    }
    QADDatabaseGuard guard(false, 0);
    const int32_t errors = log.GetErrorCount();
    // The library's archive is held open for the whole check and its files
    // are read through its own mount: what an earlier scan of this process
    // happened to open plays no part. A library kept as a folder is checked
    // on disk, as a plain folder.
    AssetLibraryPlace place(library);
    if (!place.Usable()) {
        AddPathMessage(log, "$qad_library_unreadable", LibraryArchivePath(library).c_str());
        return false;
    }
    Vok::File::Path inLibrary;
    if (library.Length() && !place.IsArchive()) {
        Vok::File::Path libraryFolder;
        if (!Vok::File::Path::JoinConfined(GetContentRootPath(), library, libraryFolder) ||
            !Vok::File::Path::JoinConfined(libraryFolder, folder, inLibrary))
            return false;
        folder = inLibrary.Text();
    }
    const PString mount = place.IsArchive() ? place.Folder() : PString();
    // "config.chump" when the asset has one, else "config.txt"; with
    // neither there is nothing to validate.
    const char *configFileName = nullptr;
    int bit = 1;
    for (const char *name : {"config.chump", "config.txt"}) {
        Vok::File::Path path(folder);
        path.AddPath(name);
        const bool exists = mount.Length()         ? FileExistsAt(RootedPath(mount, path.Text()))
                            : listedConfigs >= 0 ? (listedConfigs & bit) != 0
                                                 : Vok::File::Exists(path.Text()).Succeeded();
        bit <<= 1;
        if (!path.Truncated() && exists) {
            configFileName = name;
            break;
        }
    }
    if (!configFileName) return false;
    // A configuration that no package could carry whole is refused here
    // as by every other command, not judged in a reduced form.
    {
        AssetLocation where;
        if (place.IsArchive()) where.archive = library;
        where.path = folder;
        const uint32_t cutsBefore = TagDepthCuts();
        // A tree lent by the caller (a rebuild's walk read it a moment ago)
        // is measured as it stands: the file is not read a second time.
        Vok::File::Path configPath(folder);
        configPath.AddPath(configFileName);
        const ACSChunkRef *lent = mount.Length() ? nullptr : QADPeekLentConfig(configPath.Text());
        const ACSChunkRef config = lent ? *lent : LoadFolderConfig(where);
        const std::string tooDeep =
            config.IsEmpty() ? std::string() : ConfigDepthRefusal(config, cutsBefore, folder, "it was not validated.");
        if (!tooDeep.empty()) {
            log.AddMessage(3, MorvexPropertyRef(), PString(tooDeep.c_str()));
            return false;
        }
    }
    if (checked) *checked = true;
    runner(mount, folder, configFileName, log);
    return log.GetErrorCount() == errors;
}
