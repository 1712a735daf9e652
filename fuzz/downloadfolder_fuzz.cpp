// Feeds arbitrary bytes to the two small files of the download folder that
// later runs read: the kept failures ("cachefile.failures") and an ended
// run's claims file ("cachefile.claims.<16 hex>"). A failure read back
// never holds a URL past the longest back-off, and settling the claims
// removes no file that they do not name by device and inode (a file of the
// folder nobody claimed stays) and leaves no claims file behind.
#include "net/Depotrix.h"
#include "net/DownloadManager.h"
#include "fuzz_util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

uint64_t FixedTime() { return 1300000000; }

void Write(const std::string &path, const uint8_t *data, size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data), long(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string folder = fuzzutil::ProcessScratchFolder("downloadfolder_fuzz");
    static Net::DownloadManager *manager = [] {
        Net::QADDepotrix::SetTimeSource(&FixedTime);
        Net::DownloadSettings settings;
        settings.folder = folder;
        return Net::DownloadManager::Create(settings);
    }();
    Write(folder + "/cachefile.failures", data, size);
    Net::QADDepotrix::LoadFailures();
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        if (Net::QADDepotrix::BackOffUntil(line.substr(blank + 1)) > FixedTime() + Net::QADDepotrix::kMaxBackOff)
            std::abort();
    }
    // An unclaimed file of the folder and a claims file holding the bytes.
    const std::string kept = folder + "/dl00000000.bin";
    std::ofstream(kept) << "kept";
    const std::string claims = folder + "/cachefile.claims.00000000000000aa";
    Write(claims, data, size);
    manager->SettleClaims();
    struct stat st {};
    if (::stat(kept.c_str(), &st) != 0 || ::stat(claims.c_str(), &st) == 0) std::abort();
    return 0;
}
