#pragma once
// Download tasks and the download manager. Every download runs on its own
// thread as a DownloadTask; the one process-wide DownloadManager keeps the
// tasks (active and finished), reuses idle HTTP and FTP connections, keeps
// the cookie jars per scheme and host, and keeps the download cache: files
// in the download folder and the index "cachefile.txt" mapping each URL to
// its file.
#include "kelvaro/support/URL.h"
#include "net/LocalFiles.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

class ACSChunk;

namespace Net {

class NetConnection;
class HTTPConnection;
class FTPConnection;
struct HTTPCookieJar;

class DownloadTask {
public:
    enum State : int32_t { kCreated = 0, kFetch = 1, kPartial = 2, kDone = 3, kFailed = 4 };

    // Drops one reference under the download lock.
    static void Release(DownloadTask *task);
    // Sets the cancel byte and closes the task's connection (a blocked
    // receive returns); nothing in states 0, 3 and 4.
    static void Cancel(DownloadTask *task);
    // Cancels, waits for the thread and deletes the task.
    static void CancelAndDelete(DownloadTask *task);
    // 0 running or done, 5 cancelled, else the error code (8 without one).
    static int32_t GetResult(DownloadTask *task);
    // State 3, or the thread no longer runs.
    static bool IsFinished(DownloadTask *task);
    // Of a finished task that failed: why, in words, and whether it failed
    // on the size limit (the file is too large: asking again cannot do
    // better).
    static std::string GetFailure(DownloadTask *task);
    static bool PassedLimit(DownloadTask *task);
    // The file (and its mount; empty for a file in the download folder);
    // true only in state 3.
    static bool GetFile(DownloadTask *task, std::string &path, std::string &mount);

    int32_t GetState() const { return state_.load(); }
    int32_t GetError() const { return error_.load(); }
    int32_t GetReferences() const { return references_; }
    const URL &GetRequestedURL() const { return requested_; }
    const URL &GetCurrentURL() const { return current_; }
    int64_t GetReceived() const { return received_.load(); }

private:
    friend class DownloadManager;
    DownloadTask(const URL &url, uint32_t flags);
    ~DownloadTask();
    DownloadTask(const DownloadTask &) = delete;
    DownloadTask &operator=(const DownloadTask &) = delete;

    void Start();
    void Join();
    static void *ThreadEntry(void *task);
    bool ThreadRunning() const { return running_.load(); }
    void ThreadProc();
    // Sets up the current URL: a new local file, the cache lookup (or the
    // "file" resolution). False when the task already failed.
    void Prepare(bool initial);
    void ResolveFile();
    void RunScheme();
    void HTTPProcedure(bool secure);
    void FTPProcedure();
    // Follows a redirect target text; false when it is refused.
    bool FollowRedirect(const std::string &target);
    void ReleaseConnection(NetConnection *connection, bool ftp);
    // Fails the task; the first reason given is kept.
    void Fail(int32_t error, const std::string &why);
    // One log line naming the URL and the reason (none for a cancel).
    void LogFailure();
    // State 3 unless the task was cancelled (then false).
    bool MarkDone();
    // A failed ftp task whose file holds bytes keeps it (and its entry)
    // for a resume.
    bool KeepsPartialFile() const;

    std::atomic<int32_t> state_{kCreated};
    std::atomic<int32_t> error_{2};
    std::string localPath_;
    std::string mount_;
    int32_t references_ = 1;
    std::atomic<bool> cancelled_{false};
    std::mutex lock_;   // guards connection_
    NetConnection *connection_ = nullptr;
    std::atomic<int64_t> received_{0};
    bool resolved_ = false;
    uint32_t flags_ = 0;
    URL current_;
    URL requested_;
    int redirects_ = 0;
    std::string reason_;   // why the task failed, in words
    std::atomic<bool> passedLimit_{false};
    int slotKind_ = -1;   // semaphore held: 0 HTTP, 1 FTP, -1 none
    std::atomic<bool> running_{false};
    pthread_t thread_{};
    bool started_ = false;   // thread_ is a thread not yet joined
};

// Where the download manager's settings come from (Kelvaro's options).
struct DownloadSettings {
    std::string folder;          // the download folder (made when missing)
    std::string httpProxyHost;   // empty: none
    int httpProxyPort = 0;
    // The most bytes one download may write (a declared larger size is
    // refused at once).
    int64_t maxFileSize = int64_t(256) << 20;
};

class DownloadManager {
public:
    static constexpr int kMaxFinished = 100;
    static constexpr int kMaxIdleHTTP = 10;
    static constexpr int kMaxIdleFTP = 5;
    static constexpr int kMaxRedirects = 10;

    // Makes the one manager and loads "cachefile.txt" from the folder.
    static DownloadManager *Create(const DownloadSettings &settings);
    static DownloadManager *Get();
    // Cancels every task, quits idle connections, saves the index and
    // deletes the manager.
    static void Destroy();

    // flags: bit 1 skips the finished tasks; bits 0 and 1 skip the cache.
    // rounds: -1 without limit.
    DownloadTask *RequestDownload(const URL &url, uint32_t flags, int rounds);
    // Housekeeping on the client thread; writes the index when it changed.
    void Update();

    // These change the index in memory and append the change to the
    // journal "cachefile.journal" beside "cachefile.txt" (one short write;
    // a run that ends without saving loses none of them: the next Create
    // replays it). "cachefile.txt" itself is written by the next Update, by
    // SaveCacheIndex and by Destroy, which then delete the journal (one
    // write for many transfers: each rewrite of the file waits for the
    // disk).
    // A file recorded whole is the exception: its record waits, in memory
    // already, until the next of those writes, which first puts every
    // waiting file on the disk in one step (one wait for many files) and
    // then writes their records. No record on the disk names a whole file
    // before its bytes are on the disk; a run killed before that leaves the
    // files unnamed, and the next start removes them (see SettleClaims).
    void RemoveCachedDownload(const URL &url);
    void ClearDownloadCache();
    void RecordDownload(const URL &url, const std::string &path, bool complete);
    bool CacheLookup(const URL &url, std::string &path, int32_t &state);
    int64_t PartialSize(const URL &url);
    // Whether a file of the folder holds bytes, at the recorded size when an
    // entry records it whole (a finished task is handed out again only
    // then).
    bool WholeFile(const std::string &path);
    bool SaveCacheIndex();

    void StoreCookies(const HTTPCookieJar &jar);
    void LoadCookies(HTTPCookieJar &jar);

    const std::string &GetFolder() const { return settings_.folder; }
    // Whether the URL would connect directly although an HTTP proxy is set
    // (ftp: the proxy tunnels http and https alone). Such URLs are refused.
    bool DirectWithProxy(const URL &url) const;
    bool IsShuttingDown() const { return shuttingDown_.load(); }
    size_t ActiveCount();
    size_t FinishedCount();
    size_t IdleHTTPCount();
    // The key of a URL in the index: its text without the password.
    static std::string CacheKey(const URL &url);

    // The index as text, and reading it back (outside input: unknown keys,
    // names that are not plain file names and odd lines are dropped).
    std::string IndexText();
    void LoadIndexText(const std::string &text);
    // Applies journal lines to the index in memory (outside input as
    // above; a line cut short by a crash is ignored). Lines:
    // "+ <key> <file name> <downloaded> <referenced> <state> <size>",
    // "- <key>" (removed), "*" (cleared).
    void ReplayIndexJournal(const std::string &text);
    struct CacheEntry {
        std::string key;
        std::string fileName;
        int32_t downloaded = 0;
        int32_t referenced = 0;
        int32_t state = 0;
        int32_t size = 0;
    };
    std::vector<CacheEntry> IndexEntries();

    // Resolver for "file" URLs whose path is not below "/cache/": fills a
    // mount name and a path. Unset, such URLs fail.
    using FileResolver = bool (*)(const URL &url, std::string &mount, std::string &path);
    static void SetFileResolver(FileResolver resolver);
    // The root below which "file://morvex/cache/..." resolves.
    static void SetContentRoot(const std::string &root);

    // The clock of the index (seconds since 1970); tests inject their own.
    using Clock = int64_t (*)();
    static void SetClock(Clock clock);
    // Puts files recorded whole on the disk before their records are
    // written (true: all of them are); tests inject their own to see when.
    // Unset, the folder's file system is synced in one call.
    using FileSync = bool (*)(const std::vector<std::string> &paths);
    static void SetFileSync(FileSync sync);

private:
    friend class DownloadTask;
    explicit DownloadManager(const DownloadSettings &settings);
    ~DownloadManager();

    HTTPConnection *AcquireHTTPConnection(DownloadTask *task);
    FTPConnection *AcquireFTPConnection(DownloadTask *task);
    void ReturnIdle(NetConnection *connection, bool ftp);
    std::string NewLocalFile(const URL &url);
    CacheEntry *FindEntry(const std::string &key);
    // Whether an entry of another key names the file (each file belongs
    // to one entry alone).
    bool FileNamedByOther(const std::string &key, const std::string &fileName);
    bool SaveIndexLocked();
    // Appends one line to the journal (under the download lock).
    void AppendJournal(const std::string &line);
    // The journal line of an entry.
    static std::string JournalLine(const CacheEntry &e);
    // A file recorded whole whose record is not written yet.
    struct WaitingRecord {
        CacheEntry entry;
        std::string path;   // empty once synced (or recorded not whole)
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    // Puts every waiting file on the disk; a record whose file cannot be
    // (or is no longer the file recorded) becomes a record of a file not
    // whole, in memory too. The records stay waiting.
    void SyncWaiting();
    // SyncWaiting, then their records in one journal write.
    void WriteWaiting();
    // A newer change of key makes its waiting record moot.
    void DropWaiting(const std::string &key);
    std::string JournalPath() const { return settings_.folder + "/cachefile.journal"; }
    static void CancelAndDeleteTask(DownloadTask *task);
    // Claims a file the manager made (see SettleClaims): one line in this
    // run's locked claims file. False when it cannot.
    bool Claim(const std::string &name, const struct stat &made);
    // This run's claims file goes (every file it claims is recorded or
    // gone).
    void DropClaims();

public:
    // Removes the files that ended runs claimed and no index entry names
    // (only while the name is still the claimed file: device and inode),
    // then their claims; claims of a run still going (locked) stay. The
    // number of files removed.
    int SettleClaims();

private:
    // Deletes the task's file when it lies in the download folder and no
    // index entry names it.
    void DropUnrecordedFile(DownloadTask *task);

    DownloadSettings settings_;
    std::vector<DownloadTask *> active_;
    std::vector<HTTPCookieJar *> jars_;
    std::atomic<bool> shuttingDown_{false};
    std::atomic<int> starting_{0};   // requests starting a task's thread
    std::vector<DownloadTask *> finished_;
    std::vector<CacheEntry> index_;
    bool indexChanged_ = false;   // index_ differs from "cachefile.txt"
    int journal_ = -1;            // "cachefile.journal", open for appending
    int claims_ = -1;             // this run's claims file, locked
    bool namelessFiles_ = true;   // files are made without a name first
    std::string claimsPath_;
    bool journalFailed_ = false;  // its failure was logged
    std::vector<WaitingRecord> waiting_;   // at most one per key
    // The folder, opened before this run made files in it: syncs the
    // files it made since (madeFiles_, by device and inode) in one call.
    FileSystemSync folderSync_;
    std::set<std::pair<uint64_t, uint64_t>> madeFiles_;
    std::vector<FTPConnection *> idleFTP_;
    std::vector<HTTPConnection *> idleHTTP_;
    uint32_t fileCounter_ = 0;
};

// The download lock (recursive, process-wide).
std::recursive_mutex &DownloadLock();

// Semaphore slots: 10 HTTP(S), 5 FTP.
void AcquireSlot(int kind);
void ReleaseSlot(int kind);

} // namespace Net
