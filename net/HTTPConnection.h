#pragma once
// HTTP/1.1 over a transport: GET requests, multipart POST uploads, response
// heads with up to four cookies, and bodies received into files (fixed
// length, chunked, or up to the end of the stream).
#include "kelvaro/support/URL.h"
#include "net/NetConnection.h"

#include <cstdint>
#include <memory>
#include <string>

class ACSChunk;

namespace Net {

// The cookies of one server, copied whole between connections and the
// download manager's store.
struct HTTPCookieJar {
    static constexpr int kMaxCookies = 4;
    URL server;   // its host identifies the jar
    int32_t cookieCount = 0;
    char cookieNames[kMaxCookies][32] = {};
    char cookieValues[kMaxCookies][256] = {};
};
static_assert(sizeof(HTTPCookieJar) == 2216, "the cookie jar is a fixed record");

class HTTPConnection : public NetConnection, public HTTPCookieJar {
public:
    // Response states.
    enum State : int32_t { kSuccess = 0, kRedirect = 1, kError = 2, kNoResponse = 3 };

    // Limits on what a server may send before its body.
    static constexpr size_t kHeadLimit = 65536;
    static constexpr int kHeadLineLimit = 100;

    HTTPConnection() = default;

    // 6 without a transport; the transport's code when set; 8 after a
    // request that could not be sent; else 0 for states 0 and 1, 4 for 2,
    // 7 for 3.
    int32_t GetError() override;

    // Sends a GET of the formatted path; 0 or the error code. A path or host
    // holding a control byte, a blank or DEL is not sent (8).
    int Get(const char *pathFormat, ...) __attribute__((format(printf, 2, 3)));
    // Reads the status line and the head; false without a status line (state
    // 3), for an error status (state 2) or a head beyond the limits.
    bool ReadResponseHead();
    // After a failed ReadResponseHead: not one byte of an answer came and
    // the server ended the stream (not a time-out, not a cancel). Only such
    // a request is sent again.
    bool NothingAnswered() const { return nothingAnswered_; }
    // Receives the body of the answer whose head was read into the file.
    bool ReceiveToFile(const char *path);
    // Sends a multipart upload of the form's children (a container child
    // is a file part with "filename" and "filedata", any other child a
    // field); 0 or the error code. Names holding CR, LF or '"' are not
    // sent (8).
    int Post(const char *path, ACSChunk *form);
    // The boundary of an upload: "1E3N2D4" unless a part holds it, then a
    // longer one that no part holds.
    static std::string ChooseBoundary(const std::string &contents);

    // Two empty lines on an idle connection; a failure marks it for closing.
    void KeepAlivePing();

    int32_t GetState() const { return state_; }
    int GetStatusCode() const { return statusCode_; }
    const std::string &GetRedirect() const { return redirect_; }
    const std::string &GetTransferEncoding() const { return transferEncoding_; }
    int64_t GetContentLength() const { return contentLength_; }
    bool GetCloseAfterResponse() const { return closeAfter_; }
    const char *GetRequestPath() const { return requestPath_; }

    HTTPCookieJar &Jar() { return *this; }

private:
    // The Host line value: the jar's host, with ":port" for a port other
    // than the scheme's default.
    std::string HostText() const;
    std::string CookieLine() const;
    void StoreCookie(const char *text);
    void StorePath(const char *path);
    // Chunked body into the file; false on a malformed or cut body.
    bool ReceiveChunked(class TargetFile &file);
    // The reason for a body past the limit, or for a stream that ended (0)
    // or failed (negative) before the body's end; false.
    bool OverLimit();
    // The reason for a head that failed to arrive (budget: what was left of
    // kHeadLimit; nothing: not a byte came).
    void NoteHeadFailure(size_t budget, bool nothing);
    bool StreamEnded(int received);
    // The buffer bodies are received through (made on first use).
    char *BodyPiece();

    int32_t state_ = kSuccess;
    int statusCode_ = 0;
    char requestPath_[512] = {};
    std::string redirect_;
    bool closeAfter_ = false;
    std::string transferEncoding_;
    int64_t contentLength_ = 0;
    bool hasLength_ = false;
    bool badLength_ = false;
    std::string lengthReason_;   // why the length was refused
    bool requestFailed_ = false;
    bool nothingAnswered_ = false;
    std::unique_ptr<char[]> bodyPiece_;
};

} // namespace Net
