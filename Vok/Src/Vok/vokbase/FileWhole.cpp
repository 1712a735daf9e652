// Whole small files read at an exact disk path, and a folder's names found
// ignoring case (see FileWhole.h).
#include "vokbase/FileWhole.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace Vok {
namespace FileDisk {

namespace {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Two NUL-ended names compared lower-cased (no lengths worked out: a
// folder of thousands of names is sorted with it); a shorter name that the
// longer one begins with comes first.
int CompareFoldedZ(const char *a, const char *b) {
    for (;; ++a, ++b) {
        const char x = Lower(*a), y = Lower(*b);
        if (x != y) return (unsigned char)x < (unsigned char)y ? -1 : 1;
        if (!x) return 0;
    }
}

// A NUL-ended name against a name of given length.
int CompareFoldedTo(const char *a, std::string_view b) {
    for (size_t i = 0; i < b.size(); ++i) {
        const char x = Lower(a[i]), y = Lower(b[i]);
        if (x != y) return (unsigned char)x < (unsigned char)y ? -1 : 1; // a's NUL sorts first
    }
    return a[b.size()] ? 1 : 0;
}

} // namespace

WholeRead ReadWhole(const char *path, uint32_t maxSize, char *(*allocate)(void *context, size_t size),
                    void *context, uint32_t &length) {
    length = 0;
    if (!path || !*path || std::strchr(path, ':') || std::strchr(path, '\\')) return WholeRead::kOther;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? WholeRead::kAbsent : WholeRead::kOther;
    // O_NONBLOCK changes nothing for a regular file's reads.
    struct stat st;
    WholeRead result = WholeRead::kOther;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= maxSize) {
        const size_t size = size_t(st.st_size);
        char *block = allocate(context, size);
        size_t got = 0;
        while (block && got < size) {
            const ssize_t n = read(fd, block + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (block && got == size && !(size >= 12 && std::memcmp(block, "CFIL", 4) == 0)) {
            length = uint32_t(size);
            result = WholeRead::kRead;
        }
    }
    close(fd);
    return result;
}

bool FolderNames::Load(const char *folder) {
    text_.reset();
    order_.reset();
    textSize_ = count_ = 0;
    DIR *d = opendir(folder && *folder ? folder : ".");
    if (!d) return false;
    std::string text;
    std::vector<uint32_t> offsets;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (text.size() > UINT32_MAX - 512) break;
        offsets.push_back(uint32_t(text.size()));
        text.append(e->d_name);
        text.push_back('\0');
    }
    closedir(d);
    text_.reset(new char[text.size() ? text.size() : 1]);
    if (!text.empty()) std::memcpy(text_.get(), text.data(), text.size());
    textSize_ = text.size();
    const char *base = text_.get();
    // Sorted on the first 8 lower-cased bytes of each name (a name's NUL
    // and what follows it count as 0), the rest compared only where they
    // are equal.
    struct Keyed {
        uint64_t key;
        uint32_t offset;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(offsets.size());
    for (const uint32_t offset : offsets) {
        uint64_t key = 0;
        const char *name = base + offset;
        bool ended = false;
        for (int i = 0; i < 8; ++i) {
            ended = ended || name[i] == '\0';
            key = key << 8 | (ended ? 0 : uint8_t(Lower(name[i])));
        }
        keyed.push_back({key, offset});
    }
    std::vector<uint32_t>().swap(offsets);
    std::sort(keyed.begin(), keyed.end(), [base](const Keyed &a, const Keyed &b) {
        if (a.key != b.key) return a.key < b.key;
        const int folded = CompareFoldedZ(base + a.offset, base + b.offset);
        return folded != 0 ? folded < 0 : std::strcmp(base + a.offset, base + b.offset) < 0;
    });
    count_ = keyed.size();
    order_.reset(new uint32_t[count_ ? count_ : 1]);
    for (size_t i = 0; i < count_; ++i) order_[i] = keyed[i].offset;
    return true;
}

std::string_view FolderNames::Find(std::string_view name) const {
    const char *base = text_.get();
    const uint32_t *end = order_.get() + count_;
    const uint32_t *at = std::lower_bound(static_cast<const uint32_t *>(order_.get()), end, name, [base](uint32_t a, std::string_view n) {
        return CompareFoldedTo(base + a, n) < 0;
    });
    if (at == end || CompareFoldedTo(base + *at, name) != 0) return {};
    return std::string_view(base + *at);
}

bool FolderNames::Contains(std::string_view name) const {
    const char *base = text_.get();
    const uint32_t *end = order_.get() + count_;
    const uint32_t *at = std::lower_bound(static_cast<const uint32_t *>(order_.get()), end, name,
                                          [base](uint32_t a, std::string_view n) {
                                              return CompareFoldedTo(base + a, n) < 0;
                                          });
    for (; at != end && CompareFoldedTo(base + *at, name) == 0; ++at)
        if (std::string_view(base + *at) == name) return true;
    return false;
}

} // namespace FileDisk
} // namespace Vok
