#include "kelvaro/ScriptFile.h"

#include "contentdata/Stream.h"
#include "kelvaro/LZSSCompress.h"
#include "vokbase/Alloc.h"
#include "vokbase/BulkMemory.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/PString.h"
#include "vokbase/platform/FileReplace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>

const uint8_t ScriptFile::kKey[32] = {
    0x5e, 0x21, 0xc0, 0x7a, 0x9b, 0x3f, 0x44, 0xd1, 0x8a, 0x06, 0xe7, 0xb2, 0xc9, 0x5d, 0x1f, 0x38,
    0x70, 0xab, 0x42, 0xe6, 0xd9, 0xc1, 0x53, 0x8f, 0x26, 0xb7, 0xa0, 0x4e, 0x91, 0xdc, 0x3a, 0x65,
};

namespace {

constexpr uint32_t kModeRead = 16;
constexpr uint32_t kModeWriteScrambled = 770; // written compressed: packed as "CFIL" on close
constexpr uint32_t kModeWritePlain = 783;
constexpr uint32_t kFileHeaderBytes = 16;

uint32_t GetU32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutU32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

bool HasArchive(const char *name) { return name && *name; }

Vok::ResultClass OpenStream(TFile &file, const char *archive, const char *path, uint32_t mode) {
    if (HasArchive(archive))
        return file.Open(Vok::PString(archive), path, mode);
    return file.Open(path, mode);
}

// Closes the file and tells whether everything written reached it.
bool CloseWritten(TFile &file) {
    const bool ok = file.GetError() == 0;
    Vok::File *f = file.GetFile();
    const bool closed = f->Close() == 0;
    file.Close();
    return ok && closed;
}

} // namespace

ScriptFile::ScriptFile() { Init(); }

ScriptFile::~ScriptFile() { Clear(); }

void ScriptFile::Init() { Clear(); }

void ScriptFile::FreeData() {
    if (dataHuge_)
        std::free(data_);
    else
        Vok::Alloc::Delete(data_);
    data_ = nullptr;
    dataHuge_ = false;
}

void ScriptFile::Clear() {
    FreeData();
    data_ = nullptr;
    sourcePath_ = "";
    targetPath_ = "";
    scrambled_ = 0;
    headerWord_ = 0;
    length_ = 0;
    plainLength_ = 0;
}

bool ScriptFile::Exists(const Vok::File::Path &path) const {
    if (HasArchive(archiveName_))
        return Vok::File::Exists(Vok::PString(archiveName_), path.Text()) == 0;
    return Vok::File::Exists(path.Text()) == 0;
}

bool ScriptFile::Load(const char *archiveName, const char *path) {
    Init();
    sourcePath_ = path;
    archiveName_ = archiveName;
    if (sourcePath_.Truncated())
        return false;
    if (sourcePath_.IsExt("gs"))
        return Exists(sourcePath_) && LoadPlain();
    if (sourcePath_.IsExt("gse"))
        return Exists(sourcePath_) && LoadEncrypted();
    return false;
}

bool ScriptFile::LoadPlain() {
    TFile file;
    if (OpenStream(file, archiveName_, sourcePath_.Text(), kModeRead) != 0)
        return false;
    const uint32_t size = file.GetSize();
    if (size > kMaxSize)
        return false;
    // A source of 2 MB or more is read into huge pages: the read fills
    // fresh memory at a page fault per 2 MB instead of one per 4 KB (a
    // long source's faults were most of a compile's system time in a
    // virtual machine). Its last part of less than 1 MB stays in small
    // pages, so the buffer never holds more than half a huge page unread.
    constexpr size_t kHuge = Vok::HugePages::kSize;
    const bool huge = size >= kHuge;
    const size_t whole = size & ~(kHuge - 1);
    const size_t room = huge && size - whole >= kHuge / 2 ? Vok::HugePages::Round(size) : size;
    void *block = nullptr;
    if (huge && posix_memalign(&block, kHuge, room) != 0)
        block = nullptr;
    uint8_t *buffer = static_cast<uint8_t *>(huge ? block : Vok::Alloc::New(size));
    if (!buffer)
        return false;
    if (huge)
        Vok::HugePages::Advise(buffer, room > size ? room : whole);
    if (file.Read(buffer, size) != size) {
        if (huge)
            std::free(buffer);
        else
            Vok::Alloc::Delete(buffer);
        return false;
    }
    FreeData();
    data_ = buffer;
    dataHuge_ = huge;
    length_ = size;
    plainLength_ = size;
    scrambled_ = 0;
    return true;
}

bool ScriptFile::LoadEncrypted() {
    TFile file;
    if (OpenStream(file, archiveName_, sourcePath_.Text(), kModeRead) != 0)
        return false;
    // A header or a block length that does not fit the file is refused
    // before anything is allocated.
    const uint32_t size = file.GetSize();
    uint8_t header[kFileHeaderBytes];
    if (size < kFileHeaderBytes || file.Read(header, kFileHeaderBytes) != kFileHeaderBytes)
        return false;
    const uint32_t n = GetU32(header + 8);
    if (n == 0 || n > size - kFileHeaderBytes)
        return false;
    uint8_t *buffer = static_cast<uint8_t *>(Vok::Alloc::New(n));
    if (!buffer)
        return false;
    if (file.Read(buffer, n) != n) {
        Vok::Alloc::Delete(buffer);
        return false;
    }
    FreeData();
    data_ = buffer;
    headerWord_ = GetU32(header);
    length_ = n;
    scrambled_ = 1;
    return true;
}

bool ScriptFile::Encrypt() {
    if (scrambled_)
        return true;
    if (plainLength_ == 0)
        plainLength_ = length_;
    uint8_t *buffer = static_cast<uint8_t *>(Vok::Alloc::New(size_t(length_) + 5));
    if (!buffer)
        return false;
    auto *coder = new Vok::LZSSCompress;
    const uint32_t packed = coder->CompressBlock(buffer + 4, length_ + 1, data_, length_, 9);
    coder->ReleaseReference();
    if (packed == 0) { // cannot happen: the stored form always fits
        Vok::Alloc::Delete(buffer);
        return false;
    }
    PutU32(buffer, length_);
    FreeData();
    data_ = buffer;
    length_ = packed + 4;
    ApplyKey();
    scrambled_ = 1;
    return true;
}

bool ScriptFile::Decrypt() {
    if (!scrambled_)
        return true;
    if (length_ < 4) { // not even the length word
        Clear();
        return false;
    }
    ApplyKey();
    const uint32_t plain = GetU32(data_);
    if (plain > kMaxSize) {
        Clear();
        return false;
    }
    if (plain == 0) {
        ApplyKey(); // leave the buffer as it was: still scrambled
        return false;
    }
    uint8_t *buffer = static_cast<uint8_t *>(Vok::Alloc::New(plain));
    if (!buffer) {
        ApplyKey();
        return false;
    }
    auto *coder = new Vok::LZSSCompress;
    const int64_t n = coder->DecompressBlock(buffer, plain, data_ + 4, length_ - 4);
    coder->ReleaseReference();
    if (n != int64_t(plain)) {
        Vok::Alloc::Delete(buffer);
        Clear();
        return false;
    }
    FreeData();
    data_ = buffer;
    length_ = plain;
    if (plainLength_ == 0)
        plainLength_ = plain;
    scrambled_ = 0;
    return true;
}

void ScriptFile::ApplyKey() {
    uint32_t k = 0;
    for (uint32_t i = 0; i < length_; ++i) {
        data_[i] ^= kKey[k];
        k = (k + 1) & 31;
    }
}

bool ScriptFile::Save(const char *archiveName, const char *path) {
    targetPath_ = path;
    archiveName_ = archiveName;
    if (targetPath_.Truncated())
        return false;
    if (targetPath_.IsExt("gse"))
        return SaveEncrypted();
    if (targetPath_.IsExt("gs"))
        return SavePlain();
    return false;
}

bool ScriptFile::RemoveTarget() const {
    if (!Exists(targetPath_))
        return true;
    if (HasArchive(archiveName_)) {
        Vok::File::Path full(archiveName_);
        full.Add(":");
        full.Add(targetPath_.Text());
        return !full.Truncated() && Vok::File::Unlink(full.Text());
    }
    return Vok::File::Unlink(targetPath_.Text());
}

bool ScriptFile::WriteTarget(uint32_t mode, const uint8_t *head, uint32_t headLength) {
    auto writeBody = [&](TFile &file) {
        bool ok = headLength == 0 || file.Write(head, headLength) == int32_t(headLength);
        return ok && (length_ == 0 || file.Write(data_, length_) == int32_t(length_));
    };
    if (HasArchive(archiveName_)) {
        // Inside an archive the member is replaced as a whole when it is
        // committed.
        if (!RemoveTarget())
            return false;
        TFile file;
        if (OpenStream(file, archiveName_, targetPath_.Text(), mode) != 0)
            return false;
        const bool ok = writeBody(file);
        return CloseWritten(file) && ok;
    }

    // On disk the new file is written without a name in the target's folder
    // and put over the target in one step only when it is complete: a save
    // that fails (a full disk, a size limit, a folder in the target's place)
    // leaves the older file as it was, and a kill leaves no file beside it.
    // The folder is found ignoring case where it does not exist as written,
    // and so is an older file of the name: it is this script's, unless the
    // source loaded stands beside another of its name in another case
    // ("Q.gs" and "q.gs"), whose "q.gse" a save of "Q.gse" never replaces.
    Vok::File::Path targetDisk;
    if (!Vok::FileDisk::ResolveOutput(targetPath_.Text(), sourcePath_.Text(), targetDisk))
        return false;
    Vok::Platform::FileReplacement replacement;
    if (!replacement.Begin(targetDisk.Text()))
        return false;
    // The new file is there already: it is opened as it is, not made.
    const uint32_t handleMode = (mode & ~Vok::File::kCreateMask) | Vok::File::kCreateTruncate;
    TFile file;
    if (file.Open(replacement.Handle().c_str(), handleMode) != 0)
        return false;
    file.GetFile()->PackInPlace();
    bool ok = writeBody(file);
    ok = CloseWritten(file) && ok;
    return ok && replacement.Commit();
}

bool ScriptFile::SaveEncrypted() {
    if (!scrambled_ && !Encrypt())
        return false;
    uint8_t header[kFileHeaderBytes];
    PutU32(header, headerWord_);
    PutU32(header + 4, 0);
    PutU32(header + 8, length_);
    PutU32(header + 12, 0);
    return WriteTarget(kModeWriteScrambled, header, kFileHeaderBytes);
}

bool ScriptFile::SavePlain() {
    if (scrambled_ && !Decrypt())
        return false;
    return WriteTarget(kModeWritePlain, nullptr, 0);
}
