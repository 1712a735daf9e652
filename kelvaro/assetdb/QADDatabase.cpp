/*
 * Keeps the client program's name in one process-wide state guarded by a mutex, records the main
 * thread, and reads or writes database settings only while a database guard is held. Reading takes
 * the guard with false as its first argument and writing with true and the caller's flags. Either
 * returns null or false, without touching the settings, when the guard cannot be had.
 */
#include "kelvaro/assetdb/QADDatabase.h"

#include "kelvaro/assetdb/DatabaseGuard.h"

#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "vokbase/Exception.h"

#include "kelvaro/assetdb/DatabaseCore.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/SpecRegistry.h"

#include "contentdata/Stream.h"
#include "vokbase/DynamicBuffer.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

struct DatabaseState {
    std::mutex lock;
    std::string clientName;
};

DatabaseState &State() {
    // Made on the first call and never destroyed, so code that runs late at process exit still
    // finds it.
    static DatabaseState *state = new DatabaseState(); // lives to the end of the process
    return *state;
}

} // namespace

// ---------------------------------------------------------------------------

void QADSetClientName(const char *name) {
    {
        DatabaseState &s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        // A null name is stored as empty, so QADGetClientName never gives null.
        s.clientName = name ? name : "";
    }
    QADSetMainThread();
}

const char *QADGetClientName() {
    // The pointer stays valid only until the name is next set.
    return State().clientName.c_str();
}

void QADSetMainThread() {
    SetMainThread();
}

// ---------------------------------------------------------------------------

Vok::PString QADTryGetSetting(const char *group, const char *key) {
    if (!group || !key) return Vok::PString();
    QADDatabaseGuard guard(false, 0);
    if (!guard.IsHeld()) return Vok::PString();
    return GetSetting(group, key);
}

bool QADTrySetSetting(const char *group, const char *key, const char *value, int guardFlags) {
    if (!group || !key) return false;
    QADDatabaseGuard guard(true, uint32_t(guardFlags));
    if (!guard.IsHeld()) return false;
    SetSetting(group, key, value);
    return true;
}
