#include "kelvaro/DpxCommands.h"

#include "contentdata/Stream.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/Utilities.h"
#include "kelvaro/Dispatch.h"
#include "kelvaro/Package.h"
#include "kelvaro/PackageInstall.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/Ownership.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/FileReplace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Vok::PString;

const char *TextOf(const PString &s) {
    const char *text = s;
    return text ? text : "";
}

const char *TextOf(const Vok::String &s) {
    const char *text = s;
    return text ? text : "";
}

MorvexPropertyRef AssetIdProperty(const KUID &kuid) {
    return MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(MorvexPropertyAssetID::kAssetIdName), kuid));
}

void Note(ResultsLog &log, const char *format, const char *value) {
    Vok::String text;
    text.Setf(format, value);
    log.AddMessage(1, MorvexPropertyRef(), PString(TextOf(text)));
}

// Puts at path the file that write(fd) makes, in one step, when write
// succeeds: the new file has no name until it is complete
// (Vok::Platform::FileReplacement), so a failure or a kill leaves path as it
// was and no file beside it.
template <class Write> bool ReplaceFile(const char *path, Write write) {
    Vok::File::Path disk;
    if (!Vok::FileDisk::Resolve(path, disk)) return false;
    Vok::Platform::FileReplacement replacement;
    return replacement.Begin(disk.Text()) && write(replacement.Descriptor()) && replacement.Commit();
}

// The asset's thumbnail file, when the database finds one that is a ".jpg",
// copied to path. False when there is none (or it is another kind of
// picture); true when there is one, with error set when the copy failed.
bool CopyJpegThumbnail(const KUID &kuid, const char *path, PString &error) {
    PString library;
    Vok::File::Path file;
    if (QADGetAssetThumbnail(kuid, 128, library, file) != 1 || !file.IsExt("jpg")) return false;
    // A library archive is read through its own mount, held meanwhile.
    const AssetLibraryPlace place(library);
    TFile source;
    const bool ok = place.Usable() && source.Open(place.Folder(), file.Text(), 16, 0).Code() == 0 &&
                    ReplaceFile(path, [&](int out) {
                        std::vector<uint8_t> piece(1 << 16);
                        const uint32_t size = source.GetSize();
                        for (uint32_t done = 0; done < size;) {
                            const uint32_t want = std::min<uint32_t>(size - done, uint32_t(piece.size()));
                            // (The stream's error flag is set by any short
                            // read ahead, also at the end: the count tells.)
                            if (source.Read(piece.data(), want) != want ||
                                !Vok::Platform::WriteAll(out, piece.data(), want))
                                return false;
                            done += want;
                        }
                        return true;
                    });
    if (!ok) error = "Unable to write content files to disk";
    return true;
}

// The outputs beside the package belong to the commits: a journal in the
// content root names the root (its device and inode), the package and each
// asset with the modified time its saved record will carry. It is written before the commits are saved and
// removed once every output is written; the next start finds one left by a
// killed run and writes the outputs when the commits were saved (the
// records carry those times or later ones), else only removes it. A running dpxparse
// holds a lock on its journal, which the start leaves alone.
constexpr const char *kJournalName = "dpxparse.kelvaro-pending";
constexpr off_t kLargestJournal = 1 << 20;

std::string JournalPath() { return std::string(GetContentRootPath().Text()) + "/" + kJournalName; }

// The package's path made absolute from the working folder.
std::string AbsolutePath(const char *path) {
    if (path[0] == '/') return path;
    Vok::File::Path cwd;
    Vok::File::GetCwd(cwd);
    cwd.AddPath(path);
    return cwd.Truncated() ? std::string(path) : std::string(cwd.Text());
}

class OutputsJournal {
public:
    ~OutputsJournal() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Writes the journal and keeps it locked; false when it cannot be
    // written (nothing is committed then).
    bool Begin(const std::string &package, const std::vector<std::pair<KUID, uint64_t>> &assets);
    // Removes the journal this run wrote (known by its device and inode).
    void End();

private:
    int fd_ = -1;
    struct stat made_ {};
};

bool OutputsJournal::Begin(const std::string &package, const std::vector<std::pair<KUID, uint64_t>> &assets) {
    const std::string path = JournalPath();
    for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // A dead run's journal is settled first.
        if (fd_ < 0 && errno == EEXIST) SettleDpxParseOutputs();
    }
    if (fd_ < 0) return false;
    // The root's identity: a journal found in a copied or restored root
    // (another folder) proves nothing there and is only removed.
    struct stat root;
    if (::stat(GetContentRootPath().Text(), &root) != 0) {
        End();
        return false;
    }
    std::string text = "kelvaro dpxparse outputs 1\nroot " + std::to_string((unsigned long long)root.st_dev) + " " +
                       std::to_string((unsigned long long)root.st_ino) + "\npackage " + package + "\n";
    for (const auto &[kuid, stamp] : assets)
        text += std::string("asset ") + TextOf(kuid.ToTagText()) + " " + std::to_string(stamp) + "\n";
    text += "end\n";
    if (::flock(fd_, LOCK_EX) != 0 || ::fstat(fd_, &made_) != 0 ||
        !Vok::Platform::WriteAll(fd_, text.data(), text.size()) || ::fsync(fd_) != 0) {
        End();
        return false;
    }
    return true;
}

void OutputsJournal::End() {
    if (fd_ < 0) return;
    struct stat now;
    const std::string path = JournalPath();
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == made_.st_dev && now.st_ino == made_.st_ino)
        ::unlink(path.c_str());
    ::close(fd_);
    fd_ = -1;
}

// The package's own thumbnail data, when it has one.
ACSChunkRef PackageThumbnail(const ACSChunkRef &package) {
    const ACSChunkRef thumbnail = package.GetChild("thumbnail");
    const bool usable = !thumbnail.IsNull() && thumbnail->Type() == ACS_TYPE_RAW && thumbnail->DataSize() > 0;
    return usable ? thumbnail : ACSChunkRef();
}

// The asset's package and thumbnail beside the input package (in folder).
void WriteAssetOutputs(const KUID &kuid, const Vok::File::Path &folder, const ACSChunkRef &thumbnail,
                       ResultsLog &log) {
    const Vok::String name = kuid.ToLogText();
    Vok::File::Path cdp(folder);
    Vok::File::Path jpg(folder);
    cdp.Add(TextOf(name));
    cdp.Add(".cdp");
    jpg.Add(TextOf(name));
    jpg.Add(".jpg");
    if (cdp.Truncated() || jpg.Truncated()) {
        log.AddMessage(3, MorvexPropertyRef(), PString("Unable to write asset to CDP: the path is too long"));
        return;
    }
    WriteAssetToCdp(kuid, cdp.Text(), log);
    // The asset's own ".jpg" thumbnail, else the package's picture.
    // Either sets the error when it fails.
    PString thumbError;
    if (!CopyJpegThumbnail(kuid, jpg.Text(), thumbError) && !thumbnail.IsEmpty())
        WriteThumbnailData(thumbnail, thumbError, jpg.Text());
    if (thumbError.Length() > 0) {
        Vok::String text;
        text.Setf("Unable to write thumbnail: %s", TextOf(thumbError));
        log.AddMessage(3, MorvexPropertyRef(), PString(TextOf(text)));
    }
}

} // namespace

Vok::String EscapeText(const char *text) {
    std::string out;
    for (const char *p = text ? text : ""; *p; ++p) {
        const char c = *p;
        if (c == '\r' || c == '\n') {
            out += "\\n";
            const char pair = c == '\r' ? '\n' : '\r';
            if (p[1] == pair) ++p;
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return Vok::String(out.c_str());
}

Vok::String JoinKUIDs(const KUIDList &list) {
    std::string out;
    for (const KUID &kuid : list) {
        if (!out.empty()) out += ", ";
        out += TextOf(kuid.ToTagText());
    }
    return Vok::String(out.c_str());
}

void WriteAssetToCdp(const KUID &kuid, const char *path, ResultsLog &log) {
    ACSChunkRef entry;
    PString error;
    if (LoadAssetFolder(entry, kuid, log, 3)) {
        StampPackageEntry(entry);
        ACSChunkRef package = NewPackage();
        AddAssetToPackage(package, error, entry);
        if (error.Length() == 0) WritePackage(package, error, path);
    } else {
        error = "the asset could not be read";
    }
    if (error.Length() > 0) {
        Vok::String text;
        text.Setf("Unable to write asset to CDP: %s", TextOf(error));
        log.AddMessage(3, MorvexPropertyRef(), PString(TextOf(text)));
    }
}

bool WriteThumbnailData(const ACSChunkRef &data, Vok::PString &error, const char *path) {
    if (error.Length() > 0 || !path) return false;
    const uint8_t *bytes = data.IsEmpty() ? nullptr : static_cast<const uint8_t *>(data->Data());
    const uint32_t size = bytes ? data->DataSize() : 0;
    if (!ReplaceFile(path, [&](int out) { return size == 0 || Vok::Platform::WriteAll(out, bytes, size); })) {
        error = "Unable to write content files to disk";
        return false;
    }
    return true;
}

bool DpxParseCdp(const char *path, ResultsLog &log) {
    const int32_t errorsBefore = log.GetErrorCount();
    // The whole command runs under one write guard: no other thread or
    // process sees the installed assets before they are committed, or
    // between an abort's restore and its reverts.
    QADDatabaseGuard guard(true, 0);
    // The installs and their commits are one operation: a process killed
    // before the commits are saved is undone by the next start as a whole,
    // instead of leaving the assets installed and open for edit (which a
    // second dpxparse of the package refuses to install over).
    QADOperationScope operation("install");
    ACSChunkRef package;
    PString error;
    CheckPackageHeader(package, error, PString(), path);
    if (error.Length() > 0) {
        ReportUnreadablePackage(log, path, error);
        return false;
    }
    const ACSChunkRef thumbnail = package.GetChild("thumbnail");
    const bool hasThumbnail = !thumbnail.IsNull() && thumbnail->Type() == ACS_TYPE_RAW && thumbnail->DataSize() > 0;

    // Installed assets, and whether each was open for edit before (its
    // edit is then not reverted on abort).
    KUIDList installed;
    std::vector<KUID> openedHere;
    ReplacedFolders replaced;
    const int32_t count = PackageAssetCount(package);
    for (int32_t i = 0; i < count; ++i) {
        const ACSChunkRef entry = GetPackageAsset(package, i);
        const KUID wanted = entry.GetKUID("kuid", KUID::Null());
        QADAssetState before;
        const bool wasOpen = QADGetAssetInfo(wanted, before, 0) && (before.flags2 & QADAssetState::kOpenForEdit);
        bool answer = false;
        const KUID kuid = InstallAssetFolder(entry, log, 0, answer, nullptr, &replaced);
        if (kuid.IsNull() || installed.Find(kuid)) continue;
        installed.Add(kuid);
        if (!wasOpen) openedHere.push_back(kuid);
    }

    auto abort = [&] {
        // Folders that were replaced go back first (newest first), then the
        // edits this command opened are reverted.
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) PutHeldBack(it->first, it->second.c_str());
        for (const KUID &kuid : openedHere) QADRevertAsset(QADOpenAsset(kuid, true, nullptr), 0);
        log.AddMessage(3, MorvexPropertyRef(), PString("Aborted processing"));
        return false;
    };
    if (log.GetErrorCount() > errorsBefore) return abort();

    // The commits are one step: each is prepared, then one save records all
    // of them, so a kill leaves every asset of the package in its old state
    // or every one in its new state. A commit that fails aborts them all.
    OutputsJournal journal;
    {
        QADCommitBatch batch;
        for (const KUID &kuid : installed) {
            log.PushContext(AssetIdProperty(kuid));
            bool answer = false;
            const bool prepared = QADCommitAssetEdits(QADOpenAsset(kuid, true, nullptr), 0, log, answer);
            log.PopContext();
            if (!prepared) {
                batch.Abandon();
                return abort();
            }
        }
        if (!journal.Begin(AbsolutePath(path), batch.Prepared())) {
            batch.Abandon();
            log.AddMessage(3, MorvexPropertyRef(), PString("Unable to write the list of pending outputs in the content root."));
            return abort();
        }
        if (!batch.Save()) {
            journal.End();
            log.AddMessage(3, MorvexPropertyRef(), PString("The asset database could not be saved."));
            return abort();
        }
    }
    for (const auto &folders : replaced) RemoveHeld(folders.first);

    Vok::File::Path folder(path);
    folder.DelName();
    for (const KUID &kuid : installed) {
        log.PushContext(AssetIdProperty(kuid));
        {
            ACSChunkRef parameters;
            parameters.CreateIfEmpty();
            parameters.SetString(PString("asset_kuid"), TextOf(kuid.ToTagText()));
            log.AddMessage(4, AssetIdProperty(kuid), PString("$qad_log_commit_success"), &parameters);
        }
        PrintAssetStatus(kuid, log);
        ValidateAsset(kuid, log);

        QADAssetState state;
        QADGetAssetInfo(kuid, state, -1);
        Note(log, "Name: %s", TextOf(EscapeText(TextOf(QADGetAssetName(kuid)))));
        Note(log, "Description: %s", TextOf(EscapeText(TextOf(QADGetAssetDescription(kuid)))));
        {
            Vok::String text;
            text.Setf("Morvex-build: %.1f", double(state.build));
            log.AddMessage(1, MorvexPropertyRef(), PString(TextOf(text)));
        }
        KUIDList dependencies, obsoletes;
        QADGetAssetDependencies(kuid, dependencies);
        QADGetLinkedKUIDs(kuid, obsoletes);
        Note(log, "Dependencies: %s", TextOf(JoinKUIDs(dependencies)));
        Note(log, "Obsoletes: %s", TextOf(JoinKUIDs(obsoletes)));

        WriteAssetOutputs(kuid, folder, hasThumbnail ? thumbnail : ACSChunkRef(), log);

        const ACSChunkRef config = QADGetAssetConfig(kuid);
        Note(log, "kind: %s", TextOf(config.GetString("kind")));
        Note(log, "alias-kuid: %s", TextOf(config.GetKUID("alias", KUID::Null()).ToTagText()));
        Note(log, "category-region: %s", TextOf(EscapeText(TextOf(state.regions))));
        Note(log, "category-era: %s", TextOf(EscapeText(TextOf(state.eras))));
        Note(log, "category-class: %s", TextOf(EscapeText(TextOf(config.GetString("category-class")))));
        log.PopContext();
    }
    journal.End();
    return true;
}

bool DpxDeleteAll(ResultsLog &log) {
    (void)log;
    QADFilterElementBool local(0);
    KUIDList assets;
    QADFilterAssets(local, assets);
    for (const KUID &kuid : assets) QADDeleteAsset(kuid, 1, 0);
    return true;
}

void SettleDpxParseOutputs() {
    const std::string path = JournalPath();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // A journal of a run that still lives stays locked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestJournal ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    std::string text(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    text.resize(got);
    // Parsed whole or not at all: a journal cut short names no saved commit.
    std::istringstream lines(text);
    std::string line, package;
    std::vector<std::pair<KUID, uint64_t>> assets;
    bool whole = false, haveRoot = false;
    unsigned long long rootDevice = 0, rootInode = 0;
    if (std::getline(lines, line) && line == "kelvaro dpxparse outputs 1") {
        while (std::getline(lines, line)) {
            if (line.rfind("package ", 0) == 0) {
                package = line.substr(8);
            } else if (line.rfind("root ", 0) == 0) {
                std::istringstream words(line.substr(5));
                if (!(words >> rootDevice >> rootInode)) break;
                haveRoot = true;
            } else if (line.rfind("asset ", 0) == 0) {
                std::istringstream words(line.substr(6));
                std::string tag;
                unsigned long long stamp = 0;
                if (!(words >> tag >> stamp)) break;
                assets.emplace_back(KUID::Parse(tag.c_str(), true), uint64_t(stamp));
            } else {
                whole = line == "end";
                break;
            }
        }
    }
    {
        QADDatabaseGuard guard(true, 0);
        // Only a journal this root's own run wrote proves anything here.
        struct stat root;
        const bool ours = haveRoot && ::stat(GetContentRootPath().Text(), &root) == 0 &&
                          (unsigned long long)root.st_dev == rootDevice && (unsigned long long)root.st_ino == rootInode;
        bool saved = ours && whole && !package.empty() && !assets.empty();
        for (const auto &[kuid, stamp] : assets) {
            QADAssetState state;
            // The saved record carries the commit's time, or a later one
            // when the record was filled again from the placed content.
            if (kuid.IsNull() || !QADGetAssetInfo(kuid, state, 0) || state.modifiedTime < stamp) saved = false;
        }
        if (saved) {
            // The commits were saved: their outputs are written now.
            ACSChunkRef input;
            PString error;
            CheckPackageHeader(input, error, PString(), package.c_str());
            const ACSChunkRef thumbnail = error.Length() == 0 ? PackageThumbnail(input) : ACSChunkRef();
            Vok::File::Path folder(package.c_str());
            folder.DelName();
            ResultsLog log;
            for (const auto &asset : assets) WriteAssetOutputs(asset.first, folder, thumbnail, log);
            if (log.GetErrorCount() > 0)
                MorvexLogError("SettleDpxParseOutputs> some outputs of %s could not be written\n", package.c_str());
        }
    }
    struct stat now;
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) ::unlink(path.c_str());
    ::close(fd);
}
