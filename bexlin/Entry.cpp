#include "bexlin/Entry.h"

#include "bexlin/PatchConverter.h"
#include "vokbase/KernelInit.h"
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokstore/ResourceSystem.h"

#include <cstdio>
#include <strings.h>

int BexlinMain(int argc, char **argv) {
    Vok::KernelInit();
    int exitCode = 1;
    {
        Vok::OS os("-render=OpenGL -hidewindow", "", nullptr, nullptr);
        auto *resourceSystem = new Vok::ResourceSystem();
        resourceSystem->Init(os.GetOptions());

        PatchConverter *converter = nullptr;
        if (argc >= 3 && (strcasecmp(argv[1], "patchdiff") == 0 || strcasecmp(argv[1], "patchapply") == 0))
            converter = new PatchConverter();
        if (converter) {
            if (converter->ParseArgs(argc, argv)) {
                exitCode = converter->Run();
            } else {
                converter->Usage();
                exitCode = 1;
            }
            delete converter;
        } else {
            std::printf("Usage: bexlin patchdiff|patchapply <arguments>\n");
            exitCode = 1;
        }
        std::fflush(stdout);
        ShutdownAssetArchives();
        delete resourceSystem;
    }
    Vok::KernelShutdown();
    return exitCode;
}
