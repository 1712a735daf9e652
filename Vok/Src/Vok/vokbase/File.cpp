// Vok::File: the buffered file handle, transparent "CFIL" compression and
// the packing of compressed writes at close.
//
// "CFIL" layout (little-endian): "CFIL", uint32 version (257 written; the
// plain length is read only when the version is above 256), uint32 plain
// length, then chunks: a uint16 header whose bits 0-14 are the stored length
// and whose bit 15 marks a raw chunk (stored bytes = plain bytes), followed
// by the stored bytes. A coded chunk holds the byte-pair code of 16384 plain
// bytes, except the last, which codes the rest. Inside an archive member of
// an archive of version 257 only the 4-byte magic stands before the chunks
// and the plain length comes from the archive's record.
#include "vokbase/File.h"
#include "vokbase/FileExact.h"

#include "vokbase/Exception.h"
#include "vokbase/FileSub.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/PairCodec.h"
#include "vokbase/Utf16.h"
#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Vok {

namespace {

constexpr const char *kSource = "Vok/Src/Vok/vokbase/File";
constexpr uint32_t kMaxLength = 0x7FFFFFFF; // positions and sizes are 32-bit signed
constexpr uint32_t kChunk = File::kBufferSize;
constexpr uint32_t kCfilVersion = 257;

std::atomic<int32_t> g_openFiles{0};

inline uint16_t GetLE16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLE16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}


// Takes the lock of the archive mount whose descriptor a file shares.
class MountLock {
public:
    MountLock(FileSub *mount, bool shared) : mount_(shared ? mount : nullptr) {
        if (mount_)
            mount_->Lock();
    }
    ~MountLock() {
        if (mount_)
            mount_->Unlock();
    }
    MountLock(const MountLock &) = delete;
    MountLock &operator=(const MountLock &) = delete;

private:
    FileSub *mount_;
};

} // namespace

const ResultPair File::results[10] = {
    {"RES_UNKNOWN", "Unknown file error"},
    {"RES_FILENOTFOUND", "File not found"},
    {"RES_ALREADYOPEN", "File is already open"},
    {"RES_MODENOTSUPPORTED", "Open mode not supported"},
    {"RES_CANTWRITECOMPRESSED", "Can't write to a compressed file"},
    {"RES_NOTCOMPRESSED", "Can't open non-compressed as read compressed file"},
    {"RES_SUBSTNOTFOUND", "Subst not found"},
    {"RES_FILEALREADYEXISTS", "File already exists"},
    {"RES_READONLY", "File is read-only"},
    {nullptr, nullptr},
};

int32_t File::OpenFileCount() { return g_openFiles.load(); }

File::File() {
    buffer_ = new uint8_t[kBufferSize];
    cursor_ = buffer_;
    flags_ = kOwnsBuffer;
}

File::~File() {
    try {
        Close();
    } catch (...) {
        // A destructor cannot report; the descriptor is released by Close.
    }
    if (flags_ & kOwnsBuffer)
        delete[] buffer_;
    delete[] ahead_;
}

void File::ResetState() {
    cursor_ = buffer_;
    fill_ = 0;
    pending_ = 0;
    position_ = 0;
    rawPosition_ = 0;
    dataStart_ = 0;
    size_ = -1;
    mount_ = nullptr;
    substitution_ = nullptr;
    flags_ &= kOwnsBuffer;
    closeFailed_ = false;
    memberName_ = "";
    aheadFill_ = 0;
}

namespace {
// What a file that is no regular file is, for a message.
const char *NotRegularKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return S_ISREG(mode) ? nullptr : "no regular file";
}
} // namespace

bool File::OpenDisk(const char *name, int openFlags, int permission) {
    Path disk;
    if (mode_ & FileExact::kExactName) {
        if (!FileDisk::Exact(name, disk))
            return false;
        openFlags |= O_NOFOLLOW;
    } else if (!FileDisk::Resolve(name, disk)) {
        return false;
    }
    // A name opened only for reading must be a regular file. The open itself
    // never waits: a FIFO without a writer would block it for good.
    const bool readOnly = (openFlags & O_ACCMODE) == O_RDONLY;
    int fd = open(disk, openFlags | O_CLOEXEC | (readOnly ? O_NONBLOCK : 0), permission);
    if (fd < 0)
        return false;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || S_ISDIR(st.st_mode) || (readOnly && !S_ISREG(st.st_mode))) {
        if (known) refusedKind_ = NotRegularKind(st.st_mode);
        close(fd);
        return false;
    }
    if (readOnly)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    descriptor_ = fd;
    path_ = disk;
    return true;
}

void File::AbortOpen() {
    if (mount_) {
        // No packing and no commit: the open did not happen.
        mode_ &= ~kWriteMask;
        FileSub *m = mount_;
        try {
            m->CloseFile(*this);
        } catch (...) {
        }
        if (descriptor_ >= 0 && !(flags_ & kArchiveDescriptor))
            close(descriptor_);
    } else if (descriptor_ >= 0 && !(flags_ & kArchiveDescriptor)) {
        close(descriptor_);
    }
    descriptor_ = -1;
    mode_ = 0;
    ResetState();
}

ResultClass File::Open(const char *name, uint32_t mode, int32_t encoding) {
    if (!name)
        return Result(RES_FILENOTFOUND);
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return Result(RES_FILENOTFOUND);
    ResultClass result;
    {
        // The list's lock covers the walk over the mounts, not the disk.
        FileSubstList::Guard guard;
        const char *rest;
        if (SubstNode *node = FileSubstList::Resolve(name, FileSubstList::PrefixRule::Open, rest)) {
            result = OpenStart(node, rest, mode, encoding);
            return result.Failed() ? result : OpenFinish();
        }
    }
    result = OpenStart(nullptr, name, mode, encoding);
    return result.Failed() ? result : OpenFinish();
}

ResultClass File::Open(const PString &subst, const char *name, uint32_t mode, int32_t encoding) {
    if (subst.Length() == 0 || !name)
        return Open(name, mode, encoding);
    FileSubstList::DepthGuard depth;
    if (!depth.Ok())
        return Result(RES_FILENOTFOUND);
    ResultClass result;
    {
        FileSubstList::Guard guard;
        if (SubstNode *node = FileSubstList::Lookup(subst)) {
            const char *rest = name;
            if (*rest == '/' || *rest == '\\')
                ++rest;
            result = OpenStart(node, rest, mode, encoding);
            return result.Failed() ? result : OpenFinish();
        }
    }
    return Open(name, mode, encoding);
}

ResultClass File::OpenStart(SubstNode *node, const char *name, uint32_t mode, int32_t encoding) {
    // 1. State and mode checks.
    if (IsOpen())
        return Result(RES_ALREADYOPEN);
    if ((mode & kUnsupportedMask) == kUnsupported)
        return Result(RES_MODENOTSUPPORTED);

    // 2. Encoding, buffer and counters.
    refusedKind_ = nullptr;
    encoding_ = encoding ? encoding : 1;
    ResetState();
    mode_ = mode;
    const uint32_t create = mode & kCreateMask;
    if (create == kCreateTruncate || create == kCreateNew)
        size_ = 0;

    // 3. Open flags. Windows share modes have no meaning here.
    int flags = 0;
    if (create == kOpenAppend)
        flags |= O_CREAT;
    else if (create == kCreateTruncate)
        flags |= O_CREAT | O_TRUNC;
    else if (create == kCreateNew)
        flags |= O_CREAT | O_EXCL;
    const bool writes = (mode & kWriteMask) != 0;
    flags |= writes ? O_RDWR : O_RDONLY;
    const int permission = 0666;

    // 4. The disk or the substitution's mounts, newest first.
    if (!node) {
        if (!OpenDisk(name, flags, permission)) {
            mode_ = 0;
            return Result(create == kCreateNew ? RES_FILEALREADYEXISTS : RES_FILENOTFOUND);
        }
    } else {
        substitution_ = node;
        const bool reading = (mode & kReadMask) != 0;
        bool opened = false;
        for (FileSub *m = node->mounts; m && !opened; m = static_cast<FileSub *>(m->next)) {
            if (!reading) {
                if (m->IsReadOnly())
                    continue;
                opened = m->OpenWrite(*this, name, flags, permission);
            } else {
                // A read-only mount never takes an open that would write.
                if (!m->IsValid() || (writes && m->IsReadOnly()))
                    continue;
                opened = m->OpenRead(*this, name, flags, permission);
            }
        }
        if (!opened) {
            mode_ = 0;
            substitution_ = nullptr;
            return Result(!reading && create == kCreateNew ? RES_FILEALREADYEXISTS : RES_FILENOTFOUND);
        }
    }
    return Result(0);
}

ResultClass File::OpenFinish() {
    const uint32_t create = mode_ & kCreateMask;
    const bool writes = (mode_ & kWriteMask) != 0;

    // A member that shares the archive's descriptor is never written through
    // it: that would overwrite the archive around the member.
    if ((flags_ & kArchiveDescriptor) && writes) {
        AbortOpen();
        return Result(RES_READONLY);
    }
    // Files longer than the 32-bit positions can address are refused.
    if (!(flags_ & kArchiveDescriptor)) {
        struct stat st;
        const bool known = fstat(descriptor_, &st) == 0;
        if (!known || uint64_t(st.st_size) > kMaxLength) {
            const int error = known ? EFBIG : errno;
            AbortOpen();
            errno = error;
            return Result(RES_UNKNOWN);
        }
    }

    // 5. Compression.
    uint32_t read = mode_ & kReadMask;
    if (create == kCreateTruncate || create == kCreateNew) {
        if (read == kReadDetect)
            mode_ = (mode_ & ~kReadMask) | kReadPlain;
    } else if (read == kReadDetect || read == kReadCompressed) {
        const bool shortHeader = mount_ && mount_->IsKind(0) && mount_->GetVersion() == 257;
        const uint32_t want = shortHeader ? 4 : 12;
        int64_t got = RawRead(buffer_, want, rawPosition_);
        if (got < 0) {
            AbortOpen();
            return Result(RES_UNKNOWN);
        }
        const bool magic = got >= 4 && std::memcmp(buffer_, "CFIL", 4) == 0;
        if (uint32_t(got) < want || !magic) {
            if (read == kReadCompressed) {
                // "Read compressed" means the file must be "CFIL": a short
                // file is not one either.
                AbortOpen();
                return Result(RES_NOTCOMPRESSED);
            }
            // Plain: the bytes read stay in the buffer as data.
            mode_ = (mode_ & ~kReadMask) | kReadPlain;
            uint32_t n = uint32_t(got);
            if (size_ >= 0)
                n = std::min(n, uint32_t(size_));
            fill_ = n;
            cursor_ = buffer_;
            rawPosition_ += n;
        } else {
            if (writes) {
                AbortOpen();
                return Result(RES_CANTWRITECOMPRESSED);
            }
            mode_ = (mode_ & ~kReadMask) | kReadCompressed;
            dataStart_ += want;
            rawPosition_ = dataStart_;
            if (want == 12 && GetLE32(buffer_ + 4) > 256) {
                uint32_t length = GetLE32(buffer_ + 8);
                if (length > kMaxLength) {
                    AbortOpen();
                    return Result(RES_UNKNOWN);
                }
                size_ = int32_t(length);
            }
        }
    }

    // 6. Append mode starts at the end.
    g_openFiles.fetch_add(1);
    if (create == kOpenAppend) {
        try {
            int32_t end = Size();
            if (IsCompressedRead()) {
                Seek(0, 2);
            } else {
                position_ = uint32_t(end);
                rawPosition_ = dataStart_ + position_;
                fill_ = 0;
                cursor_ = buffer_;
            }
        } catch (const Exception &) {
            Close();
            return Result(RES_UNKNOWN);
        }
    }
    return Result(0);
}

bool File::FlushPending() {
    if (pending_ == 0)
        return true;
    uint32_t count = pending_;
    pending_ = 0;
    cursor_ = buffer_;
    const uint64_t at = uint64_t(dataStart_) + position_ - count;
    bool ok = descriptor_ >= 0 && Platform::WriteAt(descriptor_, at, buffer_, count);
    if (!ok)
        closeFailed_ = true;
    rawPosition_ = uint32_t(dataStart_ + position_);
    return ok;
}

bool File::Flush(bool commit) {
    if (!IsOpen())
        return false;
    bool ok = FlushPending();
    if (commit && ok && !(flags_ & kArchiveDescriptor))
        ok = fsync(descriptor_) == 0;
    return ok;
}

int File::Close() {
    if (!IsOpen())
        return 0;
    bool ok = FlushPending();
    if (mount_) {
        FileSub *m = mount_;
        // A mount that cannot commit a written file (an archive member)
        // throws; the file is closed either way and Close reports -1.
        try {
            m->CloseFile(*this);
        } catch (const Exception &) {
            ok = false;
        }
    } else {
        ok = FinishDescriptor() && ok;
    }
    ok = ok && !closeFailed_;
    descriptor_ = -1;
    mode_ = 0;
    ResetState();
    g_openFiles.fetch_sub(1);
    return ok ? 0 : -1;
}

int File::Discard() {
    if (!IsOpen())
        return 0;
    if (mode_ & kWriteMask) {
        // Without its write bits the file closes as one whose open did not
        // finish: the mounts commit nothing of it.
        pending_ = 0;
        cursor_ = buffer_;
        mode_ &= ~kWriteMask;
    }
    return Close();
}

bool File::FinishDescriptor() {
    bool ok = true;
    if (descriptor_ < 0)
        return true;
    if (!(flags_ & kArchiveDescriptor)) {
        // Data that could not be flushed are not packed: the plain file stays.
        if ((mode_ & kWriteMask) == kWriteCompressed)
            ok = !closeFailed_ && PackCompressed();
        if (close(descriptor_) != 0)
            ok = false;
    }
    descriptor_ = -1;
    return ok;
}

// Packs the plain bytes written into the "CFIL" layout. The file's own
// buffer holds the plain bytes of one chunk; a second block holds the chunk
// header and the coded bytes.
//
// A file its caller marked as its own new file (PackInPlace) is packed in
// memory and written back over itself: nobody sees it until the caller puts
// it in place. Any other file is replaced as a whole
// (Platform::FileReplacement): a kill leaves the plain file or the packed
// one, and no file beside it.
bool File::PackCompressed() {
    struct stat st;
    if (fstat(descriptor_, &st) != 0 || uint64_t(st.st_size) > kMaxLength)
        return false;
    const uint32_t length = uint32_t(st.st_size);

    auto pack = [&](auto &&put) {
        std::vector<uint8_t> chunk(2 + kChunk);
        uint8_t *block = chunk.data();
        uint8_t header[12];
        std::memcpy(header, "CFIL", 4);
        PutLE32(header + 4, kCfilVersion);
        PutLE32(header + 8, length);
        bool ok = put(header, sizeof(header));
        uint32_t done = 0;
        while (ok && done < length) {
            uint32_t want = std::min(kChunk, length - done);
            int64_t got = Platform::ReadAt(descriptor_, done, buffer_, want);
            if (got <= 0) {
                ok = false; // the file ended before its length: never a half file
                break;
            }
            int coded = PairCompress(block + 2, buffer_, int(got));
            if (coded < 0 || uint32_t(coded) > kChunk) {
                ok = false;
                break;
            }
            uint16_t h = uint16_t(coded);
            if (coded == int(got))
                h |= 0x8000; // stored raw
            PutLE16(block, h);
            ok = put(block, size_t(coded) + 2);
            done += uint32_t(got);
        }
        return ok;
    };

    if (flags_ & kPackInPlace) {
        std::vector<uint8_t> packed;
        const bool ok = pack([&](const void *data, size_t count) {
            const uint8_t *bytes = static_cast<const uint8_t *>(data);
            packed.insert(packed.end(), bytes, bytes + count);
            return true;
        });
        return ok && Platform::WriteAt(descriptor_, 0, packed.data(), packed.size()) &&
               ftruncate(descriptor_, off_t(packed.size())) == 0;
    }

    Platform::FileReplacement replacement;
    if (!replacement.Begin(path_.Text(), st.st_mode & 07777))
        return false;
    const int out = replacement.Descriptor();
    const bool ok = pack([&](const void *data, size_t count) { return Platform::WriteAll(out, data, count); }) &&
                    fchmod(out, st.st_mode & 07777) == 0;
    return ok && replacement.Commit();
}

int64_t File::RawRead(void *data, uint32_t count, uint64_t offset) {
    MountLock lock(mount_, (flags_ & kArchiveDescriptor) != 0);
    return Platform::ReadAt(descriptor_, offset, data, count);
}

bool File::RawWrite(const void *data, uint32_t count, uint64_t offset) {
    return Platform::WriteAt(descriptor_, offset, data, count);
}

const uint8_t *File::RawAhead(uint64_t offset, uint32_t count) {
    if (offset >= aheadStart_ && offset - aheadStart_ <= aheadFill_ &&
        aheadFill_ - (offset - aheadStart_) >= count)
        return ahead_ + (offset - aheadStart_);
    if (count > kAheadSize)
        return nullptr;
    if (!ahead_)
        ahead_ = new uint8_t[kAheadSize];
    aheadFill_ = 0;
    aheadStart_ = offset;
    const int64_t got = RawRead(ahead_, kAheadSize, offset);
    if (got < 0)
        return nullptr;
    aheadFill_ = uint32_t(got);
    return aheadFill_ >= count ? ahead_ : nullptr;
}

int32_t File::ReadChunk(uint8_t *out) {
    const uint8_t *h = RawAhead(rawPosition_, 2);
    if (!h)
        return -1;
    const uint16_t header = GetLE16(h);
    const uint32_t stored = header & 0x7FFF;
    // A raw chunk never holds more than one chunk of plain bytes.
    if ((header & 0x8000) && stored > kChunk)
        return -1;
    const uint8_t *chunk = RawAhead(rawPosition_, 2 + stored);
    if (!chunk)
        return -1;
    int n;
    if (header & 0x8000) {
        std::memcpy(out, chunk + 2, stored);
        n = int(stored);
    } else {
        n = PairExpand(out, int(kChunk), chunk + 2, int(stored));
        if (n < 0)
            return -1;
    }
    rawPosition_ = uint32_t(rawPosition_ + 2 + stored);
    return n;
}

int32_t File::ScanCompressedLength() {
    uint64_t raw = dataStart_;
    uint64_t total = 0;
    uint64_t lastCoded = 0;
    bool lastIsCoded = false;
    for (;;) {
        const uint8_t *h = RawAhead(raw, 2);
        if (!h)
            break;
        const uint16_t header = GetLE16(h);
        const uint32_t stored = header & 0x7FFF;
        if (header & 0x8000) {
            total += stored;
            lastIsCoded = false;
        } else {
            total += kChunk;
            lastCoded = raw;
            lastIsCoded = true;
        }
        raw += 2 + stored;
        if (total > kMaxLength)
            return int32_t(kMaxLength);
    }
    if (lastIsCoded) {
        // The last coded chunk may hold fewer than 16384 bytes: expand it.
        uint32_t keep = rawPosition_;
        rawPosition_ = uint32_t(lastCoded);
        uint8_t *scratch = new uint8_t[kChunk];
        int32_t n = ReadChunk(scratch);
        delete[] scratch;
        rawPosition_ = keep;
        total -= kChunk;
        if (n > 0)
            total += uint32_t(n);
    }
    return int32_t(std::min<uint64_t>(total, kMaxLength));
}

int32_t File::Size() {
    if (size_ >= 0)
        return size_;
    if (!IsOpen())
        throw FileEx(kSource, 2759, "Size() failed to get file length");
    if (IsCompressedRead()) {
        size_ = ScanCompressedLength();
        return size_;
    }
    FlushPending();
    struct stat st;
    if (fstat(descriptor_, &st) != 0)
        throw FileEx(kSource, 2759, "Size() failed to get file length");
    uint64_t length = uint64_t(st.st_size);
    length = length > dataStart_ ? length - dataStart_ : 0;
    size_ = int32_t(std::min<uint64_t>(length, kMaxLength));
    return size_;
}

uint32_t File::Available() const {
    if (pending_ > 0)
        return 0; // the buffer holds written data
    uint32_t avail = uint32_t(buffer_ + fill_ - cursor_);
    if (size_ >= 0)
        avail = position_ >= uint32_t(size_) ? 0 : std::min(avail, uint32_t(size_) - position_);
    return avail;
}

bool File::Refill() {
    fill_ = 0;
    cursor_ = buffer_;
    if (size_ < 0)
        Size();
    while (position_ < uint32_t(size_)) {
        if (IsCompressedRead()) {
            int32_t n = ReadChunk(buffer_);
            if (n < 0) {
                size_ = 0; // a damaged or cut chunk ends the file
                return false;
            }
            if (n == 0)
                continue; // an empty chunk; the raw position moved on
            fill_ = uint32_t(n);
            return true;
        }
        uint32_t want = std::min(kChunk, uint32_t(size_) - position_);
        int64_t n = RawRead(buffer_, want, uint64_t(dataStart_) + position_);
        if (n <= 0) {
            size_ = 0;
            return false;
        }
        fill_ = uint32_t(n);
        rawPosition_ = dataStart_ + position_ + uint32_t(n);
        return true;
    }
    return false;
}

namespace {

template <typename Bytes>
bool ReadAllInto(File &file, Bytes &out, uint32_t count, bool sizeKnown) {
    // The most the output grows ahead of the bytes read.
    constexpr uint32_t kPiece = 1u << 20;
    out.clear();
    if (sizeKnown) out.reserve(count);
    while (out.size() < count) {
        const size_t at = out.size();
        const uint32_t piece = std::min<uint32_t>(count - uint32_t(at), kPiece);
        out.resize(at + piece);
        const uint32_t got = file.Read(reinterpret_cast<uint8_t *>(out.data()) + at, piece, 1);
        if (got != piece) {
            out.resize(at + std::min(got, piece));
            return false;
        }
    }
    return true;
}

} // namespace

bool File::ReadAll(std::string &out, uint32_t count) {
    return ReadAllInto(*this, out, count, !(flags_ & kArchiveDescriptor) && !IsCompressedRead());
}

bool File::ReadAll(std::vector<uint8_t> &out, uint32_t count) {
    return ReadAllInto(*this, out, count, !(flags_ & kArchiveDescriptor) && !IsCompressedRead());
}

uint32_t File::Read(void *data, uint32_t count, uint32_t size) {
    if (!IsOpen())
        throw FileEx(kSource, 1979, "Read() File is not open");
    if ((mode_ & kReadMask) == 0)
        throw FileEx(kSource, 1983, "Read() File not open for reading");
    if (size == 0 || count == 0 || !data)
        return 0;
    FlushPending();
    const uint64_t total = std::min<uint64_t>(uint64_t(count) * size, kMaxLength);
    auto *out = static_cast<uint8_t *>(data);
    uint64_t done = 0;
    while (done < total) {
        uint32_t avail = Available();
        if (avail > 0) {
            uint32_t take = uint32_t(std::min<uint64_t>(avail, total - done));
            std::memcpy(out + done, cursor_, take);
            cursor_ += take;
            position_ += take;
            done += take;
            continue;
        }
        // The buffer is used up.
        fill_ = 0;
        cursor_ = buffer_;
        if (size_ < 0)
            Size();
        if (position_ >= uint32_t(size_))
            break;
        const uint32_t remaining = uint32_t(size_) - position_;
        const uint64_t want = total - done;
        if (want > kChunk - 1 && remaining > kChunk - 1) {
            // Large requests bypass the buffer.
            if (IsCompressedRead()) {
                int32_t n = ReadChunk(out + done);
                if (n < 0) {
                    size_ = 0;
                    break;
                }
                uint32_t take = std::min(uint32_t(n), remaining);
                position_ += take;
                done += take;
            } else {
                uint32_t ask = uint32_t(std::min<uint64_t>(want, remaining));
                int64_t n = RawRead(out + done, ask, uint64_t(dataStart_) + position_);
                if (n <= 0) {
                    size_ = 0;
                    break;
                }
                position_ += uint32_t(n);
                done += uint64_t(n);
                rawPosition_ = dataStart_ + position_;
            }
            continue;
        }
        if (!Refill())
            break;
    }
    return uint32_t(done / size);
}

uint32_t File::Write(const void *data, uint32_t count, uint32_t size) {
    if (!IsOpen())
        throw FileEx(kSource, 2046, "Write() File not open");
    if ((mode_ & kWriteMask) == 0)
        throw FileEx(kSource, 2050, "Write() File not open for writing");
    if (size == 0 || count == 0 || !data)
        return 0;
    uint64_t total = uint64_t(count) * size;
    if (position_ >= kMaxLength)
        return 0;
    total = std::min<uint64_t>(total, kMaxLength - position_);
    if (fill_ > 0) {
        // Read-ahead is dropped; writing goes on at the logical position.
        fill_ = 0;
        cursor_ = buffer_;
        rawPosition_ = dataStart_ + position_;
    }
    const auto *in = static_cast<const uint8_t *>(data);
    uint64_t done = 0;
    if (total > kChunk - 1 || pending_ > kChunk - 1) {
        if (!FlushPending())
            return 0;
        if (RawWrite(in, uint32_t(total), uint64_t(dataStart_) + position_))
            done = total;
        else
            closeFailed_ = true;
        position_ += uint32_t(done);
        rawPosition_ = dataStart_ + position_;
    } else {
        while (done < total) {
            uint32_t take = uint32_t(std::min<uint64_t>(kChunk - pending_, total - done));
            std::memcpy(buffer_ + pending_, in + done, take);
            pending_ += take;
            cursor_ = buffer_ + pending_;
            position_ += take;
            done += take;
            if (pending_ == kChunk && !FlushPending())
                break;
        }
    }
    if (size_ >= 0 && position_ > uint32_t(size_))
        size_ = int32_t(position_);
    return uint32_t(done / size);
}

int32_t File::Seek(int32_t offset, int whence) {
    if (!IsOpen())
        return -1;
    if ((mode_ & kWriteMask) == kWriteCompressed)
        throw FileEx(kSource, 2252, "Seek() Can't seek writing compressed file");
    FlushPending();
    int64_t target;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        target = int64_t(position_) + offset;
        break;
    case 2:
        target = int64_t(Size()) - offset;
        break;
    default:
        return -1;
    }
    if (target < 0 || target > int64_t(kMaxLength))
        return -1;
    const uint32_t to = uint32_t(target);

    if (!IsCompressedRead()) {
        position_ = to;
        rawPosition_ = dataStart_ + to;
        fill_ = 0;
        cursor_ = buffer_;
        return int32_t(to);
    }

    // Compressed: inside the chunk in the buffer only the cursor moves.
    const uint32_t bufferStart = position_ - uint32_t(cursor_ - buffer_);
    if (fill_ > 0 && to >= bufferStart && to < bufferStart + fill_) {
        cursor_ = buffer_ + (to - bufferStart);
        position_ = to;
        return int32_t(to);
    }
    if (size_ < 0)
        Size();
    if (to >= uint32_t(size_)) {
        // At or past the end nothing is read; the next read ends at once.
        position_ = to;
        fill_ = 0;
        cursor_ = buffer_;
        return int32_t(to);
    }
    // Walk the chunk headers to the chunk that holds the target.
    uint64_t total = 0;
    uint64_t raw = dataStart_;
    if (fill_ > 0 && to >= bufferStart + fill_) {
        total = uint64_t(bufferStart) + fill_;
        raw = rawPosition_;
    }
    fill_ = 0;
    cursor_ = buffer_;
    for (;;) {
        const uint8_t *h = RawAhead(raw, 2);
        if (!h)
            break;
        const uint16_t header = GetLE16(h);
        const uint32_t stored = header & 0x7FFF;
        const uint32_t plain = (header & 0x8000) ? stored : kChunk;
        if (total + plain > to) {
            rawPosition_ = uint32_t(raw);
            int32_t n = ReadChunk(buffer_);
            if (n < 0 || uint64_t(n) <= to - total)
                break;
            fill_ = uint32_t(n);
            cursor_ = buffer_ + (to - total);
            position_ = to;
            return int32_t(to);
        }
        total += plain;
        raw += 2 + uint64_t(stored);
    }
    size_ = 0;
    fill_ = 0;
    cursor_ = buffer_;
    return -1;
}

bool File::Eof() {
    if (!IsOpen() || (mode_ & kReadMask) == 0)
        return true;
    if (pending_ == 0 && Available() > 0)
        return false;
    return int64_t(position_) >= int64_t(Size());
}

int32_t File::DetectEncoding() {
    const int32_t start = Seek(0, 1);
    uint8_t bom[2];
    if (Read(bom, 1, 2) == 1 && bom[0] == 0xFF && bom[1] == 0xFE) {
        encoding_ = 2;
    } else {
        encoding_ = 1;
        if (start >= 0)
            Seek(start, 0);
    }
    return encoding_;
}

int File::ReadLine(char *buffer, int size, int32_t encoding) {
    if (size < 2 || !buffer || !IsOpen() || (mode_ & kReadMask) == 0)
        return 0;
    FlushPending();
    if (encoding == 0)
        encoding = encoding_;

    if (encoding != 2) {
        // ANSI: the bytes up to and including "\n", at most size - 2 of them.
        const uint32_t limit = uint32_t(size) - 2;
        uint32_t stored = 0;
        for (;;) {
            uint32_t avail = Available();
            if (avail == 0) {
                if (!Refill() || (avail = Available()) == 0)
                    break;
            }
            const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(cursor_, '\n', avail));
            uint32_t take = nl ? uint32_t(nl - cursor_) + 1 : avail;
            uint32_t copy = std::min(take, limit - stored);
            std::memcpy(buffer + stored, cursor_, copy);
            stored += copy;
            cursor_ += take;
            position_ += take;
            if (nl)
                break;
        }
        buffer[stored] = 0;
        return int(stored);
    }

    // UTF-16: units up to and including 0x000A, at most (size & ~1) - 2
    // bytes of them, then converted to UTF-8 within the caller's buffer.
    const uint32_t maxUnits = (uint32_t(size & ~1) - 2) / 2;
    uint16_t stack[2048];
    uint16_t *units = size < 4095 ? stack : new uint16_t[size_t(size) / 2 + 1];
    uint32_t count = 0;
    uint8_t pair[2];
    int have = 0;
    bool ended = false;
    while (!ended) {
        uint32_t avail = Available();
        if (avail == 0) {
            if (!Refill() || (avail = Available()) == 0)
                break;
        }
        while (avail > 0) {
            pair[have++] = *cursor_++;
            ++position_;
            --avail;
            if (have < 2)
                continue;
            have = 0;
            const uint16_t unit = uint16_t(pair[0] | (pair[1] << 8));
            if (count < maxUnits)
                units[count++] = unit;
            if (unit == 0x000A) {
                ended = true;
                break;
            }
        }
    }
    size_t n = Utf16ToUtf8(units, count, buffer, size_t(size));
    if (units != stack)
        delete[] units;
    return int(n);
}

} // namespace Vok
