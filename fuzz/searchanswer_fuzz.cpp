// Feeds arbitrary search answers of the web service (config text) to the
// download-service client: the queue may only ever hold http, https or ftp
// URLs with a host, each once, and the marker is whatever "timestamp" held.
#include "contentdata/ACSChunkRef.h"
#include "contentdata/ConfigText.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "net/Depotrix.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Net::QADDepotrix::Reset();
    Vok::DynamicBuffer block;
    if (size) block.SetExternal(data, uint32_t(size));
    TBuffer stream(&block);
    ACSChunkRef answer;
    ConfigTextRead(answer, stream, false);
    Net::QADDepotrix::ApplySearchAnswer(answer, "fuzz");
    const auto queued = Net::QADDepotrix::QueuedURLs();
    for (size_t i = 0; i < queued.size(); ++i) {
        URL url;
        url.Parse(queued[i].c_str());
        if (!url.host[0]) std::abort();
        if (strcasecmp(url.scheme, "http") && strcasecmp(url.scheme, "https") && strcasecmp(url.scheme, "ftp"))
            std::abort();
        for (size_t j = 0; j < i; ++j)
            if (queued[j] == queued[i]) std::abort();
    }
    ClearTables();
    return 0;
}
