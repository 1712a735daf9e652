#pragma once
// Vok::VokArchive: the command-line tool for ".vka" archives, on the tool
// base. Commands (the command word, case-sensitive):
//   a <archive> <paths>  add files from the disk (compressed above 1024
//                        bytes with -c); the archive is mounted writable and
//                        made when missing
//   e <archive> <paths>  extract members (mounted read-only)
//   l <archive> <paths>  list members (mounted read-only)
//   b <files>            show the chunk ("block") structure of files on disk
// An archive name without an extension gets ".vka". Own switches besides
// the base's -r, -k, -v, -x, -s: -P (full paths, kept), -c (compression),
// -n (the archive name is the extraction prefix), -p / -p<path> (prefix).
//
// Every file that fails (cannot be opened, a short copy, an unsafe member
// name, a member that cannot be committed) is reported as "Error, <why>!"
// and fails the command once every other file has been processed.
// Extraction writes each file to a temporary file beside its destination
// and renames it over the destination only when it is complete.
#include "bexlin/Tool.h"

class ArchiveReplace;

#include <cstdint>
#include <memory>
#include <string>

namespace Vok {

class VokArchive : public Tool {
public:
    enum Command : int { kNone = 0, kAdd = 1, kExtract = 2, kList = 3, kBlocks = 4 };
    static constexpr uint32_t kCopyBufferSize = 131072;
    // Files longer than this are added compressed under -c.
    static constexpr uint32_t kCompressAbove = 1024;
    // Progress lines are redrawn at most this often (ms) until 100 %.
    static constexpr uint64_t kRedrawInterval = 200;

    VokArchive();
    ~VokArchive() override;

    void SetFlags(uint32_t flags) override;
    void Shutdown() override;
    bool Execute(ToolCommand &command) override;
    bool ProcessFile(ToolCommand &command, FileEntry &entry) override;
    // Prints the usage text, only the first time it is called in the process.
    void Usage() override;
    void ReadSwitches(ToolCommand &command) override;

    // The archive progress printer (plain bytes so far, stored bytes so far).
    bool ShowAddProgress(uint32_t bytesIn, uint32_t bytesOut);
    // What the kernel's progress hook points at while the tool adds: calls
    // ShowAddProgress on the tool whose command runs (none: nothing).
    static bool ProgressForwarder(uint32_t bytesIn, uint32_t bytesOut);

    // The usage text, byte for byte.
    static const char *UsageText();
    // Lets the next Usage() print again (tests).
    static void ResetUsageShown();

    // Milliseconds of a monotonic clock; replaceable for tests (null: the
    // steady clock).
    using Clock = uint64_t (*)();
    static void SetClock(Clock clock);

    // State, for tests.
    int GetCommandKind() const { return selected_; }
    bool PrefixSet() const { return prefixSet_; }
    const std::string &PathPrefix() const { return pathPrefix_; }
    bool Compression() const { return compression_; }
    bool FullPaths() const { return fullPaths_; }
    // Starts a progress line for a file of that size (as an add does before
    // its copy).
    void BeginProgress(uint32_t fileSize);

protected:
    // "b" takes files from the disk and no archive name.
    void CommandWordRead(ToolCommand &command) override;
    // A name without an extension gets ".vka".
    void ArchiveNameRead(ToolCommand &command) override;
    // Refuses an archive path longer than the file layer takes; a reader
    // removes what killed runs left beside the archive.
    bool PrepareCommand(ToolCommand &command) override;

private:
    void ResetFields();
    bool Add(ToolCommand &command, FileEntry &entry);
    bool Extract(ToolCommand &command, FileEntry &entry);
    bool List(ToolCommand &command, FileEntry &entry);
    bool Blocks(ToolCommand &command, FileEntry &entry);
    static uint64_t Now();
    // Mounts the archive file at path under the tool's mount (writable for
    // an add); false (reported) when it cannot be opened.
    bool Mount(ToolCommand &command, const std::string &path);
    // Puts the archive an add built in place of the one named; false
    // (reported) on a failure, which leaves that archive as it was.
    bool Publish(ToolCommand &command, ArchiveReplace &replace, const std::string &builtName);
    // Drops the entries that are bexlin's own working files (a folder a
    // killed run left, found by a recursive add beside the archive).
    void DropWorkFiles(ToolCommand &command);

    int selected_ = kNone;
    bool fullPaths_ = true;
    bool compression_ = false;
    bool namePrefix_ = false;
    bool verbose_ = false;
    uint64_t timeBase_ = 0;
    uint64_t lastRedraw_ = 0;
    bool drawn_ = false; // a progress line was drawn for this file
    bool prefixSet_ = false;
    std::string pathPrefix_;
    uint32_t fileSize_ = 0;
    std::string madeFolder_; // the folder an extraction made last
    std::string diskFolder_; // that folder as the disk names it
    std::unique_ptr<uint8_t[]> buffer_;
    uint32_t committed_ = 0; // members an add committed
};

} // namespace Vok
