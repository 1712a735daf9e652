/*
 * Maps a POSIX shared-memory object named after a block name. ProcessAttach either creates the
 * object exclusively and sizes it, or opens one that another process made, waits until it is
 * sized, and then maps it. ProcessDetach unmaps it, and Remove unlinks the name.
 */
#include "vokbase/SharedMemory.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vok {

std::string SharedMemory::ObjectName(const char *name) {
    std::string out = "/";
    uint32_t hash = 2166136261u;
    for (const char *p = name ? name : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        hash = (hash ^ c) * 16777619u;
        // Separators and control bytes become '_', so the name stays one component after the
        // leading '/'; the hash covers the original bytes.
        out += (c == '/' || c == '\\' || c < 32) ? '_' : char(c);
    }
    // Linux allows 255 bytes for the name; keep well below and stay unique.
    if (out.size() > 200) {
        char tail[16];
        std::snprintf(tail, sizeof(tail), "-%08x", hash);
        // For example, a 300-byte name becomes its first 190 bytes plus "-" and 8 hex digits, 199
        // bytes in all.
        out = out.substr(0, 190) + tail;
    }
    return out;
}

SharedMemory::SharedMemory(const char *name, size_t size) : objectName_(ObjectName(name)), size_(size) {}

SharedMemory::~SharedMemory() { ProcessDetach(); }

bool SharedMemory::ProcessAttach() {
    if (data_) return true;
    if (size_ == 0) return false;
    created_ = false;
    // O_EXCL tells the creator apart from an opener, and only the creator sets created_; ftruncate
    // extends the new object with zero bytes.
    int fd = ::shm_open(objectName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        created_ = true;
        if (::ftruncate(fd, off_t(size_)) != 0) {
            ::close(fd);
            ::shm_unlink(objectName_.c_str());
            return false;
        }
    } else {
        if (errno != EEXIST) return false;
        fd = ::shm_open(objectName_.c_str(), O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        struct stat st;
        // Another process may be between creating and sizing the block:
        // give it a moment before taking a short block as damaged.
        for (int i = 0; i < 100; ++i) {
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return false;
            }
            if (size_t(st.st_size) >= size_) break;
            ::usleep(1000);
        }
        // Also refused when the object belongs to a different effective user id.
        if (size_t(st.st_size) < size_ || st.st_uid != ::geteuid()) {
            ::close(fd);
            return false;
        }
    }
    void *p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    data_ = p;
    return true;
}

void SharedMemory::ProcessDetach() {
    if (data_) {
        ::munmap(data_, size_);
        data_ = nullptr;
    }
}

bool SharedMemory::Remove(const char *name) { return ::shm_unlink(ObjectName(name).c_str()) == 0; }

} // namespace Vok
