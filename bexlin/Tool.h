#pragma once
// Vok::Tool: the base of bexlin's command-line tools. One command text is
// parsed into switches, a command word, an archive name and path patterns;
// argument files ("@file") hold further command lines; the patterns are
// expanded into file entries (on disk, or inside the tool's archive mounted
// as "_ToolArc_"), and each entry is handed to the tool.
//
// Switches: "-<letter><value>". "-sname" / "-sname=value" set options,
// "-x<wildcards>" adds exclusions (a path exclusion when it holds a
// separator: matched against the file's path relative to the searched
// root; a name exclusion otherwise: matched against the file name). The
// base reads "-r" (enter sub-folders; links to folders are never entered),
// "-k" (keep the folder structure in the destination) and "-v" (verbose);
// "-p<prefix>" prefixes destination folders.
#include "vokbase/FileSubArchive.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Vok {

class OS;
class ResourceSystem;

// A name from an archive or a list as it is printed: control bytes
// (0x00-0x1F, 0x7F) as "\xNN", so that no name can hide itself or other
// lines on a terminal.
std::string EscapedName(const std::string &name);

// Capacity of an array of `len` items and capacity `cap` that receives `n`
// more: unchanged when they fit, else len + n rounded down to a multiple of
// 128, plus 128.
uint32_t ToolArrayCapacity(uint32_t len, uint32_t n, uint32_t cap);

// One matched file.
struct FileEntry {
    ArchiveMemberRecord record{}; // as the file search gave it (name: the file name)
    std::string sourceFolder;     // the folder it was found in ("./" for the root)
    std::string destFolder;       // where the tool puts it ("./" for the root)
};

struct ToolCommand {
    ToolCommand() = default;
    ToolCommand(const ToolCommand &other);
    ToolCommand &operator=(const ToolCommand &other);

    std::vector<std::string> tokens;
    std::string commandWord;
    std::string archiveName;
    std::vector<std::string> pathPatterns;
    std::vector<std::unique_ptr<FileEntry>> fileEntries;
    std::map<char, std::string> switches;
    std::map<std::string, std::string> options;
    std::vector<std::string> nameExclusions;
    std::vector<std::string> pathExclusions;
    bool recursive = false;
    bool verbose = false;
    bool keepFolders = false;
    bool expectsCommandWord = false;
    bool expectsArchiveName = false;
    bool searchesArchive = false;

    bool HasSwitch(char letter) const { return switches.count(letter) != 0; }
    std::string GetSwitch(char letter) const;
    bool HasOption(const std::string &name) const { return options.count(name) != 0; }
    std::string GetOption(const std::string &name) const;
    // Adds one file entry, growing the storage in steps of 128.
    void AddEntry(std::unique_ptr<FileEntry> entry);
};

// True when a member name is one plain relative path: no leading separator,
// and components ("/" or "\\" between them) that are neither empty, "."
// nor "..". Other names ("../x", "/x", "x/", "./x") could not be extracted
// or applied where they say, or would read as another name.
bool IsPlainMemberPath(const std::string &name);

class Tool {
public:
    // Flag bits of SetFlags.
    static constexpr uint32_t kExpectsCommandWord = 1;
    static constexpr uint32_t kExpectsArchiveName = 2;
    static constexpr uint32_t kSearchesArchive = 4;
    // The mount name of the tool's archive.
    static constexpr const char *kArchiveMount = "_ToolArc_";
    // Argument files nest at most this deep, and all of them together give
    // at most this many command lines in one run.
    static constexpr int kMaxArgumentDepth = 16;
    static constexpr int kMaxArgumentLines = 100000;

    Tool() = default;
    virtual ~Tool();
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    virtual void SetFlags(uint32_t flags);
    virtual void Shutdown();
    virtual bool Init(const char *commandText, const char *moduleName, const char *extraSwitches);
    virtual bool Run();
    virtual bool Execute(ToolCommand &command);
    virtual bool ProcessFile(ToolCommand &command, FileEntry &entry);
    virtual void Usage() = 0;
    virtual void ReadSwitches(ToolCommand &command);

    bool ProcessCommandLine(ToolCommand &command, const char *text);
    // False only when a command line of an argument file failed.
    bool Parse(ToolCommand &command, const char *text);
    bool OpenArgumentFile(ToolCommand &command, const char *fileName);
    void ExpandPaths(ToolCommand &command);
    // Hands on, by their whole names, the members of the archive below
    // folder whose names are not one plain path ("../x", "/x", "x/", "./x"),
    // which the search shows only as folders "..", "." or "".
    void AddOddMembers(ToolCommand &command, const std::string &folder, const std::string &baseFolder);
    void ExpandFolder(ToolCommand &command, const std::string &folder, const std::string &wildcards,
                      const std::string &baseFolder);
    static int Tokenize(std::vector<std::string> &out, const char *text, const char *delimiters, char quote);

    ToolCommand &GetCommand() { return command_; }

protected:
    // Called by Parse right after the command word and the archive name are
    // taken, so that a tool can adjust what is still expected (a command
    // that takes no archive) or complete the name (a default extension).
    virtual void CommandWordRead(ToolCommand &) {}
    virtual void ArchiveNameRead(ToolCommand &) {}
    // Called by ProcessCommandLine once a command is parsed, before its
    // paths are expanded; false (the tool told why) fails the command.
    virtual bool PrepareCommand(ToolCommand &) { return true; }

    // Switches entered into the options before the options files and the
    // command text (so that both can override them); null for none.
    const char *presetOptions_ = nullptr;
    const char *commandText_ = nullptr;
    OS *os_ = nullptr;
    ResourceSystem *resourceSystem_ = nullptr;
    ToolCommand command_;
    bool usageShown_ = false;

private:
    int argumentDepth_ = 0;
    // Set by ExpandPaths: the archive could not be opened or has damaged
    // records; the command fails.
    bool archiveFailed_ = false;
    // Members of odd names (see AddOddMembers) handed on by this expansion.
    std::set<std::string> oddMembersAdded_;
    // Lookup keys of the archive members handed on by this expansion.
    std::set<std::string> archiveNamesAdded_;
    int argumentLines_ = 0;
    // (device, inode) of each argument file being read, outermost first.
    std::vector<std::pair<uint64_t, uint64_t>> openArgumentFiles_;
    // Set by Parse: the text held tokens, all of them argument files.
    bool onlyArgumentFiles_ = false;
};

} // namespace Vok
