#pragma once
// Web lookups of the content service: asset thumbnails and descriptions by
// KUID and user display names by user id. Each cache keeps at most one
// request in flight and spaces its requests at least 3 s apart on the
// lookup clock. The user-name cache is stored in the asset database file
// (SaveUserNameCache / LoadUserNameCache).
#include "contentdata/KUID.h"
#include "contentdata/Stream.h"
#include "vokbase/PString.h"

#include <cstdint>
#include <string>

namespace Net {

class DownloadTask;

// Seconds on the lookup clock (the asset database's clock). Tests inject
// their own; null restores the process's monotonic clock.
using LookupClock = double (*)();
void SetLookupClock(LookupClock clock);
double LookupNow();

// The web service's host ("host" or "host:port"); empty: no lookups are
// sent (requests stay pending). Set at start-up from WebServiceHost.
void SetWebServiceHost(const std::string &host);
std::string GetWebServiceHost();

// The KUID's plain text: "user:content" or "user:content:version";
// "NULLKUID" for the null KUID.
std::string KUIDPlainText(const KUID &kuid);

// ---- Thumbnails ----
void InitAssetThumbnailCache();
// Releases both task slots and empties the map.
void ClearAssetThumbnailCache();
// True when a request was made or is pending (ask again later); false for
// a KUID with a negative user id or one known to have no thumbnail.
bool RequestAssetThumbnail(const KUID &kuid);
// The KUID's state: -1 unknown, 0 requested, 1 thumbnail stored, 3 none.
int32_t GetAssetThumbnailState(const KUID &kuid);
// Where an answered thumbnail is stored:
// <root>/cache/thumbnails/<KUID file-name text>.jpg.
std::string ThumbnailPath(const std::string &root, const KUID &kuid);

// ---- Descriptions ----
void ResetAssetDescriptionCache();
void RequestAssetDescription(const KUID &kuid);

// ---- User names ----
void InitUserNameCache();
void ClearUserNameCache();
// 0 "-", -2 "unknown", other negative ids "Velmo"; a cached name; else
// "#<id>" and the id is queued for lookup.
Vok::PString LookUpUserName(int32_t userId);
// The cached name, or the null string (nothing is queued).
Vok::PString GetCachedUserName(int32_t userId);
// The user id of a cached name (compared lower-cased); -1 when unknown.
int32_t FindUserIdByName(const char *name);
// u32 0, u32 count, per entry: name (u32 length with NUL, bytes, NUL), i32
// first number, i32 user id.
void SaveUserNameCache(TStream &stream);
// Clears, then reads that layout; false (cache cleared) for another
// version, a first number of -1, an empty name with user id -1, or a short
// stream.
bool LoadUserNameCache(TStream &stream);
// Adds or replaces an entry (an answered lookup).
void AddUserName(const char *name, int32_t firstNumber, int32_t userId);
// The queued ids in order (tests).
std::string QueuedUserIdsText();
// Applies a user-name answer: config text with one string child per id
// ("42 \"Alice\""). Entries for ids that were not asked are ignored. The
// count of names taken.
int ApplyUserNameAnswer(const char *text, size_t length);

// Services the three caches: takes finished answers (thumbnail file,
// description text, user names) and sends the queued user-name lookup.
// root: the content root (thumbnails go below it). True when anything
// changed that the database should save.
bool ServiceWebLookups(const std::string &root);
// Releases every request in flight (before the download manager ends);
// cached names and states stay.
void ReleaseLookupRequests();
// Whether any lookup is queued or in flight.
bool WebLookupsBusy();
// A description answered for the KUID; false when none is known.
bool GetAssetDescription(const KUID &kuid, std::string &out);

// The callbacks through which answered lookups reach the database (the
// database marks itself changed there). Unset, nothing is called.
using LookupChangedHook = void (*)();
void SetLookupChangedHook(LookupChangedHook hook);

} // namespace Net

// The name of a user id as the commands print it: the cached name or null.
inline Vok::PString GetCachedUserName(int32_t userId) { return Net::GetCachedUserName(userId); }
