// Feeds arbitrary FTP control replies to the reply reader, the login
// exchange and the passive-port and size parsers. Ports stay in 1..65535,
// sizes are never negative except the "none" answer -1, and nothing reads
// past the input.
#include "net/FTPConnection.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class ReplayTransport : public Net::NetTransport {
public:
    ReplayTransport(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    int Receive(void *buffer, int size) override {
        size_t n = std::min(static_cast<size_t>(size), size_ - position_);
        memcpy(buffer, data_ + position_, n);
        position_ += n;
        return static_cast<int>(n);
    }
    int Peek(void *buffer, int size) override {
        size_t n = std::min(static_cast<size_t>(size), size_ - position_);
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
    size_t position_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    int port = Net::FTPConnection::ParsePassivePort(text.c_str());
    if (port != -1 && (port < 1 || port > 65535))
        abort();
    int64_t fileSize = Net::FTPConnection::ParseSize(text.c_str());
    if (fileSize < -1)
        abort();

    Net::FTPConnection ftp;
    ftp.SetTransport(new ReplayTransport(data, size));
    ftp.Login("user", "password");
    for (int code : {257, 200, 227, 213, 150, 226})
        if (ftp.ExpectReply(code) && !memchr(ftp.GetReply(), 0, 512))
            abort();
    return 0;
}
