#include "kelvaro/Dispatch.h"

#include "contentdata/KUID.h"
#include "contentdata/RootedPath.h"
#include "contentdata/Utilities.h"
#include "gscompiler/GSCompilerMain.h"
#include "kelvaro/DpxCommands.h"
#include "kelvaro/InputFile.h"
#include "kelvaro/Package.h"
#include "kelvaro/PackageInstall.h"
#include "kelvaro/ScriptFile.h"
#include "kelvaro/assetdb/QADDatabase.h"
#include "kelvaro/plugins/TextureBatch.h"
#include "net/WebLookup.h"
#include "vokbase/File.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

char StartupDirectory[4096] = {0};

namespace {

using Vok::PString;

constexpr uint8_t kSuccess = 0;
constexpr uint8_t kFailure = 255;

void Error(ResultsLog &log, const char *text) {
    log.AddMessage(3, MorvexPropertyRef(), PString(text));
}

MorvexPropertyRef AssetIdProperty(const KUID &kuid) {
    return MorvexPropertyRef::Adopt(new MorvexPropertyAssetID(PString(MorvexPropertyAssetID::kAssetIdName), kuid));
}

void AssetIdError(ResultsLog &log, const KUID &kuid, const char *text) {
    log.AddMessage(3, AssetIdProperty(kuid), PString(text));
}

const char *TextOf(const PString &s) {
    const char *text = s;
    return text ? text : "";
}

// Switches the working folder to the one the program started in, and back
// when it goes out of scope.
class StartupFolderScope {
public:
    StartupFolderScope() {
        if (!::getcwd(saved_, sizeof saved_)) saved_[0] = 0;
        if (StartupDirectory[0] && ::chdir(StartupDirectory) != 0) {
            // Staying in the program folder is the only other choice.
        }
    }
    ~StartupFolderScope() {
        if (saved_[0] && ::chdir(saved_) != 0) {
            // Nothing better to do: the folder vanished meanwhile.
        }
    }
    StartupFolderScope(const StartupFolderScope &) = delete;
    StartupFolderScope &operator=(const StartupFolderScope &) = delete;

private:
    char saved_[4096];
};

// The parts of the command line a command looks at.
struct Command {
    ResultsLog &log;
    int argc;
    char **argv;
    PString firstLower;    // argv[2] lower-cased (null when absent)
    const char *firstTyped; // argv[2] as typed ("" when absent)
    bool firstMissing;      // absent or empty

    // The KUID of the first argument (lenient form); false, with the
    // "Missing AssetID parameter." error, when the argument is missing.
    bool FirstKUID(KUID &kuid) const {
        if (firstMissing) {
            Error(log, "Missing AssetID parameter.");
            return false;
        }
        kuid = KUID::Parse(TextOf(firstLower), false);
        return true;
    }
};

// The errors of an operation's own log (its refusals), without its
// success notes, which these commands do not print.
void ReportErrors(ResultsLog &findings, ResultsLog &log) {
    ResultsLog::Guard guard(findings);
    const ResultsLog::Messages &messages = findings.GetMessages();
    for (auto m = messages.Begin(); !m.IsEnd(); ++m)
        if ((*m).level == 3) log.AddMessage(3, (*m).property, PString((*m).text));
}

uint8_t Result(bool ok) {
    return ok ? kSuccess : kFailure;
}

// Every command that reads a file the user names calls this before it
// reads: a path that is there but is no regular file (a FIFO, a folder, a
// device such as /dev/stdin) is refused with one message, so no command
// waits on a pipe or reports such a file as damaged. True when refused.
bool RefuseNonRegularInput(ResultsLog &log, const char *path) {
    if (InspectInputFile(path) != InputFileKind::NotRegular) return false;
    Error(log, NotRegularFileText(path).c_str());
    return true;
}

// --- the commands -------------------------------------------------------

uint8_t CmdSetLanguage(Command &c) {
    if (c.firstMissing) {
        Error(c.log, "Missing input langauge id parameter.");
        return kFailure;
    }
    static const char *const kCodes[] = {"US", "UK", "CN", "CZ", "NL", "FR", "DE", "IT", "KR", "PL", "RU", "ES", "HU"};
    for (const char *code : kCodes) {
        if (c.firstLower.EqualsIgnoreCase(code)) {
            // A setting that was not stored is not a success.
            return Result(QADTrySetSetting("internet", "language", TextOf(c.firstLower), 0));
        }
    }
    Error(c.log, "Unknown language code.");
    return kFailure;
}

uint8_t CmdInstallCdp(Command &c) {
    if (c.firstMissing) {
        Error(c.log, "Missing input filepath parameter.");
        return kFailure;
    }
    if (RefuseNonRegularInput(c.log, c.firstTyped)) return kFailure;
    bool answer = false;
    // The status follows what was installed: the command fails when
    // nothing was, or when any asset failed. A finding about an asset that
    // was still installed (a texture its commit could not convert) is
    // reported and does not fail it, as with `commit`.
    int failed = 0;
    const int installed = InstallCdp(c.firstTyped, c.log, 2, answer, nullptr, &failed);
    return Result(installed > 0 && failed == 0);
}

uint8_t CmdInstallFromPath(Command &c) {
    if (c.firstMissing) {
        Error(c.log, "Missing input path parameter.");
        return kFailure;
    }
    if (Vok::File::Exists(c.firstTyped).Failed()) {
        Error(c.log, "Invalid input path.");
        return kFailure;
    }
    bool answer = false;
    int failed = 0;
    const int found = InstallFromPath(c.firstTyped, c.log, 0, answer, nullptr, &failed);
    return Result(found > 0 && failed == 0);
}

uint8_t CmdImportConsists(Command &c) {
    if (c.firstMissing) {
        Error(c.log, "Missing input path parameter.");
        return kFailure;
    }
    if (RefuseNonRegularInput(c.log, c.firstTyped)) return kFailure;
    ACSChunkRef root;
    if (!root.LoadFromFile(PString(), c.firstTyped)) {
        Error(c.log, "Invalid input path.");
        return kFailure;
    }
    bool allCreated = true;
    char key[32];
    for (int t = 0;; ++t) {
        std::snprintf(key, sizeof key, "train-%d", t);
        if (!root.HasChild(PString(key))) break;
        ACSChunkRef train = root.GetContainer(PString(key));
        if (train.IsEmpty() || !train.HasChild(PString("name")) || !train.HasChild(PString("list"))) continue;
        const PString name = train.GetString(PString("name"));

        // Consists of that name that exist already: local, available,
        // listed and not obsolete.
        QADFilterElementGroup filter;
        filter.Add(std::make_unique<QADFilterElementString>(1, "CN"));
        filter.Add(std::make_unique<QADFilterElementBool>(0));
        filter.Add(std::make_unique<QADFilterElementBool>(3));
        filter.Add(std::make_unique<QADFilterElementBool>(16));
        auto notObsolete = std::make_unique<QADFilterElementGroup>();
        notObsolete->Add(std::make_unique<QADFilterElementBool>(5));
        notObsolete->SetNegated(true);
        filter.Add(std::move(notObsolete));
        KUIDList existing;
        QADFilterAssets(filter, existing);
        bool known = false;
        for (const KUID &kuid : existing) {
            if (std::strcmp(TextOf(QADGetAssetName(kuid)), TextOf(name)) == 0) {
                known = true;
                break;
            }
        }
        if (known) continue;

        // The consist's asset is made, filled and committed as one
        // operation: a process killed before the commit is saved leaves no
        // half-made asset open for edit (the next start undoes it), so a
        // second import of the list makes the train once.
        QADOperationScope operation("install");
        QADAssetRef ref = QADCreateAsset(KUID::Null(), 1, "");
        PString archiveName;
        Vok::File::Path folder;
        if (ref.IsEmpty() || !QADAssetRef::GetFolder(ref, archiveName, folder)) {
            // No asset to fill: this train is not imported.
            allCreated = false;
            continue;
        }
        Vok::File::Path configPath(folder);
        configPath.AddPath("config.txt");
        ACSChunkRef config;
        config.LoadFromFile(archiveName, configPath.Text());
        config.SetString(PString("kind"), "consist");
        config.SetString(PString("username"), TextOf(name));
        config.SetFloat(PString("morvex-build"), 3.1f);

        ACSChunkRef list = train.GetContainer(PString("list"));
        ACSChunkRef consistList;
        consistList.CreateIfEmpty();
        KUIDList kuids;
        char carKey[32], numKey[32], dirKey[32];
        for (int n = 0;; ++n) {
            std::snprintf(carKey, sizeof carKey, "car-%d", n);
            if (list.IsEmpty() || !list.HasChild(PString(carKey))) break;
            std::snprintf(numKey, sizeof numKey, "num-%d", n);
            std::snprintf(dirKey, sizeof dirKey, "dir-%d", n);
            ACSChunkRef car;
            car.CreateIfEmpty();
            const KUID carKuid = list.GetKUID(PString(carKey), KUID::Null());
            car.SetKUID(PString("car-kuid"), carKuid);
            car.SetInt(PString("car-num"), list.GetInt(PString(numKey), 0));
            car.SetBool(PString("car-dir"), list.GetBool(PString(dirKey), false));
            kuids.AddUnique(carKuid);
            consistList.SetContainer(PString(carKey), car);
        }
        config.SetContainer(PString("consist-list"), consistList);
        ACSChunkRef table;
        table.CreateIfEmpty();
        int index = 0;
        for (const KUID &kuid : kuids) {
            char indexKey[16];
            std::snprintf(indexKey, sizeof indexKey, "%d", index++);
            table.SetKUID(PString(indexKey), kuid);
        }
        config.SetContainer(PString("kuid-table"), table);
        bool answer = false;
        // A train whose consist was not committed was not imported.
        if (!config.SaveToFile(archiveName, configPath.Text()) || !QADCommitAssetEdits(ref, 0, c.log, answer))
            allCreated = false;
    }
    return Result(allCreated);
}

uint8_t CmdEdit(Command &c) {
    KUID kuid;
    if (!c.FirstKUID(kuid)) return kFailure;
    const int32_t errorsBefore = c.log.GetErrorCount();
    QADAssetRef ref = QADOpenAsset(kuid, true, &c.log);
    if (ref.IsEmpty()) {
        // A refusal that gave its cause is not also called an unknown asset.
        if (c.log.GetErrorCount() == errorsBefore) AssetIdError(c.log, kuid, "Unknown AssetID.");
        return kFailure;
    }
    PString archiveName;
    Vok::File::Path folder;
    QADAssetRef::GetFolder(ref, archiveName, folder);
    std::printf("+ %s : %s\n", TextOf(kuid.ToTagText()), folder.Text());
    return kSuccess;
}

uint8_t CmdPrintConfig(Command &c) {
    KUID kuid;
    if (!c.FirstKUID(kuid)) return kFailure;
    ACSChunkRef config = QADGetAssetConfig(kuid);
    if (config.IsEmpty()) {
        AssetIdError(c.log, kuid, "Asset is not local.");
        return kFailure;
    }
    const PString tag = kuid.ToTagText();
    std::printf("+ Start of %s dump\n", TextOf(tag));
    std::fflush(stdout);
    config.PrintToConsole();
    std::printf("+ End of %s dump\n", TextOf(tag));
    return kSuccess;
}

uint8_t CmdCompile(Command &c) {
    StartupFolderScope scope;
    if (c.firstMissing) {
        Error(c.log, "Invalid file path.");
        return kFailure;
    }
    // The source is the last argument that is no switch, as the compiler
    // takes it; with -d the compiler prints its document and reads none.
    const char *source = nullptr;
    bool document = false;
    for (int i = 2; i < c.argc; ++i) {
        if (c.argv[i][0] != '-')
            source = c.argv[i];
        else if (c.argv[i][1] == 'd')
            document = true;
    }
    if (source && *source && !document && RefuseNonRegularInput(c.log, source)) return kFailure;
    // The compiler gets the command line as typed, without the command word.
    std::vector<std::string> storage(c.argv, c.argv + c.argc);
    storage[1].clear();
    std::vector<char *> args;
    for (std::string &s : storage) args.push_back(s.data());
    args.push_back(nullptr);
    std::fflush(stdout);
    const int result = GSCompilerMain(c.argc, args.data());
    std::fflush(stdout);
    return Result(result == 0);
}

uint8_t CmdEncrypt(Command &c) {
    if (c.firstMissing) {
        Error(c.log, "Invalid file path.");
        return kFailure;
    }
    // The save's result counts: a .gse that could not be written is a
    // failure, and the older .gse stays as it was (the save goes to a
    // temporary file first).
    bool ok = false;
    std::string message = "Invalid file path.";
    {
        StartupFolderScope scope;
        Vok::File::Path input(c.firstTyped);
        Vok::File::Path output;
        if (!input.Truncated() && input.IsExt("gs")) {
            output = input;
            output.SetExt("gse");
        }
        uint64_t size = 0;
        const InputFileKind kind = input.Truncated() ? InputFileKind::Missing : InspectInputFile(input.Text(), &size);
        if (kind == InputFileKind::NotRegular) {
            message = NotRegularFileText(input.Text());
        } else if (output.Length() > 0 && !output.Truncated()) {
            ScriptFile script;
            if (script.Load("", input.Text())) {
                ok = script.Save("", output.Text());
                if (!ok) message = std::string("Unable to write file ") + output.Text() + ".";
            } else {
                if (kind == InputFileKind::Regular && size > ScriptFile::kMaxSize)
                    message = std::string(input.Text()) + " is larger than " + std::to_string(ScriptFile::kMaxSize) +
                              " bytes, the most a script file may hold.";
            }
        }
    }
    if (!ok) Error(c.log, message.c_str());
    return Result(ok);
}

uint8_t CmdCommit(Command &c) {
    KUID kuid;
    if (!c.FirstKUID(kuid)) return kFailure;
    // A commit that fails changes nothing: an edit it opened itself is
    // closed again.
    QADAssetState before;
    const bool wasOpen = QADGetAssetInfo(kuid, before, 0) && (before.flags2 & QADAssetState::kOpenForEdit);
    // An edit this commit opens is a step of it: a process killed before
    // the commit is saved leaves the asset as it was (the next start
    // closes that edit again).
    QADOperationScope operation("commit");
    ResultsLog opening;
    QADAssetRef ref = QADOpenAsset(kuid, true, &opening);
    // An edit that could not be opened says why.
    if (ref.IsEmpty()) ReportErrors(opening, c.log);
    bool answer = false;
    const bool committed = QADCommitAssetEdits(ref, 0, c.log, answer);
    if (!committed && !wasOpen && ref.IsValid()) QADUndoOpenForEdit(kuid);
    return Result(committed);
}

uint8_t CmdRevert(Command &c) {
    KUID kuid;
    if (!c.FirstKUID(kuid)) return kFailure;
    QADAssetRef ref = QADOpenAsset(kuid, false, nullptr);
    ResultsLog findings;
    const bool reverted = QADRevertAsset(ref, &findings);
    ReportErrors(findings, c.log);
    return Result(reverted);
}

uint8_t CmdDelete(Command &c) {
    KUID kuid;
    if (!c.FirstKUID(kuid)) return kFailure;
    ResultsLog findings;
    const bool deleted = QADDeleteAsset(kuid, true, &findings);
    ReportErrors(findings, c.log);
    return Result(deleted);
}

uint8_t CmdGenerateKUID(Command &) {
    const KUID kuid = AllocateKUID();
    if (kuid.IsNull()) return kFailure;
    std::printf("<KUID2:%d:%u:%u>\n", kuid.userId, uint32_t(kuid.contentId), uint32_t(kuid.version));
    return kSuccess;
}

uint8_t CmdRepairDatabase(Command &c) {
    int32_t mode = 0;
    if (c.firstLower == PString("extended"))
        mode = 1;
    else if (c.firstLower == PString("patcher"))
        mode = 2;
    if (mode == 0 || mode == 1) {
        std::printf("Repairing asset database (this may take some time)\n");
        std::fflush(stdout);
    }
    QADTask task;
    QADTaskRepairDatabase repair(mode);
    repair.RunInline(&task);
    c.log.CopyFrom(task);
    return Result(task.GetErrorCount() == 0);
}

uint8_t CmdCompressTexture(Command &c) {
    if (c.firstMissing) {
        Error(c.log, "Missing AssetID parameter.");
        return kFailure;
    }
    const char *typed = c.firstTyped;
    Vok::File::Path folder;
    const size_t length = std::strlen(typed);
    if ((length > 3 && typed[1] == ':' && typed[2] == '\\') || typed[0] == '/') {
        folder = typed; // drive-absolute, or absolute on this system
    } else {
        Vok::File::GetCwd(folder);
        folder.AddPath(typed);
        folder.Normalize();
    }
    if (folder.Truncated()) {
        Error(c.log, "Invalid input path.");
        return kFailure;
    }
    return Result(CompressTexturesInFolder(PString(), folder.Text(), c.log) == 2);
}

uint8_t CmdAuthors(Command &) {
    QADAssetSearch search;
    search.selectors[0] = 0;
    search.selectors[1] = 0;
    search.selectors[8] = 0;
    KUIDList found;
    QADFindAssets(search, found);
    std::vector<PString> names;
    for (const KUID &kuid : found) {
        QADAssetState state;
        QADGetAssetInfo(kuid, state, -1);
        const PString name = Net::LookUpUserName(state.userId);
        bool seen = false;
        for (const PString &n : names) {
            if (n == name) {
                seen = true;
                break;
            }
        }
        if (!seen) names.push_back(name);
    }
    for (const PString &n : names) std::printf("%s\n", TextOf(n));
    return kSuccess;
}

uint8_t CmdSearchByCategory(Command &c) {
    QADAssetSearch search;
    std::string pattern;
    if (c.firstLower == PString("-a")) {
        if (c.argc < 4 || c.argv[3][0] == 0) {
            Error(c.log, "Missing category parameter.");
            return kFailure;
        }
        pattern = c.argv[3];
    } else {
        pattern = TextOf(c.firstLower);
        search.selectors[0] = 0;
    }
    for (char &ch : pattern)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    search.categoryPattern = PString(pattern.c_str());
    KUIDList found;
    QADFindAssets(search, found);
    const size_t count = found.Count();
    if (count == 0) return kFailure;
    std::printf("+ %zu : assets matching the specified criteria\n", count);
    size_t i = 0;
    for (const KUID &kuid : found) std::printf("+ #%zu : %s\n", i++, TextOf(kuid.ToTagText()));
    return kSuccess;
}

uint8_t CmdStatus(Command &c) {
    KUID kuid;
    if (!c.FirstKUID(kuid)) return kFailure;
    return Result(PrintAssetStatus(kuid, c.log));
}

uint8_t CmdValidate(Command &c) {
    KUID kuid;
    if (!c.FirstKUID(kuid)) return kFailure;
    return Result(ValidateAsset(kuid, c.log));
}

uint8_t CmdCreateCdp(Command &c) {
    if (c.firstMissing) {
        Error(c.log, "Missing output path parameter.");
        return kFailure;
    }
    const Vok::File::Path output(c.firstTyped);
    if (output.Truncated() || !output.IsExt("cdp")) {
        Error(c.log, "The output filename must have a .cdp extension.");
        return kFailure;
    }
    ACSChunkRef package = NewPackage();
    // The tables are built once, after the last asset.
    PackageAssetAdder adder(package);
    for (int i = 3; i < c.argc; ++i) {
        const KUID kuid = KUID::Parse(c.argv[i], true);
        if (kuid.IsNull()) {
            Error(c.log, "Invalid AssetID.");
            return kFailure;
        }
        QADAssetState state;
        if (!QADGetAssetInfo(kuid, state, -1) || !state.valid || !(state.flags1 & QADAssetState::kLocal)) {
            AssetIdError(c.log, kuid, "Asset is not local.");
            return kFailure;
        }
        ACSChunkRef entry;
        if (!LoadAssetFolder(entry, kuid, c.log, 3)) return kFailure;
        PString error;
        adder.Add(error, entry);
        if (error.Length() > 0) {
            std::fprintf(stderr, "%s\n", TextOf(error));
            std::fflush(stderr);
            return kFailure;
        }
    }
    adder.Finish();
    PString error;
    WritePackage(package, error, c.firstTyped);
    if (error.Length() == 0) return kSuccess;
    std::fprintf(stderr, "%s\n", TextOf(error));
    std::fflush(stderr);
    return kFailure;
}

uint8_t CmdDpxParse(Command &c) {
    if (c.firstMissing) {
        Error(c.log, "Missing CDP filepath.");
        return kFailure;
    }
    if (RefuseNonRegularInput(c.log, c.firstTyped)) return kFailure;
    return Result(DpxParseCdp(c.firstTyped, c.log));
}

uint8_t CmdBackupKeywords(Command &c) {
    const char *name = c.firstMissing ? "KeywordsBackup.dat" : c.firstTyped;
    return Result(QADBackupKeywords("", name, "txt"));
}

uint8_t CmdImportKeywords(Command &c) {
    const Vok::File::Path root = GetContentRootPath();
    Vok::File::Path dump(root);
    if (dump.AddPath("KeywordsDump.dat") && !dump.Truncated() && RefuseNonRegularInput(c.log, dump.Text()))
        return kFailure;
    return Result(QADImportKeywords(root.Text(), "KeywordsDump.dat", "txt"));
}

} // namespace

bool PrintAssetStatus(const KUID &kuid, ResultsLog &log) {
    QADAssetState state;
    if (!QADGetAssetInfo(kuid, state, -1)) {
        AssetIdError(log, kuid, "Unknown AssetID.");
        return false;
    }
    std::string line = TextOf(kuid.ToTagText());
    line += " : ";
    line += (state.flags2 & QADAssetState::kOpenForEdit) ? 'E' : 'e';
    line += (state.flags1 & QADAssetState::kLocal) ? 'I' : 'i';
    line += (state.flags1 & QADAssetState::kInArchive) ? 'A' : 'a';
    line += (state.flags1 & QADAssetState::kOnDownloadService) ? 'D' : 'd';
    line += (state.flags1 & QADAssetState::kLocallyModified) ? 'L' : 'l';
    line += QADIsDependencyFaulty(kuid, false) ? 'M' : 'm';
    line += QADIsAssetLocallyModified(kuid) ? 'E' : 'e';
    line += " : ";
    line += state.categoryText ? state.categoryText : "";
    line += " : ";
    line += TextOf(Net::LookUpUserName(state.userId));
    std::printf("+ %s\n", line.c_str());
    return true;
}

bool ValidateAsset(const KUID &kuid, ResultsLog &log) {
    QADAssetRef ref = QADOpenAsset(kuid, false, &log);
    PString archiveName;
    Vok::File::Path folder;
    if (ref.IsEmpty() || !QADAssetRef::GetFolder(ref, archiveName, folder)) return false;
    log.PushContext(AssetIdProperty(kuid));
    const int32_t errors = log.GetErrorCount();
    bool checked = false;
    QADValidateAsset(archiveName, folder.Text(), log, &checked);
    // An asset whose configuration could not be found was not checked:
    // that is said, and the command fails (never a bare "OK").
    if (!checked && log.GetErrorCount() == errors) {
        ACSChunkRef parameters;
        parameters.CreateIfEmpty();
        // Inside a library archive: the archive's path, then the folder.
        std::string where = folder.Text();
        if (archiveName.Length())
            where = std::string(GetContentRootPath().Text()) + "/" + TextOf(archiveName) + ".vka/" + where;
        parameters.SetString(PString("file_path"), where.c_str());
        log.AddMessage(3, MorvexPropertyRef(), PString("$qad_validate_no_config"), &parameters);
    }
    log.PopContext();
    return checked;
}

uint8_t DispatchCommand(ResultsLog &log, EngineObjects &engine, int argc, char **argv) {
    (void)engine;
    PString word;
    if (argc >= 2 && argv[1]) {
        word = PString(argv[1]);
        ToLowerPString(word);
    }
    Command c{log, argc, argv, PString(), "", true};
    if (argc >= 3 && argv[2]) {
        c.firstLower = PString(argv[2]);
        ToLowerPString(c.firstLower);
        c.firstTyped = argv[2];
        c.firstMissing = argv[2][0] == 0;
    }

    struct Entry {
        const char *word;
        uint8_t (*run)(Command &);
    };
    static const Entry kCommands[] = {
        {"version", [](Command &) -> uint8_t {
             std::printf("Build %d\n", kKelvaroBuild);
             return kSuccess;
         }},
        {"echo", [](Command &cmd) -> uint8_t {
             for (int i = 2; i < cmd.argc; ++i) std::printf("%s ", cmd.argv[i]);
             std::printf("\n");
             return kSuccess;
         }},
        {"setlanguage", CmdSetLanguage},
        {"installcdp", CmdInstallCdp},
        {"installfrompath", CmdInstallFromPath},
        {"importconsists", CmdImportConsists},
        {"edit", CmdEdit},
        {"printconfig", CmdPrintConfig},
        {"compile", CmdCompile},
        {"encrypt", CmdEncrypt},
        {"commit", CmdCommit},
        {"revert", CmdRevert},
        {"delete", CmdDelete},
        {"generatekuid", CmdGenerateKUID},
        {"repairdatabase", CmdRepairDatabase},
        {"compresstexture", CmdCompressTexture},
        {"authors", CmdAuthors},
        {"searchbycategory", CmdSearchByCategory},
        {"status", CmdStatus},
        {"validate", CmdValidate},
        {"createcdp", CmdCreateCdp},
        {"dpxparse", CmdDpxParse},
        {"dpxdeleteall", [](Command &cmd) -> uint8_t { return Result(DpxDeleteAll(cmd.log)); }},
        {"backupkeywords", CmdBackupKeywords},
        {"importkeywords", CmdImportKeywords},
    };

    uint8_t result = kFailure;
    bool matched = false;
    for (const Entry &entry : kCommands) {
        if (word == PString(entry.word)) {
            result = entry.run(c);
            matched = true;
            break;
        }
    }
    if (!matched) Error(log, "Invalid argument, please check the help for the list of valid argument\n");
    std::fflush(stdout);
    return result;
}
