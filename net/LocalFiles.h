#pragma once
// Small whole-file reads and replacing writes of the download folder and
// the caches: the files a download wrote, the cache index, answers.
#include <cstddef>
#include <string>

namespace Net {

// The bytes of a regular file of at most limit bytes; false for anything
// else (missing, a folder or FIFO, larger than limit).
bool ReadRegularFile(const std::string &path, size_t limit, std::string &out);

// True for an existing regular file of 0 bytes. A download's new file is
// written as it is, not opened with truncation: cutting a file to 0 makes
// the file system push its data to the disk when it is closed (as for a
// file rewritten in place), a wait for every download.
bool IsEmptyRegularFile(const char *path);

// Writes the bytes to "<path>.partial" and renames it over path, so the
// file is always whole; a link at the temporary name is not followed. On
// failure the temporary file is removed and false returned.
bool ReplaceFile(const std::string &path, const std::string &bytes);

// Text a server sent, as it may reach the output, the log or the database:
// control bytes (below 0x20, and 0x7F) are dropped, so that it can neither
// start a line of its own nor steer a terminal. Other bytes stay.
// With keepLineEnds, CR and LF stay (for a text of several lines that its
// printer shows escaped, as a description).
std::string WithoutControls(const char *text, size_t length, bool keepLineEnds = false);

} // namespace Net
