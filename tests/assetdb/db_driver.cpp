// A test-only driver of the shared asset database, run as a separate
// process by the ownership tests:
//   db_driver <root> <command>...
// Commands, run in order:
//   open          open the database of <root> (waits for ownership)
//   add:N:U       N times: add the record <kuid:U:next> under a write
//                 guard, save, print "added <U> <id>" (U user id)
//   save          save; prints "saved" or "save failed"
//   count         prints "count <records>"
//   pause:MS      sleeps MS ms
//   limit:B       limits the size of files written to B bytes
//   waitrequester waits until another process is queued for the database
//   ready         prints "ready" (the parent reads it before going on)
//   waitfile:PATH waits until PATH exists (at most 20 s)
//   close         close the database
// Exits 0, or 1 when a command failed.
#include "contentdata/MorvexLog.h"
#include "kelvaro/assetdb/AssetRecord.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "kelvaro/assetdb/QADDatabase.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

size_t RecordCount() {
    size_t n = 0;
    while (GetRecordAt(n)) ++n;
    return n;
}

} // namespace

int main(int argc, char **argv) {
    ::signal(SIGXFSZ, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) return 2;
    const char *root = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string cmd = argv[i];
        if (cmd == "open") {
            QADOpenParams params;
            std::snprintf(params.rootPath, sizeof params.rootPath, "%s", root);
            if (!QADOpenDatabase(params)) {
                std::printf("open failed\n");
                return 1;
            }
            {
                // Opening returns before the database thread has taken
                // ownership and loaded; the first guard waits for both.
                QADDatabaseGuard wait(false, 0);
                if (!wait.IsHeld()) return 1;
            }
            std::printf("opened\n");
        } else if (cmd.rfind("add:", 0) == 0) {
            int n = 0, user = 0;
            if (std::sscanf(cmd.c_str(), "add:%d:%d", &n, &user) != 2) return 2;
            for (int k = 0; k < n; ++k) {
                int32_t id = 0;
                {
                    QADDatabaseGuard guard(true, 0);
                    if (!guard.IsHeld()) return 1;
                    // The next free id of this user, from the table as
                    // loaded (another process may have added some).
                    for (size_t r = 0; QADAssetRecord *rec = GetRecordAt(r); ++r)
                        if (rec->kuid.userId == user && rec->kuid.contentId > id) id = rec->kuid.contentId;
                    ++id;
                    auto *record = new QADAssetRecord;
                    record->kuid = KUID(user, id, 0);
                    if (!InsertLoadedRecord(record)) return 1;
                    QADAddPendingChanges(1);
                }
                if (!QADSaveDatabase()) {
                    std::printf("save failed\n");
                    return 1;
                }
                std::printf("added %d %d\n", user, id);
            }
        } else if (cmd == "save") {
            std::printf(QADSaveDatabase() ? "saved\n" : "save failed\n");
        } else if (cmd == "count") {
            QADDatabaseGuard guard(false, 0);
            std::printf("count %zu\n", RecordCount());
        } else if (cmd.rfind("pause:", 0) == 0) {
            SleepMs(std::atoi(cmd.c_str() + 6));
        } else if (cmd.rfind("limit:", 0) == 0) {
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = rlim_t(std::atoll(cmd.c_str() + 6));
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        } else if (cmd == "waitrequester") {
            // Until another process is queued for the database (at most 20 s).
            QADDatabaseGuard guard(false, 0);
            for (int k = 0; k < 2000 && !IPCRequesterWaiting(); ++k) SleepMs(10);
            if (!IPCRequesterWaiting()) return 1;
        } else if (cmd.rfind("waitfile:", 0) == 0) {
            const std::string path = cmd.substr(9);
            int k = 0;
            for (; k < 2000 && ::access(path.c_str(), F_OK) != 0; ++k) SleepMs(10);
            if (k == 2000) return 1;
        } else if (cmd == "ready") {
            std::printf("ready\n");
        } else if (cmd == "close") {
            QADCloseDatabase();
        } else {
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
