// Vok::File::Find: directory search over disk folders and the mounts of a
// substitution.
#include "vokbase/FileFind.h"

#include "vokbase/Exception.h"
#include "vokbase/FileSubPath.h"
#include "vokbase/FileSubstList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace Vok {

namespace {

// Source tag that Open passes to FileEx, together with a number, when it is given a substitution
// name that does not exist.
constexpr const char *kSource = "Vok/Src/Vok/vokbase/FileFind";

inline bool IsSep(char c) { return c == '/' || c == '\\'; }
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text after the last separator.
const char *FilePart(const char *name) {
    // Returns the whole text when it has no separator and an empty string when it ends in one;
    // "dir\sub/x*.txt" gives "x*.txt".
    const char *part = name;
    for (const char *p = name; *p; ++p)
        if (IsSep(*p))
            part = p + 1;
    return part;
}

// The disk entry against the name pattern, with the Windows reading that a
// name without "." also matches as if it ended in ".".
bool MatchDiskName(const char *name, const char *pattern) {
    // Example: "README" fails "*." directly, has no dot, so "README." is tried and matches. A name
    // that already holds a dot gets only the direct test, and a failed Add gives false.
    if (File::Path::MatchWildcard(name, pattern))
        return true;
    if (std::strchr(name, '.'))
        return false;
    File::Path dotted(name);
    return dotted.Add(".") && File::Path::MatchWildcard(dotted, pattern);
}

// Negative values become 0 and anything above 0xFFFFFFFF is capped there, so a 5 GiB file reports
// 0xFFFFFFFF.
uint32_t Clamp32(long long value) {
    if (value < 0)
        return 0;
    return uint64_t(value) > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(value);
}

} // namespace

File::Find::Find() {
    std::memset(&record_, 0, sizeof(record_));
    folder_[0] = 0;
    pattern_[0] = 0;
}

File::Find::~Find() { Close(); }

// Releases the archive's search slot before forgetting the archive, and closes the open folder. It
// then clears the queued mounts and the names already reported, so the next Open starts with none
// of them. Because every handle is reset after release, a second call releases nothing again.
void File::Find::Close() {
    if (archive_ && handle_ >= 0)
        archive_->FreeSearchSlot(handle_);
    archive_ = nullptr;
    handle_ = -1;
    if (dir_)
        closedir(static_cast<DIR *>(dir_));
    dir_ = nullptr;
    queue_.clear();
    reported_.clear();
    pending_ = false;
    std::memset(&record_, 0, sizeof(record_));
    folder_[0] = 0;
    pattern_[0] = 0;
}

// Close runs before the null check, so a null pattern still ends any earlier search. When the
// pattern's prefix resolves to a substitution, only the rest is searched across its mounts;
// otherwise the disk is searched. The guard stays alive until Start returns.
bool File::Find::Open(const char *pattern) {
    Close();
    if (!pattern)
        return false;
    FileSubstList::Guard guard;
    const char *rest;
    if (SubstNode *node = FileSubstList::Resolve(pattern, FileSubstList::PrefixRule::Static, rest))
        return Start(rest, node, true);
    return Start(pattern, nullptr, false);
}

// An empty name falls back to Open(pattern). The lookup runs before the null check, so an unknown
// name throws even when the pattern is null.
bool File::Find::Open(const char *pattern, const PString &substitution) {
    if (substitution.Length() == 0)
        return Open(pattern);
    Close();
    FileSubstList::Guard guard;
    SubstNode *node = FileSubstList::Lookup(substitution);
    if (!node)
        throw FileEx(kSource, 62, "Open() Subst not found");
    if (!pattern)
        return false;
    return Start(pattern, node, true);
}

bool File::Find::Start(const char *text, SubstNode *node, bool substSearch) {
    // A disk pattern's drive prefix names no folder here.
    if (!substSearch && IsLetter(text[0]) && text[1] == ':')
        text += 2;
    const char *name = FilePart(text);
    size_t folderLength = size_t(name - text);
    if (folderLength > 0)
        --folderLength; // without the last separator
    for (size_t i = 0; i < folderLength; ++i)
        if (text[i] == '*' || text[i] == '?')
            return false;
    const char *folder = text;
    if (substSearch) {
        // Mount searches take the folder relative to each mount, so "/data" becomes "data".
        while (folderLength > 0 && IsSep(*folder)) {
            ++folder;
            --folderLength;
        }
    } else if (folderLength == 0 && name > text) {
        folderLength = 1; // the root folder "/"
    }
    // Ends with false when the folder does not fit folder_ or CopyToField returns nonzero for the
    // name.
    if (folderLength >= sizeof(folder_) || CopyToField(pattern_, int(sizeof(pattern_)), name))
        return false;
    std::memcpy(folder_, folder, folderLength);
    folder_[folderLength] = 0;

    // Mounts are pushed in list order and popped from the back, so the last valid mount is
    // searched first.
    diskOnly_ = node == nullptr;
    if (node) {
        for (FileSub *m = node->mounts; m; m = static_cast<FileSub *>(m->next))
            if (m->IsValid())
                m->AddTo(queue_);
    } else if (!OpenDiskFolder(folder_)) {
        return false;
    }
    // The first entry is fetched here; a substitution with no usable mount gives false.
    return Advance();
}

bool File::Find::OpenDiskFolder(const char *folder) {
    File::Path disk;
    // An empty folder means the current directory; otherwise FileDisk::Resolve supplies the disk
    // path, and its failure gives false.
    if (!*folder)
        disk = ".";
    else if (!FileDisk::Resolve(folder, disk))
        return false;
    dir_ = opendir(disk);
    return dir_ != nullptr;
}

// Mounts that cannot start are skipped: a kind 0 mount that is not an archive, one without a free
// slot, or one whose joined pattern is truncated. A truncated pattern frees its slot first.
bool File::Find::StartNextMount() {
    while (!queue_.empty()) {
        FileSub *m = queue_.back();
        queue_.pop_back();
        if (m->IsKind(0)) {
            auto *archive = dynamic_cast<FileSubArchive *>(m);
            if (!archive)
                continue;
            int slot = archive->AllocSearchSlot();
            if (slot < 0)
                continue;
            archivePattern_ = folder_;
            if (*folder_)
                archivePattern_.AddPath(pattern_);
            else
                archivePattern_ = pattern_;
            if (archivePattern_.Truncated()) {
                archive->FreeSearchSlot(slot);
                continue;
            }
            archive_ = archive;
            handle_ = slot;
            return true;
        }
        // Succeeds once the mount's joined folder is open in dir_, which Advance then reads.
        if (m->IsKind(1)) {
            auto *folder = dynamic_cast<FileSubPath *>(m);
            File::Path joined;
            if (folder && folder->JoinName(folder_, joined) && OpenDiskFolder(joined))
                return true;
        }
    }
    return false;
}

bool File::Find::Report(const char *name) {
    // Keys are lowercased last parts, so "A.txt" from a second mount, or beside "a.txt" on disk,
    // is refused. The first one seen wins.
    std::string key(FilePart(name));
    for (char &c : key)
        c = Lower(c);
    return reported_.insert(std::move(key)).second;
}

namespace {

// A disk entry's record from its status.
void FillFromStatus(ArchiveMemberRecord &rec, const struct stat &st, bool folder) {
    if (!folder) {
        rec.plainSize = Clamp32(st.st_size);
        rec.storedSize = rec.plainSize;
    }
    // A folder keeps zero sizes. The change time goes in reserved1 and the access time in
    // reserved2. Only files are marked read-only, when the owner write bit is clear.
    rec.reserved1 = Clamp32(st.st_ctime);
    rec.reserved2 = Clamp32(st.st_atime);
    rec.time = Clamp32(st.st_mtime);
    rec.flags = folder ? File::Find::kFolder : 0;
    if (!folder && !(st.st_mode & S_IWUSR))
        rec.flags |= File::Find::kReadOnlyFile;
}

} // namespace

// Completes a record from the fast path in Advance. This works only while its folder is still
// open, because the name is looked up relative to that folder. When the stat fails, the record
// keeps just its name and folder flag.
void File::Find::FillPending() const {
    pending_ = false;
    // The entry's folder is still open: the record is the current one.
    struct stat st;
    if (dir_ && fstatat(dirfd(static_cast<DIR *>(dir_)), record_.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        FillFromStatus(record_, st, (record_.flags & kFolder) != 0);
}

// Tries the current archive first, then the open folder, then the next queued mount. The loop
// leaves only with an entry or with the queue empty.
bool File::Find::Advance() {
    pending_ = false;
    for (;;) {
        if (archive_) {
            ArchiveMemberRecord rec;
            std::memset(&rec, 0, sizeof(rec));
            if (archive_->FindMember(archivePattern_, handle_, rec, true, false)) {
                // The name is forced to end within its field, deduplicated, then moved in place to
                // its last part; memmove is needed because the ranges overlap.
                rec.name[sizeof(rec.name) - 1] = 0;
                if (!Report(rec.name))
                    continue;
                const char *part = FilePart(rec.name);
                std::memmove(rec.name, part, std::strlen(part) + 1);
                record_ = rec;
                link_ = false;
                return true;
            }
            archive_->FreeSearchSlot(handle_);
            archive_ = nullptr;
            handle_ = -1;
            continue;
        }
        if (dir_) {
            DIR *d = static_cast<DIR *>(dir_);
            struct dirent *e = readdir(d);
            if (!e) {
                closedir(d);
                dir_ = nullptr;
                continue;
            }
            const char *name = e->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            // Names too long for record_.name are skipped instead of cut short.
            if (std::strlen(name) >= sizeof(record_.name) || !MatchDiskName(name, pattern_))
                continue;
            // No stat is made here; pending_ defers sizes and times to FillPending. Duplicate
            // checking is skipped only when keepCaseTwins_ is set on a disk-only search.
            if (e->d_type == DT_REG || e->d_type == DT_DIR) {
                // A plain file or folder: its type is all a walk needs.
                if (!(keepCaseTwins_ && diskOnly_) && !Report(name))
                    continue;
                ArchiveMemberRecord rec;
                std::memset(&rec, 0, sizeof(rec));
                std::memcpy(rec.name, name, std::strlen(name) + 1);
                rec.flags = e->d_type == DT_DIR ? kFolder : 0;
                record_ = rec;
                link_ = false;
                pending_ = true;
                return true;
            }
            // Links and unknown types are stat'ed without following first. A link then takes its
            // target's status, but it never gets the folder flag, so a link to a folder is
            // reported with link_ set and the target's size.
            struct stat st, lst;
            if (fstatat(dirfd(d), name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            st = lst;
            if (S_ISLNK(lst.st_mode) && fstatat(dirfd(d), name, &st, 0) != 0)
                st = lst; // a dangling link is reported as itself
            if (!(keepCaseTwins_ && diskOnly_) && !Report(name))
                continue;
            ArchiveMemberRecord rec;
            std::memset(&rec, 0, sizeof(rec));
            std::memcpy(rec.name, name, std::strlen(name) + 1);
            FillFromStatus(rec, st, S_ISDIR(st.st_mode) && !S_ISLNK(lst.st_mode));
            record_ = rec;
            link_ = S_ISLNK(lst.st_mode);
            return true;
        }
        if (!StartNextMount())
            return false;
    }
}

bool File::Find::Next() { return Advance(); }

// Joins the folder as Start stored it, not a mount's disk folder, with the entry's name.
File::Path File::Find::GetNameAndPath() const {
    File::Path p(folder_);
    p.AddPath(record_.name);
    return p;
}

} // namespace Vok
