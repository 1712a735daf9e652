// Feeds arbitrary server answers to the HTTP response reader: heads, then
// bodies into a scratch file, up to three answers on one kept-alive stream,
// delivered in pieces whose size the first byte picks. Nothing may read
// past the input, and a body never holds more than its answer announced.
#include "net/HTTPConnection.h"
#include "vokbase/platform/Platform.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class ReplayTransport : public Net::NetTransport {
public:
    ReplayTransport(const uint8_t *data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
    int Receive(void *buffer, int size) override {
        size_t n = std::min({static_cast<size_t>(size), piece_, size_ - position_});
        memcpy(buffer, data_ + position_, n);
        position_ += n;
        return static_cast<int>(n);
    }
    int Peek(void *buffer, int size) override {
        size_t n = std::min({static_cast<size_t>(size), piece_, size_ - position_});
        memcpy(buffer, data_ + position_, n);
        return static_cast<int>(n);
    }
    int Send(const void *, int length) override { return length; }
    void Close() override { error_.store(Net::kNetClosed); }
    Net::NetTransport *OpenDataConnection(int) override { return nullptr; }
    bool HasData() override { return position_ < size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t piece_;
    size_t position_ = 0;
};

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
    connection.SetTransport(new ReplayTransport(data + 1, size - 1, piece));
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
