#pragma once
// QADDepotrix: keeps the asset database informed about the assets offered by
// the download service. On its own thread it asks the web service (at most
// once per 21600 s) which asset lists are new since the last one received,
// queues their URLs, downloads each list (gzip text) and merges it into the
// asset database. Its state (the marker of the last list, the time of the
// last search, the queued URLs) is stored inside the asset database file.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/Stream.h"
#include "kelvaro/support/URL.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Net {

class DownloadTask;

class QADDepotrix {
public:
    // Seconds between two searches.
    static constexpr uint64_t kSearchInterval = 21600;
    // Seconds before a failed search or list download is tried again.
    static constexpr float kRetryDelay = 120.0f;
    // The first back-off of a search or list whose failure cost time (no
    // answer in time, a damaged list, no connection), doubled at each
    // failure in a row up to the longest; kept across runs.
    static constexpr uint64_t kFirstBackOff = 3600;
    static constexpr uint64_t kMaxBackOff = 86400;
    // The largest search answer read.
    static constexpr uint64_t kMaxSearchAnswer = uint64_t(16) << 20;
    // Longest list line taken; longer lines are skipped.
    static constexpr int kMaxListLine = 4096;
    // Bounds on one list, reached together whatever its line lengths: the
    // bytes it inflates to, its lines (empty and skipped ones included),
    // and the time its reading takes (well inside the end-of-run wait). A
    // list past one of them is refused.
    static constexpr uint64_t kMaxListBytes = uint64_t(1) << 30;
    static constexpr uint64_t kMaxListLines = uint64_t(1) << 20;
    static constexpr uint32_t kMaxListMilliseconds = 15000;

    // How reading a list ended.
    enum class ListOutcome {
        kRead,      // read to its end
        kDamaged,   // cut short, not gzip, unreadable: fetched again later
        kRefused,   // past a bound: dropped, never fetched again
        kStopped,   // the run ends: asked for again by the next run
    };

    // The client's clock: seconds since 1970. Tests inject their own; null
    // restores the system clock.
    using TimeSource = uint64_t (*)();
    static void SetTimeSource(TimeSource source);
    static uint64_t TimeStamp();

    static void StartThread();
    static void StopThread();
    static bool IsThreadRunning();
    // Stops the thread and releases the task slots; the queue stays for the
    // database's save.
    static void Shutdown();

    // The state record: u32 1, marker (u32 length, bytes), u64 last search
    // time, u32 count, each URL text (u32 length with NUL, bytes, NUL).
    static void Write(TStream &stream);
    // Empties the queue and reads the record; false for another version or
    // a short stream. A search time in the future reads as 0.
    static bool Read(TStream &stream);
    // Resets the state to that of a new database (no marker, time 0, no
    // queue).
    static void Reset();

    // One step of the worker (run every 500 ms).
    static void Idle();
    static void BeginAssetUpdateSearch();
    // False for an answer that is not one (too large, no "timestamp").
    static bool ParseSearchResults(const std::string &path, const std::string &mount);
    // The search answer read: "timestamp" and "files" (children "0".."n-1").
    static bool ApplySearchAnswer(const ACSChunkRef &answer, const std::string &path);
    // Reads the failures kept by earlier runs ("cachefile.failures" in the
    // download folder) in place of those in memory.
    static void LoadFailures();
    // When a search or list URL is asked for again (0: at once).
    static uint64_t BackOffUntil(const std::string &url);
    // Milliseconds slept every 256 list lines (10; tests and the benchmark
    // may set 0).
    static void SetLineYield(int milliseconds);
    // The bounds of a list (kMaxListBytes, kMaxListLines,
    // kMaxListMilliseconds; tests set less).
    static void SetListLimit(uint64_t bytes);
    static void SetListBounds(uint64_t lines, uint32_t milliseconds);
    // Merges a gzip list into the database and says how its reading ended
    // (with the reason of a refusal); the lines read before an end short of
    // kRead stay merged. A line holding a NUL byte, or longer than
    // kMaxListLine, is dropped alone.
    static ListOutcome ReadAssetList(const std::string &path, std::string &why);
    // ReadAssetList read to its end.
    static bool ParseAssetList(const std::string &path);
    // One list line merged (under the write guard); false when skipped.
    static bool MergeListLine(const char *line, size_t length);

    static void SetSearchDue(bool due);
    static bool IsSearchDue();
    // Something started is not finished: a search due (not failed in this
    // run, not backing off) or running, a list running, or a queued list
    // that is not backing off (each is asked for once; one that fails backs
    // off).
    static bool IsBusy();

    // State for tests and the shut-down wait.
    static std::string GetMarker();
    static uint64_t GetLastSearchTime();
    static std::vector<std::string> QueuedURLs();
    static float GetRetryTime();
    static void SetRetryTime(float seconds);

    // The search URL for the current marker (its query percent-encoded).
    static std::string SearchURL();
};

} // namespace Net
