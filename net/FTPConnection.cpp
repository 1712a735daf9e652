// FTP control replies, login and passive retrieves.
#include "net/FTPConnection.h"
#include "vokbase/platform/Sockets.h"
#include "net/LocalFiles.h"


#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace Net {

namespace {

// Each receive asks for at most this many bytes, and less when fewer remain before a declared
// size.
constexpr int kDataPiece = 16384;
// Bounds a parsed SIZE value. Before each step the value is at most INT64_MAX/32, so multiplying
// by 10 and adding a digit cannot overflow int64.
constexpr int64_t kMaxFileSize = INT64_MAX / 32;

// An FTP argument must not end the command line early.
bool SafeArgument(const char *text) {
    // A null argument counts as unsafe. A CR or LF would end the command line and let the rest be
    // read as a second command.
    return text && !strpbrk(text, "\r\n");
}

// "%d " or "%d-" at the start (after blanks and tabs): the code and the
// separator; false when the line starts otherwise.
bool ReplyCode(const char *line, int &code, char &separator) {
    // For "  150-Opening" this gives 150 and '-'. For exactly "230" the separator is the
    // terminating 0, which callers treat as a final line. The digit checks short-circuit, so a
    // short line is never read past its end.
    while (*line == ' ' || *line == '\t')
        ++line;
    if (!isdigit(static_cast<unsigned char>(line[0])) || !isdigit(static_cast<unsigned char>(line[1])) ||
        !isdigit(static_cast<unsigned char>(line[2])))
        return false;
    code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    separator = line[3];
    return true;
}

} // namespace

FTPConnection::FTPConnection() = default;

FTPConnection::~FTPConnection() {
    delete data_;
}

// Cancels first so a data connection still being opened with cancel_ gives up. Closing the
// transports is what makes a blocked receive return. The lock is needed because DropData and
// Retrieve replace data_ under the same lock.
void FTPConnection::Close() {
    cancel_.Cancel();
    Vok::SingleLock guard(&lock_, true);
    if (transport_)
        transport_->Close();
    if (data_)
        data_->Close();
}

// Takes the pointer out under the lock, then closes and deletes it outside. A concurrent Close
// therefore sees either the live transport or null, never a deleted one.
void FTPConnection::DropData() {
    NetTransport *data;
    {
        Vok::SingleLock guard(&lock_, true);
        data = data_;
        data_ = nullptr;
    }
    if (data)
        data->Close();
    delete data;
}

// With a null argument only the verb is sent. An argument holding CR or LF sends nothing and
// fails.
bool FTPConnection::SendCommand(const char *verb, const char *argument) {
    if (!transport_)
        return false;
    if (!argument)
        return SendText("%s\r\n", verb);
    if (!SafeArgument(argument))
        return false;
    return SendText("%s %s\r\n", verb, argument);
}

// The checks run in order. A closed transport (a cancel) wins, then an exhausted budget, then a
// timeout, then a transport error, and only then a plain close by the server.
void FTPConnection::NoteReplyFailure(size_t budget) {
    // What happened, in words.
    if (!transport_ || transport_->GetError() == kNetClosed)
        replyFailure_ = "cancelled";
    else if (budget == 0)
        replyFailure_ = "reply too long: over " + std::to_string(kReplyLimit / 1024) + " KiB";
    else if (transport_->TimedOut())
        replyFailure_ = "no reply within " + std::to_string(kPhaseDeadlineMs / 1000) + " s";
    else if (transport_->GetError() != 0)
        replyFailure_ = "no reply: the connection failed";
    else
        replyFailure_ = "no reply: the server closed the connection";
}

// One budget covers every line of the reply. "220 ready" is accepted at once, while "220-..."
// reads on to a line "220 ...". Another code fails with replyFailure_ left empty, so Fail reports
// the caller's text.
bool FTPConnection::ExpectReply(int code) {
    // The whole reply within the deadline, however slowly it trickles in.
    PhaseDeadline deadline(transport_);
    size_t budget = kReplyLimit;
    replyFailure_.clear();
    if (!ReadLine(reply_, budget)) {
        if (LineFailed())
            NoteReplyFailure(budget);
        return false;
    }
    int got;
    char separator;
    if (!ReplyCode(reply_, got, separator) || got != code)
        return false;
    if (separator == ' ' || separator == 0)
        return true;
    if (separator != '-')
        return false;
    // Lines that could not be read without the line read failing are skipped, but each still
    // counts toward kReplyLineLimit.
    for (int lines = 0; lines < kReplyLineLimit; ++lines) {
        if (!ReadLine(reply_, budget)) {
            if (LineFailed()) {
                NoteReplyFailure(budget);
                return false;
            }
            continue;
        }
        if (ReplyCode(reply_, got, separator) && got == code && (separator == ' ' || separator == 0))
            return true;
    }
    replyFailure_ = "reply too long: over " + std::to_string(kReplyLineLimit) + " lines";
    return false;
}

// For "227 Entering Passive Mode (10,0,0,1,4,1)" the code 227 is skipped, then six numbers of at
// most three digits and at most 255 each are read. The port is 4*256+1 = 1025. The four address
// numbers are only range-checked.
int FTPConnection::ParsePassivePort(const char *reply) {
    const char *c = reply;
    while (*c && !isdigit(static_cast<unsigned char>(*c)))
        ++c;
    // Skip the reply code itself.
    if (isdigit(static_cast<unsigned char>(c[0])) && isdigit(static_cast<unsigned char>(c[1])) &&
        isdigit(static_cast<unsigned char>(c[2])) && !isdigit(static_cast<unsigned char>(c[3]))) {
        c += 3;
        while (*c && !isdigit(static_cast<unsigned char>(*c)))
            ++c;
    }
    int numbers[6];
    for (int i = 0; i < 6; ++i) {
        if (!isdigit(static_cast<unsigned char>(*c)))
            return -1;
        int value = 0;
        for (int digits = 0; isdigit(static_cast<unsigned char>(*c)); ++c) {
            if (++digits > 3)
                return -1;
            value = value * 10 + (*c - '0');
        }
        if (value > 255)
            return -1;
        numbers[i] = value;
        if (i < 5) {
            if (*c != ',')
                return -1;
            ++c;
        }
    }
    int port = numbers[4] * 256 + numbers[5];
    return port == 0 ? -1 : port;
}

// ReplyCode does not report where the code ended, so the blanks and the three code digits are
// skipped again here. For "213 1048576" the result is 1048576, and -1 is returned for any other
// code or a missing number.
int64_t FTPConnection::ParseSize(const char *reply) {
    const char *c = reply;
    int code;
    char separator;
    if (!ReplyCode(c, code, separator) || code != 213)
        return -1;
    while (*c == ' ' || *c == '\t')
        ++c;
    c += 3;
    while (*c == ' ' || *c == '\t')
        ++c;
    if (!isdigit(static_cast<unsigned char>(*c)))
        return -1;
    int64_t size = 0;
    for (; isdigit(static_cast<unsigned char>(*c)); ++c) {
        size = size * 10 + (*c - '0');
        if (size > kMaxFileSize)
            return -1;
    }
    return size;
}

// The transport's own error takes precedence over the code recorded by Fail.
int32_t FTPConnection::GetError() {
    if (!transport_)
        return kNetNoTransport;
    if (int32_t code = transport_->GetError())
        return code;
    return failure_;
}

// After a failed line read the code becomes kNetReceiveFailed, whatever was passed in. A recorded
// reply failure replaces the caller's text.
bool FTPConnection::Fail(int32_t code, const std::string &why) {
    failure_ = LineFailed() ? kNetReceiveFailed : code;
    if (!replyFailure_.empty())
        return NoteReason(replyFailure_);
    return NoteReason(LineFailed() ? std::string("no reply") : why);
}

std::string FTPConnection::Replied(const char *what) const {
    // The reply's code alone: its text is the server's, and a server may
    // echo what it was sent (a password) into it.
    int code;
    char separator;
    if (!ReplyCode(reply_, code, separator))
        return what;
    return std::string(what) + " (" + std::to_string(code) + ")";
}

// Clears the failure state left by an earlier call. A null or empty user becomes "anonymous". USER
// is sent before the greeting is read, so the 220 greeting and the 331 reply are consumed in that
// order.
bool FTPConnection::Login(const char *user, const char *password) {
    failure_ = 0;
    lineFailed_ = false;
    ClearReason();
    const char *name = user && *user ? user : "anonymous";
    if (!SafeArgument(name) || !SafeArgument(password ? password : ""))
        return Fail(kNetFailed, "the user name or password cannot be sent");
    if (!SendCommand("user", name) || !ExpectReply(220) || !ExpectReply(331))
        return Fail(kNetLoginRefused, Replied("login refused"));
    if (!SendCommand("pass", password ? password : "") || !ExpectReply(230))
        return Fail(kNetLoginRefused, Replied("login refused"));
    return true;
}

// directoryConfirmed_ is set only when PWD is answered with 257.
bool FTPConnection::ConfirmDirectory() {
    if (!SendCommand("PWD", nullptr) || !ExpectReply(257))
        return false;
    directoryConfirmed_ = true;
    return true;
}

// Sends QUIT without reading the server's reply.
bool FTPConnection::Quit() {
    return SendCommand("quit", nullptr);
}

// received_ starts at the resume offset, so progress and the size limit both count bytes already
// in the file.
bool FTPConnection::Retrieve(int64_t offset, const char *remotePath, const char *localPath) {
    failure_ = 0;
    lineFailed_ = false;
    ClearReason();
    if (!transport_)
        return false;
    if (offset < 0 || !SafeArgument(remotePath) || !localPath)
        return Fail(kNetFailed, "the path cannot be sent");
    received_ = offset;
    expected_ = 0;
    // The local file: one of the download folder, never followed through a
    // link. A resume appends; a download's new (empty) file is written as
    // it is, one that holds bytes is cut first. A file not there yet is made
    // exclusively.
    TargetFile file;
    if (!file.Open(localPath, offset))
        return Fail(kNetFailed, "cannot write the local file");

    // All three commands go out before any reply is read. Their replies arrive in the same order
    // and are consumed as 200, 227 and then 213.
    if (!SendCommand("type i", nullptr) || !SendCommand("pasv", nullptr) || !SendCommand("size", remotePath))
        return Fail(kNetReceiveFailed, "the request could not be sent");
    if (!ExpectReply(200) || !ExpectReply(227))
        return Fail(kNetFailed, Replied("binary passive mode refused"));
    int port = ParsePassivePort(reply_);
    if (port < 0)
        return Fail(kNetFailed, Replied("no port in the passive reply"));
    {
        // The data connection is opened outside the lock because opening can block, and only the
        // swap is done under it. A previous data transport is deleted here.
        NetTransport *data = transport_->OpenDataConnection(port, &cancel_);
        Vok::SingleLock guard(&lock_, true);
        delete data_;
        data_ = data;
    }
    // A server without SIZE: the length is learnt from the end of the data.
    int64_t size = ExpectReply(213) ? ParseSize(reply_) : -1;
    expected_ = size < 0 ? 0 : size;
    // A declared size over the limit is refused before any data moves;
    // without one the limit bounds what is read.
    if (size > bodyLimit_) {
        DropData();
        passedLimit_ = true;
        return Fail(kNetFailed, "file over " + SizeText(bodyLimit_));
    }
    if (!data_ || data_->GetError() != 0) {
        DropData();
        return Fail(kNetProxyFailed, "no data connection");
    }
    // The local file already holds the whole remote file, for example offset 5000 with size 5000.
    // That counts as success and no RETR is sent.
    if (size >= 0 && offset >= size) {
        DropData();
        return true;
    }
    if (offset > 0) {
        char text[32];
        snprintf(text, sizeof text, "%" PRId64, offset);
        if (!SendCommand("rest", text) || !ExpectReply(350)) {
            DropData();
            return Fail(kNetFailed, Replied("resume refused"));
        }
    }
    if (!SendCommand("retr", remotePath)) {
        DropData();
        return Fail(kNetReceiveFailed, "the request could not be sent");
    }
    // 125 when the data connection is already open, 150 when it opens now;
    // anything else refuses the file (550: missing).
    if (!ExpectReply(150)) {
        int code;
        char separator;
        if (!ReplyCode(reply_, code, separator) || code != 125 || separator != ' ') {
            DropData();
            return Fail(kNetHTTPError, Replied("file refused by the server"));
        }
    }
    int32_t failure = 0;
    std::string why;
    std::string piece(kDataPiece, '\0');
    // With size 40000 and offset 0, the pieces are 16384, 16384 and 7232. With an unknown size the
    // loop reads until the server closes the data connection.
    while (size < 0 || received_ < size) {
        int want = kDataPiece;
        if (size >= 0 && size - received_ < want)
            want = static_cast<int>(size - received_);
        // The check runs before each receive, on the total including the resumed offset. With a
        // declared size it cannot trigger, because that size was already refused if over the
        // limit.
        if (received_ >= bodyLimit_) {
            failure = kNetFailed;
            why = "file over " + SizeText(bodyLimit_);
            passedLimit_ = true;
            break;
        }
        int n = data_->Receive(piece.data(), want);
        // A zero read is the normal end only when the size is unknown. With a declared size it
        // means the data was cut short.
        if (n == 0 && size < 0)
            break;
        if (n <= 0) {
            failure = kNetReceiveFailed;
            why = data_->GetError() == kNetClosed ? "cancelled"
                  : data_->TimedOut()
                      ? "no data for " + std::to_string(Vok::Platform::kSocketIdleTimeoutMs / 1000) + " s"
                      : "data cut short";
            break;
        }
        if (!file.Write(piece.data(), n)) {
            failure = kNetFailed;
            why = "cannot write the local file";
            break;
        }
        received_ += n;
    }
    // A failed close is reported only when nothing failed earlier, so the first reason is kept.
    if (!file.Close() && !failure) {
        failure = kNetFailed;
        why = "cannot write the local file";
    }
    // The data connection is dropped before the 226 reply is read, whatever the outcome of the
    // loop.
    DropData();
    if (failure)
        return Fail(failure, why);
    return ExpectReply(226) || Fail(kNetReceiveFailed, Replied("transfer not confirmed"));
}

} // namespace Net
