#include "vokbase/KernelFileIO.h"

#include "vokbase/FileExact.h"

#include <cstdint>
#include <sys/stat.h>

namespace Vok::KernelFileIO {

bool LoadWholeFile(const char *path, std::string &bytes) {
    bytes.clear();
    if (!path || !*path) return false;
    // A disk name that is there but is no regular file (a folder, a FIFO) is
    // skipped before it is opened: opening a FIFO would wait for a writer.
    std::string disk(path);
    for (char &c : disk)
        if (c == '\\') c = '/';
    struct stat st;
    if (::stat(disk.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;

    File file;
    if (file.Open(path, 16).Failed()) return false;
    const int32_t size = file.Size();
    if (size < 0 || uint64_t(size) > kMaxWholeFile) {
        file.Close();
        return false;
    }
    // Read to the end rather than trusting the size: the file may change
    // while it is read. The limit still holds.
    char chunk[16384];
    for (;;) {
        uint32_t n = file.Read(chunk, sizeof(chunk), 1);
        if (n == 0) break;
        if (bytes.size() + n > kMaxWholeFile) {
            file.Close();
            bytes.clear();
            return false;
        }
        bytes.append(chunk, n);
    }
    file.Close();
    return true;
}

LogFileWriter::~LogFileWriter() { Close(); }

bool LogFileWriter::Open(const char *path) {
    Close();
    if (!path || !*path) return false;
    // At exactly its name and never through a link there: a link would have
    // the log truncate and fill whatever file it points to.
    open_ = file_.Open(path, 257 | FileExact::kExactName, 1).Succeeded();
    return open_;
}

void LogFileWriter::Write(const char *data, size_t n) {
    if (!open_ || !data || n == 0) return;
    // A full disk loses the rest of this text, not the process.
    while (n > 0) {
        uint32_t piece = n > 0x40000000u ? 0x40000000u : uint32_t(n);
        if (file_.Write(data, piece, 1) != piece) break;
        data += piece;
        n -= piece;
    }
}

void LogFileWriter::Flush(bool commit) {
    if (open_) file_.Flush(commit);
}

void LogFileWriter::Close() {
    if (!open_) return;
    file_.Close();
    open_ = false;
}

} // namespace Vok::KernelFileIO
