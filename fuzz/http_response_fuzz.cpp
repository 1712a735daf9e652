// Feeds arbitrary server answers to the HTTP response reader: heads, then
// bodies into a scratch file, up to three answers on one kept-alive stream,
// delivered in pieces whose size the first byte picks. Nothing may read
// past the input, and a body never holds more than its answer announced.
#include "net/HTTPConnection.h"
#include "vokbase/platform/Platform.h"

#include <unistd.h>

#include "fuzz_util.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string &ScratchFile() {
    static const std::string path =
        Vok::Platform::TempFolder() + "/http_response_fuzz_" + std::to_string(getpid()) + ".bin";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    size_t piece = 1 + data[0] % 64;
    if (data[0] & 0x80)
        piece = 1 << 20;
    Net::HTTPConnection connection;
    connection.SetTransport(new fuzzutil::ReplayTransport(data + 1, size - 1, piece));
    for (int answer = 0; answer < 3; ++answer) {
        if (!connection.ReadResponseHead())
            break;
        if (connection.cookieCount < 0 || connection.cookieCount > 4)
            abort();
        for (int i = 0; i < connection.cookieCount; ++i)
            if (!memchr(connection.cookieNames[i], 0, 32) || !memchr(connection.cookieValues[i], 0, 256))
                abort();
        bool ok = connection.ReceiveToFile(ScratchFile().c_str());
        if (connection.GetReceived() > static_cast<int64_t>(size))
            abort();
        if (ok && connection.GetTransferEncoding().empty() && connection.GetContentLength() > 0 &&
            connection.GetReceived() != connection.GetContentLength())
            abort();
        if (!ok || connection.GetCloseAfterResponse())
            break;
    }
    unlink(ScratchFile().c_str());
    return 0;
}
