#include "bexlin/VokArchive.h"

#include "bexlin/ArchiveReplace.h"

#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileSubArchive.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/PString.h"
#include "vokbase/Crc32.h"
#include "vokbase/platform/Descriptor.h"
#include "vokbase/platform/FileReplace.h"
#include "vokbase/platform/Platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace Vok {

namespace {

// The tool whose command runs; the progress forwarder reaches it here.
VokArchive *g_runningTool = nullptr;
bool g_usagePrinted = false;
VokArchive::Clock g_clock = nullptr;

const char kUsage[] =
    "VokArchive 1.9\n"
    "Usage:\n"
    "  VokArchive {<Switches>} <Command> Execute one command with switches\n"
    "  VokArchive @<file>                Read file for multiple commands (one per line)\n"
    "\n"
    "Switches:\n"
    "  <Switch>{ <Switches>}           A switch plus optional switches\n"
    "\n"
    "Switch:\n"
    "  -r                              Recursive Search\n"
    "  -p                              Keep path prefix.\n"
    "  -P                              Use Full Paths\n"
    "  -v                              Verbose Display\n"
    "  -c                              Enable Compression\n"
    "  -n                              Use archive name as path prefix\n"
    "  -p<path>                        Use path prefix\n"
    "  -x<Wildcards>                   Exclude files\n"
    "\n"
    "Command:\n"
    "  a <archive> <Paths>             Add matching wildcards to archive\n"
    "  e <archive> <Paths>             Extract matching wildcards from archive\n"
    "  l <archive> <Paths>             List matching wildcards in archive\n"
    "  b <file>                        View blocks in file\n"
    "\n"
    "Paths:\n"
    "  <Path>{ <Paths>}                A path plus optional paths\n"
    "\n"
    "Path:\n"
    "  {<dir>}<Wildcards>              An optional directory plus wildcards\n"
    "\n"
    "Wildcards:\n"
    "  <Wildcard>{;<Wildcards>}        A wildcard plus optional wildcards\n"
    "\n"
    "Example:\n"
    "  VokArchive -c -n -r a MyArchive Data/*.txt;*.bmp;*.*.*\n"
    "\n"
    "     Enables compression and recursive directory scanning. Adds to the\n"
    "     archive file MyArchive.vka in the current directory, starting from\n"
    "     the sub directory Data all .txt, .bmp and files with two extensions.\n"
    "     Note: By default the path prefix is removed from files.\n";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// a and b with one "/" between (none when either is empty or a ends in a
// separator).
std::string Join(const std::string &a, const std::string &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (IsSeparator(a.back())) return a + b;
    return a + "/" + b;
}

// The text without every leading "./" or ".\".
std::string WithoutDotSlash(std::string text) {
    while (text.size() >= 2 && text[0] == '.' && IsSeparator(text[1])) text.erase(0, 2);
    return text;
}

// A text the tool raises inside one file's step; printed as "Error, <text>!".
struct StepError {
    std::string text;
};

// A step error with the system's reason of a failed call (errno).
StepError WithReason(const char *what, int error) {
    return StepError{std::string(what) + ": " + std::strerror(error ? error : EIO)};
}

// Runs one file's step; a raised text or a file-layer exception is printed
// as "Error, <text>!" followed by end and fails the step.
template <typename Step> bool RunStep(const char *end, Step &&step) {
    try {
        step();
        return true;
    } catch (const StepError &e) {
        std::printf("Error, %s!%s", e.text.c_str(), end);
    } catch (const Exception &e) {
        std::printf("Error, %s!%s", e.Reason(), end);
    }
    return false;
}

// The name a member is stored under: a path that climbs above where the
// walk started ("../x", "a/../../x") or starts at the root keeps only the
// part below that, as archivers do; extraction would refuse it otherwise.
void DropLeadingUpAndRoot(File::Path &member) {
    const char *text = member.Text();
    while (true) {
        if (IsSeparator(text[0])) ++text;
        else if (text[0] == '.' && text[1] == '.' && (text[2] == 0 || IsSeparator(text[2]))) text += text[2] ? 3 : 2;
        else break;
    }
    if (text != member.Text()) member = std::string(text).c_str();
}

// Where an add builds its archive, in its work folder, and the mount of a
// finished one it merges from.
const char kBuiltName[] = "built.vka";
const char kBuiltMount[] = "_ToolArcBuilt_";

// True when a member name says one path inside the archive: a plain path,
// no drive, no line break. Any other name could not be extracted, or would
// read as another.
bool StorableMemberName(const char *name) {
    return File::Path::IsSafeRelativeName(name) && !std::strpbrk(name, "\r\n") && IsPlainMemberPath(name);
}

uint32_t Kb(uint64_t bytes) { return uint32_t(bytes >> 10); }

using Vok::Platform::WriteAll;

uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

VokArchive::VokArchive() { presetOptions_ = "-LogFile="; }

VokArchive::~VokArchive() {
    if (g_runningTool == this) g_runningTool = nullptr;
}

void VokArchive::ResetFields() {
    selected_ = kNone;
    fullPaths_ = true;
    compression_ = false;
    namePrefix_ = false;
    verbose_ = false;
    timeBase_ = 0;
    lastRedraw_ = 0;
    drawn_ = false;
    prefixSet_ = false;
    pathPrefix_.clear();
    fileSize_ = 0;
}

void VokArchive::SetFlags(uint32_t flags) {
    buffer_.reset(new uint8_t[kCopyBufferSize]);
    ResetFields();
    Tool::SetFlags(flags);
}

void VokArchive::Shutdown() {
    buffer_.reset();
    Tool::Shutdown();
}

const char *VokArchive::UsageText() { return kUsage; }

void VokArchive::ResetUsageShown() { g_usagePrinted = false; }

void VokArchive::Usage() {
    if (g_usagePrinted) return;
    g_usagePrinted = true;
    std::fputs(kUsage, stdout);
    std::fflush(stdout);
}

void VokArchive::SetClock(Clock clock) { g_clock = clock; }

uint64_t VokArchive::Now() { return g_clock ? g_clock() : Platform::MonotonicMs(); }

void VokArchive::CommandWordRead(ToolCommand &command) {
    if (command.commandWord == "b") {
        command.expectsArchiveName = false;
        command.searchesArchive = false;
    }
}

void VokArchive::ArchiveNameRead(ToolCommand &command) {
    File::Path name(command.archiveName.c_str());
    if (!name.GetExt()) command.archiveName += ".vka";
}

bool VokArchive::PrepareCommand(ToolCommand &command) {
    const std::string &word = command.commandWord;
    if (command.archiveName.empty() || (word != "a" && word != "e" && word != "l")) return true;
    const std::string tooLong = ArchiveReplace::LengthRefusal("Archive", command.archiveName);
    if (!tooLong.empty()) {
        std::printf("Error, %s: \"%s\"!\n", tooLong.c_str(), EscapedName(command.archiveName).c_str());
        return false;
    }
    // A leftover's marker lock proves its run ended, whichever command
    // finds it (an add settles them when it starts).
    if (word != "a") ArchiveReplace::RemoveLeftovers(ArchiveReplace::RealTarget(command.archiveName));
    return true;
}

void VokArchive::ReadSwitches(ToolCommand &command) {
    Tool::ReadSwitches(command);
    fullPaths_ = command.HasSwitch('P');
    compression_ = command.HasSwitch('c');
    namePrefix_ = command.HasSwitch('n');
    verbose_ = command.verbose;
    if (command.HasSwitch('p')) {
        prefixSet_ = true;
        pathPrefix_ = command.GetSwitch('p');
    }
}

bool VokArchive::ProgressForwarder(uint32_t bytesIn, uint32_t bytesOut) {
    if (g_runningTool) g_runningTool->ShowAddProgress(bytesIn, bytesOut);
    return true;
}

void VokArchive::BeginProgress(uint32_t fileSize) {
    fileSize_ = fileSize;
    timeBase_ = Now();
    lastRedraw_ = 0;
    drawn_ = false;
}

bool VokArchive::ShowAddProgress(uint32_t bytesIn, uint32_t bytesOut) {
    const double ratio = bytesIn ? 100.0 * double(bytesOut) / double(bytesIn) : 0.0;
    const double done = fileSize_ ? 100.0 * double(bytesIn) / double(fileSize_) : 0.0;
    const uint64_t now = Now();
    const uint64_t elapsed = now >= timeBase_ ? now - timeBase_ : 0;
    if (drawn_ && done < 100.0 && elapsed - lastRedraw_ < kRedrawInterval) return true;
    lastRedraw_ = elapsed;
    drawn_ = true;
    if (verbose_) {
        std::printf("\rAdd: %5uk %3.0f%% %5dkbs", Kb(bytesIn), ratio, elapsed ? int(bytesIn / elapsed) : 0);
    } else if (bytesOut != 0) {
        // The size the file will have in the archive, as far as known.
        const int64_t stored = int64_t(fileSize_) + int64_t(bytesOut) - int64_t(bytesIn);
        std::printf("\rAdd: %5uk %3.0f%%", Kb(uint64_t(stored > 0 ? stored : 0)), done >= 100.0 ? ratio : done);
    } else {
        std::printf("\rAdd: %5uk", Kb(bytesIn));
    }
    return true;
}

bool VokArchive::Execute(ToolCommand &command) {
    ReadSwitches(command);
    const std::string &word = command.commandWord;
    if (word == "a") selected_ = kAdd;
    else if (word == "e") selected_ = kExtract;
    else if (word == "l") selected_ = kList;
    else if (word == "b") selected_ = kBlocks;
    else {
        selected_ = kNone;
        std::printf("VokArchive::Execute(): No command specified.\n");
        return false;
    }
    if (namePrefix_) {
        pathPrefix_ = command.archiveName;
        prefixSet_ = true;
    }
    // Only an add writes the archive: extract and list mount it read-only,
    // so that a mistyped name creates nothing; blocks reads the disk. An add
    // holds the archive's write lock and works on a copy in a folder of its
    // own beside it, which replaces the archive in one rename when done.
    ArchiveReplace replace;
    std::string mountPath = command.archiveName;
    if (selected_ == kAdd) {
        if (!replace.Begin(command.archiveName, ArchiveReplace::Target::kArchive, true)) {
            std::printf("Error, %s!\n", replace.Error().c_str());
            return false;
        }
        mountPath = replace.MountPath(kBuiltName);
        if (replace.Existed() && std::rename(replace.CopyPath().c_str(), replace.WorkPath(kBuiltName).c_str()) != 0) {
            std::printf("Error, Cannot write %s: %s!\n", replace.WorkPath(kBuiltName).c_str(), std::strerror(errno));
            return false;
        }
        DropWorkFiles(command);
    }
    if (selected_ != kBlocks) {
        if (!Mount(command, mountPath)) return false;
    }
    if (selected_ == kAdd) {
        // The archive being written is never added to itself (a second
        // "-r a" run finds it among the files).
        struct stat now;
        if (::stat(replace.FinalPath().c_str(), &now) == 0) {
            auto &entries = command.fileEntries;
            for (size_t i = 0; i < entries.size();) {
                const std::string source = Join(WithoutDotSlash(entries[i]->sourceFolder), entries[i]->record.name);
                struct stat info;
                if (::stat(source.c_str(), &info) == 0 && info.st_dev == now.st_dev && info.st_ino == now.st_ino)
                    entries.erase(entries.begin() + long(i));
                else
                    ++i;
            }
        }
    }
    committed_ = 0;
    madeFolder_.clear();
    diskFolder_.clear();
    g_runningTool = this;
    g_archiveProgressHook = selected_ == kAdd ? &VokArchive::ProgressForwarder : nullptr;
    bool ok = Tool::Execute(command);
    g_archiveProgressHook = nullptr;
    g_runningTool = nullptr;
    if (selected_ == kAdd && committed_ != 0) {
        // The index is written and the copy synced before it replaces the
        // archive; a failure leaves the archive as it was.
        FileSubArchive *archive = ArchiveMountOf(PString(kArchiveMount));
        if (!archive || !archive->Finish()) {
            std::printf("Error, Cannot write %s: %s!\n", command.archiveName.c_str(), std::strerror(errno ? errno : EIO));
            ok = false;
            committed_ = 0;
        }
    }
    if (selected_ != kBlocks) {
        try {
            File::Subst(kArchiveMount, nullptr);
        } catch (const Exception &e) {
            std::printf("Error, %s!\n", e.Reason());
            return false;
        }
    }
    // An add that committed nothing leaves the archive as it was (and makes
    // none).
    if (selected_ == kAdd && committed_ != 0 && !Publish(command, replace, kBuiltName)) ok = false;
    return ok;
}

void VokArchive::DropWorkFiles(ToolCommand &command) {
    std::map<std::string, bool> work; // folder -> a work folder
    auto &entries = command.fileEntries;
    for (size_t i = 0; i < entries.size();) {
        const std::string folder = WithoutDotSlash(entries[i]->sourceFolder);
        bool inside = false;
        for (size_t end = 0; !inside && end != std::string::npos;) {
            end = folder.find_first_of("/\\", end + 1);
            const std::string part = folder.substr(0, end);
            if (part.empty() || part == "." || part == "..") continue;
            auto [at, fresh] = work.try_emplace(part, false);
            if (fresh) at->second = ArchiveReplace::IsWorkFolder(part);
            inside = at->second;
        }
        if (!inside && entries[i]->record.name[0] == '.')
            inside = ArchiveReplace::IsMarker(Join(folder, entries[i]->record.name));
        if (inside) entries.erase(entries.begin() + long(i));
        else ++i;
    }
}

bool VokArchive::Mount(ToolCommand &command, const std::string &path) {
    bool mounted = false;
    try {
        mounted = File::Subst(kArchiveMount, path.c_str(), selected_ == kAdd);
    } catch (const Exception &e) {
        std::printf("Error, Cannot make archive %s: %s!\n", command.archiveName.c_str(), std::strerror(errno));
        return false;
    }
    if (!mounted) {
        std::printf("Error, Cannot open archive %s!\n", command.archiveName.c_str());
        return false;
    }
    const FileSubArchive *archive = ArchiveMountOf(PString(kArchiveMount));
    if (archive && archive->OpenError() != 0) {
        std::printf("Error, Cannot open archive %s: %s!\n", command.archiveName.c_str(),
                    archive->OpenErrorText());
        File::Subst(kArchiveMount, nullptr);
        return false;
    }
    return true;
}

bool VokArchive::Publish(ToolCommand &command, ArchiveReplace &replace, const std::string &builtName) {
    switch (replace.Put(replace.WorkPath(builtName))) {
    case ArchiveReplace::Commit::kDone: return true;
    case ArchiveReplace::Commit::kFailed:
        std::printf("Error, %s!\n", replace.Error().c_str());
        return false;
    case ArchiveReplace::Commit::kTargetAppeared: break;
    }
    // Another writer made the archive while this add made it anew: its
    // members are taken as they are and this add's members go on top.
    if (!replace.TakeAppeared()) {
        std::printf("Error, %s!\n", replace.Error().c_str());
        return false;
    }
    const std::string merged = replace.CopyPath();
    bool ok = false;
    try {
        ok = File::Subst(kArchiveMount, replace.MountPath(ArchiveReplace::kCopyName).c_str(), true) &&
             File::Subst(kBuiltMount, replace.MountPath(builtName).c_str(), false);
    } catch (const Exception &) {
        ok = false;
    }
    FileSubArchive *into = ArchiveMountOf(PString(kArchiveMount));
    FileSubArchive *from = ArchiveMountOf(PString(kBuiltMount));
    ok = ok && into && from && into->IsValid() && from->IsValid();
    if (ok) {
        for (const ArchiveMemberRecord &record : from->MemberRecords())
            ok = into->CopyStoredFrom(*from, record.name) == FileSubArchive::StoredResult::kDone && ok;
        ok = ok && into->Finish();
    }
    const int error = errno;
    try {
        File::Subst(kBuiltMount, nullptr);
        File::Subst(kArchiveMount, nullptr);
    } catch (const Exception &) {
        ok = false;
    }
    if (!ok) {
        std::printf("Error, Cannot write %s: %s!\n", command.archiveName.c_str(), std::strerror(error ? error : EIO));
        return false;
    }
    if (replace.Put(merged) != ArchiveReplace::Commit::kDone) {
        std::printf("Error, %s!\n", replace.Error().c_str());
        return false;
    }
    return true;
}

bool VokArchive::ProcessFile(ToolCommand &command, FileEntry &entry) {
    g_archiveProgressHook = selected_ == kAdd ? &VokArchive::ProgressForwarder : nullptr;
    switch (selected_) {
    case kAdd: return Add(command, entry);
    case kExtract: return Extract(command, entry);
    case kList: return List(command, entry);
    case kBlocks: return Blocks(command, entry);
    default: return false;
    }
}

bool VokArchive::Add(ToolCommand &command, FileEntry &entry) {
    const std::string sourceFolder = WithoutDotSlash(entry.sourceFolder);
    const std::string source = Join(sourceFolder, entry.record.name);
    std::string inside = command.keepFolders ? source : std::string(entry.record.name);
    const size_t colon = inside.rfind(':');
    if (colon != std::string::npos) inside.erase(0, colon + 1);
    if (!inside.empty() && IsSeparator(inside[0])) inside.erase(0, 1);
    File::Path member(inside.c_str());
    member.Normalize();
    DropLeadingUpAndRoot(member);

    std::printf("Add: %5uk      /%5uk .. %-50.50s ", 0u, Kb(entry.record.plainSize), command.archiveName.c_str());
    File in, out;
    bool ok = RunStep("\n", [&] {
        if (member.Truncated() || member.Length() == 0 || !StorableMemberName(member.Text()))
            throw StepError{"Unsafe member name \"" + EscapedName(entry.record.name) + "\""};
        // What the file is decides the message: only a regular file of at
        // most 4 GB can be a member.
        struct stat info;
        if (::stat(source.c_str(), &info) != 0) throw WithReason("Cannot open input file", errno);
        if (!S_ISREG(info.st_mode)) throw StepError{"Cannot open input file: not a regular file"};
        if (uint64_t(info.st_size) > 0xFFFFFFFFu)
            throw StepError{"Cannot open input file: larger than an archive can hold (4 GB)"};
        // The file layer opens only regular files for reading, without
        // waiting: a FIFO put in its place fails here instead of waiting.
        errno = 0;
        if (!in.Open(source.c_str(), File::kReadPlain).Succeeded()) throw WithReason("Cannot open input file", errno);
        const uint32_t size = uint32_t(in.Size());
        const bool packed = compression_ && size > kCompressAbove;
        const uint32_t mode = File::kCreateTruncate | (packed ? File::kWriteCompressed : 1u);
        const FileSubArchive *archive = ArchiveMountOf(PString(kArchiveMount));
        if (archive && !archive->IsValid() && archive->OpenError() == 0)
            throw StepError{"Cannot open output file: not an archive"};
        errno = 0;
        if (!out.Open(PString(kArchiveMount), member.Text(), mode).Succeeded() || !out.IsOpen())
            throw WithReason("Cannot open output file", errno);
        BeginProgress(size);
        uint32_t copied = 0;
        while (copied < size) {
            const uint32_t piece = size - copied < kCopyBufferSize ? size - copied : kCopyBufferSize;
            errno = 0;
            const uint32_t got = in.Read(buffer_.get(), piece, 1);
            if (got == 0) {
                if (errno != 0) throw WithReason("Cannot copy the whole file", errno);
                throw StepError{"Cannot copy the whole file: it ended early (changed while it was read)"};
            }
            errno = 0;
            const uint32_t put = out.Write(buffer_.get(), got, 1);
            copied += put;
            if (verbose_) std::printf("\rAdd: %5uk", Kb(copied));
            if (put != got) throw WithReason("Cannot copy the whole file", errno);
        }
    });
    in.Close();
    if (!ok) {
        // A member whose copy failed is not committed: an earlier member of
        // its name stays as it was.
        out.Discard();
    } else {
        // Closing commits the member (the progress hook runs while it is packed).
        ok = RunStep("\n", [&] {
            errno = 0;
            if (out.IsOpen() && out.Close() != 0) throw WithReason("Cannot write output file", errno);
        });
        if (ok) ++committed_;
    }
    timeBase_ = Now();
    lastRedraw_ = 0;
    std::printf("\n");
    return ok;
}

bool VokArchive::Extract(ToolCommand &command, FileEntry &entry) {
    (void)command;
    const std::string name = entry.record.name;
    // The member's path inside the archive and where it goes. A name that
    // could leave the destination is refused before anything is made.
    const std::string inside = Join(entry.sourceFolder, name);
    std::string folder = entry.destFolder;
    // A prefix given with -p is already in the destination folder; the
    // archive name (-n) is put in front here.
    if (prefixSet_ && namePrefix_) {
        File::Path prefix(pathPrefix_.c_str());
        prefix.SetExt(nullptr);
        folder = Join(prefix.Text(), WithoutDotSlash(folder));
    }
    const std::string dest = Join(folder, name);
    const uint32_t size = entry.record.plainSize;
    std::printf("%5uk %3.0f%%/%5uk .. %s", verbose_ ? 0u : Kb(size), verbose_ ? 0.0 : 100.0, Kb(size),
                EscapedName(dest).c_str());

    File in;
    const bool ok = RunStep("", [&] {
        const std::string relative = WithoutDotSlash(inside);
        if (!File::Path::IsSafeRelativeName(relative.c_str()) || !File::Path::IsSafeRelativeName(name.c_str()) ||
            name.find_first_of("/\\:") != std::string::npos)
            throw StepError{"Unsafe member name"};
        File::Path destPath(dest.c_str());
        if (destPath.Truncated()) throw StepError{"Cannot open output file"};
        File::Path destFolder(destPath);
        destFolder.DelName(true);
        // Members come folder by folder: the folder of the previous file is
        // not made again, nor looked up again on the disk (where its
        // components may differ in case from the member's).
        if (madeFolder_ != destFolder.Text() || diskFolder_.empty()) {
            File::Path disk;
            if (destFolder.Length() != 0 && !File::Md(destFolder.Text())) throw StepError{"Cannot open output file"};
            if (!FileDisk::Resolve(destFolder.Length() ? destFolder.Text() : ".", disk))
                throw StepError{"Cannot open output file"};
            madeFolder_ = destFolder.Text();
            diskFolder_ = disk.Text();
        }
        // A file the user made read-only is not replaced, as opening it for
        // writing would not; a link at the name is replaced, never written
        // through.
        {
            File::Path existing(diskFolder_.c_str());
            existing.AddPath(name.c_str());
            struct stat info;
            if (!existing.Truncated() && ::lstat(existing.Text(), &info) == 0 && S_ISREG(info.st_mode)) {
                const std::string refusal = ArchiveReplace::WriteRefusal(existing.Text());
                if (!refusal.empty()) throw StepError{"Cannot write output file: " + refusal};
            }
        }
        if (!in.Open(PString(kArchiveMount), inside.c_str(), File::kReadDetect).Succeeded())
            throw StepError{"Cannot open input file"};
        File::Path target(diskFolder_.c_str());
        target.AddPath(name.c_str());
        if (target.Truncated()) throw StepError{"Cannot write output file"};
        // The copy goes to a new file without a name in that folder (where
        // the file system has them), so a kill during the copy leaves
        // nothing behind, and takes the member's name only when complete:
        // at once where the name is free, else under a claimed name of its
        // own renamed over the older file. The first file put into a folder
        // settles the claims a killed run left there. A copy can be made
        // again from the archive: it is not flushed to the disk.
        Platform::FileReplacement replacement;
        replacement.SkipFlush();
        if (!replacement.Begin(target.Text(), 0666)) {
            // A folder or a device at the member's name is never replaced.
            if (errno == EISDIR || errno == EINVAL) throw WithReason("Cannot write output file", errno);
            throw StepError{"Cannot open output file"};
        }
        const int out = replacement.Descriptor();
        uint32_t copied = 0;
        const uint32_t total = uint32_t(in.Size());
        Crc32 crc;
        while (copied < total) {
            const uint32_t piece = total - copied < kCopyBufferSize ? total - copied : kCopyBufferSize;
            const uint32_t got = in.Read(buffer_.get(), piece, 1);
            crc.Update(buffer_.get(), got);
            errno = 0;
            const uint32_t put = got && WriteAll(out, buffer_.get(), got) ? got : 0;
            copied += put;
            if (verbose_)
                std::printf("\r%5uk %3.0f%%", Kb(copied), total ? 100.0 * double(copied) / double(total) : 100.0);
            if (got != 0 && put == 0) throw WithReason("Cannot copy the whole file", errno);
            if (put == 0) break;
        }
        if (copied != total) throw StepError{"Cannot copy the whole file"};
        // The member's bytes must be those its record was written for.
        if (crc.Value() != entry.record.crc) throw StepError{"Damaged member (CRC mismatch)"};
        if (!replacement.Commit()) throw WithReason("Cannot write output file", errno);
    });
    in.Close();
    timeBase_ = Now();
    lastRedraw_ = 0;
    std::printf("\n");
    return ok;
}

bool VokArchive::List(ToolCommand &, FileEntry &entry) {
    const ArchiveMemberRecord &r = entry.record;
    // An empty member is listed as fully stored.
    const double share = r.plainSize ? 100.0 * double(r.storedSize) / double(r.plainSize) : 100.0;
    // A member whose name ends in a separator has no name of its own here.
    std::string shown = Join(entry.sourceFolder, r.name);
    if (!r.name[0] && (shown.empty() || !IsSeparator(shown.back()))) shown += '/';
    std::printf("%5uk/%5uk %3.0f%% %08X .. %s\n", Kb(r.storedSize), Kb(r.plainSize), share, unsigned(r.crc),
                EscapedName(shown).c_str());
    return true;
}

bool VokArchive::Blocks(ToolCommand &, FileEntry &entry) {
    const std::string path = Join(entry.sourceFolder, entry.record.name);
    File file;
    const bool ok = RunStep("\n", [&] {
        if (!file.Open(path.c_str(), File::kReadDetect).Succeeded()) throw StepError{"Cannot open file"};
        std::printf("Block Listing of %s:\n\n", path.c_str());
        uint8_t head[8], id[4];
        if (file.Read(head, 8, 1) != 8 || file.Read(id, 4, 1) != 4) {
            std::printf("FileType: Unknown\n");
        } else {
            std::printf("File Type: %4.4s  %8u bytes\n", reinterpret_cast<const char *>(head), Le32(head + 4));
            std::printf("File ID: %4.4s\n", reinterpret_cast<const char *>(id));
            const int64_t fileSize = file.Size();
            int64_t position = 12;
            uint32_t total = 4;
            while (file.Read(head, 8, 1) == 8) {
                position += 8;
                const uint32_t size = Le32(head + 4);
                total += size + 8;
                std::printf(" - Block: %4.4s - %8u bytes\n", reinterpret_cast<const char *>(head), size);
                // A block that runs past the end ends the walk (the next head
                // could not be read anyway).
                if (position + int64_t(size) > fileSize) break;
                if (size != 0 && file.Seek(int32_t(size), 1) < 0) break;
                position += size;
            }
            std::printf(" - Total       - %8u bytes\n", total);
        }
    });
    file.Close();
    return ok;
}

} // namespace Vok
