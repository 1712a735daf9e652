#include "gscompiler/GSCompilerMain.h"

#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"
#include "vokbase/platform/FileReplace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr double kVersion = 1.02;

// Writes size bytes of data to fd; false on a failed write.
bool WriteAllTo(int fd, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Appends lines to the log at path: the earlier log (copied a block at a
// time, never held whole: the compiler's own logs grow past any size one
// would hold) and the new lines are written beside it and put in its place
// in one step, so a kill leaves the earlier log or the longer one, and a
// link at the name is replaced, never written through. False when the log
// cannot be written (a name that is not a regular file is not touched).
bool AppendToLog(const char *path, const std::string &lines) {
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
    } else if (errno == ELOOP) {
        // A link at the log's name: replaced by the log itself.
    } else if (errno != ENOENT) {
        return false;
    }
    Vok::Platform::FileReplacement replacement;
    bool ok = replacement.Begin(path);
    if (ok && fd >= 0) {
        // The log as it stood when it was opened: a writer still adding
        // to it is not followed.
        std::vector<char> block(size_t(1) << 20);
        off_t left = st.st_size;
        while (left > 0) {
            const ssize_t n = ::read(fd, block.data(), size_t(std::min<off_t>(left, off_t(block.size()))));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) break;
            left -= n;
            if (!WriteAllTo(replacement.Descriptor(), block.data(), size_t(n))) {
                ok = false;
                break;
            }
        }
    }
    if (fd >= 0) ::close(fd);
    ok = ok && WriteAllTo(replacement.Descriptor(), lines.data(), lines.size());
    return ok && replacement.Commit();
}

void PrintUsage(const char *programPath) {
    const char *program = programPath ? programPath : "";
    for (const char *p = program; *p; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') program = p + 1;
    std::printf("VELMO VaduRoveza Compiler V%4.2f\n\n", kVersion);
    std::printf("%s returns number of compile errors\n", program);
    std::printf("%s <option> <option>..\n", program);
    std::printf("where <option> is one of the following\n\n");
    std::printf("<-d> print documentation, u might wanna pipe it to a text document =)\n");
    std::printf("<-s> silent\n");
    std::printf("<-bfilename> dump the build info (compile log) to file\n");
    std::printf("<-ppathname> output path\n");
    std::printf("<-ofilename> output library filename\n");
    std::printf("<filename> input source file\n");
    std::printf("<-ipathname> additional include path\n");
}

} // namespace

int GSCompilerMain(int argc, char **argv) {
    GSCompiler::MessageQueue queue;
    const char *logName = nullptr;
    bool silent = false;
    const char *input = nullptr;
    const char *outputPath = nullptr;
    std::vector<std::string> includes;

    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg) continue;
        if (arg[0] != '-') {
            input = arg;
            continue;
        }
        const char letter = arg[1];
        const char *value = letter ? arg + 2 : arg + 1;
        switch (letter) {
        case 's': silent = true; break;
        case 'b': logName = value; break;
        case 'p': outputPath = value; break;
        case 'i': includes.emplace_back(value); break;
        case 'd':
            std::fwrite(GSCompiler::kLanguageDocument, 1, GSCompiler::kLanguageDocumentSize, stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            return 0;
        default: break; // -o and every other letter are ignored
        }
    }

    int result;
    if (argc < 2 || !input || !*input) {
        PrintUsage(argc > 0 ? argv[0] : nullptr);
        result = 1;
    } else {
        result = GSCompiler::CompileScriptFile(input, outputPath, includes, &queue);
    }

    // The log is found as the file layer finds every file: exactly, else
    // ignoring case part by part (a new log keeps the case asked for).
    Vok::File::Path logOnDisk;
    if (logName && *logName && Vok::FileDisk::Resolve(logName, logOnDisk)) logName = logOnDisk.Text();
    std::string logLines;
    while (const char *text = queue.Next()) {
        if (logName) logLines += std::string(text) + "\n";
        if (!silent) std::printf("%s\n", text);
    }
    if (logName && *logName && !AppendToLog(logName, logLines))
        std::fprintf(stderr, "Unable to write the build log '%s'.\n", logName);
    std::fflush(stdout);
    return result;
}
