#include "net/LocalFiles.h"

#include "vokbase/platform/Descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Net {

bool ReadRegularFile(const std::string &path, size_t limit, std::string &out) {
    out.clear();
    // Non-blocking: a FIFO put in a file's place never stalls the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > limit) {
        ::close(fd);
        return false;
    }
    out.resize(size_t(st.st_size));
    // A read that fails is a failure, not a shorter file.
    const int64_t got = Vok::Platform::ReadAt(fd, 0, out.data(), out.size());
    ::close(fd);
    if (got < 0) return false;
    out.resize(size_t(got));
    return true;
}

bool IsEmptyRegularFile(const char *path) {
    struct stat st{};
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

bool ReplaceFile(const std::string &path, const std::string &bytes) {
    const std::string temporary = path + ".partial";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written = Vok::Platform::WriteAll(fd, bytes.data(), bytes.size());
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string WithoutControls(const char *text, size_t length, bool keepLineEnds) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 0x20 && c != 0x7F) || (keepLineEnds && (c == '\r' || c == '\n'))) out += char(c);
    }
    return out;
}

} // namespace Net
