#pragma once
// Small whole-file reads and replacing writes of the download folder and
// the caches: the files a download wrote, the cache index, answers. Every
// file here is opened without following a link and used only when it is a
// regular file of this user with no second name (a link or a hard link put
// in a file's place never leads a write or a read outside the folder).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Net {

// Opens an existing file of the client's folders: flags are O_RDONLY or
// O_WRONLY (with O_APPEND when wanted); never created, never truncated by
// the open. -1 (errno set) unless it is a regular file owned by this user
// with one name; a symbolic link, a FIFO or a device is refused without
// waiting.
int OpenOwnFile(const std::string &path, int flags);

// OpenOwnFile, or when nothing is there a new file made exclusively
// (mode 0644 before the umask).
int OpenOrMakeOwnFile(const std::string &path, int flags);

// The size of such a file, without following a link; -1 for anything else
// (missing, a link, a folder, another user's file, a hard link).
int64_t OwnFileSize(const std::string &path);

// Writes such a file's data to the disk (a file recorded as whole is on
// the disk before the record that names it); false when it cannot be, or
// when the name is no longer the file of that device and inode.
bool SyncOwnFile(const std::string &path, uint64_t device, uint64_t inode);

// Such files, each while its name is still the file of that device and
// inode, written to the disk together: synced[i] tells whether files[i]
// is.
struct OwnFileId {
    std::string path;
    uint64_t device = 0;
    uint64_t inode = 0;
};
void SyncOwnFiles(const std::vector<OwnFileId> &files, std::vector<bool> &synced);

// The download folder held open while the run makes its files: the files
// made on its device after Open are this run's own, synced together.
class FileSystemSync {
public:
    FileSystemSync() = default;
    FileSystemSync(const FileSystemSync &) = delete;
    FileSystemSync &operator=(const FileSystemSync &) = delete;
    ~FileSystemSync() { Close(); }
    bool Open(const std::string &folder);
    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Device() const { return device_; }
    void Close();

private:
    int fd_ = -1;
    uint64_t device_ = 0;
};

// Whether something is at path (not followed) that is not such a file: a
// link, a folder, a FIFO, another user's file, a file with a second name.
bool ForeignFile(const std::string &path);

// The bytes of such a file of at most limit bytes; false for anything else
// (missing, a link, a folder or FIFO, larger than limit).
bool ReadRegularFile(const std::string &path, size_t limit, std::string &out);

// Writes the bytes to a file without a name beside path and moves it over
// path in one step (Vok::Platform::FileReplacement), so the file is always
// whole and a kill leaves the old file or the new one. On failure nothing
// is left and false is returned.
bool ReplaceFile(const std::string &path, const std::string &bytes);

// The file a download writes: an existing file of the download folder (the
// task made it, or the cache index names it) taken as OpenOwnFile takes
// it, or a new one made exclusively when none is there.
class TargetFile {
public:
    TargetFile() = default;
    TargetFile(const TargetFile &) = delete;
    TargetFile &operator=(const TargetFile &) = delete;
    ~TargetFile() { Close(); }
    // offset 0: written from the start (a file that holds bytes is cut; an
    // empty one is written as it is: cutting a file to 0 makes the file
    // system push its data to the disk when it is closed, a wait for every
    // download). Otherwise appended to, and the file must hold exactly
    // offset bytes.
    bool Open(const char *path, int64_t offset);
    bool Write(const void *data, int length);
    // False when the bytes could not be flushed.
    bool Close();

private:
    int fd_ = -1;
};

// Text a server sent, as it may reach the output, the log or the database:
// control bytes (below 0x20, and 0x7F) are dropped, so that it can neither
// start a line of its own nor steer a terminal. Other bytes stay.
// With keepLineEnds, CR and LF stay (for a text of several lines that its
// printer shows escaped, as a description).
std::string WithoutControls(const char *text, size_t length, bool keepLineEnds = false);

} // namespace Net
