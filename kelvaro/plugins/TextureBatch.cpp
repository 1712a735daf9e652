#include "kelvaro/plugins/TextureBatch.h"

#include "contentdata/InterfaceText.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "kelvaro/plugins/AssetArchive.h"
#include "kelvaro/plugins/TextureCompress.h"
#include "kelvaro/plugins/WorkerCallChain.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokbase/Options.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_accelerationDisabled{false};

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

} // namespace

// One texture description's conversion.
class QADTextureConvertFileRPC {
public:
    QADTextureConvertFileRPC(const Vok::PString &archive, const char *sourcePath, ResultsLog &log)
        : archive_(archive), sourcePath_(sourcePath), log_(log) {}
    ~QADTextureConvertFileRPC() = default;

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
    const char *ArchiveText() const {
        const char *a = archive_;
        return a ? a : "";
    }

    Vok::PString archive_;
    std::string sourcePath_;
    ResultsLog &log_;
    std::atomic<bool> ok_{true};
    MorvexWorkerCallChain chain_;
    MorvexResourceDatabase *database_ = nullptr;
    CompressAsciiResource *resource_ = nullptr;
    Vok::Resource *held_ = nullptr;
    bool resourceLocked_ = false;
    bool locked_ = false;
    bool renamePending_ = false;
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
            Report(log_, 3, "Unable to determine relative path for '$(FILE_NAME)'",
                   {{"file_name", sourcePath_.c_str()}});
            return;
        }
        Vok::File::Path first = relative.ExtractFirstPath();
        std::string name = first.Text();
        for (char &c : name) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        archive_ = Vok::PString(name.c_str());
        sourcePath_ = relative.Text();
    }
    plainName_ = sourcePath_;
    Vok::File::Path conversion(WithoutExtension(sourcePath_.c_str()).c_str());
    conversion.SetExt("convert-tex.txt");
    conversionName_ = conversion.Text();
    if (RenameFileAt(RootedPath(archive_, plainName_.c_str()), conversionName_.c_str())) {
        renamePending_ = true;
        sourcePath_ = WithoutExtension(conversionName_.c_str());
    } else {
        Report(log_, 3, "Unable to rename file '$(FILE_NAME)' in subst '$(ARCHIVE)'",
               {{"file_name", plainName_.c_str()}, {"archive", ArchiveText()}});
    }
}

void QADTextureConvertFileRPC::Queue() {
    using Call = CXCallbackCPPVoidPtr<QADTextureConvertFileRPC>;
    chain_.AddStep(new Call(this, &QADTextureConvertFileRPC::OpenAndLock), 11);
    chain_.AddStep(new Call(this, &QADTextureConvertFileRPC::CompressAndWrite), 24);
    chain_.AddStep(new Call(this, &QADTextureConvertFileRPC::Release), 9);
}

void QADTextureConvertFileRPC::OpenAndLock(int32_t) {
    const Vok::File::Path root = GetContentRootPath();
    database_ = AcquireAssetArchive(archive_, Vok::PString(root.Text()));
    if (!database_) {
        Fail("Unable to open subst '$(ARCHIVE)'", {{"archive", ArchiveText()}});
        return;
    }
    const char *lookup = sourcePath_.c_str();
    held_ = database_->Get(Vok::PString(lookup), 2);
    if (!held_) {
        Fail("Unable to open source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'",
             {{"file_name", lookup}, {"archive", ArchiveText()}});
        return;
    }
    resource_ = dynamic_cast<CompressAsciiResource *>(held_);
    if (!resource_) {
        Fail("Incorrect resource type for source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'",
             {{"file_name", lookup}, {"archive", ArchiveText()}});
        return;
    }
    options_.ProcessRaw("-Automip=none -Compression=auto");
    resource_->SetOptions(&options_);
    if (resource_->Lock() != Vok::RES_RESOURCEOK) {
        Fail("Unable to load source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'",
             {{"file_name", lookup}, {"archive", ArchiveText()}});
        return;
    }
    resourceLocked_ = true;
    // The mips are locked without compressing them here: the worker step
    // compresses them (with its own acceleration setting) and writes them.
    if (resource_->AsciiTextureResource::GetMipLock()) {
        locked_ = true;
    } else {
        Fail("Lock failed for source texture '$(FILE_NAME)' in subst '$(ARCHIVE)'",
             {{"file_name", lookup}, {"archive", ArchiveText()}});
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
        if (!RenameFileAt(RootedPath(archive_, conversionName_.c_str()), plainName_.c_str()))
            Fail("Unable to rename file '$(FILE_NAME)' in subst '$(ARCHIVE)'",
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
    }
    if (database_) {
        ReleaseAssetArchive(database_);
        database_ = nullptr;
    }
}

// ---------------------------------------------------------------------------

int CompressTexturesInFolder(const Vok::PString &archiveName, const char *folder, ResultsLog &log) {
    Vok::File::Path pattern(folder ? folder : "");
    pattern.AddPath("*");
    Vok::File::Find find;
    bool opened = false;
    try {
        opened = archiveName.Length() ? find.Open(pattern.Text(), archiveName) : find.Open(pattern.Text());
    } catch (const std::exception &) {
        opened = false;
    }
    if (!opened) {
        // An empty folder opens no entry either: only a missing folder (or a
        // file) is an error.
        const bool isFolder = archiveName.Length() == 0 && folder && *folder && IsExistingFolder(folder);
        if (!isFolder) {
            Report(log, 3, "Unable to search path: '$(FILE_NAME)'", {{"file_name", folder ? folder : ""}});
            return 0;
        }
    }
    bool success = true;
    std::vector<std::unique_ptr<QADTextureConvertFileRPC>> jobs;
    for (bool more = opened; more; more = find.Next()) {
        const Vok::ArchiveMemberRecord &entry = find.GetRecord();
        const char *name = entry.name;
        if (std::string(name) == "." || std::string(name) == "..") continue;
        Vok::File::Path path(folder);
        path.AddPath(name);
        if ((entry.flags & 0x10) != 0) {
            if (CompressTexturesInFolder(archiveName, path.Text(), log) != 2) success = false;
        } else if (HasFileExtension(name, "texture.txt")) {
            auto job = std::make_unique<QADTextureConvertFileRPC>(archiveName, path.Text(), log);
            job->Prepare();
            job->Queue();
            job->Start();
            jobs.push_back(std::move(job));
        }
    }
    find.Close();
    bool abandoned = false;
    for (auto &job : jobs) {
        job->Wait();
        if (!job->Ok()) success = false;
        if (job->ChainFailed()) {
            Report(log, 3, static_cast<const char *>(GetInterfaceText(Vok::PString("$qad_texture_compress_err"))));
            abandoned = true;
        }
        job.reset();
    }
    if (abandoned) return 1;
    return success ? 2 : 0;
}

bool DeleteCompressedTextures(const Vok::PString &archiveName, const char *folder) {
    Vok::File::Path pattern(folder ? folder : "");
    pattern.AddPath("*");
    Vok::File::Find find;
    bool opened = false;
    try {
        opened = archiveName.Length() ? find.Open(pattern.Text(), archiveName) : find.Open(pattern.Text());
    } catch (const std::exception &) {
        return false;
    }
    if (!opened) return archiveName.Length() == 0 && folder && IsExistingFolder(folder);
    bool ok = true;
    for (bool more = true; more; more = find.Next()) {
        const Vok::ArchiveMemberRecord &entry = find.GetRecord();
        const char *name = entry.name;
        if (std::string(name) == "." || std::string(name) == "..") continue;
        Vok::File::Path path(folder);
        path.AddPath(name);
        if ((entry.flags & 0x10) != 0) {
            if (!DeleteCompressedTextures(archiveName, path.Text())) ok = false;
        } else if (HasFileExtension(name, "texture.txt")) {
            const std::string candidate = WithoutExtension(path.Text());
            const RootedPath where(archiveName, candidate.c_str());
            if (FileExistsAt(where) && !DeleteFileAt(where)) ok = false;
        }
    }
    return ok;
}

void SetTextureAccelerationDisabled(bool disabled) { g_accelerationDisabled.store(disabled); }
