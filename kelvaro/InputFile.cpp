/*
 * Tells whether an input path is missing, a regular file or something else, by resolving it
 * through the file layer and calling stat without opening it; also words the not-regular message.
 */
#include "kelvaro/InputFile.h"

#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"

#include <sys/stat.h>

InputFileKind InspectInputFile(const char *path, uint64_t *size) {
    // Zeroed first, so every return but the regular one leaves size at 0.
    if (size)
        *size = 0;
    Vok::File::Path disk;
    if (!path || !*path || !Vok::FileDisk::Resolve(path, disk))
        return InputFileKind::Missing;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as regular.
    if (::stat(disk.Text(), &st) != 0)
        return InputFileKind::Missing;
    if (!S_ISREG(st.st_mode))
        return InputFileKind::NotRegular;
    if (size)
        *size = uint64_t(st.st_size);
    return InputFileKind::Regular;
}

std::string NotRegularFileText(const char *path) {
    return std::string(path ? path : "") + " is not a regular file.";
}
