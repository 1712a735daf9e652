#pragma once
// What a named input file is, for the message when it could not be read.
// The file layer opens every file it reads without waiting (a FIFO with no
// writer would block the open for good) and refuses what is not a regular
// file; this tells a caller which of the two reasons to report.
#include <cstdint>
#include <string>

enum class InputFileKind {
    Missing,    // nothing there (or the path does not fit)
    Regular,    // a regular file (perhaps through a symbolic link)
    NotRegular, // a folder, a FIFO, a device, a socket
};

// Looks at the disk path (the kernel's name rules: "\" as "/", components
// matched ignoring case) without opening it. size, when given, receives the
// size of a regular file (0 otherwise).
InputFileKind InspectInputFile(const char *path, uint64_t *size = nullptr);

// "<path> is not a regular file."
std::string NotRegularFileText(const char *path);
