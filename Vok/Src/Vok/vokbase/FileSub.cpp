/*
 * Default behaviour of the mount interface: a base mount opens, finds and changes nothing, reports
 * itself read-only and invalid, and accepts MakeDir without doing anything.
 */
#include "vokbase/FileSub.h"

#include "vokbase/Exception.h"
#include "vokbase/PString.h"

#include <cstring>

namespace Vok {

FileSub::~FileSub() = default;
void FileSub::Hook() {}
bool FileSub::IsReadOnly() const { return true; }
bool FileSub::IsValid() const { return false; }
int FileSub::GetVersion() const { return 0; }
bool FileSub::IsKind(int) const { return false; }
bool FileSub::OpenWrite(File &, const char *, int, int) { return false; }
bool FileSub::OpenRead(File &, const char *, int, int) { return false; }

// Base OpenRead and OpenWrite never succeed, so a close reaching here means a file came to a mount
// that did not open it.
void FileSub::CloseFile(File &) { throw FileEx("Vok/Src/Vok/vokbase/FileSub", 87, "CloseFile() Logic Error"); }

bool FileSub::Exists(PString &, const char *) { return false; }

// The name is copied even when it is not found; virtual Exists lets a derived mount answer.
bool FileSub::Resolve(const char *name, char *fullName) {
    CopyToField(fullName, 260, name);
    PString result;
    return Exists(result, name);
}

bool FileSub::Delete(const char *) { return false; }
bool FileSub::Rename(const char *, const char *) { return false; }
bool FileSub::MakeDir(const char *) { return true; }
bool FileSub::GetFullPath(char *) { return false; }
bool FileSub::GetTime(uint32_t &, const char *) { return false; }
void FileSub::SetReadOnly(const char *, bool) {}
// Unlike FileSubArchive, which pushes itself, a base mount never joins a search queue.
void FileSub::AddTo(std::vector<FileSub *> &) {}
void FileSub::Lock() {}
void FileSub::Unlock() {}
bool FileSub::IsPath(const char *) const { return false; }

} // namespace Vok
