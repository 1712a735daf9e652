#pragma once
// Connections: one application protocol spoken over a transport. The base
// owns the transport, the lock that lets another thread close it, and the
// connection's read buffer (bytes read ahead stay here for the next
// answer on a kept-alive stream).
#include "net/NetTransport.h"
#include "vokbase/Sync.h"
#include "vokbase/platform/Sockets.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Net {

class NetConnection {
public:
    NetConnection();
    NetConnection(const NetConnection &) = delete;
    NetConnection &operator=(const NetConnection &) = delete;

    // Closes the transport under the connection lock (safe from another
    // thread while this one is blocked in a receive), and stops a transport
    // still being set up with Canceller(): a closed connection stays
    // closed.
    virtual void Close();
    // 6 without a transport, else the transport's code.
    virtual int32_t GetError();
    virtual ~NetConnection();

    // Takes ownership of the transport (null drops the current one).
    void SetTransport(NetTransport *transport);
    NetTransport *GetTransport() const { return transport_; }
    // Given to the transports made for this connection, so that Close
    // reaches them from the moment their socket exists.
    Vok::Platform::SocketCancel *Canceller() { return &cancel_; }

    // Formats and sends the text in one Send; true when every byte went out.
    bool SendText(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Sends the bytes; true when every byte went out.
    bool SendBytes(const void *data, size_t length);

    // One line of at most 511 characters (the rest of a longer line is read
    // and dropped), without its terminator. The empty line that completes a
    // CR LF pair is skipped. True when the line holds a character; false
    // for an empty line, and also when reading failed (LineFailed()).
    // budget: bytes the caller still allows to be read; a line that would
    // read past it fails.
    bool ReadLine(char (&line)[512], size_t &budget);
    bool LineFailed() const { return lineFailed_; }

    // The most bytes a body may have (declared or not); larger ones fail.
    static constexpr int64_t kDefaultBodyLimit = int64_t(256) << 20;
    void SetBodyLimit(int64_t bytes) { bodyLimit_ = bytes; }
    int64_t GetBodyLimit() const { return bodyLimit_; }

    // Why the last request, answer or transfer failed, in words: the
    // connection's own reason, else its transport's ("" when none).
    std::string GetReason() const;
    // Whether the last failure was the body limit (a file too large for a
    // download, declared or read): trying again cannot do better.
    bool PassedLimit() const { return passedLimit_; }
    // "N MiB" (or "N bytes") of a size limit, as reasons name it.
    static std::string SizeText(int64_t bytes);

    int64_t GetReceived() const { return received_; }
    int64_t GetExpected() const { return expected_; }

protected:
    // While it lives, the transport's receives keep the phase deadline.
    class PhaseDeadline {
    public:
        explicit PhaseDeadline(NetTransport *transport) : transport_(transport) {
            if (transport_)
                transport_->SetDeadline(kPhaseDeadlineMs);
        }
        ~PhaseDeadline() {
            if (transport_)
                transport_->SetDeadline(0);
        }
        PhaseDeadline(const PhaseDeadline &) = delete;
        PhaseDeadline &operator=(const PhaseDeadline &) = delete;

    private:
        NetTransport *transport_;
    };

    // Next byte of the stream, or -1 at its end or on failure.
    int ReadByte();
    // Next byte without taking it, or -1.
    int PeekByte();
    // Up to size bytes: first the buffered ones, then one receive. 0 at the
    // end of the stream, negative on failure.
    int ReadSome(void *out, int size);
    // Refills the empty read buffer with one receive; false at the end or
    // on failure.
    bool Fill();
    // Drops buffered bytes (a new stream).
    void ResetBuffer() { readStart_ = readEnd_ = 0; }
    // Keeps the first reason given since the last ClearReason; false, so
    // that a failing step can return it.
    bool NoteReason(const std::string &why);
    void ClearReason() {
        reason_.clear();
        passedLimit_ = false;
    }

    NetTransport *transport_ = nullptr;
    Vok::CriticalSection lock_;
    Vok::Platform::SocketCancel cancel_;
    int64_t received_ = 0;
    int64_t expected_ = 0;
    int64_t bodyLimit_ = kDefaultBodyLimit;
    bool flag_ = false;

    char lastTerminator_ = 0;
    bool lineFailed_ = false;
    std::string reason_;
    bool passedLimit_ = false;

private:
    static constexpr int kReadBufferSize = 16384;
    char readBuffer_[kReadBufferSize];
    int readStart_ = 0;
    int readEnd_ = 0;
};

} // namespace Net
