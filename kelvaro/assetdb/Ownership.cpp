// Whose a folder is: the records' and kelvaro's own markers decide every
// removal and replacement of an asset folder or a work folder.
#include "kelvaro/assetdb/Ownership.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "kelvaro/assetdb/AssetCopy.h"
#include "kelvaro/assetdb/AssetOps.h"
#include "kelvaro/assetdb/AssetText.h"
#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/assetdb/SharedFolders.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/platform/FileReplace.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using assettext::Text;

namespace {

constexpr const char *kMarkerSuffix = ".kelvaro-work";
constexpr const char *kMarkerNewSuffix = ".kelvaro-work.new";
constexpr const char *kMagic = "kelvaro work folder";

std::string MarkerOf(const std::string &folder) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    return f + kMarkerSuffix;
}

std::string LastName(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string ParentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

bool IsRealFolder(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string ContentRoot() {
    std::string root = GetContentRootPath().Text();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// The content root's own identity (a marker records it: a copy of the root
// or a marker brought from elsewhere is not this root's).
FolderId RootId() {
    struct stat st;
    const std::string root = ContentRoot();
    if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderId();
    return FolderId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// A marker this process wrote (a dead run's marker may carry our pid).
bool IsMine(const WorkMarker &m) { return !m.token.empty() && m.token == ProcessMarkerToken(); }

std::string MarkerText(WorkMarker m) {
    m.token = ProcessMarkerToken();
    m.root = RootId();
    return WorkMarkerText(m, long(::getpid()));
}

bool WriteWhole(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return ::fsync(fd) == 0;
}

// Creates path exclusively with the marker's text, whole from the moment
// it has its name: written without a name in its folder and linked there
// (an existing name is never taken). Where the folder has no unnamed files
// it is created exclusively and written (a kill can then leave it cut
// short: a file that proves nothing and is left alone). Nothing is left on
// failure.
bool WriteMarkerFile(const std::string &path, const WorkMarker &marker) {
    const std::string parent = ParentOf(path);
    const std::string text = MarkerText(marker);
    int fd = ::open(parent.empty() ? "." : parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool ok = WriteWhole(fd, text);
        const std::string handle = "/proc/self/fd/" + std::to_string(fd);
        ok = ok && ::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
        ::close(fd);
        return ok;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = WriteWhole(fd, text);
    struct stat held {}, now {};
    const bool mine = ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
                      held.st_dev == now.st_dev;
    if (::close(fd) != 0 || !ok) {
        if (mine) ::unlink(path.c_str());
        return false;
    }
    return true;
}

// Reads a marker (a regular file of ours, small); false when it is not one.
bool ReadMarker(int dirFd, const char *name, WorkMarker &m, long &pid) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= 4096) {
        ::close(fd);
        return false;
    }
    char buffer[4096];
    size_t size = 0;
    // (A marker is far smaller; a larger file is not one of ours.)
    for (;;) {
        const ssize_t n = ::read(fd, buffer + size, sizeof buffer - 1 - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += size_t(n);
        if (size == sizeof buffer - 1) break;
    }
    ::close(fd);
    return ParseWorkMarker(std::string(buffer, size), m, pid);
}

} // namespace

const std::string &ProcessMarkerToken() {
    static const std::string token = Vok::Platform::FreshToken();
    return token;
}

std::string WorkMarkerText(const WorkMarker &m, long pid) {
    char line[96];
    std::string text = kMagic;
    text += "\noperation " + m.operation + "\nrole " + m.role + "\n";
    std::snprintf(line, sizeof line, "kuid %d %d %d\n", m.kuid.userId, m.kuid.contentId, m.kuid.version);
    text += line;
    text += "place " + m.place + "\n";
    std::snprintf(line, sizeof line, "stamp %" PRIu64 "\ninode %" PRIu64 "\npid %ld\n", m.stamp, m.inode, pid);
    text += line;
    const std::pair<const char *, const FolderId *> ids[] = {{"root", &m.root}, {"folder", &m.folder},
                                                             {"former", &m.former}};
    for (const auto &[key, id] : ids) {
        std::snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 "\n", key, id->device, id->inode);
        text += line;
    }
    if (!m.token.empty()) text += "token " + m.token + "\n";
    return text;
}

namespace {

bool PlainNumber(const std::string &digits, uint64_t &value) {
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos ||
        (digits.size() > 1 && digits[0] == '0'))
        return false;
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    value = uint64_t(v);
    return true;
}

} // namespace

FolderId FolderIdOf(const std::string &path) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FolderId();
    return FolderId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

bool ParseWorkMarker(const std::string &text, WorkMarker &m, long &pid) {
    if (text.rfind(std::string(kMagic) + "\n", 0) != 0) return false;
    bool sawPid = false;
    size_t at = std::strlen(kMagic) + 1;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) return false; // cut short
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos) return false;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "operation") {
            m.operation = value;
        } else if (key == "role") {
            m.role = value;
        } else if (key == "kuid") {
            if (std::sscanf(value.c_str(), "%d %d %d", &m.kuid.userId, &m.kuid.contentId, &m.kuid.version) != 3)
                return false;
        } else if (key == "place") {
            // Root-relative, and only below the root.
            if (!value.empty() && (value[0] == '/' || value[0] == '\\' || value.find("..") != std::string::npos))
                return false;
            m.place = value;
        } else if (key == "stamp") {
            m.stamp = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "inode") {
            m.inode = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "pid") {
            pid = std::strtol(value.c_str(), nullptr, 10);
            sawPid = true;
        } else if (key == "token") {
            m.token = value;
        } else if (key == "root" || key == "folder" || key == "former") {
            // Two plain decimal numbers, as the writer gives them.
            FolderId id;
            const size_t gap = value.find(' ');
            if (gap == std::string::npos || !PlainNumber(value.substr(0, gap), id.device) ||
                !PlainNumber(value.substr(gap + 1), id.inode))
                return false;
            (key == "root" ? m.root : key == "folder" ? m.folder : m.former) = id;
        }
    }
    return sawPid && !m.role.empty();
}

namespace {

// A location's parts joined by '/' (both separators, no empty or "."
// parts), letter case kept.
std::string NormalForm(std::string_view location) {
    std::string out;
    size_t at = 0;
    while (at < location.size()) {
        size_t end = at;
        while (end < location.size() && location[end] != '/' && location[end] != '\\') ++end;
        const std::string_view part = location.substr(at, end - at);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        at = end + 1;
    }
    return out;
}

// The folder the file layer finds for a root-relative location: the exact
// name first, else each missing part ignoring case. None when nothing is
// there.
FolderId FoundFolder(const std::string &root, const std::string &relative) {
    const std::string exact = root + "/" + relative;
    const FolderId id = FolderIdOf(exact);
    if (id.Known()) return id;
    Vok::File::Path found;
    if (!Vok::FileDisk::Resolve(exact.c_str(), found) || found.Truncated()) return FolderId();
    return FolderIdOf(found.Text());
}

const Vok::RecordText &LocationText(const QADAssetRecord &r, AssetLocationKind kind) {
    return kind == AssetLocationKind::Editing ? r.editingFolder
           : kind == AssetLocationKind::Local ? r.localFolder
                                              : r.installedPath;
}

// A record's folder of that kind as a root-relative location ("local/..."
// for an installed path in the library "local"); empty when it names none
// below the root.
std::string RelativeFolder(const QADAssetRecord &r, AssetLocationKind kind) {
    if (LocationText(r, kind).Length() == 0) return std::string();
    if (kind != AssetLocationKind::Installed) return std::string(Text(LocationText(r, kind)));
    if (std::string_view(Text(r.library)) != "local") return std::string();
    return "local/" + std::string(Text(r.installedPath));
}

std::string FolderOnDisk(const QADAssetRecord &r, AssetLocationKind kind) {
    std::string relative = Text(LocationText(r, kind));
    if (kind == AssetLocationKind::Installed) relative = std::string(Text(r.library)) + "/" + relative;
    return ContentRoot() + "/" + relative;
}

KUID ConfigKUID(const std::string &folder, bool &hasConfig) {
    AssetLocation where;
    where.path = folder.c_str();
    hasConfig = false;
    for (const char *name : {"config.chump", "config.txt"})
        if (Exists(folder + "/" + name)) hasConfig = true;
    if (!hasConfig) return KUID::Null();
    const ACSChunkRef config = LoadFolderConfig(where);
    return config.IsEmpty() ? KUID::Null() : config.GetKUID(Vok::PString("kuid"), KUID::Null());
}

// Whether a record's location names place (root-relative), which may be
// empty on disk while its folder is held aside: the same parts, or parts
// that differ only in case where the file layer finds one folder for both,
// or, while the location finds nothing, may find place once it is back.
bool LocationNamesPlace(const std::string &root, const std::string &location, const std::string &place) {
    if (location.empty() || place.empty()) return false;
    const std::string a = NormalForm(location), b = NormalForm(place);
    if (a == b) return true;
    if (a.size() != b.size() || ComparableFolder(a) != ComparableFolder(b)) return false;
    const FolderId found = FoundFolder(root, a);
    if (!found.Known()) return !FolderIdOf(root + "/" + b).Known() && !FolderIdOf(root + "/" + a).Known();
    return found == FolderIdOf(root + "/" + b);
}

// Whether the record names place (root-relative) as any of its folders.
bool NamesPlace(const QADAssetRecord *record, const std::string &place) {
    if (!record) return false;
    const std::string root = ContentRoot();
    for (AssetLocationKind kind : {AssetLocationKind::Editing, AssetLocationKind::Local, AssetLocationKind::Installed})
        if (LocationNamesPlace(root, RelativeFolder(*record, kind), place)) return true;
    return false;
}

// Whether any record names place; with except, any record but that one.
bool AnyRecordNamesPlace(const std::string &place, const QADAssetRecord *except = nullptr) {
    const std::string lowered = ComparableFolder(place);
    for (const QADAssetRecord *r : GetDatabase().assetList) {
        if (r == except) continue;
        for (const auto &[kind, form] : ComparableFoldersOf(*r))
            if (form == lowered && NamesPlace(r, place)) return true;
    }
    return false;
}

// Whether any record names the folder that stands at path (absolute) as
// one of its folders: by the folder's identity, as the file layer finds
// each record's location.
bool AnyRecordNamesFolder(const std::string &path, const QADAssetRecord *except = nullptr) {
    const FolderId id = FolderIdOf(path);
    if (!id.Known()) return false;
    const std::string root = ContentRoot();
    const std::string relative = RootRelative(path);
    if (relative.empty()) return false;
    const std::string lowered = ComparableFolder(relative);
    for (const QADAssetRecord *r : GetDatabase().assetList) {
        if (r == except) continue;
        for (const auto &[kind, form] : ComparableFoldersOf(*r))
            if (form == lowered && FoundFolder(root, RelativeFolder(*r, kind)) == id) return true;
    }
    return false;
}

void Note(const char *what, const std::string &path) { MorvexLogError("QADDatabase> %s '%s'\n", what, path.c_str()); }

// Removes a marker that proves nothing here (another root's, or one whose
// folder is not the one it made); nothing else is touched.
void DropMarker(const std::string &folder, const char *why) {
    Note(why, folder);
    DropWorkMarker(folder);
}

// Removes the work folder a marker made, only while it is the folder the
// marker records (or, for allowed, the one it moved there) and no record
// names it; the marker goes in any case.
void RemoveProven(const std::string &folder, const WorkMarker &m, const FolderId &allowed = FolderId()) {
    const FolderId id = FolderIdOf(folder);
    if (!id.Known()) {
        if (!Exists(folder)) DropWorkMarker(folder);
        else DropMarker(folder, "left as it is (not a folder the work marker made)");
        return;
    }
    if (id != m.folder && !(allowed.Known() && id == allowed)) {
        DropMarker(folder, "left as it is (not the folder the work marker made)");
        return;
    }
    if (AnyRecordNamesFolder(folder)) {
        DropMarker(folder, "left as it is (an asset's record names it)");
        return;
    }
    if (RemoveWorkFolder(folder)) Note("removed the work folder", folder);
}

// Finishes or undoes what one marker of a dead operation describes.
void Settle(const std::string &root, const FolderId &rootId, const std::string &folder, const WorkMarker &m,
            bool databaseKnown) {
    // A marker proves what it says only in the root it was written in.
    if (!m.root.Known() || m.root != rootId) {
        DropMarker(folder, "left as it is (the work marker is not this root's)");
        return;
    }
    // Written before its folder was made, and killed before the folder's
    // identity was added: an empty folder at its name goes (nothing is in
    // it to lose), unless a record names it; anything else stays.
    if (!m.folder.Known()) {
        struct stat st;
        if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !AnyRecordNamesFolder(folder) &&
            ::rmdir(folder.c_str()) == 0)
            Note("removed the empty work folder", folder);
        DropWorkMarker(folder);
        return;
    }
    QADAssetRecord *record = databaseKnown ? FindRecord(m.kuid) : nullptr;
    const std::string place = m.place.empty() ? std::string() : root + "/" + m.place;
    const FolderId here = FolderIdOf(folder);
    // The folder the marker made, or (a commit's former content swapped
    // into it) the folder it recorded: anything else is not its.
    const bool formerHere =
        (m.role == "new-content" || m.role == "new-edit") && m.former.Known() && here == m.former;
    if (here.Known() ? here != m.folder && !formerHere : Exists(folder)) {
        DropMarker(folder, "left as it is (not the folder the work marker made)");
        return;
    }
    // Nothing at its name: only a commit's new content, moved into its
    // place (proven there by its identity), has something left to do.
    if (!here.Known() && m.role != "new-content") {
        DropWorkMarker(folder);
        return;
    }
    // A work folder stands beside its place: a marker that names a place
    // elsewhere is not followed (its folder is only removed).
    if (!place.empty() && ParentOf(place) != ParentOf(folder) && m.role != "staging") {
        RemoveProven(folder, m);
        return;
    }
    if (m.role == "holding") {
        const std::string held = HeldInside(folder, place);
        const FolderId heldId = FolderIdOf(held);
        // Only the folder it moved inside is put back or removed with it.
        if (heldId.Known() && m.former.Known() && heldId != m.former) {
            DropMarker(folder, "left as it is (it holds a folder the work marker did not move)");
            return;
        }
        // A folder held aside by a copy or install names no asset: it goes
        // back whenever its place is still free (the old content), and goes
        // only when the new content took the place. One whose free place
        // any saved record names goes back.
        const bool named = !databaseKnown || (m.kuid == KUID::Null()
                                                  ? !Exists(place)
                                                  : NamesPlace(record, m.place) ||
                                                        (!Exists(place) && AnyRecordNamesPlace(m.place)));
        if (named && heldId.Known()) {
            if (Exists(place) || ::rename(held.c_str(), place.c_str()) != 0) {
                Note("kept the moved-aside folder (its place is taken)", folder);
                return;
            }
            Note("put back in its place", place);
        }
        RemoveProven(folder, m);
    } else if (m.role == "new-content") {
        const bool saved = record && m.inode && record->modifiedTime == m.stamp && NamesPlace(record, m.place);
        const bool inPlace = FolderIdOf(place) == m.folder;
        const bool staged = here == m.folder;
        if (saved && staged) {
            if (IsRealFolder(place) ? !ExchangeFolders(folder.c_str(), place.c_str())
                                    : ::rename(folder.c_str(), place.c_str()) != 0) {
                Note("kept the committed copy (it cannot take its place)", folder);
                return;
            }
            Note("moved the committed copy into its place", place);
        }
        if (saved && (staged || inPlace)) {
            // The record is filled from the committed content.
            CheckLocations(*record);
            MarkDatabaseChanged(kDirtyRecords);
        } else if (!saved && inPlace && formerHere) {
            // Swapped in but not recorded: the former content goes back.
            if (!ExchangeFolders(folder.c_str(), place.c_str())) {
                Note("kept the former content (it cannot go back)", folder);
                return;
            }
        }
        // What stands at the folder now: the new content not taken, or
        // the former content it replaced.
        const FolderId now = FolderIdOf(folder);
        if (now.Known() && (now == m.folder || (m.former.Known() && now == m.former))) {
            if (AnyRecordNamesFolder(folder)) {
                DropMarker(folder, "left as it is (an asset's record names it)");
            } else if (RemoveWorkFolder(folder)) {
                Note("removed the work folder", folder);
            }
        } else if (!now.Known() && !Exists(folder)) {
            DropWorkMarker(folder);
        } else {
            DropMarker(folder, "left as it is (not the folder the work marker made)");
        }
        return;
    } else if (m.role == "new-edit") {
        // (here is the folder the marker made, or the filled copy that
        // took its place.)
        if (record && FoundFolder(root, RelativeFolder(*record, AssetLocationKind::Editing)) == here) {
            // An edit opened by the edit command is the user's; one that an
            // install or a commit opened as its first step goes with it.
            if (m.operation != "install" && m.operation != "commit") {
                DropWorkMarker(folder);
                return;
            }
            // An install or commit that died leaves the asset as it was
            // before it (the folder it made, proven by its identity, goes
            // unless another record names it too).
            record->ClearEditingFolder();
            if (record->localFolder.Length() == 0 && record->installedPath.Length() == 0) RemoveRecord(m.kuid);
            MarkDatabaseChanged(kDirtyRecords);
            Note(m.operation == "install" ? "undid the unfinished install of" : "undid the unfinished commit of",
                 folder);
        }
        RemoveProven(folder, m, m.former);
    } else {
        // A staging folder, or a role this program does not know: only the
        // folder it made.
        RemoveProven(folder, m);
    }
}

// The rewrite of a marker that a kill cut off before its rename: a whole
// one of this root that records the folder standing at its name is the
// newer word (it takes the marker's place); another whole one goes. A file
// that is not a whole marker stays.
void SettleRewrite(int dirFd, const std::string &dir, const std::string &name, const FolderId &rootId) {
    WorkMarker m;
    long pid = 0;
    if (!ReadMarker(dirFd, name.c_str(), m, pid) || IsMine(m)) return;
    const std::string marker = name.substr(0, name.size() - std::strlen(".new"));
    const std::string folder = dir + "/" + marker.substr(0, marker.size() - std::strlen(kMarkerSuffix));
    if (m.root.Known() && m.root == rootId && m.folder.Known() && FolderIdOf(folder) == m.folder &&
        ::renameat(dirFd, name.c_str(), dirFd, marker.c_str()) == 0)
        return;
    ::unlinkat(dirFd, name.c_str(), 0);
}

void SettleFolder(const std::string &root, const FolderId &rootId, const std::string &relative, bool databaseKnown) {
    const std::string dir = root + "/" + relative;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> markers, partial;
    DIR *d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    const size_t suffix = std::strlen(kMarkerSuffix), newSuffix = std::strlen(kMarkerNewSuffix);
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kMarkerSuffix) == 0)
            markers.push_back(name);
        else if (name.size() > newSuffix && name.compare(name.size() - newSuffix, newSuffix, kMarkerNewSuffix) == 0)
            partial.push_back(name);
    }
    for (const std::string &name : partial) {
        SettleRewrite(::dirfd(d), dir, name, rootId);
        const std::string marker = name.substr(0, name.size() - std::strlen(".new"));
        if (std::find(markers.begin(), markers.end(), marker) == markers.end() &&
            ::faccessat(::dirfd(d), marker.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
            markers.push_back(marker);
    }
    // Folders held aside go back first: a marker of the folder made at the
    // same place (an install's fresh editing folder) then decides about
    // whatever stands there, whichever order the folder lists them in. A
    // file that is not a whole marker (empty, cut short, a user's) proves
    // nothing and stays.
    std::vector<std::pair<std::string, WorkMarker>> whole;
    for (const std::string &name : markers) {
        WorkMarker m;
        long pid = 0;
        const std::string folder = dir + "/" + name.substr(0, name.size() - suffix);
        if (!ReadMarker(::dirfd(d), name.c_str(), m, pid)) continue;
        if (!IsMine(m)) whole.emplace_back(folder, m);
    }
    std::stable_partition(whole.begin(), whole.end(),
                          [](const std::pair<std::string, WorkMarker> &e) { return e.second.role == "holding"; });
    for (const auto &[folder, m] : whole) Settle(root, rootId, folder, m, databaseKnown);
    ::closedir(d);
}

} // namespace

bool SameFolder(const std::string &a, const std::string &b) {
    const std::string na = NormalForm(a), nb = NormalForm(b);
    if (na == nb) return true;
    if (na.size() != nb.size() || ComparableFolder(na) != ComparableFolder(nb)) return false;
    // Spelled differently in letter case: one folder only where the file
    // layer finds one folder for both.
    const std::string root = ContentRoot();
    const FolderId found = FoundFolder(root, na);
    return found.Known() && found == FoundFolder(root, nb);
}

std::string RootRelative(const std::string &absolute) {
    std::string root = GetContentRootPath().Text();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (absolute.size() <= root.size() + 1 || absolute.compare(0, root.size(), root) != 0 ||
        absolute[root.size()] != '/')
        return std::string();
    std::string relative = absolute.substr(root.size() + 1);
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    return relative;
}

bool MakeWorkFolderAt(const std::string &folder, const WorkMarker &marker) {
    if (folder.empty() || Exists(folder)) return false;
    // Nothing the file layer would find at that name either (a folder whose
    // name differs only in case is found there when the exact name is not).
    Vok::File::Path found;
    if (!Vok::FileDisk::Resolve(folder.c_str(), found) || found.Truncated() || Exists(found.Text())) return false;
    const std::string file = MarkerOf(folder);
    WorkMarker pending = marker;
    pending.folder = FolderId();
    if (!WriteMarkerFile(file, pending)) return false;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int cause = errno; // the caller reports the system's reason
        ::unlink(file.c_str());
        errno = cause;
        return false;
    }
    // The marker proves the folder by its identity from now on.
    pending.folder = FolderIdOf(folder);
    if (!pending.folder.Known() || !UpdateWorkMarker(folder, pending)) {
        ::rmdir(folder.c_str());
        ::unlink(file.c_str());
        return false;
    }
    return true;
}

bool MakeWorkFolder(const std::string &parent, const WorkMarker &marker, std::string &folder) {
    folder.clear();
    int cause = 0; // the system's reason of the last attempt, kept for the caller
    for (int attempt = 0; attempt < 8; ++attempt) {
        RootedPath made;
        if (!CreateTemporaryFilePath(RootedPath(Vok::PString(), parent.c_str()), "temp", nullptr, nullptr, made) ||
            made.path.Truncated())
            break;
        const std::string candidate = made.path.Text();
        if (Exists(candidate + kMarkerSuffix)) continue;
        errno = 0;
        if (MakeWorkFolderAt(candidate, marker)) {
            folder = candidate;
            return true;
        }
        if (errno != EEXIST) cause = errno;
    }
    errno = cause;
    return false;
}

bool UpdateWorkMarker(const std::string &folder, const WorkMarker &marker) {
    const std::string file = MarkerOf(folder);
    const std::string temp = file.substr(0, file.size() - std::strlen(kMarkerSuffix)) + kMarkerNewSuffix;
    WorkMarker m = marker;
    m.folder = FolderIdOf(folder);
    if (!m.folder.Known()) return false;
    // (A file at the rewrite's name is left alone: the rewrite fails.)
    if (!WriteMarkerFile(temp, m)) return false;
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool ExpectInPlace(const std::string &folder, const std::string &incoming) {
    WorkMarker m;
    long pid = 0;
    if (!ReadMarker(AT_FDCWD, MarkerOf(folder).c_str(), m, pid) || !IsMine(m)) return true;
    m.former = FolderIdOf(incoming);
    return m.former.Known() && UpdateWorkMarker(folder, m);
}

void DropWorkMarker(const std::string &folder) { ::unlink(MarkerOf(folder).c_str()); }

bool RemoveWorkFolder(const std::string &folder) {
    if (IsRealFolder(folder) && !DeleteFileAt(RootedPath(Vok::PString(), folder.c_str()))) return false;
    const std::string file = MarkerOf(folder);
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

std::string HeldInside(const std::string &holding, const std::string &folder) {
    return holding + "/" + LastName(folder);
}

std::string HoldAside(const std::string &folder, const char *operation, const KUID &kuid) {
    if (!IsRealFolder(folder)) return std::string();
    WorkMarker marker;
    marker.operation = operation;
    marker.role = "holding";
    marker.kuid = kuid;
    marker.place = RootRelative(folder);
    marker.former = FolderIdOf(folder);
    std::string holding;
    if (marker.place.empty() || !MakeWorkFolder(ParentOf(folder), marker, holding)) return std::string();
    if (::rename(folder.c_str(), HeldInside(holding, folder).c_str()) != 0) {
        RemoveWorkFolder(holding);
        return std::string();
    }
    return holding;
}

bool RemoveHeld(const std::string &holding) { return RemoveWorkFolder(holding); }

bool MayRemoveAssetFolder(const QADAssetRecord &record, AssetLocationKind kind, bool configMustName,
                          std::string *why) {
    auto refuse = [&](const std::string &reason) {
        if (why) *why = reason;
        return false;
    };
    if (!HasSoundLocation(record, kind)) return refuse("its location does not name a folder of its own");
    const std::string folder = FolderOnDisk(record, kind);
    std::string mine = ComparableFolder(kind == AssetLocationKind::Installed
                                      ? std::string(Text(record.library)) + "/" + Text(record.installedPath)
                                      : std::string(Text(LocationText(record, kind))));
    // Only a location whose last name matches (ignoring case) can name the
    // same folder: the cheap test first, the full comparison for those.
    const std::string leaf = LastName(mine);
    auto mayMatch = [&](const Vok::RecordText &text) {
        std::string_view t = Text(text);
        while (!t.empty() && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
        if (t.size() < leaf.size()) return false;
        for (size_t i = 0; i < leaf.size(); ++i)
            if (std::tolower(uint8_t(t[t.size() - leaf.size() + i])) != uint8_t(leaf[i])) return false;
        return true;
    };
    const std::string mineRelative = RelativeFolder(record, kind);
    for (const QADAssetRecord *other : GetDatabase().assetList) {
        if (other == &record || other->kuid == record.kuid) continue;
        if (!mayMatch(other->editingFolder) && !mayMatch(other->localFolder) && !mayMatch(other->installedPath))
            continue;
        for (const auto &[otherKind, location] : ComparableFoldersOf(*other))
            if (location == mine && (mineRelative.empty() || SameFolder(mineRelative, RelativeFolder(*other, otherKind))))
                return refuse("the folder " + folder + " is also named by the asset " +
                              std::string(Text(other->kuid.ToTagText())));
    }
    struct stat st;
    if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return refuse("the location " + folder + " is not a folder");
    if (configMustName && S_ISDIR(st.st_mode)) {
        bool hasConfig = false;
        const KUID named = ConfigKUID(folder, hasConfig);
        if (hasConfig && named != record.kuid)
            return refuse("the configuration in " + folder + " names another asset");
    }
    return true;
}

namespace {

// Two records naming one folder: the folder stays with the record whose
// KUID its configuration names; the others forget it (nothing is deleted).
void DropSharedLocations() {
    for (auto &[location, candidates] : FindSharedAssetFolders()) {
        // The records whose locations are alike but for letter case name one
        // folder only where the file layer finds one folder for them: each
        // set of those that do is one shared folder.
        std::vector<std::pair<QADAssetRecord *, AssetLocationKind>> rest = candidates;
        while (rest.size() >= 2) {
            std::vector<std::pair<QADAssetRecord *, AssetLocationKind>> owners, others;
            const std::string first = RelativeFolder(*rest.front().first, rest.front().second);
            for (const auto &owner : rest)
                (owners.empty() || SameFolder(first, RelativeFolder(*owner.first, owner.second)) ? owners : others)
                    .push_back(owner);
            rest.swap(others);
            if (owners.size() < 2) continue;
            bool hasConfig = false;
            const KUID owner = ConfigKUID(FolderOnDisk(*owners.front().first, owners.front().second), hasConfig);
            for (auto &[record, kind] : owners) {
                if (hasConfig && record->kuid == owner) continue;
                MorvexLogError("QADDatabase> %s no longer names '%s': another asset names it too\n",
                               Text(record->kuid.ToLogText()), location.c_str());
                if (kind == AssetLocationKind::Editing)
                    record->ClearEditingFolder();
                else if (kind == AssetLocationKind::Local)
                    record->ClearLocalFolder();
                else
                    record->ClearInstalledLocation();
                MarkDatabaseChanged(kDirtyRecords);
            }
        }
    }
}

} // namespace

void FinishDeadOperations(bool databaseKnown) {
    if (databaseKnown) DropSharedLocations();
    const std::string root = ContentRoot();
    const FolderId rootId = RootId();
    if (!rootId.Known()) return;
    SettleFolder(root, rootId, "editing", databaseKnown);
    const int local = ::open((root + "/local").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (local < 0) return;
    std::vector<std::string> hashes;
    if (DIR *d = ::fdopendir(local)) {
        while (const dirent *e = ::readdir(d)) {
            const char *n = e->d_name;
            if (std::strncmp(n, "hash-", 5) == 0 && std::isxdigit(uint8_t(n[5])) && std::isxdigit(uint8_t(n[6])) && !n[7])
                hashes.emplace_back(n);
        }
        ::closedir(d);
    } else {
        ::close(local);
    }
    for (const std::string &hash : hashes) SettleFolder(root, rootId, "local/" + hash, databaseKnown);
}
