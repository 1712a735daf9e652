#pragma once
// FTP over a transport: login, working-directory check, and the binary
// passive retrieve of one file, resuming at an offset.
#include "net/NetConnection.h"

#include <cstdint>
#include <string>

namespace Net {

class FTPConnection : public NetConnection {
public:
    // Limits on a (multi-line) reply.
    static constexpr size_t kReplyLimit = 65536;
    static constexpr int kReplyLineLimit = 100;

    FTPConnection();
    ~FTPConnection() override;

    // Closes the control and the data transport.
    void Close() override;
    // 6 without a transport; the transport's code when set; else the code
    // of the last Login or Retrieve that failed (3 login refused, 4 file
    // refused or missing, 1 no data connection, 7 a reply or the data cut
    // short, 8 a local file or argument fault); 0 after one that succeeded.
    int32_t GetError() override;

    // Sends user and password (an empty user is "anonymous"); true after the
    // greeting, 331 and 230.
    bool Login(const char *user, const char *password);
    // PWD, expecting 257; marks the working directory as confirmed.
    bool ConfirmDirectory();
    // Fetches remotePath into localPath from offset on (the local file then
    // holds exactly offset bytes and is appended to).
    bool Retrieve(int64_t offset, const char *remotePath, const char *localPath);
    bool Quit();
    // Reads a reply (all lines of a multi-line one); true when its code is
    // code.
    bool ExpectReply(int code);

    const char *GetReply() const { return reply_; }
    bool IsDirectoryConfirmed() const { return directoryConfirmed_; }

    // The port of a passive reply "227 ... (h1,h2,h3,h4,p1,p2)": numbers
    // 0..255, a port not 0; -1 otherwise.
    static int ParsePassivePort(const char *reply);
    // The size of a "213 <size>" reply; -1 when it holds none or it is too
    // large.
    static int64_t ParseSize(const char *reply);

private:
    bool SendCommand(const char *verb, const char *argument);
    void DropData();
    // Records why the operation failed, its code and its reason (7 and
    // "no reply" when the reply never came); false.
    bool Fail(int32_t code, const std::string &why);
    // "<what> (<the last reply's code>)", as a reason shows it.
    std::string Replied(const char *what) const;

    NetTransport *data_ = nullptr;
    char reply_[512] = {};
    bool directoryConfirmed_ = false;
    int32_t failure_ = 0;
    // Why the last reply did not come whole ("" when it came).
    std::string replyFailure_;
    void NoteReplyFailure(size_t budget);
};

} // namespace Net
