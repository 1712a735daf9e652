// Feeds arbitrary texts to the reader of file-replacement claims (a file on
// disk that every start follows to remove one file): whatever it accepts
// names one place below the claim's folder, and the writer's text of it
// reads back the same.
#include "vokbase/platform/FileReplace.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string path;
    unsigned long long device = 0, inode = 0;
    Vok::Platform::FolderIdentity home;
    if (!Vok::Platform::ParseReplaceClaim(text, path, device, inode, home)) return 0;
    if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos || path == ".." ||
        path.rfind("../", 0) == 0 || path.find("/../") != std::string::npos ||
        (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
        std::abort();
    const std::string written = Vok::Platform::ReplaceClaimText(path, device, inode, home);
    // A claim has exactly one text.
    if (written != text) std::abort();
    std::string again;
    unsigned long long deviceAgain = 1, inodeAgain = 1;
    Vok::Platform::FolderIdentity homeAgain;
    if (!Vok::Platform::ParseReplaceClaim(written, again, deviceAgain, inodeAgain, homeAgain) || again != path ||
        deviceAgain != device || inodeAgain != inode || homeAgain.device != home.device || homeAgain.inode != home.inode)
        std::abort();
    return 0;
}
