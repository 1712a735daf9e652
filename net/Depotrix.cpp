#include "net/Depotrix.h"

#include "contentdata/ACSChunkRef.h"
#include "contentdata/ConfigText.h"
#include "contentdata/KUID.h"
#include "contentdata/MorvexLog.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/StaticTables.h"
#include "kelvaro/assetdb/StreamHelpers.h"
#include "net/DownloadManager.h"
#include "net/LocalFiles.h"
#include "net/NetTransport.h"
#include "net/WebLookup.h"
#include "vokbase/platform/Sockets.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

namespace Net {

namespace {

std::atomic<QADDepotrix::TimeSource> g_timeSource{nullptr};

// The client lock guards the thread and the running flag; the state lock
// the marker, the times, the slots and the queue.
std::mutex g_clientLock;
std::thread g_thread;
std::atomic<bool> g_running{false};
// Set while StopThread waits for the thread: a list being merged stops at
// its next line (the end-of-run wait holds).
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_threadAlive{false};

std::recursive_mutex g_stateLock;
std::string g_marker;
uint64_t g_lastSearch = 0;
DownloadTask *g_searchTask = nullptr;
DownloadTask *g_listTask = nullptr;
std::deque<URL> g_queue;
float g_retryTime = 30.0f;
std::atomic<bool> g_searchDue{false};
// A failed search in this run (a one-shot run stops waiting for it).
bool g_searchFailed = false;
// What failed, by URL (its text without a password): not asked for again
// before notBefore (the client's clock). Failures that cost time (no answer
// in time, a damaged list, a connection that could not be made) are kept in
// the download folder for later runs; one the server answered at once (a
// refusing status) is kept in this run alone, so the next run asks again.
struct Failure {
    uint64_t notBefore = 0;
    uint32_t count = 0;
    bool kept = false;
};
std::unordered_map<std::string, Failure> g_failures;
std::atomic<bool> g_resetDone{false};

void LogURL(const char *format, const URL &url) {
    MorvexLogError(format, static_cast<const char *>(url.ToDisplayString()));
}

// What a merge records: the database is changed (records) and saved at
// its close.
void MarkServiceChanged() {
    g_resetDone.store(true);
    MarkDatabaseChanged(kDirtyRecords);
}

void ReleaseSlot(DownloadTask *&task) {
    if (task) DownloadTask::Release(task);
    task = nullptr;
}

std::string PercentEncode(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// A URL the service hands out: parsed whole, http, https or ftp only
// (never "file"), with a host. The queue is saved as text, so a URL whose
// text form reads back as another one ("ftp://u:@@h": an empty password
// and a host of "@h") is dropped too.
bool ServiceURL(const char *text, URL &url) {
    if (!text) return false;
    // Never sent, never logged, never saved: a URL holding a control byte,
    // a blank or DEL (the client would refuse to send it anyway).
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c)
        if (*c <= 0x20 || *c == 0x7F) return false;
    if (url.Parse(text) != URL::kParseComplete || !url.host[0]) return false;
    if (strcasecmp(url.scheme, "http") != 0 && strcasecmp(url.scheme, "https") != 0 &&
        strcasecmp(url.scheme, "ftp") != 0)
        return false;
    const Vok::PString stored = url.ToString();
    URL again;
    return again.Parse(static_cast<const char *>(stored)) == URL::kParseComplete && again.Equals(url);
}

// A text that two URLs share exactly when URL::Equals holds: scheme, user
// and host without regard to ASCII case, the rest as it is.
std::string EqualityKey(const URL &url) {
    auto lower = [](const char *field, size_t size) {
        std::string text(field, strnlen(field, size));
        for (char &c : text)
            if (c >= 'A' && c <= 'Z') c = char(c + 32);
        return text;
    };
    std::string key = lower(url.scheme, sizeof url.scheme);
    key += '\0';
    key += lower(url.user, sizeof url.user);
    key += '\0';
    key.append(url.password, strnlen(url.password, sizeof url.password));
    key += '\0';
    key += lower(url.host, sizeof url.host);
    key += '\0';
    key += std::to_string(url.port);
    key += '\0';
    key.append(url.path, strnlen(url.path, sizeof url.path));
    key += '\0';
    key.append(url.query, strnlen(url.query, sizeof url.query));
    return key;
}

constexpr const char *kFailuresFile = "cachefile.failures";
constexpr size_t kMaxKeptFailures = 1000;

std::string FailureKey(const URL &url) { return DownloadManager::CacheKey(url); }

std::string FailuresPath() {
    DownloadManager *manager = DownloadManager::Get();
    return manager ? manager->GetFolder() + "/" + kFailuresFile : std::string();
}

// Writes the kept failures still in force (one line each: not-before time,
// count, URL), replacing the file in one step.
void SaveFailures() {
    const std::string path = FailuresPath();
    if (path.empty()) return;
    const uint64_t now = QADDepotrix::TimeStamp();
    std::vector<std::pair<std::string, Failure>> kept;
    for (const auto &[key, failure] : g_failures)
        if (failure.kept && failure.notBefore > now) kept.emplace_back(key, failure);
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    if (kept.size() > kMaxKeptFailures) kept.resize(kMaxKeptFailures);
    std::string text;
    for (const auto &[key, failure] : kept)
        text += std::to_string(failure.notBefore) + " " + std::to_string(failure.count) + " " + key + "\n";
    if (!ReplaceFile(path, text)) MorvexLogError("QADDepotrix> cannot save '%s'", path.c_str());
}

// Whether the URL is not to be asked for now.
bool BackingOff(const std::string &key, uint64_t now) {
    const auto it = g_failures.find(key);
    return it != g_failures.end() && it->second.notBefore > now;
}

// Whether a failed task's failure cost time (see g_failures): anything but
// an answer the server gave at once (an HTTP status, an empty or other
// answer, an FTP refusal).
bool CostlyFailure(DownloadTask *task) {
    const int32_t result = DownloadTask::GetResult(task);
    return result != kNetHTTPError && result != kNetLoginRefused;
}

// Notes a failure of the URL and says when it is asked for again: a
// costly one backs off for an hour, doubled at each failure in a row up to
// a day, and is kept for later runs; another one waits kRetryDelay in
// this run.
void RememberFailure(const URL &url, bool costly, const char *what) {
    const uint64_t now = QADDepotrix::TimeStamp();
    Failure &failure = g_failures[FailureKey(url)];
    uint64_t wait = uint64_t(QADDepotrix::kRetryDelay);
    if (costly) {
        failure.count = std::min<uint32_t>(failure.count + 1, 32);
        wait = QADDepotrix::kFirstBackOff << std::min<uint32_t>(failure.count - 1, 8);
        wait = std::min<uint64_t>(wait, QADDepotrix::kMaxBackOff);
        failure.kept = true;
    }
    failure.notBefore = now + wait;
    MorvexLogError("%s '%s'. Retrying in %llu minutes.", what, static_cast<const char *>(url.ToDisplayString()),
                   static_cast<unsigned long long>(wait / 60));
    if (costly) SaveFailures();
}

// Forgets the URL's failures (it was read, dropped or named anew); true
// when a kept one went. With save, the file follows at once.
bool ForgetFailure(const URL &url, bool save = true) {
    const auto it = g_failures.find(FailureKey(url));
    if (it == g_failures.end()) return false;
    const bool kept = it->second.kept;
    g_failures.erase(it);
    if (kept && save) SaveFailures();
    return kept;
}

// Takes the URL out of the queue (wherever it stands).
void Unqueue(const URL &url) {
    const std::string key = EqualityKey(url);
    for (auto it = g_queue.begin(); it != g_queue.end(); ++it)
        if (EqualityKey(*it) == key) {
            g_queue.erase(it);
            return;
        }
}

void ThreadProc() {
    while (g_running.load()) {
        QADDepotrix::Idle();
        for (int i = 0; i < 25 && g_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_threadAlive.store(false);
}

int g_lineYieldMs = 10;
std::atomic<uint64_t> g_listLimit{QADDepotrix::kMaxListBytes};
std::atomic<uint64_t> g_listLines{QADDepotrix::kMaxListLines};
std::atomic<uint32_t> g_listMilliseconds{QADDepotrix::kMaxListMilliseconds};

} // namespace

void QADDepotrix::SetTimeSource(TimeSource source) { g_timeSource.store(source); }

uint64_t QADDepotrix::TimeStamp() {
    if (auto source = g_timeSource.load()) return source();
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

void QADDepotrix::StartThread() {
    std::lock_guard<std::mutex> hold(g_clientLock);
    g_running.store(true);
    if (g_thread.joinable()) {
        if (g_threadAlive.load()) return;
        g_thread.join();
    }
    g_threadAlive.store(true);
    g_thread = std::thread(ThreadProc);
}

void QADDepotrix::StopThread() {
    g_stopping.store(true);
    std::lock_guard<std::mutex> hold(g_clientLock);
    g_running.store(false);
    if (g_thread.joinable()) g_thread.join();
    g_stopping.store(false);
}

bool QADDepotrix::IsThreadRunning() { return g_running.load() && g_threadAlive.load(); }

void QADDepotrix::Shutdown() {
    StopThread();
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    // A search or list still under way when the run ends took the whole
    // end-of-run wait: the next runs do not wait for it again (it backs
    // off as a failure that cost time).
    if (g_searchTask && !DownloadTask::IsFinished(g_searchTask))
        RememberFailure(g_searchTask->GetRequestedURL(), true,
                        "QADDepotrix::Shutdown> Asset update not finished in this run");
    if (g_listTask && !DownloadTask::IsFinished(g_listTask))
        RememberFailure(g_listTask->GetRequestedURL(), true,
                        "QADDepotrix::Shutdown> Asset list not finished in this run");
    ReleaseSlot(g_searchTask);
    ReleaseSlot(g_listTask);
    // The queue stays as it is: the database saves it at its close (a list
    // not fetched, or failed, is asked for again in a later run).
}

void QADDepotrix::Reset() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    g_marker.clear();
    g_lastSearch = 0;
    g_queue.clear();
    g_failures.clear();
    g_searchFailed = false;
}

void QADDepotrix::LoadFailures() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    g_failures.clear();
    g_searchFailed = false;
    std::string text;
    const std::string path = FailuresPath();
    if (path.empty() || !ReadRegularFile(path, 1u << 20, text)) return;
    const uint64_t now = TimeStamp();
    size_t at = 0;
    while (at < text.size() && g_failures.size() < kMaxKeptFailures) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;   // cut short
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // "<not before> <count> <url>", decimal numbers, a URL without
        // blanks or control bytes.
        const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        const std::string when = line.substr(0, a), count = line.substr(a + 1, b - a - 1), key = line.substr(b + 1);
        if (when.empty() || when.size() > 19 || when.find_first_not_of("0123456789") != std::string::npos ||
            count.empty() || count.size() > 2 || count.find_first_not_of("0123456789") != std::string::npos)
            continue;
        URL url;
        if (!ServiceURL(key.c_str(), url)) continue;
        Failure failure;
        // A time further off than the longest back-off (a clock set back)
        // never holds a list longer than that.
        failure.notBefore = std::min<uint64_t>(std::stoull(when), now + kMaxBackOff);
        failure.count = uint32_t(std::stoul(count));
        failure.kept = true;
        if (failure.notBefore > now) g_failures[FailureKey(url)] = failure;
    }
}

uint64_t QADDepotrix::BackOffUntil(const std::string &url) {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    URL parsed;
    if (parsed.Parse(url.c_str()) != URL::kParseComplete) return 0;
    const auto it = g_failures.find(FailureKey(parsed));
    return it == g_failures.end() ? 0 : it->second.notBefore;
}

void QADDepotrix::Write(TStream &stream) {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    stream.WriteUInt(1);
    // The marker is stored as its bytes alone (no NUL).
    stream.WriteUInt(uint32_t(g_marker.size()));
    if (!g_marker.empty()) stream.Write(g_marker.data(), uint32_t(g_marker.size()));
    stream.WriteUInt64(g_lastSearch);
    stream.WriteUInt(uint32_t(g_queue.size()));
    for (const URL &url : g_queue) {
        // A password is never stored: the list is fetched again without
        // one (the user name stays).
        URL stored = url;
        std::memset(stored.password, 0, sizeof stored.password);
        const Vok::PString text = stored.ToString();
        AssetStream::WriteText(stream, static_cast<const char *>(text), uint32_t(text.Length()));
    }
}

bool QADDepotrix::Read(TStream &stream) {
    using namespace AssetStream;
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    g_queue.clear();
    uint32_t version = 0;
    if (!ReadU32(stream, version)) return false;
    if (version != 1) {
        MorvexLogError("QADDepotrix::Read> unknown file format version %u", version);
        return false;
    }
    uint32_t length = 0;
    if (!ReadU32(stream, length) || length > BytesLeft(stream)) return false;
    std::string marker(length, '\0');
    if (length && !ReadBytes(stream, marker.data(), length)) return false;
    marker.resize(strnlen(marker.c_str(), marker.size()));
    uint64_t last = 0;
    uint32_t count = 0;
    if (!ReadU64(stream, last) || !ReadU32(stream, count) || !CountFits(stream, count, 4)) return false;
    std::deque<URL> queue;
    for (uint32_t i = 0; i < count; ++i) {
        Vok::String text;
        if (!ReadText(stream, text)) return false;
        URL url;
        // A URL that is not a service URL (a "file" one, a cut one) is
        // dropped: it is never fetched.
        if (!ServiceURL(static_cast<const char *>(text), url)) {
            MorvexLogError("QADDepotrix::Read> dropped url");
            continue;
        }
        // A password that an older state kept is not used again.
        std::memset(url.password, 0, sizeof url.password);
        queue.push_back(url);
        LogURL("QADDepotrix::Read> queued url: %s", url);
    }
    if (last > TimeStamp()) {
        MorvexLogError("QADDepotrix::Read> future-dated timestamp, resetting");
        last = 0;
    }
    g_marker = marker;
    g_lastSearch = last;
    g_queue = std::move(queue);
    return true;
}

std::string QADDepotrix::SearchURL() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    return "https://" + GetWebServiceHost() + "/games/gamefiles/morvex/scripts/RecordManager/client.php?LASTRECEIVEDFILE=" +
           PercentEncode(g_marker);
}

void QADDepotrix::SetSearchDue(bool due) { g_searchDue.store(due); }
bool QADDepotrix::IsSearchDue() { return g_searchDue.load(); }

bool QADDepotrix::IsBusy() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    if (!DownloadManager::Get()) return false;
    if (g_searchTask || g_listTask) return true;
    if (g_searchDue.load() && !g_searchFailed) return true;
    // A queued list not backing off is still to be asked for in this run.
    const uint64_t now = TimeStamp();
    for (const URL &url : g_queue)
        if (!BackingOff(FailureKey(url), now)) return true;
    return false;
}

std::string QADDepotrix::GetMarker() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    return g_marker;
}

uint64_t QADDepotrix::GetLastSearchTime() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    return g_lastSearch;
}

std::vector<std::string> QADDepotrix::QueuedURLs() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    std::vector<std::string> out;
    for (const URL &url : g_queue) out.emplace_back(static_cast<const char *>(url.ToString()));
    return out;
}

float QADDepotrix::GetRetryTime() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    return g_retryTime;
}

void QADDepotrix::SetRetryTime(float seconds) {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    g_retryTime = seconds;
}

void QADDepotrix::BeginAssetUpdateSearch() {
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    g_searchDue.store(false);
    if (TimeStamp() < g_lastSearch + kSearchInterval) {
        MorvexLogError("QADDepotrix::BeginAssetUpdateSearch> too soon for auto-update");
        return;
    }
    DownloadManager *manager = DownloadManager::Get();
    URL url;
    if (!manager || url.Parse(SearchURL().c_str()) != URL::kParseComplete) {
        MorvexLogError("QADDepotrix::BeginAssetUpdateSearch> starting update");
        g_searchFailed = true;
        return;
    }
    // A search that failed at a cost (no answer in time) waits its back-off,
    // in this run and the next ones.
    const auto failed = g_failures.find(FailureKey(url));
    if (failed != g_failures.end() && failed->second.notBefore > TimeStamp()) {
        MorvexLogError("QADDepotrix::BeginAssetUpdateSearch> the last search failed: the next one in %llu s",
                       static_cast<unsigned long long>(failed->second.notBefore - TimeStamp()));
        return;
    }
    MorvexLogError("QADDepotrix::BeginAssetUpdateSearch> starting update");
    g_searchTask = manager->RequestDownload(url, 2, -1);
    if (!g_searchTask) g_searchFailed = true;
}

bool QADDepotrix::ParseSearchResults(const std::string &path, const std::string &mount) {
    ACSChunkRef answer;
    // Only files in the download folder are read (a mount would be a
    // "file" URL, which the service never gets).
    std::string body;
    const int64_t size = mount.empty() ? OwnFileSize(path) : -1;
    if (size > int64_t(kMaxSearchAnswer)) {
        MorvexLogError("QADDepotrix::ParseSearchResults> '%s' is over %llu MiB: refused", path.c_str(),
                       static_cast<unsigned long long>(kMaxSearchAnswer >> 20));
        return false;
    }
    if (size > 0 && ReadRegularFile(path, kMaxSearchAnswer, body) && !body.empty()) {
        Vok::DynamicBuffer block;
        block.SetExternal(body.data(), uint32_t(body.size()));
        TBuffer stream(&block);
        ConfigTextRead(answer, stream, false);
    }
    return ApplySearchAnswer(answer, path);
}

bool QADDepotrix::ApplySearchAnswer(const ACSChunkRef &answer, const std::string &path) {
    static const Vok::PString kTimestamp("timestamp"), kFiles("files");
    if (!answer || !answer.HasChild(kTimestamp)) {
        MorvexLogError("QADDepotrix::ParseSearchResults> bad data in '%s'", path.c_str());
        return false;
    }
    std::lock_guard<std::recursive_mutex> hold(g_stateLock);
    g_lastSearch = TimeStamp();
    const Vok::PString marker = answer.GetString(kTimestamp);
    // The marker is kept in the database and sent back: no control bytes.
    g_marker = marker.GetNode() ? WithoutControls(static_cast<const char *>(marker), marker.Length()) : "";
    const ACSChunkRef files = answer.GetContainer(kFiles);
    const int32_t count = files ? files.ChildCount() : 0;
    // The queued URLs as a hashed set, so that an answer of n URLs costs
    // time in proportion to n, not n squared.
    std::unordered_set<std::string> queued;
    queued.reserve(g_queue.size() + size_t(count));
    for (const URL &q : g_queue) queued.insert(EqualityKey(q));
    int added = 0;
    bool forgotten = false;
    for (int32_t i = 0; i < count; ++i) {
        const Vok::PString text = files.GetString(Vok::PString(std::to_string(i).c_str()));
        URL url;
        if (!text.GetNode() || !ServiceURL(static_cast<const char *>(text), url)) continue;
        // Named anew: a failure of an earlier run no longer holds it back
        // (the file is written once, after the answer).
        forgotten = ForgetFailure(url, false) || forgotten;
        if (!queued.insert(EqualityKey(url)).second) continue;
        g_queue.push_back(url);
        ++added;
    }
    if (forgotten) SaveFailures();
    MorvexLogError("QADDepotrix::ParseSearchResults> %d files", count);
    (void)added;
    MarkServiceChanged();
    return true;
}

bool QADDepotrix::MergeListLine(const char *line, size_t length) {
    // KUID, one legacy code, a decimal u32 and the name, at single blanks.
    const char *end = line + length;
    const char *fields[3];
    size_t lengths[3];
    const char *at = line;
    for (int f = 0; f < 3; ++f) {
        const char *blank = static_cast<const char *>(memchr(at, ' ', size_t(end - at)));
        if (!blank) return false;
        fields[f] = at;
        lengths[f] = size_t(blank - at);
        at = blank + 1;
    }
    if (at >= end) return false;
    const KUID kuid = KUID::Parse(fields[0], lengths[0], false);
    if (kuid.IsNull()) return false;
    if (lengths[2] == 0 || lengths[2] > 10) return false;
    uint64_t number = 0;
    for (size_t i = 0; i < lengths[2]; ++i) {
        const char c = fields[2][i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + uint64_t(c - '0');
    }
    if (number > 0xFFFFFFFFull) return false;
    const std::string code(fields[1], lengths[1]);
    // The name reaches the database and the output: no control bytes.
    const std::string rawName = WithoutControls(at, size_t(end - at));
    const char *categories = AssetTables::LegacyTypeToCategory("", code.c_str());
    const Vok::String name = NormaliseAssetName(rawName.c_str());

    QADDatabaseGuard guard(true, 0);
    if (QADAssetRecord *r = FindRecord(kuid)) {
        r->flags.fetch_or(QADAssetRecord::kOnDownloadService);
        if (r->installedTime == 0) r->installedTime = number;
        if (!r->installedPath.Length() && !r->library.GetNode() && !r->editingFolder.Length()) {
            r->categories = Vok::String(categories);
            r->name = name;
            r->BuildKeywordList();
        }
        return true;
    }
    auto *r = new QADAssetRecord;
    r->kuid = kuid;
    r->categories = Vok::String(categories);
    r->name = name;
    r->flags.fetch_or(QADAssetRecord::kOnDownloadService);
    r->mapKuid = KUID::Null();
    r->installedTime = number;
    r->BuildKeywordList();
    return InsertLoadedRecord(r, true);
}

void QADDepotrix::SetLineYield(int milliseconds) { g_lineYieldMs = milliseconds; }

void QADDepotrix::SetListLimit(uint64_t bytes) { g_listLimit.store(bytes); }

void QADDepotrix::SetListBounds(uint64_t lines, uint32_t milliseconds) {
    g_listLines.store(lines);
    g_listMilliseconds.store(milliseconds);
}

bool QADDepotrix::ParseAssetList(const std::string &path) {
    std::string why;
    return ReadAssetList(path, why) == ListOutcome::kRead;
}

QADDepotrix::ListOutcome QADDepotrix::ReadAssetList(const std::string &path, std::string &why) {
    why.clear();
    // A file of the download folder: never read through a link.
    const int fd = OpenOwnFile(path, O_RDONLY);
    gzFile file = fd >= 0 ? gzdopen(fd, "rb") : nullptr;
    if (!file) {
        if (fd >= 0) ::close(fd);
        MorvexLogError("QADDepotrix::ParseAssetList> cannot open '%s'", path.c_str());
        return ListOutcome::kDamaged;
    }
    gzbuffer(file, 128 * 1024);
    const uint64_t byteLimit = g_listLimit.load(), lineLimit = g_listLines.load();
    const int64_t deadline = Vok::Platform::SteadyMilliseconds() + int64_t(g_listMilliseconds.load());
    // The lines are cut from pieces read whole: a line is whatever lies
    // before its LF, NUL bytes included (such a line is damaged and goes
    // alone, never taking the next one with it).
    constexpr size_t kPiece = 256 * 1024;
    std::vector<char> piece(kPiece);
    std::string carry;              // a line begun in the piece before
    bool skipping = false;          // inside an over-long line
    uint64_t inflated = 0, total = 0;
    size_t lines = 0, merged = 0, sinceYield = 0;
    ListOutcome outcome = ListOutcome::kRead;
    bool stopped = false, bytesRefused = false;
    // One whole line (without its LF); false when a bound is passed or the
    // run ends (the end-of-run wait holds: the merge stops at the next
    // line).
    auto take = [&](const char *line, size_t n, bool overLong) {
        if (g_stopping.load()) {
            stopped = true;
            return false;
        }
        if (++total > lineLimit) {
            why = "more than " + std::to_string(lineLimit) + " lines";
            return false;
        }
        if ((total & 4095) == 0 && Vok::Platform::SteadyMilliseconds() >= deadline) {
            why = "not read within " + std::to_string(g_listMilliseconds.load() / 1000) + " s";
            return false;
        }
        while (n > 0 && line[n - 1] == '\r') --n;
        if (n == 0 || overLong || memchr(line, 0, n)) return true;
        ++lines;
        if (!MergeListLine(line, n)) return true;
        ++merged;
        // Lines that reach the database give way to its other users now
        // and then; skipped ones never take its guard.
        if (++sinceYield == 256 && g_lineYieldMs > 0) {
            sinceYield = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(g_lineYieldMs));
        }
        return true;
    };
    for (;;) {
        if (g_stopping.load()) {
            MorvexLogError("QADDepotrix::ParseAssetList> stopped before the end of '%s'", path.c_str());
            outcome = ListOutcome::kStopped;
            break;
        }
        if (Vok::Platform::SteadyMilliseconds() >= deadline) {
            why = "not read within " + std::to_string(g_listMilliseconds.load() / 1000) + " s";
            outcome = ListOutcome::kRefused;
            break;
        }
        const int n = gzread(file, piece.data(), unsigned(piece.size()));
        if (n <= 0) {
            int code = 0;
            const char *text = gzerror(file, &code);
            if (n < 0 || (code != Z_OK && code != Z_STREAM_END)) {
                MorvexLogError("QADDepotrix::ParseAssetList> %s", text && *text ? text : "read error");
                outcome = ListOutcome::kDamaged;
            } else if (!skipping && !carry.empty() && !take(carry.data(), carry.size(), false)) {
                // The last line, without an LF.
                outcome = ListOutcome::kRefused;
            }
            break;
        }
        // The lines within the byte bound are taken; the rest refuses the
        // list.
        const uint64_t room = byteLimit > inflated ? byteLimit - inflated : 0;
        const bool overBytes = uint64_t(n) > room;
        inflated += uint64_t(n);
        const char *at = piece.data(), *end = at + (overBytes ? size_t(room) : size_t(n));
        bool within = true;
        while (at < end && within) {
            const char *lf = static_cast<const char *>(memchr(at, '\n', size_t(end - at)));
            const size_t length = size_t((lf ? lf : end) - at);
            if (!skipping && carry.size() + length > size_t(kMaxListLine)) {
                skipping = true;
                carry.clear();
            }
            if (!lf) {
                if (!skipping && !overBytes) carry.append(at, length);
                break;
            }
            if (skipping) {
                within = take(nullptr, 0, true);
            } else if (carry.empty()) {
                within = take(at, length, false);
            } else {
                carry.append(at, length);
                within = take(carry.data(), carry.size(), false);
            }
            carry.clear();
            skipping = false;
            at = lf + 1;
        }
        if (within && overBytes) {
            why = "inflates to more than " + std::to_string(byteLimit) + " bytes";
            bytesRefused = true;
            within = false;
        }
        if (!within) {
            outcome = ListOutcome::kRefused;
            break;
        }
    }
    if (stopped) {
        MorvexLogError("QADDepotrix::ParseAssetList> stopped before the end of '%s'", path.c_str());
        outcome = ListOutcome::kStopped;
    }
    gzclose(file);
    // What was merged before an end short of the whole list stays (each
    // line is whole).
    if (lines > 0) {
        QADDatabaseGuard guard(true, 0);
        SortAssetList();
        MarkServiceChanged();
    }
    if (outcome == ListOutcome::kRefused && bytesRefused)
        MorvexLogError("QADDepotrix::ParseAssetList> '%s' inflates to more than %llu bytes: refused", path.c_str(),
                       static_cast<unsigned long long>(byteLimit));
    else if (outcome == ListOutcome::kRefused)
        MorvexLogError("QADDepotrix::ParseAssetList> '%s' refused: %s", path.c_str(), why.c_str());
    if (outcome == ListOutcome::kRead)
        MorvexLogError("QADDepotrix::ParseAssetList> %zu lines, %zu taken", lines, merged);
    return outcome;
}

void QADDepotrix::Idle() {
    DownloadManager *manager = DownloadManager::Get();
    if (!manager) return;
    QADDatabaseGuard guard(true, QADDatabaseGuard::kTryOnce | QADDatabaseGuard::kNoQueue);
    if (QADGetDatabaseOpenFlag() && !guard.IsHeld()) return;
    std::unique_lock<std::recursive_mutex> hold(g_stateLock);
    const float now = float(LookupNow());
    std::string path, mount;
    if (g_searchTask && DownloadTask::IsFinished(g_searchTask)) {
        const URL searchURL = g_searchTask->GetRequestedURL();
        const bool read = DownloadTask::GetFile(g_searchTask, path, mount);
        if (read && ParseSearchResults(path, mount)) {
            ForgetFailure(searchURL);
        } else {
            // Asked for again 2 minutes later in this run (a long command);
            // one that cost time (no answer in time, an answer that is
            // none) also backs off in later runs.
            RememberFailure(searchURL, read || CostlyFailure(g_searchTask), "QADDepotrix::Idle> Asset update failed");
            g_searchDue.store(true);
            g_searchFailed = true;
            g_retryTime = now + kRetryDelay;
        }
        ReleaseSlot(g_searchTask);
    }
    if (!g_searchTask && g_searchDue.load() && g_retryTime < now) BeginAssetUpdateSearch();

    if (g_listTask && DownloadTask::IsFinished(g_listTask)) {
        const URL listURL = g_listTask->GetRequestedURL();
        if (DownloadTask::GetFile(g_listTask, path, mount) && mount.empty()) {
            hold.unlock();
            guard.Release();
            LogURL("QADDepotrix::Idle> Parsing asset list '%s'.", listURL);
            std::string why;
            const ListOutcome outcome = ReadAssetList(path, why);
            guard.Acquire(true, 0);
            hold.lock();
            if (outcome == ListOutcome::kRead) {
                Unqueue(listURL);
                ForgetFailure(listURL);
            } else if (outcome == ListOutcome::kRefused) {
                // Past a bound: reading it again would cost as much again,
                // so it leaves the cache and the queue now.
                manager->RemoveCachedDownload(listURL);
                Unqueue(listURL);
                ForgetFailure(listURL);
                MorvexLogError("QADDepotrix::Idle> Dropped asset list '%s': %s.",
                               static_cast<const char *>(listURL.ToDisplayString()), why.c_str());
            } else if (outcome == ListOutcome::kDamaged) {
                // Cut short, not gzip or unreadable: it stays queued and
                // leaves the cache, so that it is fetched anew once its
                // back-off has passed (the same copy would fail the same
                // way at once).
                manager->RemoveCachedDownload(listURL);
                RememberFailure(listURL, true, "QADDepotrix::Idle> Failed parse of");
            }
            // A merge stopped by the end of the run stays queued and
            // cached: the next run reads it from the cache.
            ReleaseSlot(g_listTask);
            return;
        }
        if (DownloadTask::PassedLimit(g_listTask)) {
            // Too large for a download: asking again would fetch as much
            // again, so it leaves the queue now.
            const std::string why = DownloadTask::GetFailure(g_listTask);
            MorvexLogError("QADDepotrix::Idle> Dropped asset list '%s': %s.",
                           static_cast<const char *>(listURL.ToDisplayString()), why.c_str());
            Unqueue(listURL);
            ForgetFailure(listURL);
        } else {
            RememberFailure(listURL, CostlyFailure(g_listTask), "QADDepotrix::Idle> Failed download of");
        }
        ReleaseSlot(g_listTask);
    }
    // The lists are asked for one at a time in the order of the queue,
    // each once: one that failed backs off (it keeps its place) and the
    // next one is asked for.
    const uint64_t clock = TimeStamp();
    while (!g_listTask && !g_stopping.load()) {
        auto next = std::find_if(g_queue.begin(), g_queue.end(),
                                 [clock](const URL &url) { return !BackingOff(FailureKey(url), clock); });
        if (next == g_queue.end()) break;
        const URL url = *next;
        LogURL("QADDepotrix::Idle> Downloading asset list: %s", url);
        g_listTask = manager->RequestDownload(url, 0, -1);
        if (g_listTask) break;
        if (manager->IsShuttingDown()) break;
        // Refused by the client: this URL alone is dropped, the next one
        // is asked for.
        LogURL("QADDepotrix::Idle> Dropped asset list '%s': refused.", url);
        g_queue.erase(next);
        ForgetFailure(url);
    }
}

} // namespace Net
