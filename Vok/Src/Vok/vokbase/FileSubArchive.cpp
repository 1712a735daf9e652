#include "vokbase/FileSubArchive.h"

// Archive mounts are not built yet: every archive mount is invalid and finds
// nothing.

namespace Vok {

ArchiveProgressHook g_archiveProgressHook = nullptr;

FileSubArchive::FileSubArchive(const char *, bool) {}
FileSubArchive::~FileSubArchive() = default;
int FileSubArchive::AllocSearchSlot() { return -1; }
void FileSubArchive::FreeSearchSlot(int) {}
bool FileSubArchive::FindMember(const char *, int, ArchiveMemberRecord &, bool, bool) { return false; }

} // namespace Vok
