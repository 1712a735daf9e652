// Archive mounts over arbitrary bytes: the input is written to a file, mounted
// read-only, every member is listed, read, checked against its record and
// copied as stored into a second archive, and the damage the reader met is
// asked for; then the same file is mounted writable, a member is written
// and one deleted, and it is read once more.
// Nothing may read or write out of bounds, hang or leak.
#include "vokbase/Exception.h"
#include "vokbase/FileSubArchive.h"
#include "vokbase/PString.h"
#include "vokbase/platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One folder per process, removed at exit.
struct Workspace {
    std::string folder;
    std::string archive;
    Workspace() {
        std::string tmpl = Vok::Platform::TempFolder() + "/archive_fuzz.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (::mkdtemp(buf.data()))
            folder = buf.data();
        archive = folder + "/input.vka";
    }
    ~Workspace() {
        ::unlink(archive.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
    }
};

bool WriteInput(const std::string &path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Lists the archive with the directory search's pattern and reads every entry.
std::vector<std::string> ReadAll(Vok::FileSubArchive &a) {
    std::vector<std::string> names;
    for (const char *pattern : {"*", "*/*", "*.txt;*"}) {
        int slot = a.AllocSearchSlot();
        Vok::ArchiveMemberRecord r;
        for (int n = 0; n < 4096 && a.FindMember(pattern, slot, r, true, false); ++n)
            names.emplace_back(r.name);
        a.FreeSearchSlot(slot);
    }
    for (const std::string &name : names) {
        std::string out;
        Vok::ArchiveTesting::ReadMember(a, name.c_str(), out, 1u << 22);
        Vok::PString result;
        a.Exists(result, name.c_str());
        uint32_t time;
        a.GetTime(time, name.c_str());
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Workspace work;
    if (size > (size_t(1) << 16) || work.folder.empty())
        return 0;
    if (!WriteInput(work.archive, data, size))
        return 0;

    std::vector<std::string> names;
    {
        Vok::FileSubArchive a(work.archive.c_str(), false);
        if (a.IsValid()) {
            names = ReadAll(a);
            a.ScanAll();
            (void)a.Damage();
            const std::string copyPath = work.folder + "/copy.vka";
            ::unlink(copyPath.c_str());
            try {
                Vok::FileSubArchive copy(copyPath.c_str(), true);
                for (const std::string &name : names) {
                    a.CheckStored(name.c_str());
                    if (copy.CopyStoredFrom(a, name.c_str()) == Vok::FileSubArchive::StoredResult::kDone) {
                        std::string out;
                        Vok::ArchiveTesting::ReadMember(copy, name.c_str(), out, 1u << 22);
                    }
                }
            } catch (const Vok::Exception &) {
            }
            ::unlink(copyPath.c_str());
        }
    }
    try {
        Vok::FileSubArchive a(work.archive.c_str(), true);
        if (a.IsValid()) {
            std::string member(size % 5000, 'm');
            Vok::ArchiveTesting::WriteMember(a, "fuzz/new.bin", member, size % 2 == 0);
            if (!names.empty())
                a.Delete(names.front().c_str());
            std::string out;
            Vok::ArchiveTesting::ReadMember(a, "fuzz/new.bin", out, 1u << 22);
        }
    } catch (const Vok::Exception &) {
    }
    {
        Vok::FileSubArchive a(work.archive.c_str(), false);
        if (a.IsValid())
            ReadAll(a);
    }
    return 0;
}
