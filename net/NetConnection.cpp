// The connection base: transport ownership, closing, lines and sends.
#include "net/NetConnection.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace Net {

// The read buffer and line state start empty; a transport is attached later with SetTransport.
NetConnection::NetConnection() : lock_("NetConnection") {}

// The transport is owned, so it is deleted here. The lock is not taken: no other thread may still
// be using the connection.
NetConnection::~NetConnection() {
    delete transport_;
}

// The cancel comes first and outside the lock, so a transport still being set up stops even before
// it is installed. The transport is closed but not deleted, so a thread blocked in its Receive
// still holds a live object.
void NetConnection::Close() {
    cancel_.Cancel();
    Vok::SingleLock guard(&lock_, true);
    if (transport_)
        transport_->Close();
}

int32_t NetConnection::GetError() {
    if (!transport_)
        return kNetNoTransport;
    return transport_->GetError();
}

// Bytes read ahead and a pending CR or LF belong to the old stream, so both are dropped with it.
// The old transport is deleted outside the lock. Setting the same pointer again keeps it alive.
void NetConnection::SetTransport(NetTransport *transport) {
    NetTransport *old;
    {
        Vok::SingleLock guard(&lock_, true);
        old = transport_;
        transport_ = transport;
        ResetBuffer();
        lastTerminator_ = 0;
    }
    if (old != transport)
        delete old;
}

std::string NetConnection::GetReason() const {
    if (!reason_.empty())
        return reason_;
    return transport_ ? transport_->GetReason() : std::string();
}

// Only exact whole MiB are shown as MiB: 268435456 gives "256 MiB", 1000 gives "1000 bytes", and 0
// gives "0 bytes".
std::string NetConnection::SizeText(int64_t bytes) {
    if (bytes > 0 && bytes % (int64_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Later reasons are ignored until ClearReason, so the first cause of a failure is the one
// reported.
bool NetConnection::NoteReason(const std::string &why) {
    if (reason_.empty())
        reason_ = why;
    return false;
}

bool NetConnection::SendBytes(const void *data, size_t length) {
    if (!transport_)
        return false;
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        // Each Send takes at most 1 GiB, which keeps the length within an int. A short send
        // advances and the loop goes on. A send of 0 or less fails, and the bytes already sent
        // stay sent.
        int piece = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        int sent = transport_->Send(bytes, piece);
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool NetConnection::SendText(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures the text, on a copy, because it uses up its va_list. The buffer
    // has one extra byte for vsnprintf's terminator, which is never sent.
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(args);
        return false;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    return SendBytes(text.data(), static_cast<size_t>(length));
}

bool NetConnection::Fill() {
    if (!transport_)
        return false;
    int n = transport_->Receive(readBuffer_, kReadBufferSize);
    if (n <= 0)
        return false;
    readStart_ = 0;
    readEnd_ = n;
    return true;
}

int NetConnection::ReadByte() {
    if (readStart_ == readEnd_ && !Fill())
        return -1;
    return static_cast<unsigned char>(readBuffer_[readStart_++]);
}

int NetConnection::PeekByte() {
    if (readStart_ == readEnd_ && !Fill())
        return -1;
    return static_cast<unsigned char>(readBuffer_[readStart_]);
}

// Buffered bytes are returned alone, without a receive in the same call, so the caller may get
// fewer bytes than are waiting.
int NetConnection::ReadSome(void *out, int size) {
    if (size <= 0)
        return 0;
    if (readStart_ < readEnd_) {
        int n = readEnd_ - readStart_ < size ? readEnd_ - readStart_ : size;
        memcpy(out, readBuffer_ + readStart_, static_cast<size_t>(n));
        readStart_ += n;
        return n;
    }
    if (!transport_)
        return -1;
    return transport_->Receive(out, size);
}

// Every byte read counts against the budget, terminators included. A budget that runs out mid-line
// fails the line, as the end of the stream does.
bool NetConnection::ReadLine(char (&line)[512], size_t &budget) {
    lineFailed_ = false;
    for (;;) {
        size_t length = 0;
        int c;
        for (;;) {
            if (budget == 0) {
                c = -1;
                break;
            }
            c = ReadByte();
            if (c < 0)
                break;
            --budget;
            if (c == '\r' || c == '\n')
                break;
            if (length < sizeof line - 1)
                line[length++] = static_cast<char>(c);
        }
        line[length] = 0;
        if (c < 0) {
            lineFailed_ = true;
            return false;
        }
        // The second half of a CR LF (or LF CR) pair reads as an empty line
        // of its own: skip it. The pair is complete, so the next empty line
        // is a real one whatever its terminator.
        if (length == 0 && lastTerminator_ != 0 && lastTerminator_ != c) {
            lastTerminator_ = 0;
            continue;
        }
        // Example "Host: x\r\n\r\n": the CR ends "Host: x", the LF is skipped, the next CR gives
        // the empty line that ends a head, and its LF is skipped on the next call.
        lastTerminator_ = static_cast<char>(c);
        return length > 0;
    }
}

} // namespace Net
