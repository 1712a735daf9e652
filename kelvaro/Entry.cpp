#include "kelvaro/Entry.h"

#include "kelvaro/AssetServices.h"
#include "kelvaro/assetdb/AssetArchiveCache.h"
#include "kelvaro/assetdb/DatabaseTables.h"

#include "contentdata/Locks.h"
#include "contentdata/MorvexLog.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "kelvaro/Dispatch.h"
#include "kelvaro/DpxCommands.h"
#include "kelvaro/InputFile.h"
#include "kelvaro/plugins/MeshData.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseOpen.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/support/BlockingScreen.h"
#include "net/NetServices.h"
#include "tetlib/DataManager.h"
#include "tetlib/ErrorHandler.h"
#include "vokbase/platform/FileReplace.h"
#include "vokbase/CrashReport.h"
#include "vokbase/File.h"
#include "vokbase/KernelInit.h"
#include "vokbase/Log.h"
#include "vokbase/OS.h"
#include "vokbase/Options.h"
#include "vokbase/PString.h"
#include "vokbase/Plugin.h"
#include "vokbase/Rand.h"
#include "vokbase/Task.h"
#include "vokbase/platform/Platform.h"
#include "vokdraw/RenderKernel.h"
#include "vokstore/ResourceSystem.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

const char *const UsageText =
    "Welcome to the Kelvaro Tool!\n"
    "This is a simple command line tool to perform several content management functions to install/delete/modify assets.\n"
    "----------------------------------------------------------\n"
    "Kelvaro help - Display this help text.\n"
    "Kelvaro version - Display the Kelvaro build version.\n"
    "Kelvaro echo <text> - Echo the supplied text.\n"
    "Kelvaro setlanguage <langCode> - Set the Morvex language to the language code supplied (eg. US, FR, RU, etc).\n"
    "Kelvaro installCDP <PATH> - Install an asset from a CDP file.\n"
    "Kelvaro installfrompath <PATH> - Install an asset from a directory.\n"
    "Kelvaro edit <KUID> - Open an asset for editing.\n"
    "Kelvaro printconfig <KUID> - Print a config file to stdout.\n"
    "Kelvaro backupkeywords - Backup all the keywords of your assets.\n"
    "Kelvaro importkeywords - Import keywords into the Morvex Asset Database.\n"
    "Kelvaro commit <KUID> - Commit any edits that have been made to the specified asset.\n"
    "Kelvaro revert <KUID> - Discard any edits that have been made to the specified asset.\n"
    "Kelvaro delete <KUID> - Delete the specified asset from disk.\n"
    "Kelvaro generateKUID - Generate a new KUID number in the local user's KUID range.\n"
    "Kelvaro createCDP <Output Filename.cdp> <kuid1> <kuid2> <kuidX> ... - Export assets to a CDP file.\n"
    "Kelvaro repairdatabase - Repairs the Morvex Asset Database.\n"
    "Kelvaro authors - List of all the authorIDs that have content in the game.\n"
    "Kelvaro searchbycategory [-a] <CatgoryList>  - List all the local assets with a category set in this format, "
    "\"CMP;MESH|BD;-ACTV|VE|SCEN\". Use the -a parameter if you want to search the depotrix as well.\n"
    "Kelvaro importconsists <PATH> - Import an old style Kavlen consist list, creating consist assets for any unknown entries.\n"
    "Kelvaro status <KUID> - Print the status of the specified asset.\n"
    "\tThis will output <KUID> : <Flags> : <category> : <username> where flags are a series of letters with case "
    "indicating boolean state. (Capital letters are flagged true and lowercase are flagged false.)\n"
    "\tEe - The asset is open for edit.\n"
    "\tIi - The asset is installed locally.\n"
    "\tAa - The asset is archived.\n"
    "\tDd - The asset is on the depotrix.\n"
    "\tLl - The asset is locally modified.\n"
    "\tMm - The asset has missing dependencies.\n"
    "\tEe - The asset has errors.\n"
    "Kelvaro validate <KUID> - Perform validation and display any errors or warnings relating to this asset.\n"
    "Kelvaro compile <PATH> - Compile a script file.\n"
    "\t<-d>       Display vaduroveza documentation.\n"
    "\t<-s>       Silent mode.\n"
    "\t<-bPATH>   Specify a filepath for the compile log.\n"
    "\t<-pPATH>   Specify the output directory.\n"
    "\t<-oPATH>   Specify the output library filename.\n"
    "\t<PATH>     Input source file.\n"
    "\t<-iPATH>   Additional include path.\n"
    "Kelvaro encrypt <PATH> - Encrypt a script file (gs --> gse).\n"
    "Kelvaro @<file.txt> - Batch-execute a series of commands from the specified text file (every argument must be "
    "between double quotes.) Every line of that text file will be processed like a separate call to Kelvaro.\n";

namespace {

// The bitmap plug-in type, looked up once at start-up and held for the rest
// of the process.
struct BitmapPluginHolder {
    Vok::PluginType *type = nullptr;
    void Set(Vok::PluginType *newType) {
        if (type) type->ReleaseReference();
        type = newType;
    }
};
BitmapPluginHolder *g_bitmapPlugin = nullptr;

// What the main thread does every 15 s while it waits for a lock: the wait
// screen, the purge of unused cached resources and the pooled-string
// collection.
class KelvaroLockWaitHousekeeping : public LockWaitHousekeeping {
public:
    void Run(bool first) override {
        if (first) BlockingScreen::Instance().Show();
        else BlockingScreen::Instance().Update();
        if (Vok::ResourceSystem *system = Vok::ResourceSystem::Get()) system->DumpUnusedResourcesFromCache();
        CollectPooledStringGarbage();
    }
    void WaitEnded() override { BlockingScreen::Instance().Hide(); }
};
KelvaroLockWaitHousekeeping g_lockWaitHousekeeping;

void WriteUsage() {
    std::fputs(UsageText, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

// Ends the process with the status, after the standard streams are
// flushed; no exit handlers or static destructors run.
[[noreturn]] void EndProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status & 0xFF);
}

// "norender" anywhere on the command line, argv[0] included, in any case.
bool WantsNullRender(int argc, char **argv) {
    const Vok::PString norender("norender");
    for (int i = 0; i < argc; ++i) {
        if (!argv[i]) continue;
        Vok::PString arg(argv[i]);
        ToLowerPString(arg);
        if (arg == norender) return true;
    }
    return false;
}

// The folder that holds the program, without a trailing separator.
Vok::File::Path ProgramFolder() {
    Vok::File::Path folder(Vok::Platform::ExecutablePath().c_str());
    folder.Normalize();
    folder.DelName(true);
    return folder;
}

// The validation engine opens the archive of a library
// ("<root>/<library>.vka") through the archive cache, so that the file
// checks of an asset inside it look there.
void *OpenValidationArchive(const Vok::PString &name, Vok::PString &mount) {
    const char *text = name;
    if (!text || !ArchiveFileExists(text)) return nullptr;
    MorvexResourceDatabase *database = AcquireAssetArchive(name, Vok::PString(GetContentRootPath().Text()));
    if (!database) return nullptr;
    mount = database->GetMountName();
    return database;
}

void ReleaseValidationArchive(void *handle) {
    ReleaseAssetArchive(static_cast<MorvexResourceDatabase *>(handle));
}

void StartupFailure(const char *line) {
    std::fflush(stdout);
    std::fputs(line, stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

} // namespace

// Cleared for a command that needs no asset database: it is not opened.
static bool g_needsDatabase = true;

uint8_t InitEngine(EngineObjects &engine, const char *argv0, int argc, char **argv) {
    (void)argv0;
    ZUDLib::ErrorHandler::Create();

    const Vok::File::Path programFolder = ProgramFolder();

    if (!::getcwd(StartupDirectory, sizeof StartupDirectory)) StartupDirectory[0] = 0;
    if (::chdir(programFolder.Text()) != 0) {
        // The program folder is where the tool works; without it the
        // relative paths of the commands would point elsewhere.
        StartupFailure("- Vok OS initialisation failed.");
        ShutdownEngine(engine);
        return 255;
    }

    Vok::File::Path schemaFolder(programFolder);
    schemaFolder.AddPath("ZUDData");
    schemaFolder.AddSlash();
    if (schemaFolder.Truncated() || !ZUDLib::DataManager::Create(schemaFolder.Text())) {
        StartupFailure("- ZUDLib initialisation failed.");
        ShutdownEngine(engine);
        return 255;
    }

    const char *commandLine = WantsNullRender(argc, argv) ? "-NullRender -LogFile=/dev/null"
                                                          : "-render=OpenGL -hidewindow -LogFile=/dev/null";
    engine.os = new Vok::OS(commandLine, "Kelvaro", nullptr, nullptr);
    engine.resourceSystem = new Vok::ResourceSystem();

    // The OS object's command line goes into the options first; the
    // environment and the options files, read next, override it
    // (Options="-LogFile=..." turns the log on). Reading them once keeps
    // switches that append ("+Name=value") from being applied twice.
    Vok::Options *options = engine.os->GetOptions();
    options->ProcessRaw(static_cast<const char *>(engine.os->GetCommandLine()));
    options->Init("Kelvaro", "");
    if (!options->NotRegularFiles().empty()) {
        // An options file that cannot be read as one would leave the run
        // with other settings than the user wrote.
        StartupFailure(("- " + NotRegularFileText(options->NotRegularFiles().front().c_str())).c_str());
        ShutdownEngine(engine);
        return 255;
    }
    // The plug-in system reads AutoPlugin and PluginDir from the task
    // manager's OS object when it reads the catalogue, which happens once,
    // at the first plug-in type: the render kernel registers the texture
    // resource types, so it is made only once the options are in place.
    if (Vok::TaskManager *manager = Vok::TaskManager::Get()) manager->SetOS(engine.os);
    Vok::Log::Init(options);
    engine.resourceSystem->Init(options);
    engine.renderKernel = new Vok::RenderKernel(nullptr, 8.0f);
    SetLockWaitHousekeeping(&g_lockWaitHousekeeping);
    Vok::GlobalRand().Randomise();

    if (!engine.renderKernel->Init(engine.os, nullptr)) {
        StartupFailure("- Unable to initialize render system\n");
        ShutdownEngine(engine);
        return 255;
    }

    ZUDLib::DataManager::Instance()->InitRenderContext(engine);
    ZUDLib::DataManager::RegisterMorvexBumpVertexType();
    // The validation's mesh checks load meshes through the plug-ins.
    InstallPreviewMeshes();
    ZUDLib::DataManager::SetArchiveAccess({&OpenValidationArchive, &ReleaseValidationArchive});

    Vok::File::Path installRoot(programFolder);
    installRoot.DelName(true);
    if (installRoot.Length() == 0) installRoot = "/";

    RegisterAssetServices();
    SetUpUserDataFolders(installRoot.Text());
    // The database reads and writes the network client's sections.
    Net::InstallDatabaseHooks();
    const Net::ClientSettings network = Net::ReadClientSettings(*options, installRoot.Text());
    QADOpenParams params;
    std::snprintf(params.rootPath, sizeof params.rootPath, "%s", installRoot.Text());
    if (g_needsDatabase) QADOpenDatabase(params);
    Net::StartNetworkServices(network, installRoot.Text());
    SetUserDataRoot(installRoot.Text());
    QADSetMainThread();
    // A dpxparse killed after its commits were saved gets its outputs.
    SettleDpxParseOutputs();

    if (!g_bitmapPlugin) g_bitmapPlugin = new BitmapPluginHolder();
    Vok::PluginType *type = nullptr;
    const Vok::UId family("4C414E80-BBDA-11d4-9AD7-0001025364B8");
    if (Vok::PluginBase::LookupPluginType(type, family, Vok::PString("bmp")) == Vok::RES_PLUGINOK)
        g_bitmapPlugin->Set(type);
    return 0;
}

bool ShutdownEngine(EngineObjects &engine) {
    // What the download-service client started is finished (or given up)
    // before the database saves; the manager ends after it closed.
    Net::FinishNetworkServices();
    QADCloseDatabase();
    Net::StopNetworkServices();
    UnregisterAssetServices();
    ZUDLib::DataManager::UnregisterMorvexBumpVertexTypes();
    ZUDLib::DataManager::Destroy();
    UninstallPreviewMeshes();
    ZUDLib::DataManager::SetArchiveAccess({});
    ReleaseUserDataFolders();
    delete engine.renderKernel;
    engine.renderKernel = nullptr;
    SetLockWaitHousekeeping(nullptr);
    delete engine.resourceSystem;
    engine.resourceSystem = nullptr;
    if (Vok::TaskManager *manager = Vok::TaskManager::Get())
        if (manager->GetOS() == engine.os) manager->SetOS(nullptr);
    delete engine.os;
    engine.os = nullptr;
    ZUDLib::ErrorHandler::Destroy();
    return false;
}

uint8_t DispatchCommandGuarded(ResultsLog &log, EngineObjects &engine, int argc, char **argv) {
    try {
        const uint8_t result = DispatchCommand(log, engine, argc, argv);
        Net::ServiceNetwork();
        return result;
    } catch (const Vok::Exception &e) {
        MorvexLogError("DispatchCommand> exception: %s", e.Reason());
    } catch (const std::exception &e) {
        MorvexLogError("DispatchCommand> exception: %s", e.what());
    } catch (...) {
        MorvexLogError("DispatchCommand> unknown exception");
    }
    EndProcess(-100);
}

std::vector<std::string> SplitBatchLine(const char *line) {
    std::string work;
    if (line[0] != ' ') work += ' ';
    work += line;
    work += ' ';

    std::vector<std::string> args;
    long start = -1;
    bool inQuotes = false;
    for (size_t i = 0; i < work.size(); ++i) {
        const char ch = work[i];
        if (ch == '"') {
            if (!inQuotes) {
                start = long(i) + 1;
                inQuotes = true;
            } else {
                args.emplace_back(work, size_t(start), i - size_t(start));
                inQuotes = false;
                start = -1;
            }
        } else if (ch == ' ' && !inQuotes) {
            if (start < 0) {
                start = long(i) + 1;
            } else {
                args.emplace_back(work, size_t(start), i - size_t(start));
                start = long(i) + 1; // the same blank opens the next argument
            }
        }
    }
    return args;
}

namespace {

// The lines of a batch file: the bytes up to and including the line end,
// which is a LF, a CR LF or a lone CR, at most size - 2 of them stored (the
// rest of a longer line is read and dropped).
class BatchLineReader {
public:
    explicit BatchLineReader(Vok::File &file) : file_(file) {}

    int ReadLine(char *buffer, int size) {
        const int limit = size - 2;
        int stored = 0;
        for (int c; (c = Next()) >= 0;) {
            if (stored < limit) buffer[stored++] = char(c);
            if (c == '\n') break;
            if (c == '\r') {
                if (Peek() == '\n') {
                    Next();
                    if (stored < limit) buffer[stored++] = '\n';
                }
                break;
            }
        }
        buffer[stored] = 0;
        return stored;
    }
    bool Eof() { return Peek() < 0; }

private:
    int Peek() {
        if (next_ == fill_ && !Fill()) return -1;
        return chunk_[next_];
    }
    int Next() {
        const int c = Peek();
        if (c >= 0) ++next_;
        return c;
    }
    bool Fill() {
        if (ended_) return false;
        fill_ = file_.Read(chunk_, sizeof chunk_, 1);
        next_ = 0;
        ended_ = fill_ == 0;
        return !ended_;
    }

    Vok::File &file_;
    uint8_t chunk_[16384];
    uint32_t next_ = 0;
    uint32_t fill_ = 0;
    bool ended_ = false;
};

} // namespace

namespace {

constexpr const char *kDatabaseNotSaved = "The asset database could not be saved.";

} // namespace

bool SaveChangedDatabase(ResultsLog &log) {
    // A command that changed the database has it saved before its log is
    // printed: a success that was printed is on disk.
    if (!QADIsDatabaseOpen()) return true;
    if (!DatabaseNeedsSave()) {
        QADHandOverWhenAsked();
        return true;
    }
    if (QADSaveDatabase()) return true;
    log.AddMessage(3, MorvexPropertyRef(), Vok::PString(kDatabaseNotSaved));
    return false;
}

bool RunBatchFile(const char *fileName, EngineObjects &engine, char *argv0, uint8_t &status) {
    Vok::File file;
    if (file.Open(fileName, Vok::File::kReadDetect).Failed()) return false;
    BatchLineReader reader(file);

    // Read with room to spare, so that a line longer than the limit is seen
    // as such (the rest of an over-long line is read and dropped).
    char buffer[kMaxBatchLine * 2 + 4];
    int lineNumber = 0;
    do {
        ++lineNumber;
        std::memset(buffer, 0, sizeof buffer);
        const int stored = reader.ReadLine(buffer, int(sizeof buffer));
        // Every CR or LF after the first character ends the line.
        for (int i = 1; i < stored; ++i) {
            if (buffer[i] == '\r' || buffer[i] == '\n') {
                buffer[i] = 0;
                break;
            }
        }
        const size_t length = std::strlen(buffer);
        if (length > size_t(kMaxBatchLine)) {
            ResultsLog log;
            char text[128];
            std::snprintf(text, sizeof text, "Line %d of the batch file is longer than %d characters.", lineNumber,
                          kMaxBatchLine);
            log.AddMessage(3, MorvexPropertyRef(), Vok::PString(text));
            status = 255;
            PrintResultsLog(log);
            std::fputs("\n", stdout);
            std::fflush(stdout);
            continue;
        }

        std::vector<std::string> args = SplitBatchLine(buffer);
        const char *last = args.empty() ? argv0 : args.back().c_str();
        if (last[0] == '\r' || last[0] == '\n' || last[0] == ' ') continue;

        std::vector<char *> argv;
        argv.push_back(argv0);
        for (std::string &s : args) argv.push_back(s.data());
        argv.push_back(nullptr);

        ResultsLog log;
        if (DispatchCommandGuarded(log, engine, int(argv.size() - 1), argv.data()) != 0) status = 255;
        if (!SaveChangedDatabase(log)) status = 255;
        PrintResultsLog(log);
        std::fputs("\n", stdout);
        std::fflush(stdout);
    } while (!reader.Eof());
    file.Close();
    return true;
}

// Whether the command of this run reads or writes the asset database: all
// do but the script compiler, the script encrypter and the help (each works
// on the files it is given), and the usage text. A batch file may hold any
// command.
static bool CommandNeedsDatabase(int argc, char **argv) {
    if (argc <= 1) return false;
    static const char *const kWithout[] = {"compile", "encrypt", "help"};
    for (const char *word : kWithout)
        if (strcasecmp(argv[1], word) == 0) return false;
    return true;
}

// How long a command that needs the database waits at start-up for its
// lock (a process of ours holds it for a few milliseconds at a time).
constexpr int kAttachWaitMs = 2000;

// The database cannot be shared when the root folder (or its lock file)
// cannot be written: says which, and gives true; false when that is not
// the reason.
static bool ReportUnwritableRoot(const Vok::File::Path &databasePath) {
    Vok::File::Path folder = databasePath;
    folder.DelName(false);
    folder.DelSlash();
    if (::access(folder.Text(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        std::fprintf(stderr, "- The folder %s cannot be written to (%s).\n", folder.Text(), std::strerror(errno));
        return true;
    }
    const std::string lock = std::string(databasePath.Text()) + ".lock";
    if (::access(lock.c_str(), F_OK) == 0 && ::access(lock.c_str(), R_OK | W_OK) != 0 &&
        (errno == EACCES || errno == EROFS || errno == EPERM)) {
        std::fprintf(stderr, "- The file %s cannot be written to (%s).\n", lock.c_str(), std::strerror(errno));
        return true;
    }
    return false;
}

int KelvaroMain(int argc, char **argv) {
    Vok::KernelInit();
    Vok::CrashReport::Install();
    // A write beyond the file-size limit fails with EFBIG and is reported as
    // a failed save, instead of ending the process half-way through a file.
    ::signal(SIGXFSZ, SIG_IGN);

    // The database lives in the install root, the program folder's parent.
    Vok::File::Path databasePath = ProgramFolder();
    databasePath.DelName(false);
    databasePath.Add("assets.tdx");

    const bool patcher = argc == 3 && std::strcmp(argv[1], "repairdatabase") == 0 && std::strcmp(argv[2], "patcher") == 0;
    // A command that needs no database neither attaches to it nor opens
    // it, so another program holding its lock file never stops it; one that
    // needs it waits for the lock a bounded time and says when it gives up.
    g_needsDatabase = CommandNeedsDatabase(argc, argv);
    if (g_needsDatabase) {
        IPCSetAttachWait(kAttachWaitMs);
        if (!IPCAttach(databasePath.Text(), patcher)) {
            if (IPCAttachGaveUp())
                std::fprintf(stderr, "- The asset database is locked: %s.lock stayed locked by another program for %d seconds.\n",
                             databasePath.Text(), kAttachWaitMs / 1000);
            else if (!ReportUnwritableRoot(databasePath))
                std::fprintf(stderr, "- Unable to open IPC controller %d\n", patcher ? 1 : 0);
            return -1;
        }
    } else if (argc > 1 && strcasecmp(argv[1], "help") != 0) {
        // Its outputs' claims lie in the root too (the database's start
        // puts them there), where this start and every later one settle
        // those of replacements that died: a killed compile leaves no
        // unfinished file beside its output.
        Vok::File::Path root = databasePath;
        root.DelName(false);
        root.DelSlash();
        Vok::Platform::SetReplaceClaimFolder(root.Text());
        Vok::Platform::SettleReplaceClaims(Vok::Platform::ReplaceClaimFolder());
    }

    if (argc <= 1) {
        WriteUsage();
        return -1;
    }
    {
        Vok::PString word(argv[1]);
        ToLowerPString(word);
        if (word == Vok::PString("help")) {
            WriteUsage();
            return 0;
        }
    }

    EngineObjects engine;
    if (InitEngine(engine, argv[0], argc, argv) != 0) return -1;
    QADSetClientName("Kelvaro");

    uint8_t status = 0;
    if (argv[1][0] == '@') {
        const char *fileName = argv[1] + 1;
        if (!RunBatchFile(fileName, engine, argv[0], status)) {
            std::fflush(stdout);
            if (InspectInputFile(fileName) == InputFileKind::NotRegular)
                std::fprintf(stderr, "- %s\n", NotRegularFileText(fileName).c_str());
            else
                std::fprintf(stderr, "-The file \"%s\" does not exist, please specify a valid filename\n", fileName);
            ShutdownEngine(engine);
            return -1;
        }
    } else {
        ResultsLog log;
        if (DispatchCommandGuarded(log, engine, argc, argv) != 0) status = 255;
        if (!SaveChangedDatabase(log)) status = 255;
        PrintResultsLog(log);
    }

    // Whatever is still unsaved (nothing, normally) is saved before the
    // close, which could not tell a failure.
    if (DatabaseNeedsSave() && !QADSaveDatabase()) {
        std::fflush(stdout);
        std::fprintf(stderr, "- %s\n", kDatabaseNotSaved);
        status = 255;
    }

    ShutdownEngine(engine);
    EndProcess(status);
}
