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

uint64_t InodeOf(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return uint64_t(st.st_ino);
}

// A marker this process wrote (a dead run's marker may carry our pid).
bool IsMine(const WorkMarker &m) { return !m.token.empty() && m.token == ProcessMarkerToken(); }

std::string MarkerText(WorkMarker m) {
    m.token = ProcessMarkerToken();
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

// Creates path exclusively with the marker's text; nothing is left on
// failure.
bool WriteMarkerFile(const std::string &path, const WorkMarker &marker) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = WriteWhole(fd, MarkerText(marker));
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// Reads a marker (a regular file of ours, small); false when it is not one.
bool ReadMarker(int dirFd, const char *name, WorkMarker &m, long &pid) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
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
    if (!m.token.empty()) text += "token " + m.token + "\n";
    return text;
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
        }
    }
    return sawPid && !m.role.empty();
}

namespace {

// Locations are compared in one form ('/' separators, ASCII lower case, no
// empty or "." parts, no trailing separator), the one the shared-folder
// check uses; a record's folders in that form are ComparableFoldersOf.
std::string Comparable(const std::string &location) { return ComparableFolder(location); }

const Vok::RecordText &LocationText(const QADAssetRecord &r, AssetLocationKind kind) {
    return kind == AssetLocationKind::Editing ? r.editingFolder
           : kind == AssetLocationKind::Local ? r.localFolder
                                              : r.installedPath;
}

std::string FolderOnDisk(const QADAssetRecord &r, AssetLocationKind kind) {
    std::string relative = Text(LocationText(r, kind));
    if (kind == AssetLocationKind::Installed) relative = std::string(Text(r.library)) + "/" + relative;
    std::string root = GetContentRootPath().Text();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + "/" + relative;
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

bool SamePlace(const Vok::RecordText &recorded, const std::string &place) {
    return recorded.Length() && Comparable(Text(recorded)) == Comparable(place);
}

// Whether the record names place (root-relative) as any of its folders.
bool NamesPlace(const QADAssetRecord *record, const std::string &place) {
    if (!record) return false;
    for (const auto &location : ComparableFoldersOf(*record))
        if (location.second == Comparable(place)) return true;
    return false;
}

void Note(const char *what, const std::string &path) { MorvexLogError("QADDatabase> %s '%s'\n", what, path.c_str()); }

// A marker file that is empty or holds the start of one of ours (a write
// cut short).
bool BeginsAsOurs(int dirFd, const char *name) {
    const int f = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return false;
    char head[32] = {0};
    const size_t want = std::strlen(kMagic);
    const ssize_t n = ::read(f, head, want);
    ::close(f);
    return n == 0 || (n > 0 && std::strncmp(head, kMagic, size_t(n)) == 0);
}

// Finishes or undoes what one marker of a dead operation describes.
void Settle(const std::string &root, const std::string &folder, const WorkMarker &m, bool databaseKnown) {
    QADAssetRecord *record = databaseKnown ? FindRecord(m.kuid) : nullptr;
    const std::string place = m.place.empty() ? std::string() : root + "/" + m.place;
    // A work folder stands beside its place: a marker that names a place
    // elsewhere is not followed (its folder is only removed).
    if (!place.empty() && ParentOf(place) != ParentOf(folder) && m.role != "staging") {
        if (RemoveWorkFolder(folder)) Note("removed the work folder", folder);
        return;
    }
    if (m.role == "holding") {
        const std::string held = HeldInside(folder, place);
        // A folder held aside by a copy or install names no asset: it goes
        // back whenever its place is still free (the old content), and goes
        // only when the new content took the place.
        const bool named = !databaseKnown || (m.kuid == KUID::Null() ? !Exists(place) : NamesPlace(record, m.place));
        if (named && IsRealFolder(held)) {
            if (Exists(place) || ::rename(held.c_str(), place.c_str()) != 0) {
                Note("kept the moved-aside folder (its place is taken)", folder);
                return;
            }
            Note("put back in its place", place);
        }
    } else if (m.role == "new-content") {
        const bool saved = record && m.inode && record->modifiedTime == m.stamp && NamesPlace(record, m.place);
        const bool inPlace = m.inode && InodeOf(place) == m.inode;
        const bool staged = m.inode && InodeOf(folder) == m.inode;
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
        } else if (!saved && inPlace && IsRealFolder(folder)) {
            // Swapped in but not recorded: the former content goes back.
            if (!ExchangeFolders(folder.c_str(), place.c_str())) {
                Note("kept the former content (it cannot go back)", folder);
                return;
            }
        }
    } else if (m.role == "new-edit") {
        if (record && SamePlace(record->editingFolder, m.place)) {
            // An edit opened by the edit command is the user's; one that an
            // install or a commit opened as its first step goes with it.
            if (m.operation != "install" && m.operation != "commit") {
                DropWorkMarker(folder);
                return;
            }
            // An install or commit that died leaves the asset as it was
            // before it.
            record->ClearEditingFolder();
            if (record->localFolder.Length() == 0 && record->installedPath.Length() == 0) RemoveRecord(m.kuid);
            MarkDatabaseChanged(kDirtyRecords);
            Note(m.operation == "install" ? "undid the unfinished install of" : "undid the unfinished commit of",
                 folder);
        }
    }
    if (RemoveWorkFolder(folder)) Note("removed the work folder", folder);
}

void SettleFolder(const std::string &root, const std::string &relative, bool databaseKnown) {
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
    // A marker rewrite cut short: the marker it was to replace still holds.
    for (const std::string &name : partial) {
        WorkMarker m;
        long pid = 0;
        const bool whole = ReadMarker(::dirfd(d), name.c_str(), m, pid);
        if ((whole && !IsMine(m)) || (!whole && BeginsAsOurs(::dirfd(d), name.c_str())))
            ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    // Folders held aside go back first: a marker of the folder made at the
    // same place (an install's fresh editing folder) then decides about
    // whatever stands there, whichever order the folder lists them in.
    std::vector<std::pair<std::string, WorkMarker>> whole;
    for (const std::string &name : markers) {
        WorkMarker m;
        long pid = 0;
        const std::string folder = dir + "/" + name.substr(0, name.size() - suffix);
        if (!ReadMarker(::dirfd(d), name.c_str(), m, pid)) {
            // Cut short while it was written: its folder is made only after
            // the marker is whole, so none was made.
            if (BeginsAsOurs(::dirfd(d), name.c_str()) && !Exists(folder)) ::unlinkat(::dirfd(d), name.c_str(), 0);
            continue;
        }
        if (!IsMine(m)) whole.emplace_back(folder, m);
    }
    std::stable_partition(whole.begin(), whole.end(),
                          [](const std::pair<std::string, WorkMarker> &e) { return e.second.role == "holding"; });
    for (const auto &[folder, m] : whole) Settle(root, folder, m, databaseKnown);
    ::closedir(d);
}

} // namespace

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
    const std::string file = MarkerOf(folder);
    if (!WriteMarkerFile(file, marker)) return false;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int cause = errno; // the caller reports the system's reason
        ::unlink(file.c_str());
        errno = cause;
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
    ::unlink(temp.c_str());
    if (!WriteMarkerFile(temp, marker)) return false;
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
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
    std::string mine = Comparable(kind == AssetLocationKind::Installed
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
    for (const QADAssetRecord *other : GetDatabase().assetList) {
        if (other == &record || other->kuid == record.kuid) continue;
        if (!mayMatch(other->editingFolder) && !mayMatch(other->localFolder) && !mayMatch(other->installedPath))
            continue;
        for (const auto &[otherKind, location] : ComparableFoldersOf(*other))
            if (location == mine)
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
    for (auto &[location, owners] : FindSharedAssetFolders()) {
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

} // namespace

void FinishDeadOperations(bool databaseKnown) {
    if (databaseKnown) DropSharedLocations();
    std::string root = GetContentRootPath().Text();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    SettleFolder(root, "editing", databaseKnown);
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
    for (const std::string &hash : hashes) SettleFolder(root, "local/" + hash, databaseKnown);
}
