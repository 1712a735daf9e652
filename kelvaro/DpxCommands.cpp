#include "kelvaro/DpxCommands.h"

#include "contentdata/Stream.h"
#include "contentdata/Utilities.h"
#include "kelvaro/Dispatch.h"
#include "kelvaro/Package.h"
#include "kelvaro/PackageInstall.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/Ownership.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/FileReplace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

    if (log.GetErrorCount() > errorsBefore) {
        // Folders that were replaced go back first (newest first), then the
        // edits this command opened are reverted.
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) PutHeldBack(it->first, it->second.c_str());
        for (const KUID &kuid : openedHere) QADRevertAsset(QADOpenAsset(kuid, true, nullptr), 0);
        log.AddMessage(3, MorvexPropertyRef(), PString("Aborted processing"));
        return false;
    }
    for (const auto &folders : replaced) RemoveHeld(folders.first);

    Vok::File::Path folder(path);
    folder.DelName();
    for (const KUID &kuid : installed) {
        log.PushContext(AssetIdProperty(kuid));
        bool answer = false;
        QADCommitAssetEdits(QADOpenAsset(kuid, true, nullptr), 0, log, answer);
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

        const Vok::String name = kuid.ToLogText();
        Vok::File::Path cdp(folder);
        Vok::File::Path jpg(folder);
        cdp.Add(TextOf(name));
        cdp.Add(".cdp");
        jpg.Add(TextOf(name));
        jpg.Add(".jpg");
        if (cdp.Truncated() || jpg.Truncated()) {
            log.AddMessage(3, MorvexPropertyRef(), PString("Unable to write asset to CDP: the path is too long"));
        } else {
            WriteAssetToCdp(kuid, cdp.Text(), log);
            // The asset's own ".jpg" thumbnail, else the package's picture.
            // Either sets the error when it fails.
            PString thumbError;
            if (!CopyJpegThumbnail(kuid, jpg.Text(), thumbError) && hasThumbnail)
                WriteThumbnailData(thumbnail, thumbError, jpg.Text());
            if (thumbError.Length() > 0) {
                Vok::String text;
                text.Setf("Unable to write thumbnail: %s", TextOf(thumbError));
                log.AddMessage(3, MorvexPropertyRef(), PString(TextOf(text)));
            }
        }

        const ACSChunkRef config = QADGetAssetConfig(kuid);
        Note(log, "kind: %s", TextOf(config.GetString("kind")));
        Note(log, "alias-kuid: %s", TextOf(config.GetKUID("alias", KUID::Null()).ToTagText()));
        Note(log, "category-region: %s", TextOf(EscapeText(TextOf(state.regions))));
        Note(log, "category-era: %s", TextOf(EscapeText(TextOf(state.eras))));
        Note(log, "category-class: %s", TextOf(EscapeText(TextOf(config.GetString("category-class")))));
        log.PopContext();
    }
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
