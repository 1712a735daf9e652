#include "bexlin/PatchConverter.h"

#include "bexlin/ArchiveReplace.h"
#include "bexlin/BsPatch.h"
#include "bexlin/MD5.h"
#include "bexlin/Tool.h"
#include "contentdata/Utilities.h"
#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokbase/Crc32.h"
#include "vokbase/FileSubArchive.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/platform/Descriptor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// The registry of archive databases.

struct RegistryEntry {
    Vok::PString mountName;
    MorvexResourceDatabase *database;
    int uses;
};

using Vok::EscapedName;

std::mutex g_registryLock;
std::vector<RegistryEntry> g_registry;
constexpr size_t kRegistrySize = 256;

// ---------------------------------------------------------------------------

std::string Lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

std::string FolderOf(const std::string &path) {
    const size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return "";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

std::string FileNameOf(const std::string &path) {
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string BaseNameOf(const std::string &path) {
    std::string name = FileNameOf(path);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

bool HasVkaExtension(const std::string &path) {
    const std::string name = FileNameOf(path);
    const size_t dot = name.find_last_of('.');
    return dot != std::string::npos && Lower(name.substr(dot + 1)) == "vka";
}

std::string Join(const std::string &a, const std::string &b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

// True when the file is a regular file that starts with an archive header
// ("ARCH", "INFO" of 32 bytes, the magic word). The open never waits: a
// FIFO named as an archive would block it for good.
bool LooksLikeArchive(const std::string &path) {
    struct stat st;
    const int fd = Vok::Platform::OpenWithoutWaiting(path.c_str(), O_RDONLY, st);
    if (fd < 0) return false;
    unsigned char head[16];
    const bool regular = S_ISREG(st.st_mode);
    const ssize_t n = regular ? ::pread(fd, head, sizeof head, 0) : -1;
    ::close(fd);
    if (n != ssize_t(sizeof head)) return false;
    const uint32_t length = uint32_t(head[8]) | (uint32_t(head[9]) << 8) | (uint32_t(head[10]) << 16) | (uint32_t(head[11]) << 24);
    const uint32_t magic = uint32_t(head[12]) | (uint32_t(head[13]) << 8) | (uint32_t(head[14]) << 16) | (uint32_t(head[15]) << 24);
    return std::memcmp(head, "ARCH", 4) == 0 && std::memcmp(head + 4, "INFO", 4) == 0 && length == 32 &&
           magic == Vok::FileSubArchive::kMagic;
}

bool IsHexDigest(const std::string &text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// True when a member name can be held by the list files and applied where
// the patch goes: relative, "/"-separated components that are neither
// empty, "." nor "..", and no "\\", ":", line break or NUL.
bool StorableName(const std::string &path) {
    return path.find_first_of(std::string("\\:\r\n\0", 5)) == std::string::npos &&
           Vok::File::Path::IsSafeRelativeName(path.c_str()) && Vok::IsPlainMemberPath(path);
}

void Unmount(const std::string &mount, bool &mounted) {
    if (!mounted) return;
    mounted = false;
    try {
        Vok::File::Subst(mount.c_str(), nullptr);
    } catch (const Vok::Exception &) {
    }
}

// Why a copy of a member failed.
enum class CopyFailure { kNone, kOpen, kDamaged, kWrite };

const char *const kEmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

// The archive being built, in the run's work folder.
const char kOutputName[] = "new.vka";

// The archive of a mount (null for one that is not an archive).
Vok::FileSubArchive *ArchiveOf(const std::string &mount) { return Vok::ArchiveMountOf(Vok::PString(mount.c_str())); }

// Reads a member's plain bytes, handing each piece to sink (false: a write
// failed), and checks them against the member's record (plain size and
// CRC): the caller keeps nothing of a member that reads kDamaged. digest
// receives the bytes' MD5.
template <typename Sink>
CopyFailure ReadChecked(const std::string &mount, const std::string &name, std::string &digest, Sink &&sink) {
    Vok::FileSubArchive *archive = ArchiveOf(mount);
    Vok::FileSubArchive::StoredInfo info;
    if (!archive || !archive->StoredMember(name.c_str(), info)) return CopyFailure::kOpen;
    Vok::File in;
    if (!in.Open(Vok::PString(mount.c_str()), name.c_str(), Vok::File::kReadDetect).Succeeded()) return CopyFailure::kOpen;
    MD5 md5;
    Vok::Crc32 crc;
    uint64_t total = 0;
    CopyFailure failure = CopyFailure::kNone;
    try {
        static std::vector<unsigned char> chunk(1 << 16);
        uint32_t n;
        while ((n = in.Read(chunk.data(), uint32_t(chunk.size()), 1)) > 0) {
            md5.update(chunk.data(), n);
            crc.Update(chunk.data(), n);
            total += n;
            if (!sink(chunk.data(), size_t(n))) {
                failure = CopyFailure::kWrite;
                break;
            }
        }
    } catch (const Vok::Exception &) {
        failure = CopyFailure::kDamaged;
    }
    in.Close();
    if (failure == CopyFailure::kNone && (total != info.record.plainSize || crc.Value() != info.record.crc))
        failure = CopyFailure::kDamaged;
    md5.finalize();
    char *hex = md5.hex_digest();
    digest = hex;
    delete[] hex;
    return failure;
}

// Copies a member (plain bytes) to a disk file, computing its digest and
// checking the bytes against the member's record. writeError receives
// errno of a failed write of the disk file.
CopyFailure MemberToFile(const std::string &mount, const std::string &name, const std::string &target,
                         std::string &digest, int &writeError) {
    writeError = 0;
    Vok::FileSubArchive::StoredInfo info;
    Vok::FileSubArchive *archive = ArchiveOf(mount);
    if (!archive || !archive->StoredMember(name.c_str(), info)) return CopyFailure::kOpen;
    FILE *out = std::fopen(target.c_str(), "wb");
    if (!out) {
        writeError = errno;
        return CopyFailure::kWrite;
    }
    CopyFailure failure = ReadChecked(mount, name, digest, [&](const unsigned char *data, size_t n) {
        if (std::fwrite(data, 1, n, out) == n) return true;
        writeError = errno;
        return false;
    });
    if (std::fclose(out) != 0 && failure == CopyFailure::kNone) {
        writeError = errno;
        failure = CopyFailure::kWrite;
    }
    return failure;
}

// The digest of a member's checked bytes.
CopyFailure MemberDigest(const std::string &mount, const std::string &name, std::string &digest) {
    return ReadChecked(mount, name, digest, [](const unsigned char *, size_t) { return true; });
}

// The whole member as text, checked against its record.
CopyFailure MemberText(const std::string &mount, const std::string &name, std::string &text) {
    text.clear();
    std::string digest;
    return ReadChecked(mount, name, digest, [&](const unsigned char *data, size_t n) {
        text.append(reinterpret_cast<const char *>(data), n);
        return true;
    });
}

// Prints the line of a failed member copy; false when it failed. The
// errno is taken by reference: the copy that sets it is an argument of the
// same call.
bool ReportCopy(CopyFailure failure, const std::string &path, const std::string &target, const int &writeError) {
    switch (failure) {
    case CopyFailure::kNone: return true;
    case CopyFailure::kOpen: std::printf(">>>> OPEN ERROR %s\n", EscapedName(path).c_str()); break;
    case CopyFailure::kDamaged: std::printf(">>>> CRC ERROR %s\n", EscapedName(path).c_str()); break;
    case CopyFailure::kWrite:
        std::printf(">>>> WRITE ERROR %s: %s: %s\n", EscapedName(path).c_str(), target.c_str(),
                    std::strerror(writeError ? writeError : EIO));
        break;
    }
    return false;
}

// The key under which the archive finds a name: ASCII lower case, "/".
std::string NameKey(const std::string &name) {
    std::string key;
    for (char c : name) key += c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return key;
}

// True when the member of that name exists under exactly that name (the
// archive finds names whatever their case).
bool HasExactly(const std::string &mount, const std::string &name) {
    Vok::FileSubArchive *archive = ArchiveOf(mount);
    Vok::FileSubArchive::StoredInfo info;
    if (!archive || !archive->StoredMember(name.c_str(), info)) return false;
    std::string stored = info.record.name;
    for (char &c : stored)
        if (c == '\\') c = '/';
    while (!stored.empty() && stored[0] == '/') stored.erase(0, 1);
    return stored == name;
}

// True when both members are stored byte for byte alike under equal records
// and those bytes are what their record says: their plain bytes are equal
// without being expanded or digested.
bool SameStored(const std::string &mountA, const std::string &mountB, const std::string &name) {
    Vok::FileSubArchive *a = ArchiveOf(mountA), *b = ArchiveOf(mountB);
    Vok::FileSubArchive::StoredInfo x, y;
    if (!a || !b || !a->StoredMember(name.c_str(), x) || !b->StoredMember(name.c_str(), y)) return false;
    if (x.storedSize != y.storedSize || x.headerBytes != y.headerBytes || x.record.plainSize != y.record.plainSize ||
        x.record.crc != y.record.crc || x.record.flags != y.record.flags)
        return false;
    constexpr size_t kPiece = size_t(1) << 20;
    static std::unique_ptr<unsigned char[]> p(new unsigned char[kPiece]), q(new unsigned char[kPiece]);
    // Stored plain, the bytes compared are the plain bytes: their CRC is
    // checked on the way; compressed ones are checked after.
    const bool plain = x.headerBytes == 0;
    Vok::Crc32 crc;
    for (uint64_t done = 0; done < x.storedSize;) {
        const size_t n = size_t(std::min<uint64_t>(kPiece, x.storedSize - done));
        if (a->ReadStored(x.dataOffset + done, p.get(), n) != int64_t(n) ||
            b->ReadStored(y.dataOffset + done, q.get(), n) != int64_t(n) || std::memcmp(p.get(), q.get(), n) != 0)
            return false;
        if (plain) crc.Update(p.get(), n);
        done += n;
    }
    if (plain) return x.storedSize == x.record.plainSize && crc.Value() == x.record.crc;
    return a->CheckStored(name.c_str()) == Vok::FileSubArchive::StoredResult::kDone;
}

// Tells every damaged record and a failed open of the archive of a mount;
// false when there was any.
bool ArchiveSound(const std::string &mount, const std::string &path) {
    Vok::FileSubArchive *archive = ArchiveOf(mount);
    if (!archive || !archive->IsValid()) {
        std::printf(">>>> Unable to read archive \"%s\": %s\n", path.c_str(),
                    archive && archive->OpenError() ? archive->OpenErrorText() : "not an archive");
        return false;
    }
    archive->ScanAll();
    const std::vector<std::string> damage = archive->Damage();
    for (const std::string &what : damage)
        std::printf(">>>> DAMAGED ARCHIVE \"%s\": %s\n", path.c_str(), EscapedName(what).c_str());
    return damage.empty();
}

// The MD5 of a disk file as text ("" when it cannot be read).
std::string FileDigest(const std::string &path);

// Writes a disk file as a member: compressed when longer than 1024 bytes
// (unless stored is asked), stored otherwise. An empty file gives an empty
// member. False on any failure.
// errno of the failure, kept for its message.
int g_memberWriteError = 0;

bool FileToMember(const std::string &source, const std::string &mount, const std::string &name, bool stored = false) {
    g_memberWriteError = 0;
    FILE *in = std::fopen(source.c_str(), "rb");
    if (!in) {
        g_memberWriteError = errno;
        return false;
    }
    struct stat info;
    if (fstat(fileno(in), &info) != 0) {
        g_memberWriteError = errno;
        std::fclose(in);
        return false;
    }
    const bool compress = !stored && info.st_size > 1024;
    Vok::File out;
    const uint32_t mode = (compress ? Vok::File::kWriteCompressed : 0x1u) | Vok::File::kCreateTruncate;
    errno = 0;
    bool ok = out.Open(Vok::PString(mount.c_str()), name.c_str(), mode).Succeeded();
    if (!ok) g_memberWriteError = errno;
    try {
        std::vector<unsigned char> chunk(1 << 16);
        size_t n;
        while (ok && (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
            errno = 0;
            if (out.Write(chunk.data(), uint32_t(n), 1) != n) {
                g_memberWriteError = errno;
                ok = false;
            }
        }
        if (std::ferror(in)) {
            g_memberWriteError = errno;
            ok = false;
        }
        errno = 0;
        if (out.IsOpen() && out.Close() != 0) {
            if (ok) g_memberWriteError = errno;
            ok = false;
        }
    } catch (const Vok::Exception &) {
        if (!g_memberWriteError) g_memberWriteError = errno;
        ok = false;
    }
    std::fclose(in);
    return ok;
}

// The line of a member that could not be written into the archive being
// built, with the system's reason.
void ReportMemberWrite(const std::string &path, const std::string &archive) {
    std::printf(">>>> WRITE ERROR %s: %s: %s\n", EscapedName(path).c_str(), archive.c_str(),
                std::strerror(g_memberWriteError ? g_memberWriteError : EIO));
}

// Empty when size bytes can be written to the file at path (their room is
// taken for a moment), else the system's reason. It is made when missing.
std::string WriteRoom(const std::string &path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::strerror(errno);
    int error = size > 0 ? ::posix_fallocate(fd, 0, off_t(size)) : 0;
    // A file system that cannot reserve room says nothing about it.
    if (error == EOPNOTSUPP || error == EINVAL || error == ENOSYS) error = 0;
    ::close(fd);
    return error ? std::strerror(error) : "";
}

// The room taken for a difference's result: the length its header names,
// which is outside input, only as far as the inputs in hand make it likely
// (a few times their length): a difference of a hundred bytes naming 4 GB
// takes no 4 GB of disk before its application refuses it. A longer result
// still gets its room as vokpatch writes it.
uint64_t ResultRoom(uint64_t newSize, const std::string &srcFile, const std::string &difFile) {
    struct stat src {}, dif {};
    const uint64_t inputs = (::stat(srcFile.c_str(), &src) == 0 ? uint64_t(src.st_size) : 0) +
                            (::stat(difFile.c_str(), &dif) == 0 ? uint64_t(dif.st_size) : 0);
    return std::min<uint64_t>(newSize, 2 * inputs + (uint64_t(64) << 20));
}

// The new file's length a difference file names, read from its header.
bool DifferenceNewSize(const std::string &difFile, uint64_t &newSize) {
    unsigned char head[32];
    const int fd = ::open(difFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool read = Vok::Platform::ReadExact(fd, 0, head, sizeof head);
    ::close(fd);
    return read && BsDiffNewSize(head, sizeof head, newSize);
}

bool TextToMember(const std::string &text, const std::string &mount, const std::string &name) {
    Vok::File out;
    errno = 0;
    bool ok = out.Open(Vok::PString(mount.c_str()), name.c_str(), 0x1u | Vok::File::kCreateTruncate).Succeeded();
    try {
        if (ok && !text.empty() && out.Write(text.data(), uint32_t(text.size()), 1) != text.size()) ok = false;
        if (ok) errno = 0;
        if (out.IsOpen() && out.Close() != 0) ok = false;
    } catch (const Vok::Exception &) {
        ok = false;
    }
    g_memberWriteError = ok ? 0 : errno;
    return ok;
}

bool MemberExists(const std::string &mount, const std::string &name) {
    try {
        return Vok::File::Exists(Vok::PString(mount.c_str()), name.c_str()).Succeeded();
    } catch (const Vok::Exception &) {
        return false;
    }
}

// A path as the file layer finds it: the exact name, else an existing one
// that differs only in case (the path itself when neither exists).
std::string DiskName(const std::string &path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) return path;
    Vok::File::Path disk;
    if (Vok::FileDisk::Resolve(path.c_str(), disk) && !disk.Truncated() && disk.Length() != 0) return disk.Text();
    return path;
}

std::string ProgramFolder() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = 0;
    return FolderOf(buffer);
}

std::string DigestText(const Vok::PString &digest) {
    const char *text = digest;
    return text ? text : "";
}

std::string FileDigest(const std::string &path) { return DigestText(FileMD5(path.c_str())); }

std::string BytesDigest(const std::string &bytes) {
    MD5 md5;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
    for (size_t done = 0; done < bytes.size();) {
        const uint32_t piece = uint32_t(std::min<size_t>(bytes.size() - done, size_t(1) << 30));
        md5.update(data + done, piece);
        done += piece;
    }
    md5.finalize();
    char *hex = md5.hex_digest();
    std::string digest = hex;
    delete[] hex;
    return digest;
}

// A whole disk file; false with errno set.
bool ReadWholeFile(const std::string &path, std::string &out) {
    out.clear();
    FILE *in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    struct stat info;
    if (fstat(fileno(in), &info) == 0 && info.st_size > 0) out.reserve(size_t(info.st_size));
    char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) out.append(chunk, n);
    const bool ok = !std::ferror(in);
    std::fclose(in);
    return ok;
}

std::string ListText(const std::map<std::string, std::string> &list) {
    std::string text;
    for (const auto &[path, digests] : list) text += path + "\n" + digests + "\n";
    return text;
}

} // namespace

// ---------------------------------------------------------------------------

namespace bexlin {

MorvexResourceDatabase *AcquireAssetArchive(const Vok::PString &mountName, const Vok::PString &folder) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    for (RegistryEntry &entry : g_registry) {
        if (entry.mountName == mountName) {
            ++entry.uses;
            return entry.database;
        }
    }
    if (g_registry.size() >= kRegistrySize) {
        for (size_t i = 0; i < g_registry.size();) {
            if (g_registry[i].uses == 0) {
                delete g_registry[i].database;
                g_registry[i] = g_registry.back();
                g_registry.pop_back();
            } else {
                ++i;
            }
        }
        if (g_registry.size() >= kRegistrySize) return nullptr;
    }
    const bool exists = MorvexResourceDatabase::ArchiveExists(mountName, folder);
    auto *database = new MorvexResourceDatabase(exists, mountName, folder);
    g_registry.push_back({mountName, database, 1});
    return database;
}

void ReleaseAssetArchive(MorvexResourceDatabase *database) {
    if (!database) return;
    std::lock_guard<std::mutex> lock(g_registryLock);
    for (RegistryEntry &entry : g_registry)
        if (entry.database == database && entry.uses > 0) --entry.uses;
}

void ShutdownAssetArchives() {
    std::lock_guard<std::mutex> lock(g_registryLock);
    for (RegistryEntry &entry : g_registry) delete entry.database;
    g_registry.clear();
}

} // namespace bexlin

// Removes the entry and its mount at once (the archive file is about to be
// replaced).
static void DropAssetArchive(MorvexResourceDatabase *database) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    for (size_t i = 0; i < g_registry.size(); ++i) {
        if (g_registry[i].database == database) {
            delete database;
            g_registry[i] = g_registry.back();
            g_registry.pop_back();
            return;
        }
    }
}

bool ParsePatchList(const std::string &text, int fieldsPerEntry, std::map<std::string, std::string> &out) {
    out.clear();
    if (text.empty()) return true;
    if (text.back() != '\n') return false;
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() % size_t(fieldsPerEntry) != 0) return false;
    for (size_t i = 0; i < fields.size(); i += size_t(fieldsPerEntry)) {
        const std::string &path = fields[i];
        if (!StorableName(path)) return false;
        std::string digests;
        for (int k = 1; k < fieldsPerEntry; ++k) {
            if (!IsHexDigest(fields[i + size_t(k)])) return false;
            digests += (k > 1 ? "\n" : "") + fields[i + size_t(k)];
        }
        if (!out.emplace(path, digests).second) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

ConvertBase::~ConvertBase() { ReleaseInput(); }

void ConvertBase::ReleaseInput() {
    bexlin::ReleaseAssetArchive(inputDatabase_);
    inputDatabase_ = nullptr;
    Unmount(inputMount_, ownInputMount_);
}

void ConvertBase::Usage() {
    std::printf("Usage: bexlin <command> <archive.vka>\n");
    std::fflush(stdout);
}

bool ConvertBase::ParseArgs(int argc, char **argv) {
    if (argc <= 3) return false;
    programFolder_ = ProgramFolder();
    inputPath_ = argv[2];
    const std::string tooLong = ArchiveReplace::LengthRefusal("Archive", inputPath_);
    if (!tooLong.empty()) {
        std::printf("%s \"%s\"\n", tooLong.c_str(), argv[2]);
        return false;
    }
    if (inputPath_.empty() || !Vok::File::Exists(inputPath_.c_str()).Succeeded()) {
        std::printf("Failed to find input archive \"%s\"\n", argv[2]);
        return false;
    }
    // The archive as the file layer found it: the exact name, else the one
    // that differs only in case.
    inputPath_ = DiskName(inputPath_);
    if (!HasVkaExtension(inputPath_) || !LooksLikeArchive(inputPath_)) {
        std::printf("Invalid input archive \"%s\"\n", argv[2]);
        return false;
    }
    inputMount_ = Lower(BaseNameOf(inputPath_));
    if (inputMount_.size() < 2) {
        // A one-letter name: mounted here at the archive's own path.
        try {
            ownInputMount_ = Vok::File::Subst(inputMount_.c_str(), inputPath_.c_str(), false);
        } catch (const Vok::Exception &) {
            ownInputMount_ = false;
        }
        if (!ownInputMount_) {
            std::printf("Unable to mount input archive \"%s\"\n", argv[2]);
            return false;
        }
        return true;
    }
    inputDatabase_ = bexlin::AcquireAssetArchive(Vok::PString(inputMount_.c_str()), Vok::PString(FolderOf(inputPath_).c_str()));
    if (!inputDatabase_ || !inputDatabase_->IsMounted() || !inputDatabase_->IsArchive()) {
        std::printf("Unable to mount input archive \"%s\"\n", argv[2]);
        return false;
    }
    // The database mounts "<folder>/<mount name>.vka", which finds Base.vka
    // for mount "base" only while the folder holds no base.vka: an archive
    // whose name has upper-case letters is mounted again at its own path,
    // under the same name (the database still removes it at the end).
    if (FileNameOf(inputPath_) != inputMount_ + ".vka") {
        bool mounted = false;
        try {
            Vok::File::Subst(inputMount_.c_str(), nullptr);
            mounted = Vok::File::Subst(inputMount_.c_str(), inputPath_.c_str(), false);
        } catch (const Vok::Exception &) {
            mounted = false;
        }
        if (!mounted) {
            std::printf("Unable to mount input archive \"%s\"\n", argv[2]);
            return false;
        }
    }
    return true;
}

namespace {

// Puts names (full name, the part below the folder being ordered) in the
// order a folder walk meets them: archive order, the members of a folder
// together where its first member stands. Folders are told apart as the
// archive finds names (case and separator kind ignored).
void WalkOrder(const std::vector<std::pair<std::string, std::string>> &items, std::vector<std::string> &out) {
    std::vector<std::pair<bool, std::string>> steps; // (a folder, the name or the folder's key)
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> folders;
    for (const auto &[full, rest] : items) {
        const size_t cut = rest.find_first_of("/\\");
        if (cut == std::string::npos) {
            steps.emplace_back(false, full);
            continue;
        }
        const std::string key = Lower(rest.substr(0, cut));
        auto [at, fresh] = folders.try_emplace(key);
        if (fresh) steps.emplace_back(true, key);
        at->second.emplace_back(full, rest.substr(cut + 1));
    }
    for (const auto &[isFolder, name] : steps) {
        if (isFolder) WalkOrder(folders[name], out);
        else out.push_back(name);
    }
}

} // namespace

int ConvertBase::Run() {
    // Every member is met by the name its record holds, also one a folder
    // search would hide or misread ("..", "/x", "a/"): the handler judges it.
    Vok::FileSubArchive *archive = ArchiveOf(inputMount_);
    if (!archive) return WalkFolder("");
    std::vector<std::pair<std::string, std::string>> items;
    for (const Vok::ArchiveMemberRecord &record : archive->MemberRecords()) items.emplace_back(record.name, record.name);
    std::vector<std::string> ordered;
    WalkOrder(items, ordered);
    for (const std::string &name : ordered)
        if (OnFile(name) == 1) return 1;
    return 0;
}

int ConvertBase::WalkFolder(const std::string &folder) {
    // The entries are collected first: the handlers open other members.
    std::vector<std::pair<std::string, bool>> entries;
    const std::string pattern = Join(folder, "*");
    try {
        Vok::File::Find find;
        if (find.Open(pattern.c_str(), Vok::PString(inputMount_.c_str()))) {
            do {
                const std::string name = find.GetName();
                if (name == "." || name == "..") continue;
                entries.emplace_back(Join(folder, name), find.IsFolder());
            } while (find.Next());
        }
    } catch (const Vok::Exception &) {
        std::printf("Unable to open search path \"%s\"\n", pattern.c_str());
        return 1;
    }
    int result = 0;
    for (const auto &[path, isFolder] : entries) {
        result = isFolder ? WalkFolder(path) : OnFile(path);
        if (result == 1) break;
    }
    return result;
}

int ConvertBase::OnFile(const std::string &) { return 0; }

// ---------------------------------------------------------------------------

PatchConverter::~PatchConverter() { Cleanup(); }

void PatchConverter::Usage() {
    std::printf("Usage: bexlin patchdiff <old.vka> <new.vka> <output folder> | bexlin patchapply <archive.vka> <patch.vka>\n");
    std::fflush(stdout);
}

std::string PatchConverter::TempFile(const char *name) const { return replace_.WorkPath(name); }

void PatchConverter::Cleanup() {
    Unmount(secondMount_, secondMounted_);
    Unmount(outputMount_, outputMounted_);
    replace_.End();
}

bool PatchConverter::ParseArgs(int argc, char **argv) {
    // The archive to patch is locked against other writers before it is
    // read: a result is never built from a version another writer is
    // replacing.
    if (argc > 3 && Lower(argv[1]) == "patchapply" && argv[2][0] &&
        ArchiveReplace::LengthRefusal("Archive", argv[2]).empty() &&
        !replace_.Begin(argv[2], ArchiveReplace::Target::kArchive, false))
        setupError_ = replace_.Error();
    if (!ConvertBase::ParseArgs(argc, argv)) return false;
    const std::string word = Lower(argv[1]);
    if (word == "patchdiff") {
        mode_ = kDiff;
    } else if (word == "patchapply") {
        mode_ = kApply;
    } else {
        std::printf("Invalid patch converter operation\n");
        return false;
    }
    secondPath_ = argv[3];
    const std::string tooLong = ArchiveReplace::LengthRefusal("Archive", secondPath_);
    if (!tooLong.empty()) {
        std::printf("%s \"%s\"\n", tooLong.c_str(), argv[3]);
        return false;
    }
    if (secondPath_.empty() || !HasVkaExtension(secondPath_) || !Vok::File::Exists(secondPath_.c_str()).Succeeded() ||
        !LooksLikeArchive(secondPath_)) {
        std::printf("Invalid input archive \"%s\"\n", argv[3]);
        return false;
    }
    secondPath_ = DiskName(secondPath_);
    struct stat first, second;
    if (stat(inputPath_.c_str(), &first) == 0 && stat(secondPath_.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
        first.st_ino == second.st_ino) {
        std::printf("The two archives are one file \"%s\"\n", argv[3]);
        return false;
    }
    if (mode_ == kDiff && argc < 5) return false;

    std::string outputFolder;
    if (mode_ == kDiff) {
        for (const char *p = argv[4]; *p; ++p)
            if (*p != '"') outputFolder += *p;
        if (outputFolder.empty()) return false;
        outputMount_ = inputMount_ + "-diff";
        finalPath_ = Join(outputFolder, outputMount_ + ".vka");
        // The patch archive is an archive bexlin must read again.
        const std::string outputTooLong = ArchiveReplace::LengthRefusal("Output", finalPath_);
        if (!outputTooLong.empty()) {
            std::printf("%s \"%s\"\n", outputTooLong.c_str(), finalPath_.c_str());
            return false;
        }
        // The patch archive never replaces one of the inputs (a symbolic
        // link at its name is replaced itself, whatever it leads to).
        struct stat output;
        if (lstat(finalPath_.c_str(), &output) == 0 &&
            ((output.st_dev == first.st_dev && output.st_ino == first.st_ino) ||
             (output.st_dev == second.st_dev && output.st_ino == second.st_ino))) {
            std::printf("The output is one of the inputs \"%s\"\n", finalPath_.c_str());
            return false;
        }
    } else {
        // The archive is replaced where it really is: through a symbolic
        // link, its target is.
        finalPath_ = replace_.FinalPath().empty() ? inputPath_ : replace_.FinalPath();
        outputFolder = FolderOf(finalPath_);
        outputMount_ = inputMount_ + "-tmp";
    }

    // The second archive is mounted read-only at its own path; with the
    // input's base name it gets the mount name "<name>-out".
    secondMount_ = Lower(BaseNameOf(secondPath_));
    if (secondMount_ == inputMount_) secondMount_ += "-out";
    if (secondMount_.empty() || secondMount_.find_first_of(":/\\") != std::string::npos) {
        std::printf("Invalid input archive \"%s\"\n", argv[3]);
        return false;
    }
    try {
        secondMounted_ = Vok::File::Subst(secondMount_.c_str(), secondPath_.c_str(), false);
    } catch (const Vok::Exception &) {
        secondMounted_ = false;
    }
    if (!secondMounted_) {
        std::printf("Invalid input archive \"%s\"\n", argv[3]);
        return false;
    }

    // From here on a failure is one of the run (exit 2), not of the
    // arguments: Run reports it.
    if (!setupError_.empty()) return true;
    if (mode_ == kDiff && !Vok::File::Md(outputFolder.c_str())) {
        setupError_ = "Unable to make output folder \"" + outputFolder + "\": " + std::strerror(errno);
        return true;
    }
    // The result is built in a fresh folder of this run beside its place
    // (with the temporary files) and moved there by one rename when the
    // run succeeded.
    if (mode_ == kDiff && !replace_.Begin(finalPath_, ArchiveReplace::Target::kNewFile, false)) {
        setupError_ = replace_.Error();
        return true;
    }
    workFolder_ = replace_.WorkFolder();
    // What killed runs left beside the archives read here goes too.
    for (const std::string &path : {inputPath_, secondPath_})
        ArchiveReplace::RemoveLeftovers(ArchiveReplace::RealTarget(path));
    outputPath_ = replace_.WorkPath(kOutputName);
    try {
        outputMounted_ = Vok::File::Subst(outputMount_.c_str(), replace_.MountPath(kOutputName).c_str(), true);
    } catch (const Vok::Exception &) {
        outputMounted_ = false;
    }
    if (!outputMounted_ || !ArchiveOf(outputMount_) || !ArchiveOf(outputMount_)->IsValid()) {
        setupError_ = "Unable to write \"" + outputPath_ + "\": " + std::strerror(errno ? errno : EIO);
        return true;
    }
    return true;
}

int PatchConverter::Run() {
    if (!setupError_.empty()) {
        std::printf("%s\n", setupError_.c_str());
        Cleanup();
        return 2;
    }
    if (mode_ == kDiff) return RunDiff();
    if (mode_ == kApply) return RunApply();
    return 2;
}

int PatchConverter::WalkFolder(const std::string &folder) {
    return ConvertBase::WalkFolder(folder);
}

int PatchConverter::OnFile(const std::string &path) {
    if (mode_ == kDiff) {
        DiffFile(path);
        return 0;
    }
    if (mode_ == kApply) {
        ApplyFile(path);
        return 0;
    }
    return 1;
}

int PatchConverter::RunDiff() {
    // A patch is never made from an archive the reader cannot read whole.
    const bool sound = ArchiveSound(inputMount_, inputPath_);
    if (!ArchiveSound(secondMount_, secondPath_) || !sound) {
        Cleanup();
        return 2;
    }
    if (ConvertBase::Run() != 0) failed_ = true;
    std::swap(inputMount_, secondMount_);
    secondPass_ = true;
    if (ConvertBase::Run() != 0) failed_ = true;
    secondPass_ = false;
    std::swap(inputMount_, secondMount_);

    const struct {
        const char *name;
        const std::map<std::string, std::string> &list;
    } lists[] = {{"addedFiles.txt", added_}, {"deletedFiles.txt", deleted_}, {"patchedFiles.txt", patched_}};
    for (const auto &list : lists) {
        if (!TextToMember(ListText(list.list), outputMount_, list.name)) {
            ReportMemberWrite(list.name, outputPath_);
            failed_ = true;
        }
    }
    FinishOutput();
    if (failed_) {
        Cleanup();
        return 2;
    }
    if (replace_.Put(outputPath_) != ArchiveReplace::Commit::kDone) {
        std::printf("Unable to write the patch archive \"%s\": %s\n", finalPath_.c_str(), replace_.Error().c_str());
        Cleanup();
        return 2;
    }
    Cleanup();
    return 0;
}

// Makes the difference of srcFile and dstFile (the new bytes) and checks it
// gives the new bytes back before it is kept; false (reported) otherwise.
bool PatchConverter::MakeDifference(const std::string &path, const std::string &srcFile, const std::string &dstFile,
                                    const std::string &newDigest, uint64_t newSize, const std::string &difFile) {
    std::remove(difFile.c_str());
    const std::string root = FolderOf(programFolder_);
    const std::string vokdiff = Join(root, "tools/MorvexPatch/bin/vokdiff");
    const int code = RunProcess(vokdiff.c_str(), {srcFile, dstFile, difFile}, true);
    struct stat info;
    if (code != 0 || stat(difFile.c_str(), &info) != 0) {
        std::printf(">>>> DIFF ERROR %s\n", EscapedName(path).c_str());
        if (code < 0) std::printf(">>>> Unable to start \"%s\": %s\n", vokdiff.c_str(), std::strerror(errno));
        else std::printf(">>>> EXIT CODE:  %d\n", code);
        // bsdiff does not say why a write failed: the room its output
        // lacks does (a full disk, a file-size limit).
        if (code > 0) {
            struct stat made;
            const uint64_t have = stat(difFile.c_str(), &made) == 0 ? uint64_t(made.st_size) : 0;
            const std::string reason = WriteRoom(difFile, have + 65536);
            if (!reason.empty())
                std::printf(">>>> WRITE ERROR %s: %s: %s\n", EscapedName(path).c_str(), difFile.c_str(), reason.c_str());
        }
        return false;
    }
    // The difference is checked in memory: applied to the old bytes, it
    // must give the new file's bytes (by digest).
    std::string oldBytes, diffBytes, made;
    const bool read = ReadWholeFile(srcFile, oldBytes) && ReadWholeFile(difFile, diffBytes);
    const bool same = read &&
                      ApplyBsDiff(reinterpret_cast<const unsigned char *>(oldBytes.data()), oldBytes.size(),
                                  reinterpret_cast<const unsigned char *>(diffBytes.data()), diffBytes.size(),
                                  newSize, made) &&
                      made.size() == newSize && BytesDigest(made) == newDigest;
    if (!same) {
        std::printf(">>>> DIFF ERROR %s\n", EscapedName(path).c_str());
        if (!read) std::printf(">>>> Unable to read \"%s\": %s\n", difFile.c_str(), std::strerror(errno ? errno : EIO));
        else std::printf(">>>> The difference does not give the new file\n");
        return false;
    }
    return true;
}

void PatchConverter::DiffFile(const std::string &path) {
    // A name the list files cannot hold, or one that would leave the
    // archive where the patch is applied, makes no patch.
    if (!StorableName(path)) {
        // Reported once, for the archive that holds it first.
        if (!secondPass_ || !HasExactly(OtherMount(), path)) {
            std::printf(">>>> NAME ERROR %s\n", EscapedName(path).c_str());
            failed_ = true;
        }
        return;
    }
    // Only a member of exactly this name is the same file: a name whose case
    // changed is removed and added.
    const bool otherPresent = HasExactly(OtherMount(), path);
    // The second pass only adds what the old archive lacks.
    if (secondPass_ && otherPresent) return;
    // Members stored alike are the same file without a closer look.
    if (!secondPass_ && otherPresent && SameStored(WalkedMount(), OtherMount(), path)) return;

    const std::string srcFile = TempFile("srcFile");
    const std::string dstFile = TempFile("dstFile");
    std::string sourceDigest, otherDigest;
    int writeError = 0;
    if (!ReportCopy(MemberToFile(WalkedMount(), path, srcFile, sourceDigest, writeError), path, srcFile, writeError)) {
        failed_ = true;
    } else if (!secondPass_ && otherPresent) {
        if (!ReportCopy(MemberToFile(OtherMount(), path, dstFile, otherDigest, writeError), path, dstFile, writeError)) {
            failed_ = true;
        } else if (sourceDigest != otherDigest) {
            const std::string difFile = TempFile("difFile");
            bool ok;
            if (sourceDigest == kEmptyDigest || otherDigest == kEmptyDigest) {
                // A file that was or becomes empty has no difference the
                // outside programs make: the new bytes are stored whole
                // (nothing for an empty file).
                ok = FileToMember(dstFile, outputMount_, path);
                if (!ok) ReportMemberWrite(path, outputPath_);
            } else {
                struct stat made;
                const uint64_t otherSize = stat(dstFile.c_str(), &made) == 0 ? uint64_t(made.st_size) : 0;
                ok = MakeDifference(path, srcFile, dstFile, otherDigest, otherSize, difFile);
                if (ok && !FileToMember(difFile, outputMount_, path)) {
                    ReportMemberWrite(path, outputPath_);
                    ok = false;
                }
            }
            if (ok) {
                patched_[path] = sourceDigest + "\n" + otherDigest;
                std::printf("Diffed %s\n", EscapedName(path).c_str());
            } else {
                failed_ = true;
            }
            std::remove(difFile.c_str());
        }
    } else if (!secondPass_) {
        deleted_[path] = sourceDigest;
        std::printf("Removed %s\n", EscapedName(path).c_str());
    } else {
        if (!FileToMember(srcFile, outputMount_, path)) {
            ReportMemberWrite(path, outputPath_);
            failed_ = true;
        } else {
            added_[path] = sourceDigest;
            std::printf("Added %s\n", EscapedName(path).c_str());
        }
    }
    std::remove(srcFile.c_str());
    std::remove(dstFile.c_str());
}

int PatchConverter::RunApply() {
    const bool sound = ArchiveSound(inputMount_, inputPath_);
    if (!ArchiveSound(secondMount_, secondPath_) || !sound) {
        Cleanup();
        return 2;
    }
    const struct {
        const char *name;
        int fields;
        std::map<std::string, std::string> &list;
    } lists[] = {{"deletedFiles.txt", 2, deleted_}, {"addedFiles.txt", 2, added_}, {"patchedFiles.txt", 3, patched_}};
    std::map<std::string, std::string> listed; // name key -> the list that names it
    for (const auto &list : lists) {
        std::string text;
        const CopyFailure read = MemberExists(secondMount_, list.name) ? MemberText(secondMount_, list.name, text)
                                                                       : CopyFailure::kOpen;
        if (read == CopyFailure::kDamaged) {
            // A list whose bytes are not what its record says names nothing.
            std::printf(">>>> CRC ERROR %s\n", list.name);
            std::printf("Invalid patch archive \"%s\": damaged list file \"%s\"\n", secondPath_.c_str(), list.name);
            Cleanup();
            return 2;
        }
        if (read != CopyFailure::kNone) {
            std::printf("Invalid patch archive \"%s\": no list file \"%s\"\n", secondPath_.c_str(), list.name);
            Cleanup();
            return 2;
        }
        bool ok = ParsePatchList(text, list.fields, list.list);
        // One file (as the archive finds names, case ignored) is added,
        // removed or patched, never two of these; only a name whose case
        // changed is removed under the old name and added under the new one.
        for (const auto &[path, digests] : list.list) {
            auto [at, fresh] = listed.emplace(NameKey(path), path);
            if (!fresh && !(&list.list == &added_ && deleted_.count(at->second) && at->second != path)) ok = false;
        }
        if (!ok) {
            std::printf("Invalid patch archive \"%s\": damaged list file \"%s\"\n", secondPath_.c_str(), list.name);
            Cleanup();
            return 2;
        }
    }
    for (const auto &[path, digest] : added_) addedKeys_[NameKey(path)] = path;
    const std::string srcFile = TempFile("srcFile");
    for (const auto &[path, digest] : added_) {
        std::string actual;
        int writeError = 0;
        if (!ReportCopy(MemberToFile(secondMount_, path, srcFile, actual, writeError), path, srcFile, writeError)) {
            failed_ = true;
        } else if (actual != digest) {
            std::printf(">>>> MD5 ERROR %s\n", EscapedName(path).c_str());
            failed_ = true;
        } else if (!FileToMember(srcFile, outputMount_, path)) {
            ReportMemberWrite(path, outputPath_);
            failed_ = true;
        }
        std::remove(srcFile.c_str());
    }
    if (ConvertBase::Run() != 0) failed_ = true;
    for (const auto *list : {&deleted_, &patched_}) {
        for (const auto &[path, digests] : *list) {
            if (met_.count(path)) continue;
            std::printf(">>>> OPEN ERROR %s\n", EscapedName(path).c_str());
            failed_ = true;
        }
    }
    Unmount(secondMount_, secondMounted_);
    FinishOutput();
    if (failed_) {
        Cleanup();
        return 2;
    }
    // The input archive is replaced by one rename; its mount goes first.
    DropAssetArchive(inputDatabase_);
    inputDatabase_ = nullptr;
    Unmount(inputMount_, ownInputMount_);
    if (replace_.Put(outputPath_) != ArchiveReplace::Commit::kDone) {
        std::printf("%s\n", replace_.Error().c_str());
        Cleanup();
        return 2;
    }
    Cleanup();
    return 0;
}

void PatchConverter::FinishOutput() {
    // The result's index is written and the file synced before it may
    // replace anything.
    Vok::FileSubArchive *output = ArchiveOf(outputMount_);
    if (outputMounted_ && !failed_ && (!output || !output->Finish())) {
        std::printf("Unable to write \"%s\": %s\n", outputPath_.c_str(), std::strerror(errno ? errno : EIO));
        failed_ = true;
    }
    Unmount(outputMount_, outputMounted_);
}

void PatchConverter::StoreResult(const std::string &path, const std::string &outFile, const std::string &newDigest) {
    const std::string shown = EscapedName(path);
    if (FileDigest(outFile) != newDigest) {
        std::printf(">>>> MD5 ERROR %s\n", shown.c_str());
        failed_ = true;
    } else if (!FileToMember(outFile, outputMount_, path)) {
        ReportMemberWrite(path, outputPath_);
        failed_ = true;
    } else {
        std::printf("Patched %s\n", shown.c_str());
    }
}

void PatchConverter::ApplyFile(const std::string &path) {
    const std::string shown = EscapedName(path);
    // A member the result could not hold under its name is not dropped
    // without a word: the run fails and the archive stays as it is.
    if (!StorableName(path)) {
        std::printf(">>>> NAME ERROR %s\n", shown.c_str());
        failed_ = true;
        return;
    }
    auto deleted = deleted_.find(path);
    if (deleted != deleted_.end()) {
        met_.insert(path);
        // Only the file the patch was made from is removed: other bytes are
        // the user's, and the run fails instead.
        std::string digest;
        const CopyFailure read = MemberDigest(inputMount_, path, digest);
        if (!ReportCopy(read, path, "", 0)) {
            failed_ = true;
        } else if (digest != deleted->second) {
            std::printf(">>>> MD5 ERROR %s\n", shown.c_str());
            failed_ = true;
        } else {
            std::printf("Removed %s\n", shown.c_str());
        }
        return;
    }
    const std::string srcFile = TempFile("srcFile");
    int writeError = 0;
    auto patched = patched_.find(path);
    if (patched == patched_.end()) {
        auto added = addedKeys_.find(NameKey(path));
        if (added != addedKeys_.end()) {
            // The patch adds a file the archive holds already: the same bytes
            // are no conflict, other bytes are.
            std::string digest;
            if (!ReportCopy(MemberToFile(inputMount_, path, srcFile, digest, writeError), path, srcFile, writeError)) {
                failed_ = true;
            } else if (digest != added_[added->second]) {
                std::printf(">>>> EXISTS ERROR %s\n", shown.c_str());
                failed_ = true;
            } else {
                std::printf("Unchanged %s\n", shown.c_str());
            }
            std::remove(srcFile.c_str());
            return;
        }
        // The stored bytes are carried over as they are.
        Vok::FileSubArchive *output = ArchiveOf(outputMount_), *input = ArchiveOf(inputMount_);
        using Result = Vok::FileSubArchive::StoredResult;
        const Result result = output && input ? output->CopyStoredFrom(*input, path.c_str()) : Result::kUnsuitable;
        if (result == Result::kDone) {
            std::printf("Unchanged %s\n", shown.c_str());
            return;
        }
        if (result == Result::kDamaged) {
            std::printf(">>>> CRC ERROR %s\n", shown.c_str());
            failed_ = true;
            return;
        }
        if (result == Result::kFailed) {
            g_memberWriteError = errno;
            ReportMemberWrite(path, outputPath_);
            failed_ = true;
            return;
        }
        std::string digest;
        if (!ReportCopy(MemberToFile(inputMount_, path, srcFile, digest, writeError), path, srcFile, writeError)) {
            failed_ = true;
        } else if (!FileToMember(srcFile, outputMount_, path)) {
            ReportMemberWrite(path, outputPath_);
            failed_ = true;
        } else {
            std::printf("Unchanged %s\n", shown.c_str());
        }
        std::remove(srcFile.c_str());
        return;
    }
    met_.insert(path);
    const std::string oldDigest = patched->second.substr(0, 32);
    const std::string newDigest = patched->second.substr(33);
    const std::string difFile = TempFile("difFile");
    const std::string outFile = TempFile("outFile");
    std::string sourceDigest, diffDigest;
    if (!ReportCopy(MemberToFile(inputMount_, path, srcFile, sourceDigest, writeError), path, srcFile, writeError)) {
        failed_ = true;
    } else if (sourceDigest != oldDigest) {
        std::printf(">>>> MD5 ERROR %s\n", shown.c_str());
        failed_ = true;
    } else if (oldDigest == kEmptyDigest || newDigest == kEmptyDigest) {
        // A file that was or becomes empty: the patch holds the new bytes
        // whole (nothing for an empty file).
        bool ok = true;
        if (newDigest == kEmptyDigest) {
            FILE *empty = std::fopen(outFile.c_str(), "wb");
            ok = empty && std::fclose(empty) == 0;
            if (!ok) std::printf(">>>> WRITE ERROR %s: %s: %s\n", shown.c_str(), outFile.c_str(), std::strerror(errno));
        } else {
            ok = ReportCopy(MemberToFile(secondMount_, path, outFile, diffDigest, writeError), path, outFile, writeError);
        }
        if (!ok) failed_ = true;
        else StoreResult(path, outFile, newDigest);
    } else if (!ReportCopy(MemberToFile(secondMount_, path, difFile, diffDigest, writeError), path, difFile, writeError)) {
        failed_ = true;
    } else {
        std::remove(outFile.c_str());
        // The result's room is taken before vokpatch runs: a full disk is
        // told with the system's reason (bspatch tells a short write as
        // "Success").
        uint64_t newSize = 0;
        const bool sized = DifferenceNewSize(difFile, newSize);
        if (sized) newSize = ResultRoom(newSize, srcFile, difFile);
        const std::string room = sized ? WriteRoom(outFile, newSize) : std::string();
        if (!room.empty()) {
            std::printf(">>>> WRITE ERROR %s: %s: %s\n", shown.c_str(), outFile.c_str(), room.c_str());
            failed_ = true;
        } else {
            const std::string vokpatch = Join(programFolder_, "vokpatch");
            const int code = RunProcess(vokpatch.c_str(), {srcFile, difFile, outFile}, true);
            if (code != 0) {
                std::printf(">>>> PATCH ERROR %s\n", shown.c_str());
                if (code < 0) std::printf(">>>> Unable to start \"%s\": %s\n", vokpatch.c_str(), std::strerror(errno));
                else std::printf(">>>> EXIT CODE:  %d\n", code);
                // A result cut short: the room it lacked says why.
                struct stat made;
                if (sized && ::stat(outFile.c_str(), &made) == 0 && uint64_t(made.st_size) < newSize) {
                    const std::string reason = WriteRoom(outFile, newSize);
                    if (!reason.empty())
                        std::printf(">>>> WRITE ERROR %s: %s: %s\n", shown.c_str(), outFile.c_str(), reason.c_str());
                }
                failed_ = true;
            } else {
                StoreResult(path, outFile, newDigest);
            }
        }
    }
    std::remove(srcFile.c_str());
    std::remove(difFile.c_str());
    std::remove(outFile.c_str());
}
