#include "net/DownloadManager.h"

#include "contentdata/MorvexLog.h"
#include "net/FTPConnection.h"
#include "net/HTTPConnection.h"
#include "net/LocalFiles.h"
#include "net/NetTransport.h"
#include "vokbase/File.h"
#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/FileLock.h"
#include "vokbase/platform/FileReplace.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Net {

namespace {

std::atomic<DownloadManager *> g_manager{nullptr};
std::atomic<DownloadManager::FileResolver> g_resolver{nullptr};
std::atomic<DownloadManager::Clock> g_clock{nullptr};
std::atomic<DownloadManager::FileSync> g_fileSync{nullptr};
std::mutex g_rootLock;
std::string g_contentRoot;
std::thread::id g_clientThread;

// Rounds RequestDownload waits for an old task to be wound up.
constexpr int kMaxRequestRounds = 200;
// Sends of one request (see HTTPProcedure).
constexpr int kRequestTries = 2;

class Semaphore {
public:
    explicit Semaphore(int count) : count_(count) {}
    void Acquire() {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return count_ > 0; });
        --count_;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++count_;
        }
        ready_.notify_one();
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    int count_;
};

Semaphore &SlotSemaphore(int kind) {
    static Semaphore http(10), ftp(5);
    return kind == 1 ? ftp : http;
}

int64_t Now() {
    if (auto clock = g_clock.load()) return clock();
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
}

bool SchemeIs(const URL &url, const char *scheme) {
    const char *s = url.scheme[0] ? url.scheme : "http";
    return strcasecmp(s, scheme) == 0;
}

// The extension of a URL path: the text after the last '.' of its last
// component, when it is 1 to 8 letters or digits.
std::string PathExtension(const char *path) {
    std::string p(path);
    const size_t query = p.find('?');
    if (query != std::string::npos) p.resize(query);
    const size_t slash = p.rfind('/');
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos) return "";
    const std::string ext = last.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return "";
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
    return ext;
}

// A plain file name: no separator, not "." or "..", printable, short.
bool PlainFileName(const std::string &name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x21 || c == 0x7F || c == '"') return false;
    return true;
}

// The size of a file a "file" URL names (below the content root or a
// mount; it may be reached through the user's links); -1 when it is not a
// regular file.
int64_t ResolvedFileSize(const std::string &path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return int64_t(st.st_size);
}

// The index's own files (its replacement's "cachefile.txt.<16 hex>.partial"
// among them): never the name of a download.
bool IndexOwnName(const std::string &name) {
    const char *n = name.c_str();
    return strcasecmp(n, "cachefile.txt") == 0 || strcasecmp(n, "cachefile.journal") == 0 ||
           strcasecmp(n, "cachefile.failures") == 0 || strncasecmp(n, "cachefile.txt.", 14) == 0 ||
           strncasecmp(n, "cachefile.failures.", 19) == 0 || strncasecmp(n, "cachefile.claims", 16) == 0;
}

bool SafeKey(const std::string &key) {
    if (key.empty() || key.size() > 2048) return false;
    for (unsigned char c : key)
        if (c < 0x21 || c == 0x7F || c == '{' || c == '}' || c == '"') return false;
    return true;
}

// A number of the cache index or its journal: decimal, kept as its low 32
// bits (the dates and sizes are written from 32-bit values).
bool IndexNumber(const std::string &value, int32_t &out) {
    if (value.empty()) return false;
    char *stop = nullptr;
    errno = 0;
    const long long v = std::strtoll(value.c_str(), &stop, 10);
    if (errno || !stop || *stop) return false;
    out = int32_t(uint32_t(uint64_t(v)));
    return true;
}

// Whether an entry read from the index or the journal may be taken: a plain
// file name, a safe key, a known state.
bool AcceptableEntry(const std::string &key, const std::string &fileName, int32_t state) {
    return PlainFileName(fileName) && !IndexOwnName(fileName) && SafeKey(key) && (state == 0 || state == 2 || state == 3);
}

// Why an ftp URL is refused while an HTTP proxy is set.
constexpr const char *kNotThroughProxy = " would connect directly, not through the HttpProxy (ftp cannot use it)";

// A URL a server named, as the log shows it: no password, no control byte.
std::string ShownURL(const URL &url) {
    const Vok::PString text = url.ToDisplayString();
    return text.GetNode() ? WithoutControls(static_cast<const char *>(text), text.Length()) : std::string();
}

} // namespace

std::recursive_mutex &DownloadLock() {
    static std::recursive_mutex lock;
    return lock;
}

void AcquireSlot(int kind) { SlotSemaphore(kind).Acquire(); }
void ReleaseSlot(int kind) { SlotSemaphore(kind).Release(); }

// ---------------------------------------------------------------------------
// DownloadTask

DownloadTask::DownloadTask(const URL &url, uint32_t flags) : flags_(flags), current_(url), requested_(url) {
    if (url.query[0]) flags_ = 1;
    Prepare(true);
}

DownloadTask::~DownloadTask() {
    Join();
    delete connection_;
}

namespace {

// A download thread's stack: small, so that the C library keeps the stacks
// of ended threads for the next ones (it keeps 40 MB of them) instead of
// mapping and releasing one for every download (each release interrupts
// every processor that runs a thread of the program). 128 KB lets the 200
// threads of a large batch (most of them waiting for a transfer slot) all
// come from that cache; a download, TLS and name lookup included, uses
// under 16 KB of it. Instrumented builds use larger frames.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEX_NET_BIG_FRAMES 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MORVEX_NET_BIG_FRAMES)
constexpr size_t kTaskStackSize = 2u << 20;
#else
constexpr size_t kTaskStackSize = 128u << 10;
#endif

} // namespace

void *DownloadTask::ThreadEntry(void *task) {
    static_cast<DownloadTask *>(task)->ThreadProc();
    return nullptr;
}

void DownloadTask::Start() {
    running_.store(true);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    started_ = pthread_attr_setstacksize(&attributes, kTaskStackSize) == 0 &&
               pthread_create(&thread_, &attributes, &DownloadTask::ThreadEntry, this) == 0;
    pthread_attr_destroy(&attributes);
    if (!started_) {
        // No thread: the task fails at once, as one without a connection.
        Fail(kNetFailed, "cannot start a download thread");
        LogFailure();
        running_.store(false);
    }
}

void DownloadTask::Join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

bool DownloadTask::KeepsPartialFile() const {
    // An ftp transfer resumes from the bytes it has; an empty file has
    // nothing to resume and is removed with its entry.
    return SchemeIs(current_, "ftp") && OwnFileSize(localPath_) > 0;
}

void DownloadTask::Fail(int32_t error, const std::string &why) {
    if (reason_.empty()) reason_ = why;
    error_.store(error);
    state_.store(kFailed);
}

void DownloadTask::LogFailure() {
    if (cancelled_.load()) return;
    std::string why = reason_;
    if (why.empty()) {
        switch (error_.load()) {
        case kNetProxyFailed: why = "no connection"; break;
        case kNetServerFailed: why = "the server cannot be reached"; break;
        case kNetLoginRefused: why = "login refused"; break;
        case kNetHTTPError: why = "the file is missing or empty"; break;
        case kNetReceiveFailed: why = "no answer"; break;
        default: why = "failed"; break;
        }
    }
    std::string shown = "'" + ShownURL(requested_) + "'";
    if (!current_.Equals(requested_)) shown += " (at '" + ShownURL(current_) + "')";
    MorvexLogError("DownloadTask> download of %s failed: %s", shown.c_str(), WithoutControls(why.data(), why.size()).c_str());
}

void DownloadTask::Prepare(bool initial) {
    DownloadManager *manager = g_manager.load();
    resolved_ = false;
    if (SchemeIs(current_, "file")) {
        localPath_.clear();
        ResolveFile();
        resolved_ = true;
        return;
    }
    if (!manager) {
        Fail(kNetFailed, "no download manager");
        resolved_ = true;
        return;
    }
    localPath_ = manager->NewLocalFile(current_);
    if (localPath_.empty()) {
        Fail(kNetFailed, "cannot make a file in the download folder");
        resolved_ = true;
        return;
    }
    (void)initial;
    if (flags_ & 3) {
        state_.store(kFetch);
        return;
    }
    std::string cached;
    int32_t state = kFetch;
    if (manager->CacheLookup(current_, cached, state)) {
        ::unlink(localPath_.c_str());
        localPath_ = cached;
        state_.store(state);
        resolved_ = true;
        return;
    }
    state_.store(kFetch);
    manager->RecordDownload(current_, localPath_, false);
}

void DownloadTask::ResolveFile() {
    mount_.clear();
    if (strcasecmp(current_.host, "morvex") != 0) {
        Fail(kNetHTTPError, "a file address names no local file");
        return;
    }
    if (strncasecmp(current_.path, "/cache/", 7) == 0) {
        // Confined below the content root's cache folder.
        const std::string rest(current_.path + 7);
        if (rest.empty() || rest.find("..") != std::string::npos || rest.find('\\') != std::string::npos) {
            Fail(kNetHTTPError, "a file address outside the cache");
            return;
        }
        std::lock_guard<std::mutex> hold(g_rootLock);
        if (g_contentRoot.empty()) {
            Fail(kNetHTTPError, "no content folder");
            return;
        }
        localPath_ = g_contentRoot + "/cache/" + rest;
    } else {
        auto resolver = g_resolver.load();
        std::string mount, path;
        if (!resolver || !resolver(current_, mount, path)) {
            Fail(kNetHTTPError, "the file cannot be found");
            return;
        }
        mount_ = mount;
        localPath_ = path;
        if (!mount_.empty()) {
            state_.store(kDone);
            return;
        }
    }
    if (ResolvedFileSize(localPath_) <= 0) {
        Fail(kNetHTTPError, "the file is missing or empty");
        return;
    }
    state_.store(kDone);
}

void DownloadTask::ThreadProc() {
    if (!resolved_ || state_.load() == kPartial) RunScheme();
    if (state_.load() != kDone) {
        state_.store(kFailed);
        LogFailure();
    }
    if (slotKind_ >= 0) ReleaseSlot(slotKind_);
    slotKind_ = -1;
    running_.store(false);
}

void DownloadTask::RunScheme() {
    if (cancelled_.load()) {
        Fail(kNetClosed, "cancelled");
        return;
    }
    const bool ftp = SchemeIs(current_, "ftp");
    if (DownloadManager *manager = g_manager.load(); manager && manager->DirectWithProxy(current_)) {
        Fail(kNetFailed, ShownURL(current_) + kNotThroughProxy);
        return;
    }
    const int kind = ftp ? 1 : 0;
    if (slotKind_ != kind) {
        if (slotKind_ >= 0) ReleaseSlot(slotKind_);
        AcquireSlot(kind);
        slotKind_ = kind;
    }
    if (ftp)
        FTPProcedure();
    else if (SchemeIs(current_, "https"))
        HTTPProcedure(true);
    else if (SchemeIs(current_, "http"))
        HTTPProcedure(false);
    else
        Fail(kNetFailed, "not an http, https or ftp address");
}

void DownloadTask::HTTPProcedure(bool secure) {
    DownloadManager *manager = g_manager.load();
    if (!manager) {
        Fail(kNetFailed, "no download manager");
        return;
    }
    // A request is sent again once, over http and https alike, and only
    // when not a byte of an answer came before the server ended the stream
    // (a kept-alive connection it closed meanwhile). A head cut short, too
    // long or too slow would come the same way again.
    const int tries = kRequestTries;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (cancelled_.load()) {
            Fail(kNetClosed, "cancelled");
            return;
        }
        HTTPConnection *c = manager->AcquireHTTPConnection(this);
        if (!c) {
            Fail(kNetFailed, "no connection");
            return;
        }
        // The task's connection before its transport is made: a cancel
        // reaches the connect, the proxy's tunnel and the handshake too.
        {
            std::lock_guard<std::mutex> hold(lock_);
            connection_ = c;
        }
        if (cancelled_.load()) c->Close();
        c->SetBodyLimit(manager->settings_.maxFileSize);
        if (!c->GetTransport()) {
            const std::string proxy = manager->settings_.httpProxyHost;
            const char *proxyHost = proxy.empty() ? nullptr : proxy.c_str();
            const int port = current_.DefaultPort();
            NetTransport *t = secure ? static_cast<NetTransport *>(new SSLTransport(current_.host, port, proxyHost,
                                                                                   manager->settings_.httpProxyPort,
                                                                                   c->Canceller()))
                                     : new TCPTransport(current_.host, port, proxyHost,
                                                        manager->settings_.httpProxyPort, c->Canceller());
            c->SetTransport(t);
            if (const int32_t code = t->GetError()) {
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    connection_ = nullptr;
                }
                const std::string why = t->GetReason();
                delete c;
                // Neither a refused certificate nor a failed proxy or host
                // gets better by trying again at once.
                Fail(cancelled_.load() ? kNetClosed
                                       : (proxyHost && code != kNetServerFailed ? kNetProxyFailed : code),
                     why);
                return;
            }
        }
        const Vok::PString target = current_.GetPathAndQuery();
        const char *pathText = target.GetNode() ? static_cast<const char *>(target) : "/";
        if (c->Get("%s", pathText) != 0 || !c->ReadResponseHead()) {
            const bool noAnswer = c->GetState() == HTTPConnection::kNoResponse && c->NothingAnswered();
            const int32_t code = c->GetError();
            const std::string why = c->GetReason();
            ReleaseConnection(c, false);
            if (noAnswer && !cancelled_.load() && attempt + 1 < tries) continue;
            Fail(cancelled_.load() ? kNetClosed : (code ? code : kNetFailed), why);
            return;
        }
        const bool received = c->ReceiveToFile(localPath_.c_str());
        if (c->GetState() == HTTPConnection::kRedirect) {
            const std::string location = c->GetRedirect();
            // The redirect's own body was read whole: the connection can
            // serve again.
            {
                std::lock_guard<std::mutex> hold(lock_);
                connection_ = nullptr;
            }
            if (received && !c->GetCloseAfterResponse())
                manager->ReturnIdle(c, false);
            else
                delete c;
            if (!FollowRedirect(location)) return;
            RunScheme();
            return;
        }
        // Recorded before the task is done: a caller that sees it done
        // finds its record (written to the disk once the file is, see
        // SyncWaiting). A cancel in between
        // fails the task, whose record then goes with it.
        bool good = received && OwnFileSize(localPath_) > 0;
        if (good && !secure) manager->RecordDownload(current_, localPath_, true);
        good = good && MarkDone();
        if (!good) {
            const int32_t code = c->GetError();
            if (c->PassedLimit()) passedLimit_.store(true);
            Fail(cancelled_.load() ? kNetClosed : (received ? kNetHTTPError : (code ? code : kNetFailed)),
                 received ? std::string("empty body") : c->GetReason());
        }
        ReleaseConnection(c, false);
        return;
    }
}

void DownloadTask::FTPProcedure() {
    DownloadManager *manager = g_manager.load();
    FTPConnection *c = manager ? manager->AcquireFTPConnection(this) : nullptr;
    if (!c) {
        if (state_.load() != kFailed) Fail(kNetProxyFailed, "no connection");
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        connection_ = c;
    }
    if (cancelled_.load()) c->Close();
    c->SetBodyLimit(manager->settings_.maxFileSize);
    const int64_t offset = state_.load() == kPartial ? manager->PartialSize(current_) : 0;
    bool good = c->Retrieve(offset, current_.path, localPath_.c_str()) && OwnFileSize(localPath_) > 0;
    if (good) manager->RecordDownload(current_, localPath_, true);
    if (!(good && MarkDone())) {
        const int32_t code = c->GetError();
        if (c->PassedLimit()) passedLimit_.store(true);
        Fail(cancelled_.load() ? kNetClosed : (code ? code : kNetHTTPError),
             c->GetReason().empty() && OwnFileSize(localPath_) == 0 ? std::string("empty file") : c->GetReason());
    }
    ReleaseConnection(c, true);
}

bool DownloadTask::FollowRedirect(const std::string &location) {
    URL target;
    if (location.empty() || target.Parse(location.c_str()) != URL::kParseComplete) {
        Fail(kNetFailed, "a redirect without a usable address");
        return false;
    }
    target.InheritFrom(current_);
    if (!target.host[0]) {
        Fail(kNetFailed, "a redirect without a host");
        return false;
    }
    // A server never sends the client to a local file, never from https to
    // anything else, never round in circles, and never past the proxy (see
    // DirectWithProxy).
    const bool fromSecure = SchemeIs(current_, "https");
    DownloadManager *manager = g_manager.load();
    if (SchemeIs(target, "file") || (fromSecure && !SchemeIs(target, "https")) ||
        !(SchemeIs(target, "http") || SchemeIs(target, "https") || SchemeIs(target, "ftp")) ||
        (manager && manager->DirectWithProxy(target))) {
        Fail(kNetFailed, "redirect refused: " + ShownURL(target) +
                             (manager && manager->DirectWithProxy(target) ? std::string(kNotThroughProxy) : ""));
        return false;
    }
    if (++redirects_ > DownloadManager::kMaxRedirects) {
        Fail(kNetFailed, "too many redirects: " + ShownURL(target));
        return false;
    }
    ::unlink(localPath_.c_str());
    if (manager) {
        std::lock_guard<std::recursive_mutex> hold(DownloadLock());
        manager->RemoveCachedDownload(current_);
    }
    current_ = target;
    Prepare(false);
    if (state_.load() == kFailed) return false;
    if (resolved_ && state_.load() == kDone) return false;   // cached or "file"
    return true;
}

void DownloadTask::ReleaseConnection(NetConnection *connection, bool ftp) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (connection->GetReceived() != 0) received_.fetch_add(connection->GetReceived());
        connection_ = nullptr;
    }
    bool reusable = state_.load() == kDone;
    if (!ftp && reusable) reusable = !static_cast<HTTPConnection *>(connection)->GetCloseAfterResponse();
    DownloadManager *manager = g_manager.load();
    if (reusable && manager)
        manager->ReturnIdle(connection, ftp);
    else
        delete connection;
}

void DownloadTask::Release(DownloadTask *task) {
    if (!task) return;
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    if (task->references_ > 0) --task->references_;
}

bool DownloadTask::MarkDone() {
    // Under the task lock: a cancel comes before (the task fails) or after
    // (it finds the task done and leaves it).
    std::lock_guard<std::mutex> hold(lock_);
    if (cancelled_.load()) return false;
    state_.store(kDone);
    error_.store(0);
    return true;
}

void DownloadTask::Cancel(DownloadTask *task) {
    if (!task) return;
    std::lock_guard<std::mutex> hold(task->lock_);
    const int32_t state = task->state_.load();
    if (state == kCreated || state == kDone || state == kFailed) return;
    task->cancelled_.store(true);
    if (task->connection_) task->connection_->Close();
}

void DownloadTask::CancelAndDelete(DownloadTask *task) {
    if (!task) return;
    Cancel(task);
    task->Join();
    delete task;
}

int32_t DownloadTask::GetResult(DownloadTask *task) {
    if (!task) return kNetFailed;
    if (task->cancelled_.load()) return kNetClosed;
    if (task->state_.load() != kFailed) return 0;
    const int32_t error = task->error_.load();
    return error ? error : kNetFailed;
}

std::string DownloadTask::GetFailure(DownloadTask *task) {
    if (!task || task->running_.load() || task->state_.load() != kFailed) return std::string();
    return task->reason_;
}

bool DownloadTask::PassedLimit(DownloadTask *task) {
    return task && !task->running_.load() && task->state_.load() == kFailed && !task->cancelled_.load() &&
           task->passedLimit_.load();
}

bool DownloadTask::IsFinished(DownloadTask *task) {
    return task && (task->state_.load() == kDone || !task->running_.load());
}

bool DownloadTask::GetFile(DownloadTask *task, std::string &path, std::string &mount) {
    if (!task || task->state_.load() != kDone) return false;
    path = task->localPath_;
    mount = task->mount_;
    return true;
}

// ---------------------------------------------------------------------------
// DownloadManager

DownloadManager::DownloadManager(const DownloadSettings &settings) : settings_(settings) {
    while (settings_.folder.size() > 1 && settings_.folder.back() == '/') settings_.folder.pop_back();
    std::random_device seed;
    fileCounter_ = seed();
}

DownloadManager::~DownloadManager() {
    if (journal_ >= 0) ::close(journal_);
    if (claims_ >= 0) ::close(claims_);
}

// ---------------------------------------------------------------------------
// Claims: every file the manager makes in its folder is first claimed in
// the run's claims file "cachefile.claims.<16 hex>" (one line: device,
// inode, name), which stays locked (flock) while the run lives. A file
// that no index entry names when a later start finds the claim's lock free
// was made by a run that ended before it recorded or removed it, and goes
// while its name is still that very file.

namespace {

constexpr const char kClaimsPrefix[] = "cachefile.claims.";

bool ClaimsFileName(const std::string &name) {
    const size_t n = sizeof kClaimsPrefix - 1;
    if (name.size() != n + 16 || name.compare(0, n, kClaimsPrefix) != 0) return false;
    return name.find_first_not_of("0123456789abcdef", n) == std::string::npos;
}

} // namespace

bool DownloadManager::Claim(const std::string &name, const struct stat &made) {
    if (claims_ < 0) {
        // Made exclusively and locked before anything is written to it: a
        // settler that finds it unlocked and empty may remove it.
        for (int tries = 0; tries < 4 && claims_ < 0; ++tries) {
            const std::string path = settings_.folder + "/" + kClaimsPrefix + Vok::Platform::FreshToken();
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                break;
            }
            if (!Vok::Platform::TakeLock(fd)) {
                ::unlink(path.c_str());
                ::close(fd);
                continue;
            }
            claims_ = fd;
            claimsPath_ = path;
        }
        if (claims_ < 0) {
            MorvexLogError("DownloadManager> cannot claim files in '%s'", settings_.folder.c_str());
            return false;
        }
    }
    const std::string line = std::to_string((unsigned long long)(made.st_dev)) + " " +
                             std::to_string((unsigned long long)(made.st_ino)) + " " + name + "\n";
    return Vok::Platform::WriteAll(claims_, line.data(), line.size());
}

void DownloadManager::DropClaims() {
    if (claims_ < 0) return;
    // Only while the name is still this run's claims file.
    struct stat mine {}, there {};
    if (::fstat(claims_, &mine) == 0 && ::lstat(claimsPath_.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
        ::unlink(claimsPath_.c_str());
    ::close(claims_);
    claims_ = -1;
    claimsPath_.clear();
}

int DownloadManager::SettleClaims() {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(settings_.folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (ClaimsFileName(name)) found.push_back(name);
    }
    int removed = 0;
    for (const std::string &name : found) {
        const std::string path = settings_.folder + "/" + name;
        const int fd = OpenOwnFile(path, O_RDONLY);
        if (fd < 0) continue;
        // A claims file whose run still lives is locked.
        struct stat held {}, now {};
        if (!Vok::Platform::TakeLock(fd) || ::fstat(fd, &held) != 0 || uint64_t(held.st_size) > (16u << 20) ||
            ::lstat(path.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
            ::close(fd);
            continue;
        }
        std::string text(size_t(held.st_size), '\0');
        const int64_t got = text.empty() ? 0 : Vok::Platform::ReadAt(fd, 0, text.data(), text.size());
        if (got < 0) {
            ::close(fd);
            continue;
        }
        text.resize(size_t(got));
        size_t at = 0;
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            // "<device> <inode> <name>"; a line cut short by a kill names
            // nothing.
            const std::string line = text.substr(at, end - at);
            const size_t a = line.find(' '), b = a == std::string::npos ? a : line.find(' ', a + 1);
            if (b == std::string::npos) continue;
            const std::string device = line.substr(0, a), inode = line.substr(a + 1, b - a - 1);
            const std::string file = line.substr(b + 1);
            if (device.empty() || device.size() > 20 || device.find_first_not_of("0123456789") != std::string::npos ||
                inode.empty() || inode.size() > 20 || inode.find_first_not_of("0123456789") != std::string::npos ||
                !PlainFileName(file) || IndexOwnName(file))
                continue;
            bool recorded = false;
            for (const CacheEntry &e : index_) recorded = recorded || e.fileName == file;
            if (recorded) continue;
            struct stat st {};
            const std::string target = settings_.folder + "/" + file;
            if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                st.st_uid == ::geteuid() && std::to_string((unsigned long long)(st.st_dev)) == device &&
                std::to_string((unsigned long long)(st.st_ino)) == inode && ::unlink(target.c_str()) == 0)
                ++removed;
        }
        ::unlink(path.c_str());
        ::close(fd);
    }
    if (removed > 0)
        MorvexLogError("DownloadManager> removed %d unfinished download%s of an earlier run", removed,
                       removed == 1 ? "" : "s");
    return removed;
}

DownloadManager *DownloadManager::Create(const DownloadSettings &settings) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    if (DownloadManager *existing = g_manager.load()) return existing;
    auto *manager = new DownloadManager(settings);
    Vok::File::Md(manager->settings_.folder.c_str());
    std::string text;
    ReadRegularFile(manager->settings_.folder + "/cachefile.txt", 64u << 20, text);
    manager->LoadIndexText(text);
    // Changes recorded after the last save (a run that ended without one).
    if (ReadRegularFile(manager->JournalPath(), 64u << 20, text) && !text.empty()) {
        manager->ReplayIndexJournal(text);
        manager->indexChanged_ = true;
        // A last line cut short by a crash is ended, so that it does not
        // swallow the next change appended after it.
        if (text.back() != '\n') manager->AppendJournal("\n");
    }
    // The files an ended run made and never recorded (a kill during a
    // search) go now, proven its own by its claims.
    manager->SettleClaims();
    g_clientThread = std::this_thread::get_id();
    g_manager.store(manager);
    return manager;
}

DownloadManager *DownloadManager::Get() { return g_manager.load(); }

void DownloadManager::Destroy() {
    DownloadManager *manager = g_manager.load();
    if (!manager) return;
    std::vector<DownloadTask *> tasks;
    {
        std::lock_guard<std::recursive_mutex> hold(DownloadLock());
        manager->shuttingDown_.store(true);
        tasks = manager->active_;
        tasks.insert(tasks.end(), manager->finished_.begin(), manager->finished_.end());
    }
    // A request between making its task and starting its thread finishes
    // that first (new ones see the shutting-down flag).
    while (manager->starting_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (DownloadTask *task : tasks) DownloadTask::Cancel(task);
    for (DownloadTask *task : tasks) task->Join();
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    for (DownloadTask *task : tasks) {
        // A task that never finished leaves no index entry (an ftp one
        // keeps its partial file for a resume); no task leaves a file
        // that the index does not name.
        if (task->GetState() != DownloadTask::kDone && !SchemeIs(task->current_, "file") &&
            !task->KeepsPartialFile())
            manager->RemoveCachedDownload(task->current_);
        manager->DropUnrecordedFile(task);
        delete task;
    }
    manager->active_.clear();
    manager->finished_.clear();
    for (FTPConnection *c : manager->idleFTP_) {
        c->Quit();
        delete c;
    }
    for (HTTPConnection *c : manager->idleHTTP_) delete c;
    manager->idleFTP_.clear();
    manager->idleHTTP_.clear();
    // Every file this run made is now recorded or gone: its claims are
    // done with (kept when the index could not be saved; the next start
    // then checks them against the journal).
    if (manager->SaveIndexLocked()) manager->DropClaims();
    for (HTTPCookieJar *jar : manager->jars_) delete jar;
    g_manager.store(nullptr);
    delete manager;
}

bool DownloadManager::DirectWithProxy(const URL &url) const {
    return !settings_.httpProxyHost.empty() && SchemeIs(url, "ftp");
}

DownloadTask *DownloadManager::RequestDownload(const URL &url, uint32_t flags, int rounds) {
    // Refused before any task exists: the caller hears it at once (a
    // queued list is dropped), and nothing connects.
    if (DirectWithProxy(url)) {
        MorvexLogError("DownloadManager> refused: %s%s", ShownURL(url).c_str(), kNotThroughProxy);
        return nullptr;
    }
    std::unique_lock<std::recursive_mutex> hold(DownloadLock());
    const int limit = rounds < 0 || rounds > kMaxRequestRounds ? kMaxRequestRounds : rounds;
    for (int attempt = 0; attempt <= limit; ++attempt) {
        if (shuttingDown_.load()) return nullptr;
        if (!(flags & 2)) {
            for (auto it = finished_.begin(); it != finished_.end(); ++it) {
                if ((*it)->requested_.Equals(url)) {
                    DownloadTask *task = *it;
                    // Its file left the cache meanwhile (a damaged copy was
                    // removed): not taken again, the URL is fetched anew (the
                    // task leaves with the oldest finished ones).
                    if (task->mount_.empty() && !SchemeIs(task->current_, "file") && !WholeFile(task->localPath_))
                        continue;
                    finished_.erase(it);
                    ++task->references_;
                    active_.push_back(task);
                    return task;
                }
            }
        }
        DownloadTask *old = nullptr;
        for (DownloadTask *task : active_)
            if (task->requested_.Equals(url)) old = task;
        if (!old) {
            auto *task = new DownloadTask(url, flags);
            active_.push_back(task);
            // The thread is made with the lock released: the running
            // downloads need it meanwhile. Destroy waits for such starts.
            // Running from here on, so a second request for the URL never
            // sees it finished before its thread exists.
            task->running_.store(true);
            ++starting_;
            hold.unlock();
            task->Start();
            --starting_;
            return task;
        }
        if (!old->cancelled_.load() && old->GetState() != DownloadTask::kFailed) {
            ++old->references_;
            return old;
        }
        // The old task is still being wound up.
        hold.unlock();
        if (std::this_thread::get_id() == g_clientThread)
            Update();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hold.lock();
    }
    return nullptr;
}

void DownloadManager::Update() {
    std::vector<DownloadTask *> doomed, ended;
    {
        std::lock_guard<std::recursive_mutex> hold(DownloadLock());
        for (size_t i = active_.size(); i-- > 0;) {
            DownloadTask *task = active_[i];
            if (task->references_ > 0) continue;
            if (task->GetState() != DownloadTask::kDone && task->ThreadRunning()) continue;
            active_.erase(active_.begin() + long(i));
            std::string path, mount;
            if (!DownloadTask::GetFile(task, path, mount) || (task->flags_ & 2)) {
                if (!SchemeIs(task->current_, "file") && !task->KeepsPartialFile())
                    RemoveCachedDownload(task->current_);
                // A file no index entry names would stay for ever.
                DropUnrecordedFile(task);
                doomed.push_back(task);
            } else {
                ended.push_back(task);
                finished_.push_back(task);
                task->resolved_ = true;
            }
        }
        if (finished_.size() > size_t(kMaxFinished)) {
            DropUnrecordedFile(finished_.front());
            doomed.push_back(finished_.front());
            finished_.erase(finished_.begin());
        }
    }
    // The finished tasks' threads have ended or end now (a done task may
    // still be handing back its connection, under the lock): joined here,
    // their stacks serve the next downloads. Before the deletions, which
    // may take one of them.
    for (DownloadTask *task : ended) task->Join();
    for (DownloadTask *task : doomed) CancelAndDeleteTask(task);
    // The index changes of the transfers since the last call, in one write.
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    if (indexChanged_) SaveIndexLocked();
}

void DownloadManager::CancelAndDeleteTask(DownloadTask *task) { DownloadTask::CancelAndDelete(task); }

void DownloadManager::DropUnrecordedFile(DownloadTask *task) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    if (SchemeIs(task->current_, "file") || !task->mount_.empty() || task->localPath_.empty()) return;
    const std::string prefix = settings_.folder + "/";
    if (task->localPath_.compare(0, prefix.size(), prefix) != 0) return;
    const std::string name = task->localPath_.substr(prefix.size());
    for (const CacheEntry &e : index_)
        if (e.fileName == name) return;
    ::unlink(task->localPath_.c_str());
}

size_t DownloadManager::ActiveCount() {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    return active_.size();
}

size_t DownloadManager::FinishedCount() {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    return finished_.size();
}

size_t DownloadManager::IdleHTTPCount() {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    return idleHTTP_.size();
}

std::string DownloadManager::NewLocalFile(const URL &url) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    const std::string ext = PathExtension(url.path);
    bool folderMade = false;
    // A file made while the folder is held open is synced with it: a
    // failed write of the file reaches that sync (see SyncWaiting).
    auto watch = [this](const struct stat &made) {
        if (folderSync_.IsOpen() && uint64_t(made.st_dev) == folderSync_.Device())
            madeFiles_.insert({uint64_t(made.st_dev), uint64_t(made.st_ino)});
    };
    for (int tries = 0; tries < 1000; ++tries) {
        char name[64];
        std::snprintf(name, sizeof name, "dl%08x%s%s", fileCounter_++, ext.empty() ? "" : ".", ext.c_str());
        const std::string path = settings_.folder + "/" + name;
        // Made without a name, claimed, then given its name: a kill at any
        // step leaves nothing, or a file the claim proves this run's.
        if (!folderSync_.IsOpen()) folderSync_.Open(settings_.folder);
        int fd = namelessFiles_ ? ::open(settings_.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644) : -1;
        struct stat made {};
        if (fd >= 0) {
            if (::fstat(fd, &made) != 0 || !Claim(name, made)) {
                ::close(fd);
                break;
            }
            const std::string handle = "/proc/self/fd/" + std::to_string(fd);
            const bool linked = ::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
            const int error = errno;
            ::close(fd);
            if (linked) {
                watch(made);
                return path;
            }
            if (error == EEXIST) continue;
            // No way to name such a file here (no /proc): named files from
            // now on.
            namelessFiles_ = false;
            continue;
        }
        if (namelessFiles_ && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) namelessFiles_ = false;
        if (namelessFiles_ && errno == ENOENT && !folderMade) {
            folderMade = true;
            Vok::File::Md(settings_.folder.c_str());
            continue;
        }
        // A file system without files that have no name: made under its
        // name and claimed at once.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            const bool claimed = ::fstat(fd, &made) == 0 && Claim(name, made);
            ::close(fd);
            if (claimed) {
                watch(made);
                return path;
            }
            ::unlink(path.c_str());
            break;
        }
        // The folder is made again only when it went away.
        if (errno == ENOENT && !folderMade) {
            folderMade = true;
            Vok::File::Md(settings_.folder.c_str());
            continue;
        }
        if (errno != EEXIST) break;
    }
    MorvexLogError("DownloadManager> cannot make a file in '%s'", settings_.folder.c_str());
    return "";
}

std::string DownloadManager::CacheKey(const URL &url) {
    URL copy = url;
    copy.password[0] = 0;
    return static_cast<const char *>(copy.ToString());
}

DownloadManager::CacheEntry *DownloadManager::FindEntry(const std::string &key) {
    for (CacheEntry &e : index_)
        if (e.key == key) return &e;
    return nullptr;
}

bool DownloadManager::FileNamedByOther(const std::string &key, const std::string &fileName) {
    for (const CacheEntry &e : index_)
        if (e.key != key && e.fileName == fileName) return true;
    return false;
}

void DownloadManager::RecordDownload(const URL &url, const std::string &path, bool complete) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    const std::string key = CacheKey(url);
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only files of the download folder are recorded.
    if (!SafeKey(key) || !PlainFileName(name) || path.compare(0, settings_.folder.size() + 1, settings_.folder + "/") != 0)
        return;
    CacheEntry *e = FindEntry(key);
    if (!e) {
        index_.push_back({});
        e = &index_.back();
        e->key = key;
    }
    e->fileName = name;
    e->downloaded = e->referenced = int32_t(uint32_t(Now()));
    if (complete) {
        const std::string ext = PathExtension(url.path);
        const bool page = !SchemeIs(url, "ftp") &&
                          (strcasecmp(ext.c_str(), "htm") == 0 || strcasecmp(ext.c_str(), "html") == 0 ||
                           strcasecmp(ext.c_str(), "php") == 0);
        e->state = page ? 2 : 3;
        const int64_t size = OwnFileSize(path);
        e->size = size < 0 ? 0 : int32_t(std::min<int64_t>(size, INT32_MAX));
    } else {
        e->state = 0;
        e->size = 0;
    }
    indexChanged_ = true;
    DropWaiting(key);
    struct stat st {};
    if (complete && ::lstat(path.c_str(), &st) == 0) {
        // Written once the file is on the disk (SyncWaiting), with the
        // records of the files finished meanwhile.
        waiting_.push_back({*e, path, uint64_t(st.st_dev), uint64_t(st.st_ino)});
        return;
    }
    if (complete) {
        e->state = 0;
        e->size = 0;
    }
    AppendJournal(JournalLine(*e));
}

std::string DownloadManager::JournalLine(const CacheEntry &e) {
    return "+ " + e.key + " " + e.fileName + " " + std::to_string(e.downloaded) + " " + std::to_string(e.referenced) +
           " " + std::to_string(e.state) + " " + std::to_string(e.size) + "\n";
}

void DownloadManager::DropWaiting(const std::string &key) {
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&key](const WaitingRecord &w) { return w.entry.key == key; }),
                   waiting_.end());
}

void DownloadManager::SyncWaiting() {
    // Each file once: the name must still be the file recorded. The files
    // this run made in the folder since it opened it go to the disk
    // together (any other, an ftp file resumed from an earlier run, in a
    // sync of its own: a failed write of it before this run opened the
    // folder would not reach the folder's sync).
    std::vector<bool> synced(waiting_.size(), false);
    std::vector<size_t> together;
    std::vector<std::string> paths;
    const FileSync hook = g_fileSync.load();
    for (size_t i = 0; i < waiting_.size(); ++i) {
        const WaitingRecord &w = waiting_[i];
        // Settled by an earlier call (a save that could not write the
        // index syncs, then journals).
        if (w.path.empty()) {
            synced[i] = true;
            continue;
        }
        struct stat st {};
        if (::lstat(w.path.c_str(), &st) != 0 || uint64_t(st.st_dev) != w.device || uint64_t(st.st_ino) != w.inode)
            continue;
        if (hook || madeFiles_.count({w.device, w.inode})) {
            together.push_back(i);
            paths.push_back(w.path);
        } else {
            synced[i] = SyncOwnFile(w.path, w.device, w.inode);
        }
    }
    if (!together.empty()) {
        // Each file's own sync, their writes started together: a sync of
        // the whole file system would also wait for other programs' data.
        if (hook) {
            const bool all = hook(paths);
            for (size_t i : together) synced[i] = all;
        } else {
            std::vector<OwnFileId> ids;
            for (size_t i : together) ids.push_back({waiting_[i].path, waiting_[i].device, waiting_[i].inode});
            std::vector<bool> done;
            SyncOwnFiles(ids, done);
            for (size_t k = 0; k < together.size(); ++k) synced[together[k]] = done[k];
        }
    }
    for (size_t i = 0; i < waiting_.size(); ++i) {
        WaitingRecord &w = waiting_[i];
        w.path.clear();
        if (synced[i]) continue;
        // Recorded as not whole: fetched again.
        MorvexLogError("DownloadManager> cannot write '%s' to the disk", w.entry.fileName.c_str());
        w.entry.state = 0;
        w.entry.size = 0;
        CacheEntry *e = FindEntry(w.entry.key);
        if (e && e->fileName == w.entry.fileName) {
            e->state = 0;
            e->size = 0;
        }
    }
}

void DownloadManager::WriteWaiting() {
    if (waiting_.empty()) return;
    SyncWaiting();
    std::string lines;
    for (const WaitingRecord &w : waiting_) lines += JournalLine(w.entry);
    waiting_.clear();
    AppendJournal(lines);
}

bool DownloadManager::CacheLookup(const URL &url, std::string &path, int32_t &state) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    CacheEntry *e = FindEntry(CacheKey(url));
    if (!e) {
        state = DownloadTask::kFetch;
        return false;
    }
    path = settings_.folder + "/" + e->fileName;
    // An entry whose file is not a plain file of ours (a link put in its
    // place, a hard link) is no hit: the URL is fetched into a new file,
    // whose record replaces this one. What lies there stays.
    if (ForeignFile(path)) {
        path.clear();
        state = DownloadTask::kFetch;
        return false;
    }
    if (e->state != 0) {
        // A copy recorded whole is used only while it is: its size is the
        // recorded one (a copy cut short or emptied, by a crash before the
        // disk had it or by anything else, is fetched again).
        const int64_t size = OwnFileSize(path);
        if (size <= 0 || size != int64_t(e->size)) {
            MorvexLogError("DownloadManager> cached copy of '%s' is %lld bytes, not the %d recorded: fetched again",
                           ShownURL(url).c_str(), static_cast<long long>(size < 0 ? 0 : size), e->size);
            RemoveCachedDownload(url);
            path.clear();
            state = DownloadTask::kFetch;
            return false;
        }
    }
    e->referenced = int32_t(uint32_t(Now()));
    indexChanged_ = true;
    state = e->state != 0 ? DownloadTask::kDone : DownloadTask::kPartial;
    return true;
}

bool DownloadManager::WholeFile(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    const int64_t size = OwnFileSize(path);
    if (size <= 0) return false;
    // At its recorded size when an entry records it whole.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const CacheEntry &e : index_)
        if (e.fileName == name && e.state != 0) return size == int64_t(e.size);
    return true;
}

int64_t DownloadManager::PartialSize(const URL &url) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    CacheEntry *e = FindEntry(CacheKey(url));
    if (!e) return 0;
    const int64_t size = OwnFileSize(settings_.folder + "/" + e->fileName);
    return size < 0 ? 0 : size;
}

void DownloadManager::RemoveCachedDownload(const URL &url) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    const std::string key = CacheKey(url);
    for (auto it = index_.begin(); it != index_.end(); ++it) {
        if (it->key != key) continue;
        // Journalled first: a crash in between leaves a stray file, never
        // an entry naming a deleted one. A record still waiting is moot.
        DropWaiting(key);
        AppendJournal("- " + key + "\n");
        ::unlink((settings_.folder + "/" + it->fileName).c_str());
        index_.erase(it);
        break;
    }
    indexChanged_ = true;
}

void DownloadManager::ClearDownloadCache() {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    // Entry by entry from the first: a key that does not parse back to the
    // same URL still goes.
    waiting_.clear();
    if (!index_.empty()) AppendJournal("*\n");
    while (!index_.empty()) {
        ::unlink((settings_.folder + "/" + index_.front().fileName).c_str());
        index_.erase(index_.begin());
    }
    indexChanged_ = true;
}

bool DownloadManager::SaveCacheIndex() {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    return SaveIndexLocked();
}

std::string DownloadManager::IndexText() {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    std::string text = "\xEF\xBB\xBF\r\n";
    auto line = [&text](const char *name, const std::string &value) {
        std::string l = std::string("  ") + name;
        if (l.size() < 40) l.append(40 - l.size(), ' ');
        text += l + value + "\r\n";
    };
    bool first = true;
    for (const CacheEntry &e : index_) {
        if (!first) text += "\r\n";
        first = false;
        text += e.key + "\r\n{\r\n";
        line("cachefilename", "\"" + e.fileName + "\"");
        line("datedownloaded", std::to_string(e.downloaded));
        line("datelastreferenced", std::to_string(e.referenced));
        line("cachestate", std::to_string(e.state));
        if (e.state != 0) line("cachefilesize", std::to_string(e.size));
        text += "}\r\n";
    }
    return text;
}

void DownloadManager::LoadIndexText(const std::string &input) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    index_.clear();
    std::string text = input;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    CacheEntry entry;
    bool inBlock = false, haveKey = false;
    size_t at = 0;
    auto finish = [this, &entry]() {
        if (AcceptableEntry(entry.key, entry.fileName, entry.state) && !FindEntry(entry.key) &&
            !FileNamedByOther(entry.key, entry.fileName))
            index_.push_back(entry);
    };
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        line = line.substr(b, line.find_last_not_of(" \t") - b + 1);
        if (!inBlock) {
            if (line == "{") {
                if (haveKey) inBlock = true;
                continue;
            }
            if (line == "}") continue;
            entry = CacheEntry();
            entry.key = line;
            haveKey = true;
            continue;
        }
        if (line == "}") {
            finish();
            inBlock = haveKey = false;
            continue;
        }
        const size_t blank = line.find_first_of(" \t");
        if (blank == std::string::npos) continue;
        const std::string name = line.substr(0, blank);
        std::string value = line.substr(line.find_first_not_of(" \t", blank));
        if (name == "cachefilename") {
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                entry.fileName = value.substr(1, value.size() - 2);
            else
                entry.fileName.clear();
            continue;
        }
        int32_t v = 0;
        if (!IndexNumber(value, v)) continue;
        if (name == "datedownloaded") entry.downloaded = v;
        else if (name == "datelastreferenced") entry.referenced = v;
        else if (name == "cachestate") entry.state = v;
        else if (name == "cachefilesize") entry.size = v;
    }
}

void DownloadManager::AppendJournal(const std::string &line) {
    if (journal_ < 0)
        journal_ = OpenOrMakeOwnFile(JournalPath(), O_WRONLY | O_APPEND);
    if (journal_ >= 0 && Vok::Platform::WriteAll(journal_, line.data(), line.size())) return;
    // The change stays in memory and reaches "cachefile.txt" at the next
    // save; a line cut short is ignored by the replay.
    if (!journalFailed_) MorvexLogError("DownloadManager> cannot write '%s'", JournalPath().c_str());
    journalFailed_ = true;
}

void DownloadManager::ReplayIndexJournal(const std::string &text) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    size_t at = 0;
    for (;;) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) break;   // none, or cut short
        std::vector<std::string> words;
        for (size_t w = at; w < end;) {
            const size_t blank = std::min(text.find(' ', w), end);
            words.push_back(text.substr(w, blank - w));
            w = blank + 1;
        }
        at = end + 1;
        if (words.size() == 1 && words[0] == "*") {
            index_.clear();
        } else if (words.size() == 2 && words[0] == "-") {
            index_.erase(std::remove_if(index_.begin(), index_.end(),
                                        [&words](const CacheEntry &e) { return e.key == words[1]; }),
                         index_.end());
        } else if (words.size() == 7 && words[0] == "+") {
            CacheEntry entry;
            entry.key = words[1];
            entry.fileName = words[2];
            if (!IndexNumber(words[3], entry.downloaded) || !IndexNumber(words[4], entry.referenced) ||
                !IndexNumber(words[5], entry.state) || !IndexNumber(words[6], entry.size) ||
                !AcceptableEntry(entry.key, entry.fileName, entry.state) || FileNamedByOther(entry.key, entry.fileName))
                continue;
            if (CacheEntry *e = FindEntry(entry.key))
                *e = entry;
            else
                index_.push_back(entry);
        }
    }
}

std::vector<DownloadManager::CacheEntry> DownloadManager::IndexEntries() {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    return index_;
}

bool DownloadManager::SaveIndexLocked() {
    indexChanged_ = false;
    const std::string path = settings_.folder + "/cachefile.txt";
    // The files it names whole first.
    SyncWaiting();
    if (ReplaceFile(path, IndexText())) {
        waiting_.clear();
        // The file holds every journalled change now. A crash before the
        // journal goes replays it over the new file, to the same entries.
        if (journal_ >= 0) ::close(journal_);
        journal_ = -1;
        ::unlink(JournalPath().c_str());
        return true;
    }
    MorvexLogError("DownloadManager> cannot save '%s'", path.c_str());
    WriteWaiting();
    return false;
}

HTTPConnection *DownloadManager::AcquireHTTPConnection(DownloadTask *task) {
    std::unique_lock<std::recursive_mutex> hold(DownloadLock());
    const URL &url = task->current_;
    for (auto it = idleHTTP_.begin(); it != idleHTTP_.end(); ++it) {
        const URL &jar = (*it)->Jar().server;
        if (strcasecmp(jar.scheme[0] ? jar.scheme : "http", url.scheme[0] ? url.scheme : "http") != 0 ||
            strcasecmp(jar.user, url.user) != 0 || strcmp(jar.password, url.password) != 0 ||
            strcasecmp(jar.host, url.host) != 0 || jar.DefaultPort() != url.DefaultPort())
            continue;
        HTTPConnection *c = *it;
        idleHTTP_.erase(it);
        c->KeepAlivePing();
        if (!c->GetCloseAfterResponse() && c->GetTransport() && c->GetTransport()->GetError() == 0) return c;
        delete c;
        break;
    }
    if (idleHTTP_.size() >= size_t(kMaxIdleHTTP)) {
        delete idleHTTP_.front();
        idleHTTP_.erase(idleHTTP_.begin());
    }
    auto *c = new HTTPConnection();
    c->Jar().server.CopyWithoutPathAndQuery(url);
    LoadCookies(c->Jar());
    return c;
}

FTPConnection *DownloadManager::AcquireFTPConnection(DownloadTask *task) {
    const URL url = task->current_;
    {
        std::lock_guard<std::recursive_mutex> hold(DownloadLock());
        for (auto it = idleFTP_.begin(); it != idleFTP_.end(); ++it) {
            NetTransport *t = (*it)->GetTransport();
            if (!t || strcasecmp(t->GetHostName(), url.host) != 0 || t->GetPort() != url.DefaultPort()) continue;
            FTPConnection *c = *it;
            idleFTP_.erase(it);
            if (c->ConfirmDirectory()) return c;
            delete c;
            break;
        }
        if (idleFTP_.size() >= size_t(kMaxIdleFTP)) {
            delete idleFTP_.front();
            idleFTP_.erase(idleFTP_.begin());
        }
    }
    auto *c = new FTPConnection();
    // The task's connection from before its socket exists: a cancel
    // reaches the connect and the login.
    {
        std::lock_guard<std::mutex> hold(task->lock_);
        task->connection_ = c;
    }
    if (task->cancelled_.load()) c->Close();
    auto *t = new TCPTransport(url.host, url.DefaultPort(), nullptr, 0, c->Canceller());
    c->SetTransport(t);
    if (t->GetError() != 0) {
        {
            std::lock_guard<std::mutex> hold(task->lock_);
            task->connection_ = nullptr;
        }
        const std::string why = t->GetReason();
        delete c;
        task->Fail(task->cancelled_.load() ? kNetClosed : kNetProxyFailed, why);
        return nullptr;
    }
    const bool ok = !task->cancelled_.load() && c->Login(url.user, url.password);
    {
        std::lock_guard<std::mutex> hold(task->lock_);
        task->connection_ = nullptr;
    }
    if (!ok) {
        const std::string why = c->GetReason();
        delete c;
        task->Fail(task->cancelled_.load() ? kNetClosed : kNetLoginRefused, why);
        return nullptr;
    }
    return c;
}

void DownloadManager::ReturnIdle(NetConnection *connection, bool ftp) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    if (shuttingDown_.load()) {
        delete connection;
        return;
    }
    if (ftp) {
        idleFTP_.push_back(static_cast<FTPConnection *>(connection));
    } else {
        auto *c = static_cast<HTTPConnection *>(connection);
        StoreCookies(c->Jar());
        idleHTTP_.push_back(c);
    }
}

void DownloadManager::StoreCookies(const HTTPCookieJar &jar) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    for (HTTPCookieJar *kept : jars_) {
        // Jars are kept per scheme and host: https cookies never go out
        // over http.
        if (strcasecmp(kept->server.host, jar.server.host) == 0 &&
            strcasecmp(kept->server.scheme, jar.server.scheme) == 0) {
            *kept = jar;
            return;
        }
    }
    jars_.push_back(new HTTPCookieJar(jar));
}

void DownloadManager::LoadCookies(HTTPCookieJar &jar) {
    std::lock_guard<std::recursive_mutex> hold(DownloadLock());
    for (HTTPCookieJar *kept : jars_) {
        if (strcasecmp(kept->server.host, jar.server.host) == 0 &&
            strcasecmp(kept->server.scheme, jar.server.scheme) == 0) {
            const URL server = jar.server;
            jar = *kept;
            jar.server = server;
            return;
        }
    }
}

void DownloadManager::SetFileResolver(FileResolver resolver) { g_resolver.store(resolver); }

void DownloadManager::SetContentRoot(const std::string &root) {
    std::lock_guard<std::mutex> hold(g_rootLock);
    g_contentRoot = root;
    while (g_contentRoot.size() > 1 && g_contentRoot.back() == '/') g_contentRoot.pop_back();
}

void DownloadManager::SetClock(Clock clock) { g_clock.store(clock); }

void DownloadManager::SetFileSync(FileSync sync) { g_fileSync.store(sync); }

} // namespace Net
