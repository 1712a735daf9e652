// HTTP/1.1 requests, response heads and bodies.
#include "net/HTTPConnection.h"
#include "net/LocalFiles.h"
#include "vokbase/platform/Sockets.h"

#include "contentdata/ACSChunk.h"
#include "contentdata/TagContainer.h"
#include "contentdata/ValueConvert.h"
#include "kelvaro/assetdb/QADDatabase.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace Net {

namespace {

// The version number written twice into the User-Agent line of every Get and Post request.
constexpr int kClientVersion = 0;
// The size of the buffer that BodyPiece allocates. It is also the most that any single ReadSome
// call asks for, so a body moves in pieces of at most 65536 bytes.
constexpr int kBodyPiece = 65536;
// Sizes past this are refused: they cannot be real and would overflow.
constexpr int64_t kMaxBodySize = INT64_MAX / 32;
// Reasons a body is refused for.
constexpr const char *kBadChunkSize = "chunk size not a number";
// Reason used for a target file that cannot be opened, written or closed.
constexpr const char *kWriteFailed = "cannot write the local file";

// Bytes that would let a path or host change the request line or add a
// header: controls, blank, DEL.
bool SafeRequestText(const char *text) {
    // Bytes are read as unsigned, so bytes above 0x7F compare as large values and pass. For
    // example, "/a b" is refused at the blank, while "/a%20b" passes.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; ++c)
        if (*c <= 0x20 || *c == 0x7F)
            return false;
    return true;
}

// "?" matches any one character; the pattern matches the line's beginning.
bool MatchesStatus(const char *line, const char *pattern) {
    for (; *pattern; ++pattern, ++line) {
        if (!*line)
            return false;
        if (*pattern != '?' && *pattern != *line)
            return false;
    }
    return true;
}

// The header's value when the line starts with name (ASCII case ignored).
const char *HeaderValue(const char *line, const char *name) {
    // Only the name's own length is compared, so the name must carry its colon and blank.
    // "content-length: 12" matches "Content-Length: " and yields "12". A header with no blank
    // after its colon is not matched.
    size_t length = strlen(name);
    return strncasecmp(line, name, length) == 0 ? line + length : nullptr;
}

// Decimal digits into a size; false when there is none or it overflows.
bool ParseDecimalSize(const char *text, int64_t &size) {
    // Leading blanks and tabs are skipped. Digits stop at the first non-digit, so "12abc" gives
    // 12. The value is checked against kMaxBodySize after each digit, so value * 10 + 9 never
    // overflows int64_t.
    while (*text == ' ' || *text == '\t')
        ++text;
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    int64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > kMaxBodySize)
            return false;
    }
    size = value;
    return true;
}

std::string Trimmed(const char *text) {
    std::string value(text);
    // Trailing blanks and tabs go first, then leading ones. Text made only of blanks gives an
    // empty string.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
    size_t start = value.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : value.substr(start);
}

} // namespace

// Checked in order: a missing transport, then the transport's own code, then a refused or unsent
// request, then the state left by the last response head.
int32_t HTTPConnection::GetError() {
    if (!transport_)
        return kNetNoTransport;
    if (int32_t code = transport_->GetError())
        return code;
    if (requestFailed_)
        return kNetFailed;
    switch (state_) {
    // A 3xx answer counts as success here; only the head's state decides.
    case kSuccess:
    case kRedirect:
        return 0;
    case kError:
        return kNetHTTPError;
    case kNoResponse:
        return kNetReceiveFailed;
    default:
        return kNetFailed;
    }
}

std::string HTTPConnection::HostText() const {
    std::string text = server.host;
    // A URL holding only this scheme supplies the scheme's default port. A port of 0 or one equal
    // to that default is left out of the Host text, and any other port is appended, as in
    // "host:8080".
    URL defaults;
    memcpy(defaults.scheme, server.scheme, sizeof defaults.scheme);
    if (server.port != 0 && server.port != defaults.DefaultPort()) {
        text += ':';
        text += std::to_string(server.port);
    }
    return text;
}

std::string HTTPConnection::CookieLine() const {
    // With no cookies the line is empty, so the request goes straight to its closing blank line.
    // Pairs are joined by ";" with no blank, and at most kMaxCookies are sent.
    if (cookieCount <= 0)
        return std::string();
    std::string line = "Cookie: ";
    for (int i = 0; i < cookieCount && i < kMaxCookies; ++i) {
        if (i > 0)
            line += ";";
        line += cookieNames[i];
        line += "=";
        line += cookieValues[i];
    }
    line += "\r\n";
    return line;
}

void HTTPConnection::StorePath(const char *path) {
    // Using "%s" keeps any '%' in the path from being read as a format, and snprintf cuts a path
    // longer than requestPath_.
    snprintf(requestPath_, sizeof requestPath_, "%s", path);
}

int HTTPConnection::Get(const char *pathFormat, ...) {
    // A reason left by an earlier request is cleared before the new attempt.
    ClearReason();
    if (int32_t code = GetError())
        return code;
    char path[2048];
    va_list args;
    va_start(args, pathFormat);
    // vsnprintf returns the length it would have written, so a result of 2048 or more means the
    // path was cut; such a path is refused rather than sent.
    int length = vsnprintf(path, sizeof path, pathFormat, args);
    va_end(args);
    if (length < 0 || length >= static_cast<int>(sizeof path)) {
        requestFailed_ = true;
        NoteReason("the address is too long");
        return kNetFailed;
    }
    // A request line needs a target, so an empty path becomes "/".
    if (!*path)
        snprintf(path, sizeof path, "/");
    StorePath(path);
    std::string host = HostText();
    // A CR or LF in the path or host would end the request line early and let the text add headers
    // of its own.
    if (!SafeRequestText(path) || !SafeRequestText(host.c_str())) {
        requestFailed_ = true;
        NoteReason("the address holds bytes a request cannot carry");
        return kNetFailed;
    }
    const char *client = QADGetClientName();
    if (!client)
        client = "";
    char userAgent[600];
    snprintf(userAgent, sizeof userAgent, "User-Agent: %s/%d (PVN) %s/%d\r\n", client, kClientVersion, client,
             kClientVersion);
    // The head ends with the optional cookie line and then a blank line. Keep-alive is asked of
    // both a proxy and the server.
    std::string request = std::string("GET ") + path + " HTTP/1.1\r\n" + userAgent + "Host: " + host +
                          "\r\nProxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n" + CookieLine() + "\r\n";
    // Progress counters are zeroed so they describe this request, not the previous body.
    received_ = 0;
    contentLength_ = 0;
    // On a send failure GetError returns the transport's code if it has one, otherwise kNetFailed
    // through requestFailed_.
    if (!SendBytes(request.data(), request.size())) {
        requestFailed_ = true;
        NoteReason("the request could not be sent");
        return GetError();
    }
    return 0;
}

void HTTPConnection::StoreCookie(const char *text) {
    // Takes a Set-Cookie value such as "sid=abc; Path=/". A value without '=' is ignored. The name
    // is cut to 31 bytes, and the value ends at the first ';' with at most 255 bytes, so "sid=abc;
    // Path=/" stores sid as "abc".
    const char *equals = strchr(text, '=');
    if (!equals)
        return;
    char name[32];
    size_t nameLength = static_cast<size_t>(equals - text);
    if (nameLength > sizeof name - 1)
        nameLength = sizeof name - 1;
    memcpy(name, text, nameLength);
    name[nameLength] = 0;
    const char *value = equals + 1;
    size_t valueLength = strcspn(value, ";");
    if (valueLength > 255)
        valueLength = 255;
    // A name already held keeps its slot and only its value is replaced. A new name takes the next
    // free slot. Once kMaxCookies are held, new names are dropped and no old cookie is evicted.
    int slot = -1;
    for (int i = 0; i < cookieCount && i < kMaxCookies; ++i)
        if (strcmp(cookieNames[i], name) == 0)
            slot = i;
    if (slot < 0) {
        if (cookieCount >= kMaxCookies)
            return;
        slot = cookieCount++;
        // nameLength + 1 bytes are copied so the terminator written at name[nameLength] comes
        // along.
        memcpy(cookieNames[slot], name, nameLength + 1);
    }
    memcpy(cookieValues[slot], value, valueLength);
    cookieValues[slot][valueLength] = 0;
}

bool HTTPConnection::ReadResponseHead() {
    // Every per-answer field is reset before reading, so a failed read never leaves the previous
    // answer's length, encoding or redirect in place. The state stays kError until a status line
    // says otherwise.
    redirect_.clear();
    transferEncoding_.clear();
    contentLength_ = 0;
    expected_ = 0;
    received_ = 0;
    hasLength_ = false;
    badLength_ = false;
    statusCode_ = 0;
    state_ = kError;
    ClearReason();
    if (!transport_)
        return false;
    // The whole head within the deadline, however slowly it trickles in.
    PhaseDeadline deadline(transport_);

    // One budget is shared by every ReadLine of this head. An untouched budget after the first
    // line is taken to mean that not one byte came.
    size_t budget = kHeadLimit;
    char line[512];
    nothingAnswered_ = false;
    if (!ReadLine(line, budget)) {
        // ReadLine returning false without LineFailed means a line was read but it was empty.
        if (!LineFailed()) {
            // An empty first line: no status line of any form.
            closeAfter_ = true;
            NoteReason("not an HTTP answer");
            return false;
        }
        state_ = kNoResponse;
        closeAfter_ = true;
        NoteHeadFailure(budget, budget == kHeadLimit);
        return false;
    }
    // The status is the status line's alone: a header line that reads like
    // one never changes it.
    if (MatchesStatus(line, "HTTP/?.? ??? ")) {
        // line + 9 is the code after "HTTP/x.y ". "HTTP/1.1 301 Moved" gives 301 and kRedirect.
        // "HTTP/1.1 404 Not Found" gives kError with the reason "HTTP 404 Not Found", capped at
        // 100 bytes.
        statusCode_ = atoi(line + 9);
        const char first = line[9];
        state_ = first == '2' ? kSuccess : first == '3' ? kRedirect : kError;
        if (state_ == kError)
            NoteReason("HTTP " + WithoutControls(line + 9, std::min<size_t>(strlen(line + 9), 100)));
    } else {
        // The head is still read to its blank line, so the stream stays positioned at the body.
        NoteReason("not an HTTP answer");
    }
    // Each pass handles the line read at the end of the previous pass. The check lines > 0 keeps
    // the status line out of header parsing.
    int lines = 0;
    for (;;) {
        if (lines > 0) {
            // The first matching name wins for each line. A later Location or Transfer-Encoding
            // replaces an earlier one, while every Set-Cookie is stored.
            if (const char *value = HeaderValue(line, "Set-Cookie: "))
                StoreCookie(value);
            else if (const char *value = HeaderValue(line, "Location: "))
                redirect_ = value;
            else if (const char *value = HeaderValue(line, "Transfer-Encoding: "))
                transferEncoding_ = value;
            else if (const char *value = HeaderValue(line, "Content-Length: ")) {
                int64_t size = 0;
                // Two lengths that differ leave the body's end unknown: the
                // answer is refused, as one with a malformed length.
                if (!ParseDecimalSize(value, size)) {
                    // badLength_ is never cleared by a later valid length in the same head.
                    badLength_ = true;
                    lengthReason_ = "length not a number";
                } else if (hasLength_ && size != contentLength_) {
                    badLength_ = true;
                    lengthReason_ = "two different lengths";
                } else {
                    contentLength_ = size;
                    expected_ = size;
                    hasLength_ = true;
                }
            } else if (strncasecmp(line, "Proxy-Connection: close", 23) == 0 ||
                       strncasecmp(line, "Connection: close", 17) == 0) {
                // Either header asking to close makes the connection close after this answer.
                closeAfter_ = true;
            }
        }

        // Lines are counted before the next one is read, status line included. The reason is
        // cleared so an HTTP status reason does not hide this one.
        if (++lines > kHeadLineLimit) {
            // An endless head: nothing of this answer can be trusted.
            closeAfter_ = true;
            state_ = kError;
            ClearReason();
            NoteReason("header too long: over " + std::to_string(kHeadLineLimit) + " lines");
            return false;
        }
        if (!ReadLine(line, budget)) {
            if (LineFailed()) {
                closeAfter_ = true;
                state_ = kNoResponse;
                ClearReason();
                NoteHeadFailure(budget, false);
                return false;
            }
            // A blank line ends the head.
            break;
        }
    }
    // If the blank line ended at a CR, a following LF belongs to it and is consumed so the body
    // starts after it.
    if (lastTerminator_ == '\r' && PeekByte() == '\n')
        ReadByte();
    // True only for 2xx and 3xx answers.
    return state_ != kError;
}

void HTTPConnection::NoteHeadFailure(size_t budget, bool nothing) {
    // What happened, in words: the stream closed by us (a cancel), the
    // head past its size, the time run out, the peer's end or a broken
    // stream. Only an answer of which not one byte came, ended or broken
    // by the peer (not timed out), may be asked for again (a kept-alive
    // connection the server closed meanwhile).
    const std::string seconds = std::to_string(kPhaseDeadlineMs / 1000) + " s";
    // The order matters: a cancel wins over everything, and a used-up budget wins over a time-out
    // that it may have caused.
    if (transport_->GetError() == kNetClosed)
        NoteReason("cancelled");
    else if (budget == 0)
        NoteReason("header too long: over " + std::to_string(kHeadLimit / 1024) + " KiB");
    else if (transport_->TimedOut())
        NoteReason(nothing ? "no answer within " + seconds : "head not complete within " + seconds);
    else if (!nothing)
        NoteReason(transport_->GetError() != 0 ? "receive failed" : "head cut short");
    else {
        // A TLS peer that closes without its closing notice breaks the
        // stream rather than ending it: the same for a request sent again.
        nothingAnswered_ = true;
        NoteReason(transport_->GetError() != 0 ? "no answer: the connection failed"
                                               : "no answer: the server closed the connection");
    }
}

// A byte-level state machine that accepts CR LF, a bare LF or a bare CR as line ends. For
// "1A\r\n", the size becomes 26 and then data follows. A size of 0 leads to the trailer, and the
// body is complete only at an empty trailer line.
bool HTTPConnection::ReceiveChunked(TargetFile &file) {
    enum Phase { kSize, kExtension, kSizeEnd, kData, kDataEnd, kDataEndLF, kTrailer };
    Phase phase = kSize;
    int64_t size = 0;
    int digits = 0;
    int64_t left = 0;
    // Bytes of chunk extensions and of the trailer share this one count, which is limited to
    // kHeadLimit.
    size_t trailerBytes = 0;
    size_t trailerLineLength = 0;
    // Data moves in large pieces (bytes already read ahead first), never
    // past the chunk's end; only the size and line-end bytes go one by one.
    char *piece = BodyPiece();
    for (;;) {
        if (phase == kData) {
            // A chunk that would pass the limit is refused before its data.
            if (received_ + left > bodyLimit_)
                return OverLimit();
            // The read never reaches past the chunk's data, so the next size line stays in the
            // stream.
            int want = left < kBodyPiece ? static_cast<int>(left) : kBodyPiece;
            int n = ReadSome(piece, want);
            if (n <= 0)
                return StreamEnded(n);
            if (!file.Write(piece, n))
                return NoteReason(kWriteFailed);
            received_ += n;
            left -= n;
            if (left == 0)
                phase = kDataEnd;
            continue;
        }
        int c = ReadByte();
        if (c < 0)
            return StreamEnded(c);
        switch (phase) {
        case kSize:
            if (isxdigit(c)) {
                // A hex digit's value, so 'B' or 'b' gives 11. The check before it refuses a size
                // whose multiplication by 16 would pass kMaxBodySize.
                int digit = isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10);
                if (size > (kMaxBodySize >> 4))
                    return OverLimit();
                size = size * 16 + digit;
                ++digits;
            } else if (c == ' ' || c == '\t') {
            } else if (c == ';') {
                phase = kExtension;
            } else if (c == '\r' || c == '\n') {
                // A line end or ';' with no digit before it is a malformed size.
                if (digits == 0)
                    return NoteReason(kBadChunkSize);
                // A CR waits in kSizeEnd for a possible LF, while a bare LF goes straight to the
                // data or, for size 0, to the trailer.
                phase = c == '\r' ? kSizeEnd : (size == 0 ? kTrailer : kData);
                left = size;
            } else {
                return NoteReason(kBadChunkSize);
            }
            if (phase == kExtension && digits == 0)
                return NoteReason(kBadChunkSize);
            break;
        case kExtension:
            if (++trailerBytes > kHeadLimit)
                return NoteReason("chunk size line too long");
            if (c == '\r')
                phase = kSizeEnd;
            else if (c == '\n') {
                left = size;
                phase = size == 0 ? kTrailer : kData;
            }
            break;
        case kSizeEnd:
            // After CR: an LF completes the line end; anything else starts
            // the next part.
            left = size;
            // After the CR that ended a 0 size line, a second CR ends the body at once. Any other
            // byte starts a trailer line of length 1.
            phase = size == 0 ? kTrailer : kData;
            if (c != '\n') {
                if (phase == kData) {
                    if (received_ + left > bodyLimit_)
                        return OverLimit();
                    // c is the first data byte.
                    char byte = static_cast<char>(c);
                    if (!file.Write(&byte, 1))
                        return NoteReason(kWriteFailed);
                    received_ += 1;
                    left -= 1;
                    if (left == 0)
                        phase = kDataEnd;
                } else {
                    if (c == '\r')
                        return true; // CR CR: empty trailer line
                    trailerLineLength = 1;
                }
            }
            break;
        case kDataEnd:
            // Chunk data must be followed by a line end, which is CR LF, LF or a lone CR.
            if (c == '\r')
                phase = kDataEndLF;
            else if (c == '\n') {
                phase = kSize;
                size = 0;
                digits = 0;
            } else
                return NoteReason("chunk not ended by a line end");
            break;
        case kDataEndLF:
            size = 0;
            digits = 0;
            if (c == '\n') {
                phase = kSize;
                break;
            }
            // A lone CR ended the data; this byte is the next size's first.
            phase = kSize;
            // Handles the byte after a lone CR as if it came in kSize: a hex digit starts the next
            // size and a blank is skipped.
            if (isxdigit(c)) {
                size = isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10);
                digits = 1;
            } else if (c != ' ' && c != '\t')
                return NoteReason(kBadChunkSize);
            break;
        case kTrailer:
            if (++trailerBytes > kHeadLimit)
                return NoteReason("trailer too long");
            // An LF with no bytes since the previous line end ends the trailer. CR bytes are not
            // counted in the line length, so "\r\n" counts as an empty line.
            if (c == '\n') {
                if (trailerLineLength == 0)
                    return true;
                trailerLineLength = 0;
            } else if (c != '\r') {
                ++trailerLineLength;
            }
            break;
        case kData:
            break;
        }
    }
}

// Allocated on first use and then reused for the connection's life.
char *HTTPConnection::BodyPiece() {
    // Kept with the connection: a kept-alive connection reuses it for every
    // body (never cleared; only received bytes are read from it).
    if (!bodyPiece_)
        bodyPiece_.reset(new char[kBodyPiece]);
    return bodyPiece_.get();
}

bool HTTPConnection::OverLimit() {
    // passedLimit_ lets callers tell a body over the limit from other failures. NoteReason's
    // result is what callers take as the failure.
    passedLimit_ = true;
    return NoteReason("body over " + SizeText(bodyLimit_));
}

bool HTTPConnection::StreamEnded(int received) {
    // Checked in order: a Close during the read, then an end or a 0 count with no transport error
    // (the stream ended early), then a time-out, then any other receive error.
    if (transport_ && transport_->GetError() == kNetClosed)
        return NoteReason("cancelled");
    if (received == 0 || !transport_ || transport_->GetError() == 0)
        return NoteReason("body cut short");
    if (transport_->TimedOut())
        return NoteReason("no data for " + std::to_string(Vok::Platform::kSocketIdleTimeoutMs / 1000) + " s");
    return NoteReason("receive failed");
}

bool HTTPConnection::ReceiveToFile(const char *path) {
    if (GetError() != 0)
        return false;
    TargetFile file;
    if (!path || !file.Open(path, 0))
        return NoteReason(kWriteFailed);
    bool ok;
    // The framing is chosen in order: a malformed length, a declared length over the limit,
    // chunked encoding, a declared length or a 204/304 answer, and otherwise the end of the
    // stream. A chunked body whose declared length is within the limit is read as chunked.
    std::string encoding = Trimmed(transferEncoding_.c_str());
    // A declared length over the limit is refused before anything is read.
    if (badLength_) {
        ok = NoteReason(lengthReason_);
    } else if (hasLength_ && contentLength_ > bodyLimit_) {
        ok = OverLimit();
    } else if (strcasecmp(encoding.c_str(), "chunked") == 0) {
        received_ = 0;
        ok = ReceiveChunked(file);
    } else if (hasLength_ || statusCode_ == 204 || statusCode_ == 304) {
        // Never past the announced end: the next answer on a kept-alive
        // stream stays whole.
        int64_t length = hasLength_ ? contentLength_ : 0;
        char *piece = BodyPiece();
        ok = true;
        while (received_ < length) {
            int64_t left = length - received_;
            int want = left < kBodyPiece ? static_cast<int>(left) : kBodyPiece;
            int n = ReadSome(piece, want);
            if (n <= 0) {
                ok = StreamEnded(n);
                break;
            }
            if (!file.Write(piece, n)) {
                ok = NoteReason(kWriteFailed);
                break;
            }
            received_ += n;
        }
    } else {
        // Delimited by the end of the stream: only a clean end completes it,
        // not one that a Close (a cancel) made, and not one past the limit.
        char *piece = BodyPiece();
        ok = true;
        for (;;) {
            int n = ReadSome(piece, kBodyPiece);
            if (n == 0) {
                // A zero read with no transport error is a clean end and completes the body.
                ok = transport_->GetError() == 0 || StreamEnded(n);
                break;
            }
            if (n < 0) {
                ok = StreamEnded(n);
                break;
            }
            // The limit is checked before the write, so a piece that would pass it is not written
            // at all.
            if (received_ + n > bodyLimit_) {
                ok = OverLimit();
                break;
            }
            if (!file.Write(piece, n)) {
                ok = NoteReason(kWriteFailed);
                break;
            }
            received_ += n;
        }
        // The stream was read to its end, so the connection cannot carry another answer.
        closeAfter_ = true;
    }
    // A failed close is reported only when nothing failed earlier, so the first reason is kept.
    if (!file.Close() && ok)
        ok = NoteReason(kWriteFailed);
    // After any failure the stream position is unknown, so the connection is closed after this
    // answer.
    if (!ok)
        closeAfter_ = true;
    return ok;
}

namespace {

// One part of an upload, without its boundary line.
struct FormPart {
    // The part's headers through their blank line; data holds its raw bytes.
    std::string head;
    std::string data;
};

bool SafePartName(const char *text) {
    // A quote or line end would end the quoted name early or start a new header line.
    return !strpbrk(text, "\r\n\"");
}

// The value of a field as text: strings as they are, numbers and KUIDs in
// their tag text form.
std::string FieldText(const ACSChunkRef &child) {
    // A string field is cut at its first NUL within DataSize.
    if (child->Type() == ACS_TYPE_STRING) {
        const char *text = static_cast<const char *>(child->Data());
        uint32_t size = child->DataSize();
        return text ? std::string(text, strnlen(text, size)) : std::string();
    }
    // Other types are converted into a new string tag by SetValueFrom, and its text is then read
    // the same way.
    ACSChunkRef text = ACSChunkRef::Adopt(new TDBDataTag(ACS_TYPE_STRING, ACSRawDataRef()));
    SetValueFrom(text, child);
    const char *bytes = static_cast<const char *>(text->Data());
    return bytes ? std::string(bytes, strnlen(bytes, text->DataSize())) : std::string();
}

} // namespace

std::string HTTPConnection::ChooseBoundary(const std::string &contents) {
    // Tries the base text, then "-0", "-1" and so on appended to it, until "--" plus the boundary
    // occurs nowhere in contents, so no part can hold a line that looks like the boundary.
    std::string boundary = "1E3N2D4";
    for (int n = 0; contents.find("--" + boundary) != std::string::npos; ++n)
        boundary = "1E3N2D4-" + std::to_string(n);
    return boundary;
}

int HTTPConnection::Post(const char *path, ACSChunk *form) {
    if (int32_t code = GetError())
        return code;
    if (!path || !SafeRequestText(path) || !form) {
        requestFailed_ = true;
        return kNetFailed;
    }
    StorePath(path);
    std::string host = HostText();
    if (!SafeRequestText(host.c_str())) {
        requestFailed_ = true;
        return kNetFailed;
    }

    std::vector<FormPart> parts;
    std::string contents;
    // Children are sent in their stored order. Null children are skipped, and a child without a
    // name gets an empty one.
    int32_t count = form->ChildCount();
    for (int32_t i = 0; i < count; ++i) {
        ACSChunkRef child = form->ChildAt(i);
        if (!child)
            continue;
        Vok::PString childName = form->ChildName(i);
        std::string name = childName.Length() > 0 ? static_cast<const char *>(childName) : "";
        FormPart part;
        // A container child is a file upload built from its "filename" and "filedata" children.
        // Without file data the part is sent empty, with Content-Length 0.
        if (child->Type() == ACS_TYPE_CONTAINER) {
            ACSChunkRef fileName = child->FindChild("filename");
            ACSChunkRef fileData = child->FindChild("filedata");
            std::string fileText = fileName ? FieldText(fileName) : std::string();
            if (!SafePartName(name.c_str()) || !SafePartName(fileText.c_str())) {
                requestFailed_ = true;
                return kNetFailed;
            }
            if (fileData && fileData->Data())
                part.data.assign(static_cast<const char *>(fileData->Data()), fileData->DataSize());
            part.head = "content-disposition: form-data; name=\"" + name + "\"; filename=\"" + fileText +
                        "\"\r\nContent-type: application/binary\r\nContent-Transfer-Encoding: binary\r\n"
                        "Content-Length: " +
                        std::to_string(part.data.size()) + "\r\n\r\n";
        } else {
            if (!SafePartName(name.c_str())) {
                requestFailed_ = true;
                return kNetFailed;
            }
            part.head = "content-disposition: form-data; name=\"" + name + "\"\r\n\r\n";
            part.data = FieldText(child);
        }
        // contents joins each part's head and data, each part followed by a newline, and serves
        // only for the boundary search.
        contents += part.head;
        contents += part.data;
        contents += '\n';
        parts.push_back(std::move(part));
    }
    std::string boundary = ChooseBoundary(contents);
    std::string body;
    for (const FormPart &part : parts)
        body += "--" + boundary + "\r\n" + part.head + part.data + "\r\n";
    body += "--" + boundary + "--\r\n";

    const char *client = QADGetClientName();
    if (!client)
        client = "";
    char userAgent[600];
    snprintf(userAgent, sizeof userAgent, "User-Agent: %s/%d (PVN) %s/%d\r\n", client, kClientVersion, client,
             kClientVersion);
    // Connection: Close asks the server to end the stream after its answer. Content-length counts
    // the body's bytes.
    std::string request = std::string("POST ") + path + " HTTP/1.1\r\n" + userAgent + "Host: " + host +
                          "\r\nConnection: Close\r\nContent-type: multipart/form-data, boundary=" + boundary +
                          "\r\n" + CookieLine() + "Content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    received_ = 0;
    contentLength_ = 0;
    // The head and the body are sent in two writes; a failure of either fails the request.
    if (!SendBytes(request.data(), request.size()) || !SendBytes(body.data(), body.size())) {
        requestFailed_ = true;
        return GetError();
    }
    return 0;
}

void HTTPConnection::KeepAlivePing() {
    // A connection already marked to close is left alone. Only the second send's result is
    // checked, and its failure marks the connection to be closed.
    if (closeAfter_)
        return;
    SendText("\r\n");
    if (!SendText("\r\n"))
        closeAfter_ = true;
}

} // namespace Net
