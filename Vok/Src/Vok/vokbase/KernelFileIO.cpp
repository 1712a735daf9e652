#include "vokbase/KernelFileIO.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vok::KernelFileIO {
namespace {

std::string DiskName(const char *path) {
    std::string name(path);
    for (char &c : name)
        if (c == '\\') c = '/';
    return name;
}

} // namespace

bool LoadWholeFile(const char *path, std::string &bytes) {
    bytes.clear();
    if (!path || !*path) return false;
    int fd = ::open(DiskName(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        uint64_t(st.st_size) > kMaxWholeFile) {
        ::close(fd);
        return false;
    }
    // Read to the end rather than trusting the size: the file may change
    // while it is read. The limit still holds.
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            bytes.clear();
            return false;
        }
        if (n == 0) break;
        if (bytes.size() + size_t(n) > kMaxWholeFile) {
            ::close(fd);
            bytes.clear();
            return false;
        }
        bytes.append(chunk, size_t(n));
    }
    ::close(fd);
    return true;
}

LogFileWriter::~LogFileWriter() { Close(); }

bool LogFileWriter::Open(const char *path) {
    Close();
    if (!path || !*path) return false;
    fd_ = ::open(DiskName(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

void LogFileWriter::Write(const char *data, size_t n) {
    if (fd_ < 0 || !data || n == 0) return;
    pending_.append(data, n);
}

void LogFileWriter::Flush(bool commit) {
    if (fd_ < 0) return;
    const char *p = pending_.data();
    size_t left = pending_.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            break; // a full disk loses the rest of this text, not the process
        }
        p += n;
        left -= size_t(n);
    }
    pending_.clear();
    if (commit) ::fsync(fd_);
}

void LogFileWriter::Close() {
    if (fd_ < 0) return;
    Flush();
    ::close(fd_);
    fd_ = -1;
}

} // namespace Vok::KernelFileIO
