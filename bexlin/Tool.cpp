/*
 * Turns a tool's command text into a ToolCommand and runs it. Parse splits the text into switches,
 * options, exclusions, a command word, an archive name and path patterns; @argument files are read
 * line by line, and each line goes back through ProcessCommandLine. ExpandPaths then mounts the
 * named archive when the command searches one and, through ExpandFolder, turns each pattern into
 * FileEntry records, which Execute hands to the overridable ProcessFile one by one. Init stores
 * the text that Run processes and creates the OS object and resource system that Shutdown deletes.
 * Members such as onlyArgumentFiles_, argumentDepth_, archiveNamesAdded_ and archiveFailed_ carry
 * state from one of these calls to the next.
 */
#include "bexlin/Tool.h"

#include "vokbase/Exception.h"
#include "vokbase/File.h"
#include "vokbase/FileFind.h"
#include "vokbase/Log.h"
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokbase/PString.h"
#include "vokbase/Utf16.h"
#include "vokstore/ResourceSystem.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace Vok {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// a and b with one "/" between (none when either is empty or a ends in a
// separator or ":").
std::string JoinFolder(const std::string &a, const std::string &b) {
    // Examples: ("a", "b") gives "a/b", ("a/", "b") gives "a/b", ("data:", "x") gives "data:x",
    // and ("", "b") gives "b".
    if (a.empty()) return b;
    if (b.empty()) return a;
    const char last = a.back();
    if (IsSeparator(last) || last == ':') return a + b;
    return a + "/" + b;
}

std::vector<std::string> SplitComponents(const std::string &path) {
    // Separators in a row and at either end give no empty parts, so "/a//b/" splits into "a" and
    // "b".
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (IsSeparator(c)) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The text of an argument file as UTF-8: UTF-16 in either byte order with
// its byte-order mark is converted, a UTF-8 byte-order mark is dropped, and
// anything else is taken as it is.
std::string DecodeArgumentText(const std::string &bytes) {
    const auto byte = [&](size_t i) { return uint8_t(bytes[i]); };
    if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return bytes.substr(3);
    const bool little = bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE;
    const bool big = bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
    if (!little && !big) return bytes;
    // The units start after the two-byte mark; an odd last byte is left out of the count. For
    // example, 7 bytes give 2 units.
    std::vector<uint16_t> units((bytes.size() - 2) / 2);
    for (size_t i = 0; i < units.size(); ++i) {
        const uint16_t first = byte(2 + 2 * i), second = byte(3 + 2 * i);
        units[i] = little ? uint16_t(first | (second << 8)) : uint16_t((first << 8) | second);
    }
    // Each UTF-16 unit needs at most three UTF-8 bytes, so units*3+1 bytes is enough room; the
    // string is then cut to the length Utf16ToUtf8 returns.
    std::string out(units.size() * 3 + 1, '\0');
    // A NUL unit stays a NUL byte: the line that holds it is refused as in
    // a UTF-8 file, never cut there.
    out.resize(Utf16ToUtf8(units.data(), units.size(), out.data(), out.size()));
    return out;
}

} // namespace

std::string EscapedName(const std::string &name) {
    // Control bytes and DEL become "\xHH" in upper-case hex, so a tab prints as "\x09". Bytes from
    // 0x80 up pass unchanged, which keeps UTF-8 names readable.
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(c));
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

uint32_t ToolArrayCapacity(uint32_t len, uint32_t n, uint32_t cap) {
    // Capacity grows in steps of 128. For example, len 200, n 1 and cap 200 give (201 & ~127) +
    // 128 = 256; a current cap that already fits is returned unchanged.
    if (len + n <= cap) return cap;
    return ((len + n) & ~uint32_t(127)) + 128;
}

// Copying goes through operator=, which deep-copies the owned FileEntry objects that a unique_ptr
// vector cannot copy.
ToolCommand::ToolCommand(const ToolCommand &other) { *this = other; }

ToolCommand &ToolCommand::operator=(const ToolCommand &other) {
    // Without this check, clearing fileEntries on self-assignment would destroy the very entries
    // that are about to be copied.
    if (this == &other) return *this;
    tokens = other.tokens;
    commandWord = other.commandWord;
    archiveName = other.archiveName;
    pathPatterns = other.pathPatterns;
    fileEntries.clear();
    fileEntries.reserve(other.fileEntries.size());
    for (const auto &entry : other.fileEntries) fileEntries.push_back(std::make_unique<FileEntry>(*entry));
    switches = other.switches;
    options = other.options;
    nameExclusions = other.nameExclusions;
    pathExclusions = other.pathExclusions;
    recursive = other.recursive;
    verbose = other.verbose;
    keepFolders = other.keepFolders;
    expectsCommandWord = other.expectsCommandWord;
    expectsArchiveName = other.expectsArchiveName;
    searchesArchive = other.searchesArchive;
    return *this;
}

std::string ToolCommand::GetSwitch(char letter) const {
    auto it = switches.find(letter);
    return it == switches.end() ? std::string() : it->second;
}

std::string ToolCommand::GetOption(const std::string &name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
}

void ToolCommand::AddEntry(std::unique_ptr<FileEntry> entry) {
    // Reserves in 128-entry steps from ToolArrayCapacity instead of leaving growth to the vector.
    const uint32_t cap = ToolArrayCapacity(uint32_t(fileEntries.size()), 1, uint32_t(fileEntries.capacity()));
    if (cap > fileEntries.capacity()) fileEntries.reserve(cap);
    fileEntries.push_back(std::move(entry));
}

Tool::~Tool() { Shutdown(); }

void Tool::SetFlags(uint32_t flags) {
    command_.expectsCommandWord = (flags & kExpectsCommandWord) != 0;
    command_.expectsArchiveName = (flags & kExpectsArchiveName) != 0;
    command_.searchesArchive = (flags & kSearchesArchive) != 0;
}

void Tool::Shutdown() {
    // The resource system is deleted before the OS object that Init created ahead of it. Nulling
    // both pointers means a second call, such as the one in the destructor, deletes nothing.
    delete resourceSystem_;
    resourceSystem_ = nullptr;
    delete os_;
    os_ = nullptr;
}

bool Tool::Init(const char *commandText, const char *moduleName, const char *extraSwitches) {
    commandText_ = commandText;
    os_ = new OS(nullptr, nullptr, nullptr, nullptr);
    Options *options = os_->GetOptions();
    // Preset options are processed before Options::Init, the fixed display and log switches after
    // it, and the caller's extra switches last.
    if (presetOptions_) options->ProcessRaw(presetOptions_);
    options->Init(moduleName, commandText);
    options->ProcessRaw(" +Render=OpenGL,DirectX -HideWindow -Windowed -LogFlush-");
    if (extraSwitches) options->ProcessRaw(extraSwitches);
    Log::Init(options);
    Log::SetOutputStream(stdout);
    resourceSystem_ = new ResourceSystem();
    resourceSystem_->Init(options);
    return true;
}

bool Tool::Run() { return ProcessCommandLine(command_, commandText_); }

bool Tool::ProcessFile(ToolCommand &, FileEntry &) { return true; }

void Tool::ReadSwitches(ToolCommand &command) {
    command.recursive = command.HasSwitch('r');
    command.keepFolders = command.HasSwitch('k');
    command.verbose = command.HasSwitch('v');
}

bool Tool::Execute(ToolCommand &command) {
    ReadSwitches(command);
    bool ok = true;
    // ProcessFile comes first in the expression, so every entry is processed even after an earlier
    // one failed; ok only remembers that a failure happened.
    for (auto &entry : command.fileEntries) ok = ProcessFile(command, *entry) && ok;
    if (!command.fileEntries.empty()) std::printf("\nProcessed %d files.\n", int(command.fileEntries.size()));
    return ok;
}

bool Tool::ProcessCommandLine(ToolCommand &command, const char *text) {
    if (!text) {
        Usage();
        return false;
    }
    // Parse fills the command, and any @file it meets has already run its own lines through this
    // method.
    bool result = Parse(command, text);
    // A text of nothing but argument files ends with their result.
    if (onlyArgumentFiles_) {
        onlyArgumentFiles_ = false;
        return result;
    }
    // Usage is printed at most once per Tool, however many argument lines lack a command word or
    // an archive name.
    if ((command.expectsArchiveName && command.archiveName.empty()) ||
        (command.expectsCommandWord && command.commandWord.empty())) {
        if (!usageShown_) Usage();
        usageShown_ = true;
        return false;
    }
    // The qualified call runs this class's version of ReadSwitches before PrepareCommand sees the
    // command.
    Tool::ReadSwitches(command);
    if (!PrepareCommand(command)) {
        std::printf("Tool::ProcessCommandLine(): Command execution failed:\n\"%s\"\n\n", text);
        return false;
    }
    archiveFailed_ = false;
    ExpandPaths(command);
    // Damage reported by the archive fails the run even when matching files were found and
    // processed.
    if (archiveFailed_) result = false;
    if (!command.fileEntries.empty()) {
        if (Execute(command) && !archiveFailed_) return result;
        std::printf("Tool::ProcessCommandLine(): Command execution failed:\n\"%s\"\n\n", text);
        return false;
    }
    if (archiveFailed_) {
        // The archive's own error said why nothing was found.
        std::printf("Tool::ProcessCommandLine(): Command execution failed:\n\"%s\"\n\n", text);
        return false;
    }
    std::printf("- Warning, no input files found: command '%s'\n", text);
    if (!usageShown_) Usage();
    usageShown_ = true;
    return false;
}

int Tool::Tokenize(std::vector<std::string> &out, const char *text, const char *delimiters, char quote) {
    out.clear();
    // Delimiters are skipped and a quoted run becomes one token without its quotes, while empty
    // quotes give no token. An unquoted token also ends at a quote, so a"b c" yields "a" and then
    // "b c".
    if (!text) return 0;
    const char *p = text;
    auto isDelimiter = [&](char c) { return c != 0 && std::strchr(delimiters, c) != nullptr; };
    while (*p) {
        while (isDelimiter(*p)) ++p;
        if (!*p) break;
        if (*p == quote) {
            const char *end = std::strchr(p + 1, quote);
            if (!end) break; // a quote without its partner ends the scan
            if (end > p + 1) out.emplace_back(p + 1, end);
            p = end + 1;
            continue;
        }
        const char *start = p;
        while (*p && !isDelimiter(*p) && *p != quote) ++p;
        out.emplace_back(start, p);
    }
    return int(out.size());
}

bool Tool::Parse(ToolCommand &command, const char *text) {
    Tokenize(command.tokens, text, "\r\n ", '"');
    // Nested argument files parse into the same command data; keep our own
    // token list.
    const std::vector<std::string> tokens = command.tokens;
    bool ok = true;
    // Becomes false as soon as any token is not an @file, so only a text made purely of @files
    // reports that to ProcessCommandLine.
    bool onlyArgumentFiles = !tokens.empty();
    size_t i = 0;
    for (; i < tokens.size(); ++i) {
        const std::string &token = tokens[i];
        if (token == "-") {
            onlyArgumentFiles = false;
            continue;
        }
        if (token.size() > 1 && token[0] == '-') {
            onlyArgumentFiles = false;
            const char letter = token[1];
            const std::string value = token.substr(2);
            // "-sname=value" sets an option and "-sname" sets it to empty; a value that splits
            // into more than two parts is ignored.
            if (letter == 's') {
                std::vector<std::string> parts;
                Tokenize(parts, value.c_str(), "=", '"');
                if (parts.size() == 1) command.options[parts[0]] = "";
                else if (parts.size() == 2) command.options[parts[0]] = parts[1];
            } else if (letter == 'x') {
                // An exclusion holding a separator is matched against the path relative to the
                // searched root, and any other exclusion against the bare file name.
                if (value.find_first_of("/\\") != std::string::npos) command.pathExclusions.push_back(value);
                else command.nameExclusions.push_back(value);
            } else {
                command.switches[letter] = value;
            }
            continue;
        }
        // The whole file name follows the "@"; a quoted token such as "@my args.txt" keeps its
        // space.
        if (token[0] == '@') {
            ok = OpenArgumentFile(command, token.c_str() + 1) && ok;
            continue;
        }
        onlyArgumentFiles = false;
        // The first plain token fills the command word when one is expected, the next fills the
        // archive name, and the loop stops at the first token after that.
        if (command.expectsCommandWord) {
            command.commandWord = token;
            command.expectsCommandWord = false;
            // With the command word "a", the path patterns are searched on disk, not in the
            // archive.
            if (token == "a") command.searchesArchive = false;
            CommandWordRead(command);
            continue;
        }
        if (command.expectsArchiveName) {
            command.archiveName = token;
            command.expectsArchiveName = false;
            ArchiveNameRead(command);
            continue;
        }
        break;
    }
    // Every remaining token, switches included, becomes a path pattern; with none left, "*"
    // matches everything.
    command.pathPatterns.clear();
    for (; i < tokens.size(); ++i) command.pathPatterns.push_back(tokens[i]);
    if (command.pathPatterns.empty()) command.pathPatterns.push_back("*");
    onlyArgumentFiles_ = onlyArgumentFiles;
    return ok;
}

bool Tool::OpenArgumentFile(ToolCommand &command, const char *fileName) {
    // Nesting depth is bounded by kMaxArgumentDepth.
    if (argumentDepth_ >= kMaxArgumentDepth) {
        std::printf("- Warning, argument files nest too deep [%s]\n", fileName);
        return false;
    }
    File file;
    if (!file.Open(fileName, File::kReadPlain).Succeeded()) {
        std::printf("- Warning, can't open argument file [%s]\n", fileName);
        // A file that cannot be opened only warns; true keeps it from failing the run.
        return true;
    }
    // A file that is being read already (under any name) would be read
    // again from its start, without end.
    struct stat info;
    // Device and inode identify the file under any name. When stat fails, the pair is (0,0) and
    // the repeat check below is skipped.
    const std::pair<uint64_t, uint64_t> identity =
        file.GetPath().Length() && ::stat(file.GetPath().Text(), &info) == 0
            ? std::make_pair(uint64_t(info.st_dev), uint64_t(info.st_ino))
            : std::make_pair(uint64_t(0), uint64_t(0));
    if (identity.second != 0) {
        for (const auto &open : openArgumentFiles_) {
            if (open == identity) {
                file.Close();
                std::printf("- Warning, argument files nest too deep [%s]\n", fileName);
                return false;
            }
        }
    }
    std::string bytes;
    try {
        char chunk[4096];
        uint32_t n;
        while ((n = file.Read(chunk, sizeof chunk, 1)) > 0) bytes.append(chunk, n);
    } catch (const Exception &) {
        std::printf("- Warning, can't open argument file [%s]\n", fileName);
        file.Close();
        return true;
    }
    file.Close();
    const std::string text = DecodeArgumentText(bytes);

    // Each line starts from the command as it was when the file was met, with its tokens, command
    // word and archive name cleared. The final restore hands the outer Parse back its own state.
    const ToolCommand kept = command;
    bool ok = true;
    ++argumentDepth_;
    openArgumentFiles_.push_back(identity);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A blank line is no command (it would search "*").
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // argumentLines_ counts across all nested files and is not reset here, so the warning
        // prints only for the first line over the limit.
        if (++argumentLines_ > kMaxArgumentLines) {
            if (argumentLines_ == kMaxArgumentLines + 1)
                std::printf("- Warning, too many argument lines (more than %d) [%s]\n", kMaxArgumentLines, fileName);
            ok = false;
            break;
        }
        // A line is one text: a NUL in it would end the command there and
        // run what is left of it (a cut archive name, "*" for the paths).
        if (line.find('\0') != std::string::npos) {
            std::printf("- Warning, argument line holds a NUL byte [%s]\n", fileName);
            ok = false;
            continue;
        }
        command = kept;
        command.tokens.clear();
        command.commandWord.clear();
        command.archiveName.clear();
        ok = ProcessCommandLine(command, line.c_str()) && ok;
    }
    --argumentDepth_;
    openArgumentFiles_.pop_back();
    command = kept;
    return ok;
}

void Tool::ExpandPaths(ToolCommand &command) {
    // When the archive cannot be mounted, no pattern is expanded; fileEntries stays empty and
    // ProcessCommandLine reports that no input files were found.
    bool mounted = false;
    if (command.searchesArchive) {
        try {
            mounted = File::Subst(kArchiveMount, command.archiveName.c_str(), false);
        } catch (const Exception &) {
            mounted = false;
        }
    }
    command.fileEntries.clear();
    // These sets remove duplicates within one expansion only, so they are cleared each time.
    oddMembersAdded_.clear();
    archiveNamesAdded_.clear();
    if (mounted) {
        // An archive that cannot be opened, and every record of it the
        // reader has to skip, are told here: the members behind them would
        // otherwise be missing without a word.
        if (FileSubArchive *archive = ArchiveMountOf(PString(kArchiveMount))) {
            if (archive->OpenError() != 0) {
                std::printf("Error, Cannot open archive %s: %s!\n", command.archiveName.c_str(),
                            archive->OpenErrorText());
                archiveFailed_ = true;
            } else if (archive->IsValid()) {
                archive->ScanAll();
                for (const std::string &what : archive->Damage()) {
                    std::printf("Error, Damaged archive record in %s: %s!\n", command.archiveName.c_str(),
                                EscapedName(what).c_str());
                    archiveFailed_ = true;
                }
            }
        }
    }
    if (!command.searchesArchive || mounted) {
        for (const std::string &pattern : command.pathPatterns) {
            const size_t cut = pattern.find_last_of("/\\:");
            std::string folder, wildcards;
            if (cut == std::string::npos) {
                wildcards = pattern;
            } else {
                wildcards = pattern.substr(cut + 1);
                folder = pattern.substr(0, cut + 1);
                // "dir/" is searched as "dir"; "/", "C:/" and "data:" stay.
                if (folder.size() > 1 && IsSeparator(folder.back()) && folder[folder.size() - 2] != ':')
                    folder.pop_back();
            }
            ExpandFolder(command, folder, wildcards, folder);
        }
    }
    if (mounted) {
        try {
            // Exceptions from unmounting are ignored so that the entries gathered so far are kept.
            File::Subst(kArchiveMount, nullptr);
        } catch (const Exception &) {
        }
    }
}

namespace {

// The name as lookups see it: ASCII lower case, "/" separators.
std::string LookupKey(const std::string &name) {
    std::string key;
    // For example, "Data\\A.TXT" becomes "data/a.txt"; bytes outside A to Z are kept as they are.
    for (char c : name) key += c == '\\' ? '/' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return key;
}

} // namespace

bool IsPlainMemberPath(const std::string &name) {
    // False for an empty name, a leading separator, an empty component (as in "a//b" or "a/"), and
    // for "." or ".." anywhere; "a/b" is plain.
    if (name.empty() || IsSeparator(name[0])) return false;
    size_t start = 0;
    while (true) {
        const size_t end = name.find_first_of("/\\", start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

void Tool::AddOddMembers(ToolCommand &command, const std::string &folder, const std::string &baseFolder) {
    FileSubArchive *archive = ArchiveMountOf(PString(kArchiveMount));
    if (!archive) return;
    std::string prefix = LookupKey(folder);
    // The trailing "/" stops folder "a" from matching members under "ab/"; an empty prefix matches
    // every member.
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    for (const ArchiveMemberRecord &record : archive->MemberRecords()) {
        const std::string name = record.name;
        if (IsPlainMemberPath(name) || LookupKey(name).compare(0, prefix.size(), prefix) != 0) continue;
        // A member is added once per expansion, even when several patterns or folders reach it.
        if (!oddMembersAdded_.insert(name).second) continue;
        auto entry = std::make_unique<FileEntry>();
        entry->record = record;
        entry->sourceFolder.clear(); // the record holds the whole name
        entry->destFolder = baseFolder.empty() ? "./" : baseFolder;
        command.AddEntry(std::move(entry));
    }
}

void Tool::ExpandFolder(ToolCommand &command, const std::string &folder, const std::string &wildcards,
                        const std::string &baseFolder) {
    // Every name in the folder is listed, not only those that match wildcards, so that subfolders
    // can be found for -r.
    const std::string pattern = JoinFolder(folder, "*");
    File::Find find;
    bool found = false;
    try {
        found = command.searchesArchive ? find.Open(pattern.c_str(), PString(kArchiveMount)) : find.Open(pattern.c_str());
    } catch (const Exception &) {
        found = false;
    }
    if (!found) return;
    std::vector<std::string> subFolders;
    do {
        const std::string name = find.GetName();
        const bool dots = name.empty() || name == "." || name == "..";
        if (dots && command.searchesArchive) {
            // Members named "../x", "./x" or "/x" show up as these folders,
            // a member named "x/" as a file without a name in "x", and one
            // named "." or "x/." as a file ".".
            // They are never entered; the members themselves, by their whole
            // names, are handed to the tool (which lists them as they are
            // and refuses to extract them) instead of being hidden.
            if (File::Path::MatchWildcard(name.c_str(), wildcards.c_str()))
                AddOddMembers(command, folder, baseFolder);
            continue;
        }
        if (dots) continue;
        if (find.IsFolder()) {
            // Subfolders are entered whatever the wildcards say; they are walked after this loop
            // with the same wildcards and base folder.
            if (command.HasSwitch('r')) subFolders.push_back(name);
            continue;
        }
        if (!File::Path::MatchWildcard(name.c_str(), wildcards.c_str())) continue;
        // A link to a folder comes without the folder flag: it is neither
        // entered nor taken as a file.
        struct stat info;
        // Only disk searches are checked here, since stat sees the real file system and not the
        // mounted archive.
        if (!command.searchesArchive && ::stat(JoinFolder(folder, name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        bool excluded = false;
        for (const std::string &exclusion : command.nameExclusions)
            if (File::Path::MatchWildcard(name.c_str(), exclusion.c_str())) excluded = true;
        if (!excluded && !command.pathExclusions.empty()) {
            // The path relative to the searched root.
            std::string relative = JoinFolder(folder, name);
            // For example, base "src" and path "src/a/x.txt" give "a/x.txt" for the path
            // exclusions.
            if (!baseFolder.empty() && relative.compare(0, baseFolder.size(), baseFolder) == 0) {
                relative = relative.substr(baseFolder.size());
                while (!relative.empty() && IsSeparator(relative[0])) relative.erase(0, 1);
            }
            for (const std::string &exclusion : command.pathExclusions)
                if (File::Path::MatchWildcard(relative.c_str(), exclusion.c_str())) excluded = true;
        }
        if (excluded) continue;

        // With -k the found folder is kept as the destination; otherwise every file goes to the
        // base folder.
        std::string dest = command.HasSwitch('k') ? folder : baseFolder;
        if (command.HasSwitch('p')) {
            const std::string prefix = command.GetSwitch('p');
            // The folders below the base keep their place under the prefix. For example, base
            // "src", folder "src/a/b" and -pout give "src/out/a/b"; without -k the result is
            // "src/out".
            if (command.HasSwitch('k')) {
                const std::vector<std::string> base = SplitComponents(baseFolder);
                const std::vector<std::string> destParts = SplitComponents(dest);
                size_t same = 0;
                while (same < base.size() && same < destParts.size() && base[same] == destParts[same]) ++same;
                std::string tail;
                for (size_t i = same; i < destParts.size(); ++i) tail = JoinFolder(tail, destParts[i]);
                dest = JoinFolder(JoinFolder(baseFolder, prefix), tail);
            } else {
                dest = JoinFolder(dest, prefix);
            }
        }
        auto entry = std::make_unique<FileEntry>();
        entry->record = find.GetRecord();
        if (command.searchesArchive) {
            // Two records of one name (as lookups see names) are one member:
            // the one a lookup reaches, which extraction reads. It is handed
            // on once, with that record, so that listing and extraction
            // agree.
            const std::string full = JoinFolder(folder, name);
            // The first name seen for a lookup key wins, so a later record whose name differs only
            // in case or separator is dropped.
            if (!archiveNamesAdded_.insert(LookupKey(full)).second) continue;
            FileSubArchive::StoredInfo live;
            FileSubArchive *archive = ArchiveMountOf(PString(kArchiveMount));
            if (archive && archive->StoredMember(full.c_str(), live)) {
                std::string liveName = live.record.name;
                const size_t cut = liveName.find_last_of("/\\");
                if (cut != std::string::npos) liveName.erase(0, cut + 1);
                entry->record = live.record;
                // The stored record keeps just the last name component, copied with snprintf,
                // which cuts it to the size of the record's name field.
                std::snprintf(entry->record.name, sizeof entry->record.name, "%s", liveName.c_str());
            }
        }
        entry->sourceFolder = folder.empty() ? "./" : folder;
        entry->destFolder = dest.empty() ? "./" : dest;
        command.AddEntry(std::move(entry));
    } while (find.Next());
    find.Close();
    // Recursion starts only after the search handle is closed.
    for (const std::string &name : subFolders) ExpandFolder(command, JoinFolder(folder, name), wildcards, baseFolder);
}

} // namespace Vok
