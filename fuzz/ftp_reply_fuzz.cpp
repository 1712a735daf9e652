// Feeds arbitrary FTP control replies to the reply reader, the login
// exchange and the passive-port and size parsers. Ports stay in 1..65535,
// sizes are never negative except the "none" answer -1, and nothing reads
// past the input.
#include "net/FTPConnection.h"

#include "fuzz_util.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    int port = Net::FTPConnection::ParsePassivePort(text.c_str());
    if (port != -1 && (port < 1 || port > 65535))
        abort();
    int64_t fileSize = Net::FTPConnection::ParseSize(text.c_str());
    if (fileSize < -1)
        abort();

    Net::FTPConnection ftp;
    ftp.SetTransport(new fuzzutil::ReplayTransport(data, size));
    ftp.Login("user", "password");
    for (int code : {257, 200, 227, 213, 150, 226})
        if (ftp.ExpectReply(code) && !memchr(ftp.GetReply(), 0, 512))
            abort();
    return 0;
}
