// Feeds arbitrary "cachefile.txt" texts to the download cache index: every
// entry kept names a plain file of the download folder, keys are unique,
// and the index written back reads back to the same entries. The same bytes
// replayed as a journal ("cachefile.journal") over that index keep those
// rules, and a second replay changes nothing.
#include "net/DownloadManager.h"
#include "fuzz_util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

void CheckEntries(const std::vector<Net::DownloadManager::CacheEntry> &entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string &name = entries[i].fileName;
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") std::abort();
        for (size_t j = 0; j < i; ++j)
            if (entries[j].key == entries[i].key) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Net::DownloadManager *manager = [] {
        Net::DownloadSettings settings;
        settings.folder = fuzzutil::MakeScratchFolder("cachefile_fuzz");
        return Net::DownloadManager::Create(settings);
    }();
    manager->LoadIndexText(std::string(reinterpret_cast<const char *>(data), size));
    const auto entries = manager->IndexEntries();
    CheckEntries(entries);
    const std::string text = manager->IndexText();
    manager->LoadIndexText(text);
    const auto again = manager->IndexEntries();
    if (again.size() != entries.size()) std::abort();
    for (size_t i = 0; i < again.size(); ++i) {
        const auto &a = entries[i], &b = again[i];
        if (a.key != b.key || a.fileName != b.fileName || a.state != b.state || a.downloaded != b.downloaded ||
            a.referenced != b.referenced || (a.state != 0 && a.size != b.size))
            std::abort();
    }
    const std::string journal(reinterpret_cast<const char *>(data), size);
    manager->ReplayIndexJournal(journal);
    const auto replayed = manager->IndexEntries();
    CheckEntries(replayed);
    manager->ReplayIndexJournal(journal);
    // Entries are found by key; a key added, removed and added again may
    // land elsewhere in the list on the second replay.
    const auto twice = manager->IndexEntries();
    CheckEntries(twice);
    if (twice.size() != replayed.size()) std::abort();
    std::map<std::string, Net::DownloadManager::CacheEntry> byKey;
    for (const auto &e : twice) byKey[e.key] = e;
    for (const auto &r : replayed) {
        const auto it = byKey.find(r.key);
        if (it == byKey.end() || it->second.fileName != r.fileName || it->second.state != r.state ||
            it->second.size != r.size)
            std::abort();
    }
    return 0;
}
