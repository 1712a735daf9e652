#pragma once
// The file access of the options and the log, gathered in one place.
//
// Both go through the kernel's file layer: options files are opened with
// mode 16, so that "CFIL"-packed files are expanded, and the log file with
// mode 257 (create or truncate, plain) and ANSI encoding. Names may carry a
// substitution prefix; both "\" and "/" are separators.
#include "vokbase/File.h"

#include <cstddef>
#include <string>

namespace Vok::KernelFileIO {

// Largest options file that is read; a larger file is skipped.
inline constexpr size_t kMaxWholeFile = 64u << 20;

// Reads the whole of a regular file into bytes. False (bytes empty) when the
// file cannot be opened or read, is not a regular file, or is larger than
// kMaxWholeFile.
bool LoadWholeFile(const char *path, std::string &bytes);

// The log file: created or truncated, written in plain bytes.
class LogFileWriter {
public:
    LogFileWriter() = default;
    LogFileWriter(const LogFileWriter &) = delete;
    LogFileWriter &operator=(const LogFileWriter &) = delete;
    ~LogFileWriter();

    // Creates or truncates the file at exactly that name; false when it
    // cannot be opened or a symbolic link stands there (an open file is
    // closed first).
    bool Open(const char *path);
    bool IsOpen() const { return open_; }
    // Appends n bytes to the file's buffer.
    void Write(const char *data, size_t n);
    // Hands the buffered text to the system. With commit, the file is also
    // committed to disk.
    void Flush(bool commit = false);
    // Flushes and closes; nothing when not open.
    void Close();

private:
    File file_;
    bool open_ = false;
};

} // namespace Vok::KernelFileIO
