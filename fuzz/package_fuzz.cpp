// Reads arbitrary bytes as a content package: the header check, then each
// entry's files tree extracted into a fresh folder, its checksum and its
// dependencies. Never a crash, a hang or a read outside a buffer, and
// nothing may appear outside the folder given to the extraction.
#include "kelvaro/Package.h"
#include "kelvaro/PackageInstall.h"
#include "vokbase/File.h"
#include "vokbase/platform/Platform.h"

#include "fuzz_util.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string &WorkFolder() {
    static const std::string path = [] {
        static std::string removeAtExit;
        removeAtExit = fuzzutil::MakeScratchFolder("package_fuzz");
        std::atexit([] { Vok::File::Prune(removeAtExit.c_str()); });
        return removeAtExit;
    }();
    return path;
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> Names(const std::string &folder) {
    std::vector<std::string> out;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return out;
    while (dirent *e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    closedir(dir);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20))
        return 0;
    const std::string &work = WorkFolder();
    const std::string input = work + "/in.cdp";
    FILE *f = std::fopen(input.c_str(), "wb");
    if (!f)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);

    ACSChunkRef package;
    Vok::PString error;
    CheckPackageHeader(package, error, Vok::PString(), input.c_str());
    std::remove(input.c_str());
    if (error.Length() > 0) {
        if (!package.IsEmpty())
            std::abort();
        return 0;
    }
    const std::string sandbox = work + "/box";
    const std::string destination = sandbox + "/dest";
    const int32_t count = PackageAssetCount(package);
    for (int32_t i = 0; i < count && i < 8; ++i) {
        const ACSChunkRef entry = GetPackageAsset(package, i);
        ExtractPackageTree(error, GetAssetFiles(entry), destination.c_str(),
                           static_cast<const char *>(GetPackageCompression(entry)));
        const std::vector<std::string> names = Names(sandbox);
        if (names.size() > 1 || (names.size() == 1 && names[0] != "dest"))
            std::abort(); // something was written beside the destination
        if (Names(work).size() != 1)
            std::abort();
        Vok::File::Prune(sandbox.c_str());
        ComputeFilesChecksum(entry);
        IsPackageEntryUnchanged(entry);
        KUIDList dependencies;
        CollectAssetDependencies(entry.GetKUID("kuid", KUID::Null()), entry, dependencies);
        ExtractConfigFromEntry(entry);
    }
    return 0;
}
