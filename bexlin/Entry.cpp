#include "bexlin/Entry.h"

#include "bexlin/PatchConverter.h"
#include "bexlin/VokArchive.h"
#include "vokbase/KernelInit.h"
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokstore/ResourceSystem.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <strings.h>

namespace {

// The arguments after "archive" as one command text; an argument that is
// empty or holds a blank is put in double quotes.
std::string ArchiveCommandText(int argc, char **argv) {
    std::string text;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!text.empty()) text += ' ';
        if (arg.empty() || arg.find_first_of(" \t\r\n") != std::string::npos) text += '"' + arg + '"';
        else text += arg;
    }
    return text;
}

int RunArchiveTool(int argc, char **argv) {
    Vok::VokArchive tool;
    if (argc < 3) {
        tool.Usage();
        return 1;
    }
    const std::string text = ArchiveCommandText(argc, argv);
    tool.SetFlags(Vok::Tool::kExpectsCommandWord | Vok::Tool::kExpectsArchiveName | Vok::Tool::kSearchesArchive);
    bool ok = tool.Init(text.c_str(), "VokArchive", nullptr);
    ok = ok && tool.Run();
    std::fflush(stdout);
    tool.Shutdown();
    return ok ? 0 : 1;
}

} // namespace

int BexlinMain(int argc, char **argv) {
    // A write past the file-size limit fails with EFBIG and is reported like
    // a full disk, instead of ending the process before it cleans up.
    ::signal(SIGXFSZ, SIG_IGN);
    Vok::KernelInit();
    int exitCode = 1;
    {
        Vok::OS os("-render=OpenGL -hidewindow", "", nullptr, nullptr);
        auto *resourceSystem = new Vok::ResourceSystem();
        resourceSystem->Init(os.GetOptions());

        PatchConverter *converter = nullptr;
        const bool archive = argc >= 2 && strcasecmp(argv[1], "archive") == 0;
        if (argc >= 3 && (strcasecmp(argv[1], "patchdiff") == 0 || strcasecmp(argv[1], "patchapply") == 0))
            converter = new PatchConverter();
        if (archive) {
            exitCode = RunArchiveTool(argc, argv);
        } else if (converter) {
            if (converter->ParseArgs(argc, argv)) {
                exitCode = converter->Run();
            } else {
                converter->Usage();
                exitCode = 1;
            }
            delete converter;
        } else {
            std::printf("Usage: bexlin patchdiff|patchapply|archive <arguments>\n");
            exitCode = 1;
        }
        std::fflush(stdout);
        bexlin::ShutdownAssetArchives();
        delete resourceSystem;
    }
    Vok::KernelShutdown();
    return exitCode;
}
