/*
 * Keeps three process-wide lookup caches, each behind its own mutex: asset thumbnails and
 * descriptions by KUID, and user names by id. The request functions only record what is wanted and
 * start at most one download per cache, more than kSpacing seconds after that cache's last one on
 * LookupNow. ServiceWebLookups, called repeatedly, moves finished downloads into the caches, sends
 * the queued user-name batch and then calls the changed hook. Requests go through DownloadManager
 * to the host set by SetWebServiceHost, and nothing is sent while that host is empty.
 * ReleaseLookupRequests hands every held task back to DownloadTask::Release.
 */
#include "net/WebLookup.h"

#include "contentdata/ACSChunkRef.h"
#include "contentdata/ConfigText.h"
#include "contentdata/MorvexLog.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "kelvaro/support/URL.h"
#include "net/DownloadManager.h"
#include "net/LocalFiles.h"
#include "vokbase/File.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace Net {

namespace {

// A cache sends again only once more than this many seconds have passed; a request exactly 3.0 s
// after the last is still refused.
constexpr double kSpacing = 3.0;
// The longest description body taken.
constexpr size_t kDescriptionLimit = 64 * 1024;
// The longest user-name answer read.
constexpr size_t kUserNameAnswerLimit = 256 * 1024;
// Ids queued at most before the oldest is dropped.
constexpr size_t kUserQueueLimit = 32;

// Counts from the first call, and the static start is initialised only once even across threads.
// The 1000.0 offset makes that first reading 1000 rather than 0.
double MonotonicSeconds() {
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return duration<double>(steady_clock::now() - start).count() + 1000.0;
}

// Atomic function pointers, so the clock and the hook can be set and read without a lock.
std::atomic<LookupClock> g_clock{nullptr};
std::atomic<LookupChangedHook> g_changed{nullptr};
std::mutex g_hostLock;
std::string g_host;

// Runs only after ServiceWebLookups has released every cache lock, so the hook may call back into
// these functions.
void NotifyChanged() {
    if (auto hook = g_changed.load()) hook();
}

// One request slot and its companion; the companion is released with it.
struct TaskSlots {
    DownloadTask *pending = nullptr;
    DownloadTask *second = nullptr;
    void Release() {
        if (pending) DownloadTask::Release(pending);
        if (second) DownloadTask::Release(second);
        pending = second = nullptr;
    }
};

// states maps a KUID to 0 while it is requested, 1 once a file is stored and 3 when the answer
// gave none. last starts at -1e30 so that the first request passes the spacing test.
struct ThumbnailCache {
    std::mutex lock;
    TaskSlots slots;
    KUID pendingKuid;
    double last = -1e30;
    KUID lastKuid;
    std::map<KUID, int32_t> states;
} g_thumbnails;

// asked keeps every KUID ever sent until ResetAssetDescriptionCache, so each KUID is sent at most
// once. answers holds the bodies that arrived.
struct DescriptionCache {
    std::mutex lock;
    TaskSlots slots;
    KUID pendingKuid;
    double last = -1e30;
    KUID lastKuid;
    std::set<KUID> asked;
    std::map<KUID, std::string> answers;
} g_descriptions;

struct UserEntry {
    Vok::PString name;
    std::string lowered;
    int32_t firstNumber = 0;
    int32_t userId = 0;
};

// The three maps hold indices into entries. Entries are never erased one at a time, only all
// together in ClearLocked, so the indices stay valid. pending holds ids that are queued or in
// flight; asked holds the batch the current request was sent for.
struct UserNameCache {
    std::mutex lock;
    std::vector<UserEntry> entries;
    std::unordered_map<int32_t, size_t> byFirst, byUser;
    std::unordered_map<std::string, size_t> byName;
    std::deque<int32_t> queue;
    std::set<int32_t> pending;
    DownloadTask *request = nullptr;
    std::vector<int32_t> asked;   // the ids of the request in flight
    double last = -1e30;

    void ClearLocked() {
        entries.clear();
        byFirst.clear();
        byUser.clear();
        byName.clear();
        queue.clear();
        pending.clear();
        asked.clear();
        if (request) DownloadTask::Release(request);
        request = nullptr;
    }
    // The lowered text is stored as the display name as well, so cached names always come back
    // lower-cased.
    void AddLocked(const char *name, int32_t first, int32_t user) {
        // A name comes from the service (or was stored from it): no control
        // bytes reach the output or the database, one line per name.
        std::string lowered = WithoutControls(name, strlen(name));
        // Only ASCII A-Z are folded; other bytes are kept as they are.
        for (char &c : lowered)
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
        auto found = byUser.find(user);
        // An existing user id is updated in place: its old name key is removed first so that
        // FindUserIdByName no longer finds the old name.
        if (found != byUser.end()) {
            UserEntry &e = entries[found->second];
            byName.erase(e.lowered);
            e.name = Vok::PString(lowered.c_str());
            e.lowered = lowered;
            e.firstNumber = first;
            byFirst[first] = found->second;
            byName[lowered] = found->second;
            return;
        }
        const size_t at = entries.size();
        entries.push_back({Vok::PString(lowered.c_str()), lowered, first, user});
        // emplace leaves an existing key alone. If two users share a name, byName keeps the first
        // one added, e.g. "bob" for 7 and then "bob" for 9 still resolves to 7.
        byFirst.emplace(first, at);
        byUser.emplace(user, at);
        byName.emplace(lowered, at);
    }
} g_users;

// The query is appended as given; the callers pass only KUIDs in colon text or comma-joined
// decimal ids.
std::string URLFor(const char *path, const std::string &query) {
    const std::string host = GetWebServiceHost();
    return "https://" + host + path + "?" + query;
}

// Returns null when there is no download manager, the host is empty or the URL does not parse.
// Callers must handle a null task.
DownloadTask *Request(const std::string &text) {
    DownloadManager *manager = DownloadManager::Get();
    if (!manager || GetWebServiceHost().empty()) return nullptr;
    URL url;
    if (url.Parse(text.c_str()) != URL::kParseComplete) return nullptr;
    return manager->RequestDownload(url, 0, -1);
}

// Copies a downloaded file over the target, whole or not at all.
bool CopyInto(const std::string &from, const std::string &to) {
    std::string body;
    // Reads at most 16 MiB (16u << 20). An empty body counts as failure, so an existing target is
    // never replaced by an empty file.
    return ReadRegularFile(from, 16u << 20, body) && !body.empty() && ReplaceFile(to, body);
}

} // namespace

void SetLookupClock(LookupClock clock) { g_clock.store(clock); }

double LookupNow() {
    if (auto clock = g_clock.load()) return clock();
    return MonotonicSeconds();
}

void SetWebServiceHost(const std::string &host) {
    std::lock_guard<std::mutex> hold(g_hostLock);
    g_host = host;
}

std::string GetWebServiceHost() {
    std::lock_guard<std::mutex> hold(g_hostLock);
    return g_host;
}

void SetLookupChangedHook(LookupChangedHook hook) { g_changed.store(hook); }

std::string KUIDPlainText(const KUID &kuid) { const Vok::String text = kuid.ToColonText(':');
    return static_cast<const char *>(text); }

std::string ThumbnailPath(const std::string &root, const KUID &kuid) {
    std::string path = root;
    // Adds the separator only when missing, so "r" and "r/" both give
    // "r/cache/thumbnails/<name>.jpg".
    if (path.empty() || path.back() != '/') path += '/';
    const Vok::String name = kuid.ToColonText('_');
    return path + "cache/thumbnails/" + static_cast<const char *>(name) + ".jpg";
}

// ---------------------------------------------------------------------------
// Thumbnails

void InitAssetThumbnailCache() { ClearAssetThumbnailCache(); }

void ClearAssetThumbnailCache() {
    std::lock_guard<std::mutex> hold(g_thumbnails.lock);
    g_thumbnails.slots.Release();
    g_thumbnails.states.clear();
    g_thumbnails.pendingKuid = KUID::Null();
}

bool RequestAssetThumbnail(const KUID &kuid) {
    if (kuid.userId < 0) return false;
    std::lock_guard<std::mutex> hold(g_thumbnails.lock);
    // While one download is in flight, every caller is told to ask again later.
    if (g_thumbnails.slots.pending) return true;
    auto found = g_thumbnails.states.find(kuid);
    // A KUID already seen returns true unless its state is 3, so a failed KUID is never asked
    // again until the cache is cleared.
    if (found != g_thumbnails.states.end()) return found->second != 3;
    const double now = LookupNow();
    if (now - g_thumbnails.last <= kSpacing) return true;
    g_thumbnails.slots.pending =
        Request(URLFor("/games/gamefiles/morvex/scripts/asset_thumbnail.php", "SearchCriteria=" + KUIDPlainText(kuid)));
    g_thumbnails.pendingKuid = kuid;
    g_thumbnails.last = now;
    g_thumbnails.lastKuid = kuid;
    // The state is recorded as 0 even when Request returned null.
    g_thumbnails.states[kuid] = 0;
    return true;
}

int32_t GetAssetThumbnailState(const KUID &kuid) {
    std::lock_guard<std::mutex> hold(g_thumbnails.lock);
    auto found = g_thumbnails.states.find(kuid);
    return found == g_thumbnails.states.end() ? -1 : found->second;
}

// ---------------------------------------------------------------------------
// Descriptions

void ResetAssetDescriptionCache() {
    std::lock_guard<std::mutex> hold(g_descriptions.lock);
    g_descriptions.slots.Release();
    g_descriptions.asked.clear();
    g_descriptions.answers.clear();
    g_descriptions.lastKuid = KUID::Null();
    g_descriptions.pendingKuid = KUID::Null();
}

void RequestAssetDescription(const KUID &kuid) {
    if (kuid.userId < 0) return;
    std::lock_guard<std::mutex> hold(g_descriptions.lock);
    // Skips the KUID last sent as well as any KUID in asked, and anything while a download is in
    // flight.
    if (g_descriptions.slots.pending || kuid == g_descriptions.lastKuid || g_descriptions.asked.count(kuid)) return;
    const double now = LookupNow();
    if (now - g_descriptions.last <= kSpacing) return;
    g_descriptions.lastKuid = kuid;
    g_descriptions.slots.pending = Request(
        URLFor("/games/gamefiles/morvex/scripts/asset_description.php", "SearchCriteria=" + KUIDPlainText(kuid)));
    g_descriptions.pendingKuid = kuid;
    g_descriptions.last = now;
    // The KUID stays in asked even if Request returned null, so it will not be sent again before a
    // reset.
    g_descriptions.asked.insert(kuid);
}

bool GetAssetDescription(const KUID &kuid, std::string &out) {
    std::lock_guard<std::mutex> hold(g_descriptions.lock);
    auto found = g_descriptions.answers.find(kuid);
    if (found == g_descriptions.answers.end()) return false;
    out = found->second;
    return true;
}

// ---------------------------------------------------------------------------
// User names

void InitUserNameCache() { ClearUserNameCache(); }

void ClearUserNameCache() {
    std::lock_guard<std::mutex> hold(g_users.lock);
    g_users.ClearLocked();
}

Vok::PString LookUpUserName(int32_t userId) {
    // Ids 0 and negative ids get fixed texts and never touch the cache or the queue.
    if (userId == 0) return Vok::PString("-");
    if (userId == -2) return Vok::PString("unknown");
    if (userId < 0) return Vok::PString("Velmo");
    std::lock_guard<std::mutex> hold(g_users.lock);
    auto found = g_users.byUser.find(userId);
    if (found != g_users.byUser.end()) return g_users.entries[found->second].name;
    if (!g_users.pending.count(userId)) {
        // The front is dropped only when the queue already holds more than kUserQueueLimit ids, so
        // it can reach 33 entries.
        if (g_users.queue.size() > kUserQueueLimit) {
            // The dropped id leaves the pending set too, so that it can be
            // asked again.
            g_users.pending.erase(g_users.queue.front());
            g_users.queue.pop_front();
        }
        if (std::find(g_users.queue.begin(), g_users.queue.end(), userId) == g_users.queue.end())
            g_users.queue.push_back(userId);
        g_users.pending.insert(userId);
    }
    char text[16];
    // "#%d" with a positive int32 needs at most 12 bytes, which fits in text[16].
    std::snprintf(text, sizeof text, "#%d", userId);
    return Vok::PString(text);
}

Vok::PString GetCachedUserName(int32_t userId) {
    std::lock_guard<std::mutex> hold(g_users.lock);
    auto found = g_users.byUser.find(userId);
    return found == g_users.byUser.end() ? Vok::PString() : g_users.entries[found->second].name;
}

int32_t FindUserIdByName(const char *name) {
    std::string lowered(name ? name : "");
    for (char &c : lowered)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    std::lock_guard<std::mutex> hold(g_users.lock);
    auto found = g_users.byName.find(lowered);
    return found == g_users.byName.end() ? -1 : g_users.entries[found->second].userId;
}

void AddUserName(const char *name, int32_t firstNumber, int32_t userId) {
    std::lock_guard<std::mutex> hold(g_users.lock);
    g_users.AddLocked(name, firstNumber, userId);
}

std::string QueuedUserIdsText() {
    std::lock_guard<std::mutex> hold(g_users.lock);
    std::string text;
    for (int32_t id : g_users.queue) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

void SaveUserNameCache(TStream &stream) {
    std::lock_guard<std::mutex> hold(g_users.lock);
    stream.WriteUInt(0);
    stream.WriteUInt(uint32_t(g_users.entries.size()));
    for (const UserEntry &e : g_users.entries) {
        AssetStream::WriteText(stream, e.lowered.c_str(), uint32_t(e.lowered.size()));
        stream.WriteInt(e.firstNumber);
        stream.WriteInt(e.userId);
    }
}

bool LoadUserNameCache(TStream &stream) {
    using namespace AssetStream;
    std::lock_guard<std::mutex> hold(g_users.lock);
    g_users.ClearLocked();
    auto fail = [] {
        g_users.ClearLocked();
        return false;
    };
    uint32_t version = 0, count = 0;
    // Any failure goes through fail, which leaves the cache empty rather than half loaded.
    if (!ReadU32(stream, version) || version != 0) return fail();
    if (!ReadU32(stream, count)) return fail();
    // An entry takes at least 12 bytes: its name's length and two i32.
    if (!CountFits(stream, count, 12)) return fail();
    for (uint32_t i = 0; i < count; ++i) {
        Vok::String name;
        int32_t first = 0, user = 0;
        if (!ReadText(stream, name) || !ReadI32(stream, first) || !ReadI32(stream, user)) return fail();
        // The name is judged as it will be kept: without its control bytes.
        const std::string clean =
            name.Length() ? WithoutControls(static_cast<const char *>(name), name.Length()) : std::string();
        // A first number of -1, or an empty name together with user id -1, rejects the whole
        // stream.
        if (first == -1 || (clean.empty() && user == -1)) return fail();
        g_users.AddLocked(clean.c_str(), first, user);
    }
    return true;
}

int ApplyUserNameAnswer(const char *text, size_t length) {
    // Input beyond 256 KiB is cut off before it is parsed.
    const size_t size = std::min(length, kUserNameAnswerLimit);
    Vok::DynamicBuffer block;
    if (size) block.SetExternal(text, uint32_t(size));
    TBuffer buffer(&block);
    ACSChunkRef answer;
    ConfigTextRead(answer, buffer, false);
    if (!answer) return 0;
    std::lock_guard<std::mutex> hold(g_users.lock);
    int taken = 0;
    // Only ids of the batch in flight are looked up in the answer, so ServiceWebLookups must call
    // this before clearing asked. Each name taken stores the id as both the first number and the
    // user id.
    for (int32_t id : g_users.asked) {
        char key[16];
        std::snprintf(key, sizeof key, "%d", id);
        const Vok::PString name = answer.GetString(Vok::PString(key));
        // Names longer than 255 bytes, empty names, and names that are empty once control bytes
        // are removed are all skipped.
        if (!name.GetNode() || name.Length() == 0 || name.Length() > 255) continue;
        const std::string clean = WithoutControls(static_cast<const char *>(name), name.Length());
        if (clean.empty()) continue;
        g_users.AddLocked(clean.c_str(), id, id);
        ++taken;
    }
    return taken;
}

// ---------------------------------------------------------------------------
// Servicing

bool ServiceWebLookups(const std::string &root) {
    bool changed = false;
    std::string path, mount;
    {
        std::lock_guard<std::mutex> hold(g_thumbnails.lock);
        DownloadTask *task = g_thumbnails.slots.pending;
        if (task && DownloadTask::IsFinished(task)) {
            const std::string target = ThumbnailPath(root, g_thumbnails.pendingKuid);
            // Starts as 3, so any failure to get or copy the file marks the KUID as having no
            // thumbnail.
            int32_t state = 3;
            if (DownloadTask::GetFile(task, path, mount) && mount.empty()) {
                // Creates the directory part of the target, everything before its last '/'.
                Vok::File::Md(target.substr(0, target.rfind('/')).c_str());
                if (CopyInto(path, target)) state = 1;
            }
            g_thumbnails.states[g_thumbnails.pendingKuid] = state;
            g_thumbnails.slots.Release();
            changed = true;
        }
    }
    {
        std::lock_guard<std::mutex> hold(g_descriptions.lock);
        DownloadTask *task = g_descriptions.slots.pending;
        if (task && DownloadTask::IsFinished(task)) {
            std::string body;
            // A task whose file lies in a mount, or whose body is empty, leaves no answer; the
            // KUID stays in asked and is not sent again.
            if (DownloadTask::GetFile(task, path, mount) && mount.empty() &&
                ReadRegularFile(path, kDescriptionLimit, body) && !body.empty())
                // Printed (its line ends escaped): no other control bytes.
                g_descriptions.answers[g_descriptions.pendingKuid] = WithoutControls(body.data(), body.size(), true);
            g_descriptions.slots.Release();
            changed = true;
        }
    }
    DownloadTask *finished = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_users.lock);
        // The task is taken out under the lock and used after the lock is released, because
        // ApplyUserNameAnswer locks g_users itself and std::mutex cannot be locked twice.
        if (g_users.request && DownloadTask::IsFinished(g_users.request)) {
            finished = g_users.request;
            g_users.request = nullptr;
        }
    }
    if (finished) {
        std::string body;
        if (DownloadTask::GetFile(finished, path, mount) && mount.empty() &&
            ReadRegularFile(path, kUserNameAnswerLimit, body))
            ApplyUserNameAnswer(body.data(), body.size());
        DownloadTask::Release(finished);
        std::lock_guard<std::mutex> hold(g_users.lock);
        // Answered or not, the ids asked leave the pending set; unanswered
        // ones are asked again when someone looks them up again.
        for (int32_t id : g_users.asked) g_users.pending.erase(id);
        g_users.asked.clear();
        changed = true;
    }
    {
        std::lock_guard<std::mutex> hold(g_users.lock);
        const double now = LookupNow();
        // The manager and host are checked before the queue is moved into asked, so queued ids are
        // not lost while nothing can be sent. This takes g_hostLock while g_users is held.
        if (!g_users.request && !g_users.queue.empty() && now - g_users.last > kSpacing &&
            DownloadManager::Get() && !GetWebServiceHost().empty()) {
            std::string ids;
            g_users.asked.assign(g_users.queue.begin(), g_users.queue.end());
            g_users.queue.clear();
            for (int32_t id : g_users.asked) {
                if (!ids.empty()) ids += ',';
                // The batch is sent as comma-separated ids, e.g. a queue of 5 and 9 gives
                // "SearchCriteria=5,9".
                ids += std::to_string(id);
            }
            g_users.request = Request(URLFor("/games/gamefiles/morvex/scripts/user_name.php", "SearchCriteria=" + ids));
            g_users.last = now;
            // When no task could be made, the ids leave pending so that the next LookUpUserName
            // queues them again.
            if (!g_users.request) {
                for (int32_t id : g_users.asked) g_users.pending.erase(id);
                g_users.asked.clear();
            }
        }
    }
    if (changed) NotifyChanged();
    return changed;
}

void ReleaseLookupRequests() {
    {
        std::lock_guard<std::mutex> hold(g_thumbnails.lock);
        g_thumbnails.slots.Release();
    }
    {
        std::lock_guard<std::mutex> hold(g_descriptions.lock);
        g_descriptions.slots.Release();
    }
    std::lock_guard<std::mutex> hold(g_users.lock);
    if (g_users.request) DownloadTask::Release(g_users.request);
    g_users.request = nullptr;
    // Ids of the dropped batch leave pending so that later lookups can ask for them again.
    for (int32_t id : g_users.asked) g_users.pending.erase(id);
    g_users.asked.clear();
}

bool WebLookupsBusy() {
    {
        std::lock_guard<std::mutex> hold(g_users.lock);
        // Queued ids count as busy only while a request could actually be sent, so an empty host
        // never keeps this true forever.
        if (g_users.request || (!g_users.queue.empty() && DownloadManager::Get() && !GetWebServiceHost().empty()))
            return true;
    }
    {
        std::lock_guard<std::mutex> hold(g_thumbnails.lock);
        if (g_thumbnails.slots.pending) return true;
    }
    std::lock_guard<std::mutex> hold(g_descriptions.lock);
    return g_descriptions.slots.pending != nullptr;
}

} // namespace Net
