// vokpatch <source> <difference> <output>: applies a difference written by
// vokdiff (bsdiff's "BSDIFF40" form) to the source and writes the output.
// It applies the difference itself, with the checked reader patchdiff uses
// (every length bounded), in one process: no second program is started per
// patched file, and a write that fails is told with the system's reason
// (bspatch reports a short write as "Success"). Exit 0 on success, 1 on any
// failure ("Corrupt patch" for a difference that does not apply), with a
// line on the error stream.
#include "bexlin/BsPatch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Fail(const char *path, const char *why) {
    std::fprintf(stderr, "vokpatch: %s: %s\n", path, why);
    return 1;
}

// A whole regular file; false with errno set.
bool ReadWhole(const char *path, std::string &out) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    out.resize(size_t(info.st_size));
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n == 0 ? EIO : errno;
            ::close(fd);
            errno = error;
            return false;
        }
        done += size_t(n);
    }
    ::close(fd);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "Usage: vokpatch <source> <difference> <output>\n");
        return 1;
    }
    const char *source = argv[1], *difference = argv[2], *output = argv[3];
    std::string old, diff, made;
    if (!ReadWhole(source, old)) return Fail(source, std::strerror(errno));
    if (!ReadWhole(difference, diff)) return Fail(difference, std::strerror(errno));
    uint64_t newSize = 0;
    if (!BsDiffNewSize(reinterpret_cast<const unsigned char *>(diff.data()), diff.size(), newSize) ||
        newSize > (uint64_t(1) << 32) ||
        !ApplyBsDiff(reinterpret_cast<const unsigned char *>(old.data()), old.size(),
                     reinterpret_cast<const unsigned char *>(diff.data()), diff.size(), newSize, made))
        return Fail(difference, "Corrupt patch");
    std::string().swap(old);
    std::string().swap(diff);
    // The output is written over from its start and cut to its length:
    // room its caller took for it beforehand stays its own. A link at its
    // name is refused, never written through.
    const int fd = ::open(output, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(output, std::strerror(errno));
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Fail(output, "not a regular file");
    }
    size_t done = 0;
    while (done < made.size()) {
        const ssize_t n = ::pwrite(fd, made.data() + done, made.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A short write says nothing of its cause: the next one does.
            const int error = n == 0 ? EIO : errno;
            ::close(fd);
            return Fail(output, std::strerror(error));
        }
        done += size_t(n);
    }
    if (::ftruncate(fd, off_t(made.size())) != 0) {
        const int error = errno;
        ::close(fd);
        return Fail(output, std::strerror(error));
    }
    if (::close(fd) != 0) return Fail(output, std::strerror(errno));
    return 0;
}
