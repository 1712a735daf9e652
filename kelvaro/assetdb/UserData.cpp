/*
 * Keeps one process-wide user-data state behind a recursive mutex: the root folder, the user
 * libraries mounted from it, and the KUID counter with its base user. SetUpUserDataFolders sets
 * the root, which reloads the counter from settings/kuid.txt. It then creates the folder tree,
 * swaps in the libraries found there and maps the scripts and libraries folders, and
 * ReleaseUserDataFolders takes the mounts down again. AllocateKUID reads the counter back from the
 * file, steps it past every number already resolved or recorded, and writes it back before handing
 * the number out. The mutex is recursive because the calls nest: AllocateKUID reaches
 * SaveKUIDCounter through Align while holding it.
 */
#include "kelvaro/assetdb/UserData.h"

#include "contentdata/ACSChunkRef.h"
#include "contentdata/RootedPath.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "vokbase/Exception.h"
#include "vokbase/Rand.h"

#include <cstdio>
#include <mutex>

namespace {

struct UserDataState {
    std::recursive_mutex lock;
    Vok::File::Path root;
    bool rootSet = false;
    // -2 is the starting base user, which ResetKUIDCounter restores; LoadBaseKUID never adopts -2
    // from the file.
    int32_t baseUser = -2;
    KUID counter; // NULL
    // The user libraries of the root, as the archive cache gives them
    // (null for a library that is neither a folder nor an archive there).
    MorvexResourceDatabase *libraries[7] = {};
};

// Indexed by slot, as GetUserLibrary takes it; each name is both the mount name and the folder (or
// folder plus ".vka") looked for under the root.
constexpr const char *kUserLibraries[7] = {"data", "video", "local", "trash", "editing", "cache", "settings"};

UserDataState &U() {
    // Never deleted, so calls made while other statics are being destroyed still find the state.
    static UserDataState *state = new UserDataState(); // lives to the end of the process
    return *state;
}

bool Representable(int32_t user) { return user >= KUID::kMinUserId && user <= KUID::kMaxUserId; }

KUID MakeKUID(int32_t user, int32_t content) {
    // Users outside the representable range give the NULL KUID, which ends AllocateKUID's search.
    if (!Representable(user)) return KUID::Null();
    return KUID(user, content, user >= 0 ? 0 : 127);
}

Vok::PString SettingsFolder() {
    Vok::File::Path folder(U().root);
    folder.AddPath("settings");
    return Vok::PString(folder.Text());
}

// Writes the counter to "settings/kuid.txt"; false when it cannot.
bool WriteCounter(const KUID &counter) {
    UserDataState &u = U();
    // The callers here already hold the state's lock; without a usable root there is no file to
    // write.
    if (!u.rootSet) return false;
    Vok::File::Path folder(u.root);
    folder.AddPath("settings");
    // The settings folder is made first so the save has a folder even when the tree was never set
    // up.
    Vok::File::Md(folder.Text());
    ACSChunkRef settings;
    settings.CreateIfEmpty();
    settings.SetKUID(Vok::PString("base-kuid"), counter);
    return settings.SaveToFileSafe(SettingsFolder(), "kuid.txt");
}

// When the counter's user is not the base user, the counter restarts at
// (base user, 1000).
void Align() {
    UserDataState &u = U();
    // For example, base user 7 with a counter of (3, 500) becomes (7, 1000), and that counter is
    // written to the file at once.
    if (u.counter.userId != u.baseUser) SaveKUIDCounter(MakeKUID(u.baseUser, 1000));
}

} // namespace

std::string HashFolderName(const KUID &kuid) {
    // Folds both ids into one byte. For user 0x12345 and content 0: x = 0x12345, then 0x12344
    // after the 16-bit fold, then 0x12267 after the 8-bit fold, giving "hash-67".
    uint32_t x = uint32_t(kuid.userId) ^ uint32_t(kuid.contentId);
    x ^= x >> 16;
    const uint32_t h = (x ^ (x >> 8)) & 0xFF;
    char name[16];
    std::snprintf(name, sizeof name, "hash-%02X", h);
    return name;
}

bool MakeHashFolder(const KUID &kuid, Vok::File::Path &out) {
    out = GetContentRootPath();
    // On false, out is left holding the partly built path, and the "local" folder may already
    // exist.
    if (!out.AddPath("local") || out.Truncated()) return false;
    Vok::File::Md(out.Text());
    if (!out.AddPath(HashFolderName(kuid).c_str()) || out.Truncated()) return false;
    Vok::File::Md(out.Text());
    return true;
}

void SetUpUserDataFolders(const char *root) {
    // A null or empty root changes nothing, not even the current root.
    if (!root || !*root) return;
    // Setting the root first also reloads the KUID counter from the new settings folder.
    SetUserDataRoot(root);
    static const char *const kFolders[] = {
        "cache", "trash", "cache/bookmarks", "cache/libraries", "cache/syslibs", "cache/sessions", "cache/water",
        "local", "editing", "settings",
    };
    for (const char *name : kFolders) {
        Vok::File::Path path(root);
        // A name whose path does not fit is skipped; the other folders are still made.
        if (!path.AddPath(name) || path.Truncated()) continue;
        Vok::File::Md(path.Text());
    }
    {
        UserDataState &u = U();
        std::lock_guard<std::recursive_mutex> hold(u.lock);
        const Vok::PString folder(root);
        for (int i = 0; i < 7; ++i) {
            // Libraries from an earlier root are released first, so each slot holds at most one
            // use in the archive cache.
            ReleaseAssetArchive(u.libraries[i]);
            u.libraries[i] = nullptr;
            // Only a library the root holds is mounted: a mount named
            // "data" over a missing folder would hide the program's own
            // "data" folder (its interface texts) and find nothing.
            Vok::File::Path path(root);
            if (!path.AddPath(kUserLibraries[i]) || path.Truncated()) continue;
            Vok::File::Path archive(path);
            archive.Add(".vka");
            if (Vok::File::Exists(path.Text()).Failed() && Vok::File::Exists(archive.Text()).Failed()) continue;
            u.libraries[i] = AcquireAssetArchive(Vok::PString(kUserLibraries[i]), folder);
        }
    }
    // The script and library folders of the root, read-only.
    for (const char *name : {"scripts", "libraries"}) {
        Vok::File::Path path(root);
        if (!path.AddPath(name) || path.Truncated()) continue;
        std::string folder = path.Text();
        folder += '/';
        try {
            // A folder that cannot be mapped is passed over; the rest of the setup goes on without
            // it.
            Vok::File::Subst(name, folder.c_str(), false);
        } catch (const Vok::FileEx &) {
        }
    }
}

void ReleaseUserDataFolders() {
    {
        UserDataState &u = U();
        std::lock_guard<std::recursive_mutex> hold(u.lock);
        for (MorvexResourceDatabase *&library : u.libraries) {
            // Dropping each slot's use lets the cache close a database whose last use this was.
            ReleaseAssetArchive(library);
            library = nullptr;
        }
    }
    // Nothing of the root stays mounted after the shut-down.
    FlushAssetArchives();
    try {
        Vok::File::Subst("scripts", nullptr);
    } catch (const Vok::FileEx &) {
    }
}

void SetUserDataRoot(const char *root) {
    {
        UserDataState &u = U();
        std::lock_guard<std::recursive_mutex> hold(u.lock);
        u.root = root ? root : "";
        // The root counts as set only when it is non-empty and not cut short by the path's length
        // limit; otherwise the file operations here stop early.
        u.rootSet = root && *root && !u.root.Truncated();
    }
    LoadBaseKUID();
}

MorvexResourceDatabase *GetUserLibrary(int slot) {
    UserDataState &u = U();
    std::lock_guard<std::recursive_mutex> hold(u.lock);
    // Slots outside 0..6 give null rather than reading past the array.
    return slot >= 0 && slot < 7 ? u.libraries[slot] : nullptr;
}

Vok::File::Path GetUserDataRoot() {
    UserDataState &u = U();
    std::lock_guard<std::recursive_mutex> hold(u.lock);
    // An empty path is returned when no usable root is set.
    return u.rootSet ? u.root : Vok::File::Path();
}

void LoadBaseKUID() {
    UserDataState &u = U();
    std::lock_guard<std::recursive_mutex> hold(u.lock);
    if (!u.rootSet) return;
    ACSChunkRef settings;
    KUID counter;
    // A missing or unreadable file leaves the counter NULL, which AllocateKUID treats as a fresh
    // start.
    if (settings.LoadFromFile(SettingsFolder(), "kuid.txt")) counter = settings.GetKUID(Vok::PString("base-kuid"), KUID::Null());
    u.counter = counter;
    // The base user follows the file, except for a NULL counter or user -2, which leave it as it
    // was.
    if (!counter.IsNull() && counter.userId != -2) u.baseUser = counter.userId;
}

bool SaveKUIDCounter(const KUID &kuid) {
    UserDataState &u = U();
    std::lock_guard<std::recursive_mutex> hold(u.lock);
    // The NULL KUID changes neither the counter nor the base user.
    if (kuid.IsNull()) return false;
    u.counter = kuid;
    u.baseUser = kuid.userId;
    // The in-memory counter is updated even when the write then fails.
    return WriteCounter(kuid);
}

int32_t GetBaseUserId() {
    UserDataState &u = U();
    std::lock_guard<std::recursive_mutex> hold(u.lock);
    Align();
    if (u.counter.IsNull()) return -1;
    const int32_t user = u.counter.userId;
    // Users -9 to 0 are reported as no base user, the same -1 that a NULL counter gives.
    return (user >= -9 && user <= 0) ? -1 : user;
}

void ResetKUIDCounter() {
    UserDataState &u = U();
    std::lock_guard<std::recursive_mutex> hold(u.lock);
    // These are the values UserDataState starts with; the file is not touched.
    u.baseUser = -2;
    u.counter = KUID::Null();
}

KUID AllocateKUID() {
    // Other processes allocate from the same file: the write guard keeps
    // them out while the file is read, the number chosen and written back.
    const bool open = QADGetDatabaseOpenFlag();
    QADDatabaseGuard guard;
    if (open) {
        guard.Acquire(true, 0);
        // Without the guard no number is handed out: the answer is NULL.
        if (!guard.IsHeld()) return KUID::Null();
    }
    UserDataState &u = U();
    std::lock_guard<std::recursive_mutex> hold(u.lock);
    if (!u.rootSet) return KUID::Null();
    // The counter is reloaded under the guard so that a number another process stored is seen.
    LoadBaseKUID();
    Align();
    int32_t user = u.counter.userId;
    int32_t content = u.counter.contentId;
    if (u.counter.IsNull()) {
        // With no stored counter the search starts from a random content id, with user -2.
        content = Vok::GlobalRand().NextInt() / 2;
        user = -2;
    }
    KUID candidate;
    for (;;) {
        // The increment is done unsigned, so INT32_MAX wraps to INT32_MIN instead of overflowing.
        candidate = MakeKUID(user, int32_t(uint32_t(content) + 1));
        content = candidate.contentId;
        // The counter follows each candidate, so the value written is the last one tried.
        u.counter = candidate;
        if (candidate.IsNull()) break;
        const KUID resolved = ResolveKUID(candidate);
        // A candidate that resolves to a different KUID, or that already has a record, is in use;
        // the loop tries the next.
        if (!resolved.IsNull() && !(resolved == candidate)) continue;
        if (FindRecord(candidate)) continue;
        break;
    }
    // A number that could not be written down could be handed out again.
    if (!WriteCounter(u.counter)) {
        Vok::File::Path file(u.root);
        file.AddPath("settings/kuid.txt");
        std::fprintf(stderr, "- Unable to store the KUID counter in '%s'.\n", file.Text());
        std::fflush(stderr);
        return KUID::Null();
    }
    return u.counter;
}
