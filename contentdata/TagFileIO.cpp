#include "contentdata/TagFileIO.h"

#include "contentdata/ACSFile.h"
#include "contentdata/ConfigText.h"
#include "contentdata/Stream.h"
#include "contentdata/TDBBinaryFile.h"
#include "contentdata/Utilities.h"
#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/platform/FileReplace.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Open modes of the file layer used here.
constexpr uint32_t kModeReadInFolder = Vok::File::kReadDetect;                              // 16
constexpr uint32_t kModeReadByPath = Vok::File::kReadPlain;                                 // 32
constexpr uint32_t kModeWrite = Vok::File::kCreateTruncate | 0x1;                           // 257
constexpr uint32_t kModeWriteNew = Vok::File::kCreateNew | 0x1;                             // 769

// Config text on its way to the standard output, written as the writer
// hands it over (in pieces of up to 64 KB), up to its first NUL as a C text
// would be. The whole text was once gathered first in a block that grew by
// 512 bytes at a time: a configuration of a million tags took a minute and
// its text's size again in memory.
class ConsoleText final : public TStream {
public:
    void Reopen() override {}
    int32_t Tell() override { return written_ > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(written_); }
    bool IsOpen() override { return true; }
    int32_t WriteRaw(const void *data, int32_t n) override {
        if (n <= 0) return 0;
        written_ += uint64_t(n);
        if (!ended_) {
            const void *nul = std::memchr(data, 0, size_t(n));
            const size_t take = nul ? size_t(static_cast<const char *>(nul) - static_cast<const char *>(data)) : size_t(n);
            if (take) std::fwrite(data, 1, take, stdout);
            ended_ = nul != nullptr;
        }
        return n;
    }
    int32_t ReadRaw(void *, int32_t) override { return 0; }
    void SeekRaw(int32_t, int) override {}
    bool Eof() override { return true; }

private:
    uint64_t written_ = 0;
    bool ended_ = false;
};

// A file as the file layer names it: a name inside a substitution, or a
// disk path (subst empty).
struct Place {
    Vok::PString subst;
    Vok::File::Path name;

    Vok::ResultClass Open(Vok::File &file, uint32_t mode) const {
        if (subst.Length() > 0)
            return file.Open(subst, name, mode);
        return file.Open(name.Text(), mode);
    }
    bool Exists() const {
        if (subst.Length() > 0)
            return Vok::File::Exists(subst, name).Code() == 0;
        return Vok::File::Exists(name).Code() == 0;
    }
    // The text of the static file operations ("mount:name", or the path).
    bool StaticText(Vok::File::Path &out) const {
        if (subst.Length() == 0) {
            out = name;
            return !out.Truncated();
        }
        out = static_cast<const char *>(subst);
        out.Add(":");
        out.Add(name);
        return !out.Truncated();
    }
    bool Unlink() const {
        Vok::File::Path text;
        return StaticText(text) && Vok::File::Unlink(text);
    }
};

bool NamesSubstitution(const Vok::PString &folder) {
    Vok::FileSubstList::Guard guard;
    return Vok::FileSubstList::Lookup(folder) != nullptr;
}

// Resolves (folder, fileName) into a place; false when the name is refused.
bool ResolvePlace(const Vok::PString &folder, const char *fileName, Place &out) {
    if (!fileName || !*fileName)
        return false;
    if (folder.Length() == 0) {
        out.subst = Vok::PString();
        out.name = fileName;
        return !out.name.Truncated();
    }
    if (NamesSubstitution(folder)) {
        if (!Vok::File::Path::IsSafeRelativeName(fileName))
            return false;
        out.subst = folder;
        out.name = fileName;
        return !out.name.Truncated();
    }
    out.subst = Vok::PString();
    return Vok::File::Path::JoinConfined(folder, fileName, out.name);
}

// The temporary place of a safe save: the name with the extension "tmp".
// False when it cannot be formed or names the target itself.
bool TempPlace(const Place &target, Place &out) {
    out = target;
    if (!out.name.SetExt("tmp"))
        return false;
    const size_t a = out.name.Length(), b = target.name.Length();
    return !EqualNoCase(out.name, int32_t(a), target.name, int32_t(b));
}

// The disk path of a place that is a plain disk path (no substitution named
// by the folder or by a prefix of the name); false for a member of a mount.
bool DiskPathOf(const Place &place, Vok::File::Path &disk) {
    if (place.subst.Length() > 0)
        return false;
    {
        Vok::FileSubstList::Guard guard;
        const char *rest = nullptr;
        if (Vok::FileSubstList::Resolve(place.name.Text(), Vok::FileSubstList::PrefixRule::Open, rest))
            return false;
    }
    return Vok::FileDisk::Resolve(place.name.Text(), disk) && disk.Length() > 0 && !disk.Truncated();
}

bool IsBinaryExtension(const char *ext, int32_t length) {
    return EqualNoCase(ext, length, "chump", 5) || EqualNoCase(ext, length, "cdp", 3) ||
           EqualNoCase(ext, length, "cdp2", 4);
}

// Reads the tree of an open file into out (which is replaced).
void ReadTree(ACSChunkRef &out, TStream &stream, TagFileForm form) {
    if (form == TagFileForm::ConfigText) {
        ConfigTextRead(out, stream, false);
        return;
    }
    CountedRef<TDBBinaryFile> file = TDBBinaryFile::Create();
    file->Read(stream);
    ACSChunkRef root = file->Root();
    if (root.IsNull())
        out.Reset();
    else
        out = root;
}

// Opens the place with the mode and reads the tree into handle. False, with
// handle unchanged, when the file does not open (or reading it fails in the
// file layer). opened receives the disk path that was opened ("" for an
// archive member).
bool LoadPlace(ACSChunkRef &handle, const Place &place, uint32_t mode, TagFileForm form,
               Vok::File::Path *opened = nullptr) {
    Vok::File file;
    if (place.Open(file, mode).Code() != 0)
        return false;
    if (opened)
        *opened = file.GetPath();
    ACSChunkRef tree;
    bool ok = true;
    {
        TFile stream(&file, false);
        try {
            ReadTree(tree, stream, form);
        } catch (const Vok::Exception &) {
            ok = false;
        }
        stream.Close();
    }
    file.Close();
    if (ok)
        handle.Swap(tree);
    return ok;
}

// Writes the tree into an open file: true when every byte went out.
bool WriteTree(const ACSChunkRef &tree, Vok::File &file, TagFileForm form) {
    bool ok = true;
    TFile stream(&file, false);
    try {
        if (form == TagFileForm::ConfigText)
            ConfigTextWrite(tree, stream);
        else
            WriteACSBinaryFile(tree, stream);
    } catch (const Vok::Exception &) {
        ok = false;
    }
    if (stream.GetError() != 0)
        ok = false;
    stream.Close();
    return ok;
}

bool SameFile(const char *path, const struct stat &known) {
    struct stat st;
    return lstat(path, &st) == 0 && st.st_dev == known.st_dev && st.st_ino == known.st_ino;
}

// Puts the changed directory entry on the disk (best effort).
void SyncFolderOf(const char *path) {
    Vok::File::Path folder(path);
    folder.DelName(true);
    const int fd = open(folder.Length() > 0 ? folder.Text() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Moves the temporary file over the target. tempDisk is the disk path the
// temporary file was opened at ("" inside an archive); identity, when given,
// is what that path must still be.
bool ReplaceTarget(const Place &temp, const Vok::File::Path &tempDisk, const struct stat *identity,
                   const Place &target) {
    if (tempDisk.Length() == 0) {
        // An archive member: no atomic replace there.
        Vok::File::Path from, to;
        if (!temp.StaticText(from) || !target.StaticText(to))
            return false;
        if (target.Exists())
            Vok::File::Unlink(to);
        return Vok::File::Rename(from, to);
    }
    // The target's disk path: beside the temporary file, with the target's
    // own file name (matched to an existing entry of another case).
    Vok::File::Path beside = tempDisk;
    beside.DelName();
    beside.Add(target.name.GetFileName());
    Vok::File::Path targetDisk;
    if (beside.Truncated() || !Vok::FileDisk::Resolve(beside, targetDisk))
        return false;
    if (identity && !SameFile(tempDisk, *identity))
        return false;
    if (std::rename(tempDisk, targetDisk) != 0)
        return false;
    SyncFolderOf(targetDisk);
    return true;
}

} // namespace

TagFileForm TagFileFormOf(const char *fileName, const char *extension) {
    Vok::String ext(extension);
    if (!FindExtension(fileName, ext))
        return TagFileForm::None;
    const char *text = ext;
    const int32_t length = ext.Length();
    if (EqualNoCase(text, length, "txt", 3))
        return TagFileForm::ConfigText;
    if (IsBinaryExtension(text, length))
        return TagFileForm::Binary;
    return TagFileForm::None;
}

bool ACSChunkRef::LoadFromFile(const Vok::PString &folder, const char *fileName, const char *extension) {
    const TagFileForm form = TagFileFormOf(fileName, extension);
    if (form == TagFileForm::None)
        return false;
    Place place;
    if (!ResolvePlace(folder, fileName, place))
        return false;
    const uint32_t mode = folder.Length() > 0 ? kModeReadInFolder : kModeReadByPath;
    return LoadPlace(*this, place, mode, form);
}

bool ACSChunkRef::SaveToFile(const Vok::PString &folder, const char *fileName, const char *extension) const {
    const TagFileForm form = TagFileFormOf(fileName, extension);
    if (form == TagFileForm::None)
        return false;
    Place place;
    if (!ResolvePlace(folder, fileName, place))
        return false;
    Vok::File file;
    if (place.Open(file, kModeWrite).Code() != 0)
        return false;
    const bool written = WriteTree(*this, file, form);
    const bool closed = file.Close() == 0;
    return written && closed;
}

bool ACSChunkRef::SaveToFileSafe(const Vok::PString &folder, const char *fileName, const char *extension) const {
    const TagFileForm form = TagFileFormOf(fileName, extension);
    if (form == TagFileForm::None)
        return false;
    Place target, temp;
    if (!ResolvePlace(folder, fileName, target) || !TempPlace(target, temp))
        return false;

    Vok::File::Path targetDisk;
    if (DiskPathOf(target, targetDisk)) {
        // On disk: written without a name beside the target and moved over
        // it in one step; no other file is written through or removed.
        Vok::Platform::FileReplacement replacement;
        if (!replacement.Begin(targetDisk.Text()))
            return false;
        Vok::File file;
        if (file.Open(replacement.Handle().c_str(), kModeWrite).Code() != 0)
            return false;
        bool ok = WriteTree(*this, file, form);
        ok = file.Flush(true) && ok;
        ok = file.Close() == 0 && ok;
        return ok && replacement.Commit();
    }

    // Inside an archive mount: a member of this save's own, made
    // exclusively (a member that lies at any name already is left alone).
    Vok::File::Path unique = temp.name;
    unique.SetExt(nullptr);
    unique.Add(".");
    unique.Add(Vok::Platform::FreshToken().c_str());
    unique.Add(".tmp");
    if (unique.Truncated())
        return false;
    temp.name = unique;
    Vok::File file;
    if (temp.Open(file, kModeWriteNew).Code() != 0)
        return false;
    const Vok::File::Path tempDisk = file.GetPath();
    struct stat identity {};
    const bool known = tempDisk.Length() > 0 && lstat(tempDisk, &identity) == 0;

    bool ok = known || tempDisk.Length() == 0;
    ok = WriteTree(*this, file, form) && ok;
    ok = file.Flush(true) && ok;
    ok = file.Close() == 0 && ok;
    ok = ok && ReplaceTarget(temp, tempDisk, known ? &identity : nullptr, target);
    if (!ok) {
        // Only our own temporary file is removed.
        if (tempDisk.Length() == 0 || !known || SameFile(tempDisk, identity))
            temp.Unlink();
        return false;
    }
    return true;
}

bool ACSChunkRef::LoadFromFileSafe(const Vok::PString &folder, const char *fileName, const char *extension) {
    const TagFileForm form = TagFileFormOf(fileName, extension);
    if (form == TagFileForm::None)
        return false;
    Place target, temp;
    if (!ResolvePlace(folder, fileName, target))
        return false;
    const uint32_t mode = folder.Length() > 0 ? kModeReadInFolder : kModeReadByPath;
    if (!TempPlace(target, temp)) {
        // No temporary name of its own: only the target.
        return temp.name.Truncated() ? false : LoadPlace(*this, target, mode, form);
    }

    if (target.Exists() && LoadPlace(*this, target, mode, form)) {
        if (temp.Exists())
            temp.Unlink();
        return true;
    }
    if (temp.Exists()) {
        Vok::File::Path tempDisk;
        if (LoadPlace(*this, temp, mode, form, &tempDisk)) {
            ReplaceTarget(temp, tempDisk, nullptr, target);
            return true;
        }
        temp.Unlink();
    }
    return false;
}

void ACSChunkRef::PrintToConsole() const {
    {
        ConsoleText out;
        ConfigTextWrite(*this, out);
    }
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

KUID LoadKUIDFromFile(const char *path) {
    if (!path || !*path || Vok::File::Exists(path).Code() != 0)
        return KUID::Null();
    const TagFileForm form = TagFileFormOf(path, nullptr);
    if (form == TagFileForm::None)
        return KUID::Null();
    Place place;
    if (!ResolvePlace(Vok::PString(), path, place))
        return KUID::Null();
    ACSChunkRef tree;
    if (!LoadPlace(tree, place, kModeReadInFolder, form))
        return KUID::Null();
    return tree.GetKUID(Vok::PString("kuid"), KUID::Null());
}
