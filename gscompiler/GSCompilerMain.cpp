#include "gscompiler/GSCompilerMain.h"

#include "gscompiler/CompilerContext.h"
#include "gscompiler/MessageQueue.h"
#include "vokbase/File.h"
#include "vokbase/FileSubstList.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double kVersion = 1.02;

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
    std::FILE *log = logName ? std::fopen(logName, "a+") : nullptr;
    while (const char *text = queue.Next()) {
        if (log) std::fprintf(log, "%s\n", text);
        if (!silent) std::printf("%s\n", text);
    }
    if (log) std::fclose(log);
    std::fflush(stdout);
    return result;
}
